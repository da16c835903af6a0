/*
 * Carries out the stimulator's commands against its in-memory state. execute finds the handler by
 * the first byte, checks the parameter length against the protocol table, runs the handler and
 * checks the size of its reply. Handlers read fixed parameter positions on the strength of that
 * length check. They share the state, the history and the marker, and those that log a change take
 * the old value before overwriting it, then pass the record to keep, which stores it only when
 * recording is on.
 */
#include "hubsim/stimulator.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

namespace hubsim {

namespace {

using protocol::Cmd;
using protocol::Sub;
using Reply = Stimulator::Reply;
using Handler = Reply (*)(Stimulator&, ByteView params);

// A failure carries no data, and execute checks reply sizes only for successful replies.
Reply fail(std::uint8_t code) { return {code, {}}; }

// Width 0 adds no data, which suits commands that answer with a status alone. Otherwise the value
// goes out low byte first: 905 in 4 bytes is 89 03 00 00.
Reply ok(std::uint64_t value = 0, int width = 0) {
    Reply reply;
    put_le(reply.data, value, width);
    return reply;
}

// Channels are 1 and 2 on the wire.
Channel* channel(Stimulator& s, std::uint8_t number) {
    // Numbers 0 and 3 give nullptr, which the handlers report as out of range.
    return number >= 1 && number <= kChannels ? &s.state.channels[number - 1] : nullptr;
}

// --- channel commands (parameters: channel first) -----------------------

template <auto Member, int Width>
Reply read_channel(Stimulator& s, ByteView p) {
    // Member selects the channel field at compile time. Width must match the reply size in the
    // protocol table, or execute throws.
    Channel* ch = channel(s, p[0]);
    return ch ? ok(ch->*Member, Width) : fail(status::kOutOfRange);
}

Reply set_stimulation(Stimulator& s, ByteView p, std::uint8_t on) {
    Channel* ch = channel(s, p[0]);
    if (!ch) return fail(status::kOutOfRange);
    // Starting a channel that is already on succeeds without a record. The amplitude, pulse width
    // and frequency setters differ: they record even an unchanged value.
    if (ch->stimulating != on) {
        s.keep(s.change_record(RecordId::SetStimulation).u8(kSourceLink).u8(p[0]).u8(ch->stimulating).u8(on));
    }
    ch->stimulating = on;
    return ok();
}
Reply start_stimulation(Stimulator& s, ByteView p) { return set_stimulation(s, p, 1); }
Reply stop_stimulation(Stimulator& s, ByteView p) { return set_stimulation(s, p, 0); }

Reply set_amplitude(Stimulator& s, ByteView p) {
    Channel* ch = channel(s, p[0]);
    if (!ch) return fail(status::kOutOfRange);
    s.keep(s.change_record(RecordId::SetStrength).u8(kSourceLink).u8(p[0]).u8(ch->amplitude).u8(p[1]));
    ch->amplitude = p[1];
    return ok();
}

Reply set_pulse_width(Stimulator& s, ByteView p) {
    Channel* ch = channel(s, p[0]);
    if (!ch) return fail(status::kOutOfRange);
    // The width follows the channel byte, low byte first: 2C 01 is 300 microseconds.
    auto width = static_cast<std::uint16_t>(get_le(p.subspan(1, 2)));
    s.keep(s.change_record(RecordId::SetCoverage).u8(kSourceLink).u8(p[0]).u16(ch->pulse_width).u16(width));
    ch->pulse_width = width;
    return ok();
}

Reply set_frequency(Stimulator& s, ByteView p) {
    Channel* ch = channel(s, p[0]);
    if (!ch) return fail(status::kOutOfRange);
    s.keep(s.change_record(RecordId::SetRate).u8(kSourceLink).u8(p[0]).u8(ch->frequency).u8(p[1]));
    ch->frequency = p[1];
    return ok();
}

// --- session timing and clock -------------------------------------------

template <auto Member, RecordId Id>
Reply set_interval(Stimulator& s, ByteView p) {
    // Four bytes, low byte first: 80 4F 12 00 is 1,200,000 ms, or 20 minutes.
    std::uint32_t value = get_le(p);
    s.keep(s.change_record(Id).u8(kSourceLink).u32(s.state.*Member).u32(value));
    s.state.*Member = value;
    return ok();
}

template <auto Member>
Reply read_interval(Stimulator& s, ByteView) { return ok(s.state.*Member, 4); }

Reply set_system_time(Stimulator& s, ByteView p) {
    std::uint32_t value = get_le(p);
    // The old time must be read before set_time moves the clock. The record is built afterwards,
    // so its own time stamp is already in the new time.
    std::uint32_t old = s.time_now();
    s.set_time(value);
    s.keep(s.change_record(RecordId::SetTime).u32(old).u32(value));
    return ok();
}

Reply read_time(Stimulator& s, ByteView) { return ok(s.time_now(), 4); }

// --- history --------------------------------------------------------------

Reply reset_history_marker(Stimulator& s, ByteView) {
    // The marker is the index of the next record to hand out, so this makes the host read from the
    // oldest record again and deletes nothing.
    s.marker = 0;
    return ok();
}

Reply clear_history(Stimulator& s, ByteView) {
    s.history.clear();
    s.marker = 0;
    // Built after the clearing, so this record gets number 0 and opens the new history. With
    // recording on, the count is then 1, otherwise 0.
    s.keep(s.change_record(RecordId::LogReset));
    return ok();
}

Reply read_history_count(Stimulator& s, ByteView) {
    // Counts only unread records: 33 stored and 5 read gives 28. Reading stops at the end and
    // clearing resets both numbers, so the subtraction does not go below zero.
    return ok(s.history.size() - s.marker, 4);
}

// The next record, all 18 bytes whatever the host asks for; with none
// left only the echo and a failure status, so the host's read times out.
Reply read_history_event(Stimulator& s, ByteView) {
    if (s.marker >= s.history.size()) return fail(status::kOutOfRange);
    const Record& record = s.history[s.marker++];
    return {status::kOk, Bytes(record.begin(), record.end())};
}

// --- settings and sham ------------------------------------------------------

Reply factory_reset(Stimulator& s, ByteView) {
    // Channels, timing, settings and sham go back to their defaults. The history, the marker and
    // the clock live outside state and are kept, and no record is added.
    s.state = DeviceState::defaults();
    return ok();
}

// Settings whose change the device logs as an old/new pair of s32 values.
struct LoggedSetting {
    Sub sub;
    RecordId id;
};
constexpr LoggedSetting kLoggedSettings[] = {
    {Sub::STEPTYPE, RecordId::RampType},      {Sub::FIXEDTIMERAMP, RecordId::FixedRampUp},
    {Sub::RAMPDOWN, RecordId::RampDown},      {Sub::LOCK_TIME, RecordId::LockTime},
    {Sub::DIM, RecordId::DimTime},            {Sub::SHAMSTATE, RecordId::ShamChannel},
    {Sub::TRIGGER_MODE, RecordId::TriggerMode}, {Sub::TRIGGER_LOG, RecordId::LogTrigger},
};

// Tries the table of old/new pairs first, then the settings whose records have a layout of their
// own. A setting found in neither, such as BRIGHTNESS, changes without a record.
void record_setting(Stimulator& s, std::uint8_t sub, std::uint32_t old, std::uint32_t value) {
    for (const auto& logged : kLoggedSettings) {
        if (static_cast<std::uint8_t>(logged.sub) == sub) {
            return s.keep(s.change_record(logged.id).u32(old).u32(value));
        }
    }
    switch (static_cast<Sub>(sub)) {
        case Sub::CYCLE_MODE: return s.keep(s.change_record(RecordId::SetCycleState));
        case Sub::TIMER_STATE:
            return s.keep(s.change_record(RecordId::UserTimer).u8(kSourceLink).u8(old).u8(value));
        // The record holds whole minutes: 1,800,000 ms becomes 30, and 90,000 ms becomes 1.
        case Sub::TIMER_TIME: return s.keep(s.change_record(RecordId::UserTimerSet).u32(value / 60'000));
        default: return;
    }
}

Reply set_setting(Stimulator& s, ByteView p) {
    if (!is_setting(p[0])) return fail(status::kBadParameter);
    std::uint32_t value = get_le(p.subspan(1));
    std::uint32_t& setting = s.state.settings[p[0]];
    // Only a real change is recorded. setting is a reference into the array, so the old value has
    // to be passed on before the assignment below.
    if (setting != value) record_setting(s, p[0], setting, value);
    setting = value;
    return ok();
}

Reply read_setting(Stimulator& s, ByteView p) {
    if (!is_setting(p[0])) return fail(status::kBadParameter);
    // The reply repeats the sub-command code before the value. For DIM at its default of 30,000
    // the four bytes after the code are 30 75 00 00.
    Reply reply = ok(p[0], 1);
    put_le(reply.data, s.state.settings[p[0]], 4);
    return reply;
}

Reply set_sham_message(Stimulator& s, ByteView p) {
    // Only a switch between zero and non-zero is recorded; going from 1 to 2 is stored without a
    // record.
    if ((s.state.sham != 0) != (p[0] != 0)) {
        s.keep(s.change_record(RecordId::Sham).u8(s.state.sham != 0).u8(p[0] != 0));
    }
    s.state.sham = p[0];
    s.state.message = p[1];
    return ok();
}

Reply read_sham_message(Stimulator& s, ByteView) {
    // The reply puts the message first and sham second, the reverse of the request's order.
    Reply reply = ok(s.state.message, 1);
    put_le(reply.data, s.state.sham, 1);
    return reply;
}

// Codes in the table whose request layout this device does not know.
Reply unsupported(Stimulator&, ByteView) { return fail(status::kBadCommand); }

// The handler of each command; the request and reply sizes are the
// command table's (protocol/codes.hpp).
struct CommandEntry {
    Cmd code;
    Handler handler;
};

// Entries are found by code, so their order is free. Unsupported commands are listed too, because
// the check below wants an entry for each protocol code.
constexpr CommandEntry kCommands[] = {
    {Cmd::START_STIMULATION, start_stimulation},
    {Cmd::STOP_STIMULATION, stop_stimulation},
    {Cmd::READ_STIMULATION_STATE, read_channel<&Channel::stimulating, 1>},
    {Cmd::RESET_HISTORY_MARKER, reset_history_marker},
    {Cmd::CLEAR_HISTORY, clear_history},
    {Cmd::FACTORY_RESET, factory_reset},
    {Cmd::SET_AMPLITUDE, set_amplitude},
    {Cmd::SET_PULSE_WIDTH, set_pulse_width},
    {Cmd::SET_FREQUENCY, set_frequency},
    {Cmd::SET_SESSION_INTERVAL_TIME, set_interval<&DeviceState::interval_time, RecordId::SetCycleOn>},
    {Cmd::SET_SESSION_INTERVAL_BREAK, set_interval<&DeviceState::interval_break, RecordId::SetCycleOff>},
    {Cmd::SET_SYSTEM_TIME, set_system_time},
    {Cmd::SET_RAIL_ALERT_ENTRY, unsupported},
    {Cmd::SET_RAIL_ALERT_COUNT, unsupported},
    {Cmd::READ_AMPLITUDE, read_channel<&Channel::amplitude, 1>},
    {Cmd::READ_PULSE_WIDTH, read_channel<&Channel::pulse_width, 2>},
    {Cmd::READ_FREQUENCY, read_channel<&Channel::frequency, 1>},
    {Cmd::READ_SESSION_INTERVAL_TIME, read_interval<&DeviceState::interval_time>},
    {Cmd::READ_SESSION_INTERVAL_BREAK, read_interval<&DeviceState::interval_break>},
    {Cmd::READ_IMPEDANCE_VALUE, read_channel<&Channel::impedance, 4>},
    {Cmd::READ_AVAILABLE_HISTORY_EVENT, read_history_event},
    {Cmd::READ_HISTORY_BUFFER_COUNT, read_history_count},
    {Cmd::READ_AVAILABLE_HISTORY_COMPLETE_EVENT, unsupported},
    {Cmd::READ_TIME, read_time},
    {Cmd::READ_SHAM_MSG, read_sham_message},
    {Cmd::SET_SHAM_MSG, set_sham_message},
    {Cmd::SET_SETTING, set_setting},
    {Cmd::READ_SETTING, read_setting},
    {Cmd::SET_TRIGGER, unsupported},
};

constexpr bool table_matches_codes() {
    if (std::size(kCommands) != std::size(protocol::kCommands)) return false;
    for (const auto& code : protocol::kCommands) {
        int found = 0;
        // Counting the matches, rather than stopping at the first, also catches a code that is
        // entered twice.
        for (const auto& entry : kCommands) found += static_cast<std::uint8_t>(entry.code) == code.value;
        if (found != 1) return false;
    }
    return true;
}
static_assert(table_matches_codes(), "every command code needs exactly one entry");

const CommandEntry* find(std::uint8_t code) {
    for (const auto& entry : kCommands) {
        if (static_cast<std::uint8_t>(entry.code) == code) return &entry;
    }
    return nullptr;
}

}  // namespace

std::int64_t host_time() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int request_length(std::uint8_t code) {
    const CommandEntry* entry = find(code);
    // An unknown code has no fixed length here; execute answers it with bad command.
    return entry ? protocol::command_layout(entry->code).request : kAnyLength;
}

Stimulator::Stimulator(DeviceState initial, std::vector<Record> records, bool record_changes)
    : state(initial),
      history(std::move(records)),
      record_changes_(record_changes),
      clock_base_(host_time()),
      clock_set_(Clock::now()) {}

Reply Stimulator::execute(ByteView command) {
    // An empty command is treated like an unknown code. Past this check there is at least one
    // byte, so taking the parameters from position 1 is valid.
    const CommandEntry* entry = command.empty() ? nullptr : find(command[0]);
    if (!entry) return fail(status::kBadCommand);
    const protocol::CommandLayout layout = protocol::command_layout(entry->code);
    ByteView params = command.subspan(1);
    if (layout.request != kAnyLength && params.size() != static_cast<std::size_t>(layout.request)) {
        return fail(status::kBadParameter);
    }
    Reply reply = entry->handler(*this, params);
    // Skipped for failures, which carry no data, and for commands whose reply size the table
    // leaves unknown.
    if (reply.status == status::kOk && layout.reply != protocol::kUnknown &&
        reply.data.size() != static_cast<std::size_t>(layout.reply)) {
        // A fault of the virtual hub itself, never of the host's request.
        throw std::logic_error(std::string(command_name(command[0])) + ": reply of " +
                               std::to_string(reply.data.size()) + " data bytes, the command table says " +
                               std::to_string(layout.reply));
    }
    return reply;
}

// The clock is a base in seconds plus the whole seconds elapsed on the steady clock, so later
// changes to the host's wall clock do not move it. Set to 1000, it reads 1005 after 5.9 seconds.
std::uint32_t Stimulator::time_now() const {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - clock_set_).count();
    return static_cast<std::uint32_t>(clock_base_ + elapsed);
}

void Stimulator::set_time(std::uint32_t seconds) {
    clock_base_ = seconds;
    clock_set_ = Clock::now();
}

// The earlier state is inferred from the new one, not remembered, so this is meant to be called
// once per actual change.
void Stimulator::link_changed(bool connected) {
    // Bluetooth link states: 1 advertising, 2 connected.
    std::uint8_t before = connected ? 1 : 2, after = connected ? 2 : 1;
    keep(change_record(RecordId::BluetoothState).u8(before).u8(after));
}

RecordBuilder Stimulator::change_record(RecordId id) const {
    // The record number is the current history size cut to one byte, so it wraps: the record added
    // after 256 others is number 0 again.
    return RecordBuilder(static_cast<std::uint8_t>(history.size()), time_now(), id);
}

void Stimulator::keep(const RecordBuilder& record) {
    // With recording off the finished record is dropped here, so handlers need no check of their
    // own.
    if (record_changes_) history.push_back(record.record());
}

}  // namespace hubsim
