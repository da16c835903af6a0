/*
 * Builds 18-byte history records field by field and moves lists of them to and from text files of
 * hex lines. A builder first looks up its row of the record table; each field call then passes
 * through expect(), which walks that row's payload in order, and record() hands the bytes out only
 * once the row is used up. Numbers are stored lowest byte first. Misuse of the builder is a logic
 * error, while file trouble is a runtime error that carries the path.
 */
#include "hubsim/history.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "hubsim/bytes.hpp"
#include "hubsim/files.hpp"

namespace hubsim {

RecordBuilder::RecordBuilder(std::uint8_t sequence, std::uint32_t time, RecordId id)
    : type_(protocol::record_type(static_cast<long>(id))) {
    // expect() and record() use type_ without a null check, so an id that has no row must stop
    // here.
    if (type_ == nullptr) throw std::logic_error("record id " + std::to_string(static_cast<int>(id)) + " has no row");
    record_[0] = sequence;
    // Lowest byte first: time 0x01020304 is stored as 04 03 02 01.
    for (std::size_t i = 0; i < 4; ++i) {
        record_[protocol::kRecordTimeAt + i] = static_cast<std::uint8_t>(time >> (8 * i));
    }
    record_[protocol::kRecordIdAt] = static_cast<std::uint8_t>(id);
}

// The next field of a whole (18-byte) record must be `width` bytes wide.
void RecordBuilder::expect(std::size_t width) {
    while (next_field_ < type_->payload.size() && type_->payload[next_field_].only_length != 0) ++next_field_;
    // The size test must come first, as it keeps the index in range when a caller adds one field
    // too many.
    if (next_field_ >= type_->payload.size() || type_->payload[next_field_].width != width) {
        throw std::logic_error(std::string(type_->name) + " record: field " + std::to_string(next_field_) +
                               " is not " + std::to_string(width) + " bytes wide");
    }
    ++next_field_;
}

RecordBuilder& RecordBuilder::parts(std::span<const std::uint8_t> value) {
    // The whole span counts as one field, so its length must equal the width in the table.
    expect(value.size());
    for (std::size_t i = 0; i < value.size() && pos_ < record_.size(); ++i) record_[pos_++] = value[i];
    return *this;
}

const Record& RecordBuilder::record() const {
    // Works on a copy of the index, so record() stays const and may be called again.
    std::size_t rest = next_field_;
    while (rest < type_->payload.size() && type_->payload[rest].only_length != 0) ++rest;
    if (rest != type_->payload.size()) throw std::logic_error(std::string(type_->name) + " record: fields missing");
    return record_;
}

RecordBuilder& RecordBuilder::field(std::uint32_t value, int width) {
    expect(static_cast<std::size_t>(width));
    // Bits above the width are dropped: 0x0112 in two bytes gives 12 01, and 0x1FF in one byte
    // gives FF.
    for (int i = 0; i < width && pos_ < record_.size(); ++i) {
        record_[pos_++] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return *this;
}

RecordBuilder& RecordBuilder::text(std::string_view value, std::size_t width) {
    expect(width);
    // A short text is filled up with zeros and a long one is cut: "AB" at width 4 gives 41 42 00
    // 00.
    for (std::size_t i = 0; i < width && pos_ < record_.size(); ++i) {
        record_[pos_++] = i < value.size() ? static_cast<std::uint8_t>(value[i]) : 0;
    }
    return *this;
}

namespace {

std::runtime_error file_error(const std::string& path, const char* what) {
    return std::runtime_error(path + ": " + what + ": " + std::strerror(errno));
}

}  // namespace

std::vector<Record> load_history(const std::string& path) {
    File file(std::fopen(path.c_str(), "r"));
    if (!file) throw file_error(path, "cannot open");
    std::vector<Record> records;
    std::string line;
    unsigned number = 0;
    for (int c = 0; c != EOF;) {
        line.clear();
        while ((c = std::fgetc(file.get())) != EOF && c != '\n') line += static_cast<char>(c);
        // A last line without a newline still has text in it, so it is parsed before the outer
        // test ends the loop.
        if (c == EOF && line.empty()) break;
        ++number;
        std::string_view text = line;
        text = text.substr(0, text.find('#'));
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
            text.remove_suffix(1);
        }
        if (text.find_first_not_of(" \t") == std::string_view::npos) continue;
        std::optional<Bytes> bytes = from_hex(text);
        if (!bytes) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": not a record in hex");
        }
        Record record{};
        std::copy_n(bytes->begin(), std::min(bytes->size(), record.size()), record.begin());
        records.push_back(record);
    }
    // fgetc returns EOF for a read error as well as at the end, so a failed read would otherwise
    // pass for a shorter history.
    if (std::ferror(file.get())) throw file_error(path, "read error");
    return records;
}

void dump_history(const std::string& path, const std::vector<Record>& records) {
    File file(std::fopen(path.c_str(), "w"));
    if (!file) throw file_error(path, "cannot create");
    // Once a write fails, ok stays false and the && skips the writes after it.
    bool ok = std::fprintf(file.get(), "# quorvel-hubsim history: %zu records, oldest first\n", records.size()) > 0;
    for (const Record& record : records) {
        ok = ok && std::fprintf(file.get(), "%s\n", to_hex(record, false).c_str()) > 0;
    }
    ok = ok && std::fflush(file.get()) == 0;
    if (!ok) throw file_error(path, "write error");
    // release() gives up ownership, so the handle is closed once, here, where the result can still
    // be checked.
    if (std::fclose(file.release()) != 0) throw file_error(path, "write error");
}

}  // namespace hubsim
