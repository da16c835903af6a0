// History records: 18 bytes, read with READ_AVAILABLE_HISTORY_EVENT. Byte 0
// is not interpreted (the device puts a sequence number there), bytes 1-4
// are the event time (seconds since 1970, unsigned little-endian), byte 5
// the record id, and from byte 6 on the payload that the id defines, its
// fields in the order below. Bytes past the payload are zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qlh::protocol {

inline constexpr int kRecordSize = 18;
inline constexpr std::size_t kRecordTimeAt = 1;
inline constexpr std::size_t kRecordIdAt = 5;
inline constexpr std::size_t kPayloadAt = 6;

enum class RecordId : std::uint8_t {
    SetStimulation = 1, SetStrength = 2, SetCoverage = 3, SetRate = 4, SetCycleOn = 5, SetCycleOff = 6,
    LogReset = 7, SetTime = 8, ImpedanceEvent = 9, EarpieceChange = 10, SetPowerEnable = 11, Fault = 12,
    SystemStartup = 13, BluetoothState = 14, ProgrammingState = 15, UserTimer = 17, RampType = 20,
    FixedRampUp = 21, RampDown = 22, LockTime = 23, DimTime = 24, ShamChannel = 25, TriggerMode = 26,
    SetCycleState = 27, Shutdown = 28, Sleep = 29, LogTrigger = 30, Trigger = 31, PulseNegative = 32,
    ErrorNotification = 118, Sham = 119, EarpieceDisconnect = 126, UserTimerSet = 127,
};

// How a field's bytes are read: unsigned or signed little-endian, text
// (UTF-8, zero-padded), or version parts (one unsigned byte each).
enum class FieldType : std::uint8_t { Unsigned, Signed, Text, Version };

struct Field {
    const char* name;
    std::uint8_t width;
    FieldType type = FieldType::Unsigned;
    // Present only in a record of this whole length (older firmware sent
    // shorter records); 0 for a field of every record.
    std::uint8_t only_length = 0;
};

// Source byte of the records that have one.
inline constexpr std::uint8_t kSourceDevice = 0;  // buttons on the stimulator
inline constexpr std::uint8_t kSourceLink = 1;    // a command over the hub

namespace payload {
using enum FieldType;
inline constexpr Field kSource{"source", 1};
inline constexpr Field kChannel{"channel", 1};
inline constexpr Field kSetStimulation[] = {kSource, kChannel, {"old", 1}, {"new", 1}, {"strength", 1, Unsigned, 11}};
inline constexpr Field kChannelU8[] = {kSource, kChannel, {"old", 1}, {"new", 1}};
inline constexpr Field kChannelU16[] = {kSource, kChannel, {"old", 2}, {"new", 2}};
inline constexpr Field kSourceU32[] = {kSource, {"old", 4}, {"new", 4}};
inline constexpr Field kU32[] = {{"old", 4}, {"new", 4}};
inline constexpr Field kS32[] = {{"old", 4, Signed}, {"new", 4, Signed}};
inline constexpr Field kU8[] = {{"old", 1}, {"new", 1}};
inline constexpr Field kSourceU8[] = {kSource, {"old", 1}, {"new", 1}};
inline constexpr Field kImpedance[] = {kChannel, {"impedance", 4, Signed}};
inline constexpr Field kEarpiece[] = {{"first", 1}, {"second", 1}};
inline constexpr Field kEarpieceChannel[] = {kChannel, {"first", 1}, {"second", 1}};
inline constexpr Field kFault[] = {{"value", 1}};
inline constexpr Field kStartup[] = {{"serial", 6, Text}, {"firmware", 3, Version}, {"hardware", 3, Version}};
inline constexpr Field kProgramming[] = {{"channel", 1, Unsigned, 9}, {"old", 1}, {"new", 1}};
inline constexpr Field kTrigger[] = {{"old flags", 1},          {"new flags", 1},         {"impedance A", 4, Signed},
                                     {"impedance B", 4, Signed}, {"unused", 1},            {"unused", 1}};
inline constexpr Field kMinutes[] = {{"minutes", 4, Signed}};
}  // namespace payload

struct RecordType {
    RecordId id;
    const char* name;
    std::span<const Field> payload;
};

// Every record id the device writes, in id order.
inline constexpr RecordType kRecordTypes[] = {
    {RecordId::SetStimulation, "Set Stimulation", payload::kSetStimulation},
    {RecordId::SetStrength, "Set Strength", payload::kChannelU8},
    {RecordId::SetCoverage, "Set Coverage", payload::kChannelU16},
    {RecordId::SetRate, "Set Rate", payload::kChannelU8},
    {RecordId::SetCycleOn, "Set Cycle On", payload::kSourceU32},
    {RecordId::SetCycleOff, "Set Cycle Off", payload::kSourceU32},
    {RecordId::LogReset, "Log Reset", {}},
    {RecordId::SetTime, "Set Time", payload::kU32},
    {RecordId::ImpedanceEvent, "Impedance Event", payload::kImpedance},
    {RecordId::EarpieceChange, "Earpiece Change", payload::kEarpiece},
    {RecordId::SetPowerEnable, "Set Power Enable", payload::kU8},
    {RecordId::Fault, "Fault", payload::kFault},
    {RecordId::SystemStartup, "System Startup", payload::kStartup},
    {RecordId::BluetoothState, "Bluetooth State", payload::kU8},
    {RecordId::ProgrammingState, "Programming State", payload::kProgramming},
    {RecordId::UserTimer, "UserTimer", payload::kSourceU8},
    {RecordId::RampType, "Ramp Type", payload::kS32},
    {RecordId::FixedRampUp, "Fixed Ramp Up", payload::kS32},
    {RecordId::RampDown, "Ramp Down", payload::kS32},
    {RecordId::LockTime, "Lock Time", payload::kS32},
    {RecordId::DimTime, "Dim Time", payload::kS32},
    {RecordId::ShamChannel, "Sham Channel", payload::kS32},
    {RecordId::TriggerMode, "Trigger Mode", payload::kS32},
    {RecordId::SetCycleState, "Set Cycle State", {}},
    {RecordId::Shutdown, "Shutdown", {}},
    {RecordId::Sleep, "Sleep", payload::kS32},
    {RecordId::LogTrigger, "Log Trigger", payload::kS32},
    {RecordId::Trigger, "Trigger", payload::kTrigger},
    {RecordId::PulseNegative, "Pulse Negative", payload::kS32},
    {RecordId::ErrorNotification, "Error Notification", payload::kU8},
    {RecordId::Sham, "Sham", payload::kU8},
    {RecordId::EarpieceDisconnect, "Earpiece Disconnect", payload::kEarpieceChannel},
    {RecordId::UserTimerSet, "User Timer Set", payload::kMinutes},
};

// The row of a record id, or nullptr.
constexpr const RecordType* record_type(long id) {
    for (const RecordType& t : kRecordTypes) {
        if (static_cast<long>(t.id) == id) return &t;
    }
    return nullptr;
}

// Payload bytes of a record of the given whole length (the fields present
// in it).
constexpr std::size_t payload_width(const RecordType& t, std::size_t length = kRecordSize) {
    std::size_t n = 0;
    for (const Field& f : t.payload) {
        if (f.only_length == 0 || f.only_length == length) n += f.width;
    }
    return n;
}

constexpr bool payloads_fit() {
    for (const RecordType& t : kRecordTypes) {
        if (kPayloadAt + payload_width(t) > kRecordSize) return false;
    }
    return true;
}
static_assert(payloads_fit(), "every payload ends within the record");

}  // namespace qlh::protocol
