// The methods of IlvexHub in class order: own name, parameters after self,
// shape (which says what the binder accepts), body, optional row data.
// A row's position is its place in the class namespace.
#include "module/method_table.hpp"

#include "history/history.hpp"
#include "link/link.hpp"

namespace qlh {

namespace {

// A row; `where` (the call site) is the method's own line, shown by the
// traceback entry of an argument error.
constexpr MethodRow row(const char* name, std::array<const char*, 3> params, Shape shape, Body body,
                        const void* data = nullptr, Where where = Where::current()) {
    return MethodRow{name, params, shape, body, data, where};
}

constexpr MethodRow kMethods[] = {
    row("GetLastError", {}, Shape::Fixed, &link::get_last_error),
    row("__send_command", {"command"}, Shape::Fixed, &link::send_command),
    row("__init__", {}, Shape::Fixed, &link::init),
    row("__key", {}, Shape::Fixed, nullptr),
    row("__connect", {"serialNumber"}, Shape::Fixed, nullptr),
    row("__disconnect", {}, Shape::Fixed, nullptr),
    row("__readDICharacteristic2", {"uuid", "size"}, Shape::Fixed, nullptr),
    row("__sendCommandDirect", {"cmd", "size"}, Shape::Fixed, &link::send_command_direct),
    row("__sendCommand", {"cmd", "size", "response"}, Shape::Fixed, &link::send_epg_command),
    row("__toggleChannel", {"cmd", "size", "response"}, Shape::Fixed, &link::toggle_channel),
    row("__readStatus", {}, Shape::Fixed, nullptr),
    row("__readKey", {}, Shape::Fixed, nullptr),
    row("__writeKey", {"cmd"}, Shape::Fixed, nullptr),
    row("__sendToggle", {"cmd"}, Shape::Fixed, nullptr),
    row("__sendVersion", {}, Shape::Fixed, nullptr),
    row("__btState", {"val"}, Shape::Fixed, &history::bt_state),
    row("__timerState", {"val"}, Shape::Fixed, &history::timer_state),
    row("__rampMode", {"val", "recordId"}, Shape::Fixed, &history::ramp_mode),
    row("__parseStamp", {"timebytes"}, Shape::Fixed, &history::parse_stamp),
    row("__parseRecordId", {"id", "showstamp"}, Shape::Showstamp, &history::parse_record_id),
    row("__parseSource", {"record"}, Shape::Fixed, &history::parse_source),
    row("__parseChannel", {"record"}, Shape::Fixed, &history::parse_channel),
    row("__parseStimulation", {"header", "record"}, Shape::Fixed, &history::parse_stimulation),
    row("__parseAmplitude", {"header", "record"}, Shape::Fixed, &history::parse_value),
    row("__parseCoverage", {"header", "record"}, Shape::Fixed, &history::parse_value),
    row("__parseRate", {"header", "record"}, Shape::Fixed, &history::parse_value),
    row("__parseCycle", {"header", "record"}, Shape::Fixed, &history::parse_value),
    row("__parseStampValue", {"header", "record", "showstamp"}, Shape::Showstamp, &history::parse_stamp_value),
    row("__parseHistory", {"record", "showstamp"}, Shape::Showstamp, &history::parse_history),
    row("Open", {}, Shape::Fixed, &link::open),
    row("Close", {}, Shape::Fixed, &link::close),
    row("Connect", {"serial"}, Shape::Fixed, nullptr),
    row("ConnectSync", {"serial"}, Shape::Fixed, nullptr),
    row("SetPort", {"port"}, Shape::Fixed, &link::set_port),
    row("Disconnect", {}, Shape::Fixed, nullptr),
    row("ReadSerial", {}, Shape::Fixed, nullptr),
    row("ReadModel", {}, Shape::Fixed, nullptr),
    row("ReadManufacturer", {}, Shape::Fixed, nullptr),
    row("ReadFirmware", {}, Shape::Fixed, nullptr),
    row("ReadHardware", {}, Shape::Fixed, nullptr),
    row("ReadSoftware", {}, Shape::Fixed, nullptr),
    row("ReadBattery", {}, Shape::Fixed, nullptr),
    row("ReadKey", {}, Shape::Fixed, nullptr),
    row("WriteKey", {"key"}, Shape::Fixed, nullptr),
    row("ReadHistoryEntry", {}, Shape::Fixed, &history::read_history_entry),
    row("StartStimulation", {"channel"}, Shape::Fixed, nullptr),
    row("StopStimulation", {"channel"}, Shape::Fixed, nullptr),
    row("SetAmplitude", {"channel", "amplitude"}, Shape::Fixed, nullptr),
    row("ReadAmplitude", {"channel"}, Shape::Fixed, nullptr),
    row("SetPulseWidth", {"channel", "pw"}, Shape::Fixed, nullptr),
    row("ReadPulseWidth", {"channel"}, Shape::Fixed, nullptr),
    row("SetFrequency", {"channel", "freq"}, Shape::Fixed, nullptr),
    row("ReadFrequency", {"channel"}, Shape::Fixed, nullptr),
    row("ReadSessionIntervalTime", {}, Shape::Fixed, nullptr),
    row("ReadSessionIntervalBreak", {}, Shape::Fixed, nullptr),
    row("ReadStimulationState", {"channel"}, Shape::Fixed, nullptr),
    row("ResetHistoryMarker", {}, Shape::Fixed, nullptr),
    row("ClearHistory", {}, Shape::Fixed, nullptr),
    row("FactoryReset", {}, Shape::Fixed, nullptr),
    row("ReadImpedanceValue", {"channel"}, Shape::Fixed, nullptr),
    row("SetSystemTime", {"seconds"}, Shape::Fixed, nullptr),
    row("SetSystemCurrentTime", {}, Shape::Fixed, nullptr),
    row("ReadSystemTime", {}, Shape::Fixed, &history::read_system_time),
    row("SetSessionIntervalTimeMs", {"value"}, Shape::Fixed, nullptr),
    row("SetSessionIntervalBreakMs", {"value"}, Shape::Fixed, nullptr),
    row("ReadHistoryBufferCount", {}, Shape::Fixed, nullptr),
    row("ReadAvailableHistoryEvent", {}, Shape::Fixed, nullptr),
    row("ReadStatus", {}, Shape::Fixed, nullptr),
    row("SetSham", {"sham", "message"}, Shape::Fixed, nullptr),
    row("ReadShamMessage", {}, Shape::Fixed, nullptr),
    row("SetShamState", {"value"}, Shape::Fixed, nullptr),
    row("SetBrightness", {"value"}, Shape::Fixed, nullptr),
    row("SetDimTimeMs", {"value"}, Shape::Fixed, nullptr),
    row("SetLongDimTimeMs", {"value"}, Shape::Fixed, nullptr),
    row("SetLockTimeMs", {"value"}, Shape::Fixed, nullptr),
    row("SetGreenLed", {"value"}, Shape::Fixed, nullptr),
    row("SetRedLed", {"value"}, Shape::Fixed, nullptr),
    row("SetAutoDecrement", {"value"}, Shape::Fixed, nullptr),
    row("SetRampDownMs", {"value"}, Shape::Fixed, nullptr),
    row("SetStepType", {"value"}, Shape::Fixed, nullptr),
    row("SetFixedStepMs", {"value"}, Shape::Fixed, nullptr),
    row("SetFixedTimeMs", {"value"}, Shape::Fixed, nullptr),
    row("SetLinkAmp", {"value"}, Shape::Fixed, nullptr),
    row("SetAmpMax", {"value"}, Shape::Fixed, nullptr),
    row("SetAmpMin", {"value"}, Shape::Fixed, nullptr),
    row("SetTriggerMode", {"value"}, Shape::Fixed, nullptr),
    row("SetTrigger", {"value"}, Shape::Fixed, nullptr),
    row("SetTimerMs", {"value"}, Shape::Fixed, nullptr),
    row("SetTimerState", {"value"}, Shape::Fixed, nullptr),
    row("SetCycleState", {"value"}, Shape::Fixed, nullptr),
    row("ReadCycleState", {}, Shape::Fixed, nullptr),
    row("ReadLockState", {}, Shape::Fixed, nullptr),
    row("ReadShamState", {}, Shape::Fixed, nullptr),
    row("SetTriggerLog", {"value"}, Shape::Fixed, nullptr),
    row("ReadHubVersion", {}, Shape::Fixed, nullptr),
    row("ReadAPIVersion", {}, Shape::Fixed, nullptr),
    row("GetHistoryEntry", {}, Shape::Fixed, &history::get_history_entry),
    row("SaveHistory", {}, Shape::VarArgs, &history::save_history),
};

}  // namespace

std::span<const MethodRow> method_table() { return kMethods; }

}  // namespace qlh
