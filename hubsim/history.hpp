// History records: the 18-byte layout, a generator of realistic histories,
// and the hex text format of --history / --dump-history.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hubsim/model.hpp"

namespace hubsim {

// Record ids, their payloads and the source byte: protocol/records.hpp.
using protocol::kSourceDevice;
using protocol::kSourceLink;
using protocol::RecordId;

// Builds one record: byte 0 (a sequence number, not interpreted by the
// host), the event time, the id, then payload fields in the order of the
// record table. Unused bytes stay zero. A field of another width than the
// table gives, one too many, or one missing when the record is taken, is a
// fault of the virtual hub itself: std::logic_error.
class RecordBuilder {
public:
    RecordBuilder(std::uint8_t sequence, std::uint32_t time, RecordId id);
    RecordBuilder& u8(std::uint32_t value) { return field(value, 1); }
    RecordBuilder& u16(std::uint32_t value) { return field(value, 2); }
    RecordBuilder& u32(std::uint32_t value) { return field(value, 4); }
    RecordBuilder& s32(std::int32_t value) { return field(static_cast<std::uint32_t>(value), 4); }
    RecordBuilder& text(std::string_view value, std::size_t width);
    RecordBuilder& parts(std::span<const std::uint8_t> value);  // one byte each (version parts)
    const Record& record() const;

private:
    RecordBuilder& field(std::uint32_t value, int width);
    void expect(std::size_t width);
    Record record_{};
    std::size_t pos_ = protocol::kPayloadAt;
    const protocol::RecordType* type_ = nullptr;
    std::size_t next_field_ = 0;
};

struct HistoryConfig {
    unsigned count = 0;
    std::uint64_t seed = 1;
    std::uint32_t end = 0;  // time of the newest record, seconds since 1970
    std::string serial;     // for System Startup records
};

// `count` records in time order, ending at `end`, every record id of the
// record table among the first 33. Each old value is the previous new value of the same kind (and
// channel), starting from `state`; `state` ends up with the newest values.
std::vector<Record> generate_history(const HistoryConfig& config, DeviceState& state);

// One record per line in hex; `#` starts a comment; blank lines are
// skipped. Records are padded with zero bytes or cut to 18 bytes.
// Throws std::runtime_error naming the file and line on bad input.
std::vector<Record> load_history(const std::string& path);
void dump_history(const std::string& path, const std::vector<Record>& records);

}  // namespace hubsim
