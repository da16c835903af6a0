// History records: the 18-byte layout, a generator of realistic histories,
// and the hex text format of --history / --dump-history.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"

namespace hubsim {

// Record ids with a name (ids 7, 27 and 28 carry no payload).
enum class RecordId : std::uint8_t {
    SetStimulation = 1, SetStrength = 2, SetCoverage = 3, SetRate = 4, SetCycleOn = 5, SetCycleOff = 6,
    LogReset = 7, SetTime = 8, ImpedanceEvent = 9, EarpieceChange = 10, SetPowerEnable = 11, Fault = 12,
    SystemStartup = 13, BluetoothState = 14, ProgrammingState = 15, UserTimer = 17, RampType = 20,
    FixedRampUp = 21, RampDown = 22, LockTime = 23, DimTime = 24, ShamChannel = 25, TriggerMode = 26,
    SetCycleState = 27, Shutdown = 28, Sleep = 29, LogTrigger = 30, Trigger = 31, PulseNegative = 32,
    ErrorNotification = 118, Sham = 119, EarpieceDisconnect = 126, UserTimerSet = 127,
};

inline constexpr RecordId kRecordIds[] = {
    RecordId::SetStimulation, RecordId::SetStrength, RecordId::SetCoverage, RecordId::SetRate,
    RecordId::SetCycleOn, RecordId::SetCycleOff, RecordId::LogReset, RecordId::SetTime,
    RecordId::ImpedanceEvent, RecordId::EarpieceChange, RecordId::SetPowerEnable, RecordId::Fault,
    RecordId::SystemStartup, RecordId::BluetoothState, RecordId::ProgrammingState, RecordId::UserTimer,
    RecordId::RampType, RecordId::FixedRampUp, RecordId::RampDown, RecordId::LockTime, RecordId::DimTime,
    RecordId::ShamChannel, RecordId::TriggerMode, RecordId::SetCycleState, RecordId::Shutdown,
    RecordId::Sleep, RecordId::LogTrigger, RecordId::Trigger, RecordId::PulseNegative,
    RecordId::ErrorNotification, RecordId::Sham, RecordId::EarpieceDisconnect, RecordId::UserTimerSet,
};

// Source byte of the records that have one.
inline constexpr std::uint8_t kSourceDevice = 0;  // buttons on the stimulator
inline constexpr std::uint8_t kSourceLink = 1;    // a command over the hub

// Builds one record: byte 0 (a sequence number, not interpreted by the
// host), the event time, the id, then payload fields in layout order.
// Unused bytes stay zero.
class RecordBuilder {
public:
    RecordBuilder(std::uint8_t sequence, std::uint32_t time, RecordId id);
    RecordBuilder& u8(std::uint32_t value) { return field(value, 1); }
    RecordBuilder& u16(std::uint32_t value) { return field(value, 2); }
    RecordBuilder& u32(std::uint32_t value) { return field(value, 4); }
    RecordBuilder& s32(std::int32_t value) { return field(static_cast<std::uint32_t>(value), 4); }
    RecordBuilder& text(std::string_view value, std::size_t width);
    const Record& record() const { return record_; }

private:
    RecordBuilder& field(std::uint32_t value, int width);
    Record record_{};
    std::size_t pos_ = 6;
};

struct HistoryConfig {
    unsigned count = 0;
    std::uint64_t seed = 1;
    std::uint32_t end = 0;  // time of the newest record, seconds since 1970
    std::string serial;     // for System Startup records
};

// `count` records in time order, ending at `end`, every record id among the
// first 33. Each old value is the previous new value of the same kind (and
// channel), starting from `state`; `state` ends up with the newest values.
std::vector<Record> generate_history(const HistoryConfig& config, DeviceState& state);

// One record per line in hex; `#` starts a comment; blank lines are
// skipped. Records are padded with zero bytes or cut to 18 bytes.
// Throws std::runtime_error naming the file and line on bad input.
std::vector<Record> load_history(const std::string& path);
void dump_history(const std::string& path, const std::vector<Record>& records);

}  // namespace hubsim
