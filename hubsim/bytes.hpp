// Byte strings, little-endian fields and hex text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hubsim {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Appends the low `width` bytes of `value`, least significant first.
inline void put_le(Bytes& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads up to 4 bytes as an unsigned little-endian integer.
inline std::uint32_t get_le(ByteView bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
    return value;
}

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// "23 21 45" (spaced, for the log) or "232145" (compact, for history files).
std::string to_hex(ByteView bytes, bool spaced);

// Pairs of hex digits; spaces and tabs between pairs are ignored.
// Empty optional for anything else (odd digit count, other characters).
std::optional<Bytes> from_hex(std::string_view text);

// A whole decimal number (or hexadecimal after "0x") no greater than
// `max`; empty optional for anything else.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);

// The bytes as printable text, others as \xNN, for log notes.
std::string printable(ByteView bytes);

}  // namespace hubsim
