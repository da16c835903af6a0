/*
 * Turns byte strings into readable text and parses hex and numbers back out of text. The writers
 * share one lower-case digit table, while reading accepts either case. Both parsers return an
 * empty optional for bad input, never a partial result, so callers must test before using the
 * value.
 */
#include "hubsim/bytes.hpp"

#include <charconv>

namespace hubsim {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string to_hex(ByteView bytes, bool spaced) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (spaced && !out.empty()) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs, so "23 21" passes but the blank in "2
    // 3" is rejected.
    int high = -1;
    for (char c : text) {
        if ((c == ' ' || c == '\t') && high < 0) continue;
        int v = hex_value(c);
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
    int base = 10;
    // A bare "0x" stays decimal and fails below, because from_chars stops at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::string printable(ByteView bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        // The backslash is escaped too (as \x5c), so a backslash in the output can only begin an
        // escape.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += static_cast<char>(b);
        } else {
            out += "\\x";
            out += kDigits[b >> 4];
            out += kDigits[b & 0x0F];
        }
    }
    return out;
}

}  // namespace hubsim
