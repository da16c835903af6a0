// The methods of IlvexHub in class order: own name, parameters after self,
// shape (which says what the binder accepts) and body; a generic body comes
// with its row data through `with<body, &data>`. A row's position is its place
// in the class namespace.
#include "module/method_table.hpp"

#include <concepts>

#include "commands/commands.hpp"
#include "history/history.hpp"
#include "link/link.hpp"

namespace qlh {

namespace {

using protocol::Cmd;

// A row; `where` (the call site) is the method's own line, shown by the
// traceback entry of an argument error.
constexpr MethodRow row(const char* name, std::array<const char*, 3> params, Shape shape, Body body,
                        Where where = Where::current()) {
    // Braced initialisation takes the values in the order MethodRow declares its fields, so the
    // two must change together. The params array holds three slots, and those the caller leaves
    // out become nullptr: {"uuid", "size"} gives a null third slot and {} gives three nulls, while
    // a fourth name does not compile. Only the pointers are stored, so the names must outlive the
    // row, which the string literals in the table do. Taking the location as a defaulted argument
    // matters too, since a default is evaluated where row is called; Where::current() written in
    // this body would give every row the same place.
    return MethodRow{name, params, shape, body, where};
}

// A generic body F bound to its row data *Data: the compiler matches the
// two, so a row cannot hand a body the data of another family.
template <auto F, auto Data>
Ref bound(const Call& c) {
    // F and Data are template arguments, not run-time values, so each pair becomes a function of
    // its own that needs no stored state and takes nothing but the call. That lets a body with a
    // second parameter sit in the same Body field as a plain one such as &link::init. Data has to
    // point to an object with static storage, because a template argument cannot name a local or
    // temporary; the reference handed to F therefore stays valid for every call. The result of F
    // goes straight back, and so does an exception it throws.
    return F(c, *Data);
}
// Gives the static_assert a place to stand, which the variable template `with` lacks, being only a
// declaration with an initialiser. It runs while `with` is initialised at compile time, so each
// pair of body and data used in the table is checked during the build and costs nothing at run
// time.
template <auto F, auto Data>
constexpr Body checked_binding() {
    // Since *Data is an lvalue, decltype yields a reference type, const when the data is const, so
    // the test uses the same argument types as the call in bound. It proves only that the types
    // fit: data of the right type but meant for another row still passes. Exchanging
    // kConnectRequest and kDisconnectRequest, for example, would compile, because both rows use
    // answer_request. Such a mix-up has to be caught by reading the row.
    static_assert(std::invocable<decltype(F), const Call&, decltype(*Data)>,
                  "this row's data is not of the type its body takes");
    // Naming this specialisation makes the compiler generate bound for the pair, and there the
    // result of F must also convert to Ref, something the assertion above leaves unchecked. The
    // same pair named twice yields the same function.
    return &bound<F, Data>;
}
// Being a variable and not a function, it is written in a row without call parentheses, as
// with<&link::forward, &link::kToConnect>. The constexpr makes the value usable inside the
// constexpr table below.
template <auto F, auto Data>
inline constexpr Body with = checked_binding<F, Data>();

// When a row is added or changed, several parts must agree. A Showstamp row lists `showstamp` as
// its last name, and the VarArgs row lists no names. The widths given to commands::writer follow
// the parameters one by one, and their sum is the request size in QLH_EPG_COMMANDS: SetPulseWidth
// has channel and pw with widths 1 and 2, and SET_PULSE_WIDTH takes 3 bytes. The text given to
// link::device_info repeats the row's own name and matches a method entry in kDeviceInfo.
// Inserting a row shifts the position of all rows after it.
constexpr MethodRow kMethods[] = {
    row("GetLastError", {}, Shape::Fixed, &link::get_last_error),
    row("__send_command", {"command"}, Shape::Fixed, &link::text_request),
    row("__init__", {}, Shape::Fixed, &link::init),
    row("__key", {}, Shape::Fixed, &link::key_request),
    row("__connect", {"serialNumber"}, Shape::Fixed, with<&link::answer_request, &link::kConnectRequest>),
    row("__disconnect", {}, Shape::Fixed, with<&link::answer_request, &link::kDisconnectRequest>),
    row("__readDICharacteristic2", {"uuid", "size"}, Shape::Fixed, &link::read_characteristic),
    row("__sendCommandDirect", {"cmd", "size"}, Shape::Fixed, &link::epg_data),
    row("__sendCommand", {"cmd", "size", "response"}, Shape::Fixed, &link::epg_outcome),
    row("__toggleChannel", {"cmd", "size", "response"}, Shape::Fixed, &link::toggle_channel),
    row("__readStatus", {}, Shape::Fixed, with<&link::raw_request, &link::kStatusRequest>),
    row("__readKey", {}, Shape::Fixed, with<&link::raw_request, &link::kReadKeyRequest>),
    row("__writeKey", {"cmd"}, Shape::Fixed, with<&link::answer_request, &link::kWriteKeyRequest>),
    row("__sendToggle", {"cmd"}, Shape::Fixed, with<&link::answer_request, &link::kToggleRequest>),
    row("__sendVersion", {}, Shape::Fixed, &link::send_version),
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
    row("Connect", {"serial"}, Shape::Fixed, with<&link::forward, &link::kToConnect>),
    row("ConnectSync", {"serial"}, Shape::Fixed, &link::connect_sync),
    row("SetPort", {"port"}, Shape::Fixed, &link::set_port),
    row("Disconnect", {}, Shape::Fixed, with<&link::forward, &link::kToDisconnect>),
    row("ReadSerial", {}, Shape::Fixed, with<&link::read_device_info, &link::device_info<"ReadSerial">>),
    row("ReadModel", {}, Shape::Fixed, with<&link::read_device_info, &link::device_info<"ReadModel">>),
    row("ReadManufacturer", {}, Shape::Fixed, with<&link::read_device_info, &link::device_info<"ReadManufacturer">>),
    row("ReadFirmware", {}, Shape::Fixed, with<&link::read_device_info, &link::device_info<"ReadFirmware">>),
    row("ReadHardware", {}, Shape::Fixed, with<&link::read_device_info, &link::device_info<"ReadHardware">>),
    row("ReadSoftware", {}, Shape::Fixed, with<&link::read_device_info, &link::device_info<"ReadSoftware">>),
    row("ReadBattery", {}, Shape::Fixed, &link::read_battery),
    row("ReadKey", {}, Shape::Fixed, with<&link::forward, &link::kToReadKey>),
    row("WriteKey", {"key"}, Shape::Fixed, with<&link::forward, &link::kToWriteKey>),
    row("ReadHistoryEntry", {}, Shape::Fixed, &history::read_history_entry),
    row("StartStimulation", {"channel"}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::START_STIMULATION, 1>>),
    row("StopStimulation", {"channel"}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::STOP_STIMULATION, 1>>),
    row("SetAmplitude", {"channel", "amplitude"}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::SET_AMPLITUDE, 1, 1>>),
    row("ReadAmplitude", {"channel"}, Shape::Fixed,
        with<&commands::read_integer, &commands::channel_reader<Cmd::READ_AMPLITUDE>>),
    row("SetPulseWidth", {"channel", "pw"}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::SET_PULSE_WIDTH, 1, 2>>),
    row("ReadPulseWidth", {"channel"}, Shape::Fixed,
        with<&commands::read_integer, &commands::channel_reader<Cmd::READ_PULSE_WIDTH>>),
    row("SetFrequency", {"channel", "freq"}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::SET_FREQUENCY, 1, 1>>),
    row("ReadFrequency", {"channel"}, Shape::Fixed,
        with<&commands::read_integer, &commands::channel_reader<Cmd::READ_FREQUENCY>>),
    row("ReadSessionIntervalTime", {}, Shape::Fixed,
        with<&commands::read_integer, &commands::reader<Cmd::READ_SESSION_INTERVAL_TIME>>),
    row("ReadSessionIntervalBreak", {}, Shape::Fixed,
        with<&commands::read_integer, &commands::reader<Cmd::READ_SESSION_INTERVAL_BREAK>>),
    row("ReadStimulationState", {"channel"}, Shape::Fixed,
        with<&commands::read_integer, &commands::channel_reader<Cmd::READ_STIMULATION_STATE>>),
    row("ResetHistoryMarker", {}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::RESET_HISTORY_MARKER>>),
    row("ClearHistory", {}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::CLEAR_HISTORY>>),
    row("FactoryReset", {}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::FACTORY_RESET>>),
    row("ReadImpedanceValue", {"channel"}, Shape::Fixed,
        with<&commands::read_integer, &commands::channel_reader<Cmd::READ_IMPEDANCE_VALUE>>),
    row("SetSystemTime", {"seconds"}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::SET_SYSTEM_TIME, 4>>),
    row("SetSystemCurrentTime", {}, Shape::Fixed, &commands::set_system_current_time),
    row("ReadSystemTime", {}, Shape::Fixed, &history::read_system_time),
    row("SetSessionIntervalTimeMs", {"value"}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::SET_SESSION_INTERVAL_TIME, 4>>),
    row("SetSessionIntervalBreakMs", {"value"}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::SET_SESSION_INTERVAL_BREAK, 4>>),
    row("ReadHistoryBufferCount", {}, Shape::Fixed,
        with<&commands::write, &commands::outcome_of<Cmd::READ_HISTORY_BUFFER_COUNT>>),
    row("ReadAvailableHistoryEvent", {}, Shape::Fixed,
        with<&commands::read_integer, &commands::first_bytes_reader<Cmd::READ_AVAILABLE_HISTORY_EVENT, 4>>),
    row("ReadStatus", {}, Shape::Fixed, with<&link::forward, &link::kToReadStatus>),
    row("SetSham", {"sham", "message"}, Shape::Fixed,
        with<&commands::write, &commands::writer<Cmd::SET_SHAM_MSG, 1, 1>>),
    row("ReadShamMessage", {}, Shape::Fixed,
        with<&commands::read_integer, &commands::reader<Cmd::READ_SHAM_MSG>>),
    row("SetShamState", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_SHAMSTATE>>),
    row("SetBrightness", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_BRIGHTNESS>>),
    row("SetDimTimeMs", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_DIM>>),
    row("SetLongDimTimeMs", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_LONG_DIM>>),
    row("SetLockTimeMs", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_LOCK_TIME>>),
    row("SetGreenLed", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_GREEN_LED>>),
    row("SetRedLed", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_RED_LED>>),
    row("SetAutoDecrement", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_AUTO_DEC>>),
    row("SetRampDownMs", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_RAMPDOWN>>),
    row("SetStepType", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_STEPTYPE>>),
    row("SetFixedStepMs", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_FIXEDSTEP>>),
    row("SetFixedTimeMs", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_FIXEDTIMERAMP>>),
    row("SetLinkAmp", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_LINKAMP>>),
    row("SetAmpMax", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_AMPMAX>>),
    row("SetAmpMin", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_AMPMIN>>),
    row("SetTriggerMode", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_TRIGGER_MODE>>),
    row("SetTrigger", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_TRIGGER>>),
    row("SetTimerMs", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_TIMER_TIME>>),
    row("SetTimerState", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_TIMER_STATE>>),
    row("SetCycleState", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_CYCLE_MODE>>),
    row("ReadCycleState", {}, Shape::Fixed,
        with<&commands::read_setting, &commands::setting_reader<&names::EPG_SUB_CYCLE_MODE, commands::Result::Boolean>>),
    row("ReadLockState", {}, Shape::Fixed,
        with<&commands::read_setting, &commands::setting_reader<&names::EPG_SUB_LOCK_TIME>>),
    row("ReadShamState", {}, Shape::Fixed,
        with<&commands::read_setting, &commands::setting_reader<&names::EPG_SUB_SHAMSTATE>>),
    row("SetTriggerLog", {"value"}, Shape::Fixed,
        with<&commands::write_setting, &commands::setting<&names::EPG_SUB_TRIGGER_LOG>>),
    row("ReadHubVersion", {}, Shape::Fixed, with<&link::forward, &link::kToSendVersion>),
    row("ReadAPIVersion", {}, Shape::Fixed, &link::read_api_version),
    row("GetHistoryEntry", {}, Shape::Fixed, &history::get_history_entry),
    row("SaveHistory", {}, Shape::VarArgs, &history::save_history),
};

// Stops the build when a row is dropped or added by accident; a deliberate change must update the
// number in the same edit, so one more method makes it 99. Only the count is checked. Two rows in
// exchanged places or a name entered twice would still give 98, so order and uniqueness depend on
// care in the table itself.
static_assert(std::size(kMethods) == 98);

}  // namespace

// The array converts to a span that carries its address and its length of 98, so callers loop over
// the rows without a separate count or end marker, from GetLastError at index 0 to SaveHistory at
// index 97. Nothing is copied and the caller owns nothing: the rows are constant and live as long
// as the program, so pointers or references to them may be kept. As the table is built at compile
// time, the call also works during the start-up initialisation of other source files. The array's
// own name stays private to this one.
std::span<const MethodRow> method_table() { return kMethods; }

}  // namespace qlh
