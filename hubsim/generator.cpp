// The generator of realistic histories (--records): every record id once
// in the first round, then the common events by weight. Each record family
// has its own function; the fields follow the record table
// (protocol/records.hpp), which RecordBuilder checks.
#include <algorithm>
#include <utility>

#include "hubsim/history.hpp"

namespace hubsim {

namespace {

using protocol::Sub;


// SplitMix64: small, and the same sequence on every platform and library
// (the standard distributions are not).
class Rng {
public:
    // The seed is the whole state, so equal seeds replay the same draws. Adding, removing or
    // reordering a draw anywhere below changes all that follows it in a history.
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // The state advances by an odd constant and wraps at 64 bits, which is well defined for
        // unsigned types. The shifts and multiplications work on a copy, so a seed of 0 is as good
        // as another.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi]; the modulo bias is irrelevant at these ranges.
    std::uint32_t range(std::uint32_t lo, std::uint32_t hi) {
        // Widening before the + 1 keeps the full 32-bit range from wrapping to a modulus of 0.
        // Callers must pass lo no greater than hi.
        return lo + static_cast<std::uint32_t>(next() % (std::uint64_t{hi} - lo + 1));
    }
    // A multiple of `step` in [lo, hi], different from `old` when possible.
    std::uint32_t other(std::uint32_t old, std::uint32_t lo, std::uint32_t hi, std::uint32_t step = 1) {
        // Counts the steps above lo, so 50 to 500 by 10 gives 45 steps and 46 possible values.
        std::uint32_t steps = (hi - lo) / step;
        for (int tries = 0; tries < 8; ++tries) {
            std::uint32_t v = lo + range(0, steps) * step;
            if (v != old) return v;
        }
        // After eight draws equal to old, a fixed choice guarantees a different value and bounds
        // the loop. The range must span at least one step, or lo + step would lie outside it.
        return old == lo ? lo + step : lo;
    }
    bool coin() { return (next() & 1) != 0; }

private:
    std::uint64_t state_;
};

// Kinds of event that the device state does not hold.
struct Extra {
    // Power starts on and everything else at 0, so the first power record reads 1 to 0 and the
    // first sleep record 0 to 1.
    std::uint8_t power = 1, link = 0, programming = 0, sleep = 0, pulse_negative = 0;
    std::uint8_t error_notification = 0, trigger_flags = 0;
};

// How often an event comes up after the first round (every id once).
struct Weight {
    RecordId id;
    // A share of the sum of all weights, which is 73 here: an entry of 20 comes up in about 27% of
    // the draws. Ids without an entry appear in the first round only.
    unsigned weight;
};
constexpr Weight kWeights[] = {
    {RecordId::SetStimulation, 12}, {RecordId::SetStrength, 20}, {RecordId::SetCoverage, 5},
    {RecordId::SetRate, 5},         {RecordId::ImpedanceEvent, 8}, {RecordId::BluetoothState, 8},
    {RecordId::SetTime, 3},         {RecordId::UserTimer, 3},      {RecordId::Trigger, 3},
    {RecordId::SystemStartup, 2},   {RecordId::Shutdown, 2},       {RecordId::Sleep, 2},
};

class Generator {
public:
    // Both references are kept, so config and state must outlive the generator. Records are made
    // from oldest to newest and change the state as they go. The old value in a record therefore
    // continues from the previous change of the same setting, and the state ends as the newest
    // records left it.
    Generator(const HistoryConfig& config, DeviceState& state) : config_(config), state_(state), rng_(config.seed) {}

    std::vector<Record> run() {
        std::vector<Record> records;
        records.reserve(config_.count);
        std::vector<std::uint32_t> times = timestamps();
        // Timestamps are drawn before the ids, and both before any record content; this order is
        // part of what a seed reproduces.
        std::vector<RecordId> first_round = shuffled_ids();
        for (unsigned i = 0; i < config_.count; ++i) {
            // A count smaller than the number of ids simply cuts the first round short.
            RecordId id = i < first_round.size() ? first_round[i] : weighted_id();
            // The sequence number is the index modulo 256, so record 256 gets 0 again.
            records.push_back(make(static_cast<std::uint8_t>(i), times[i], id));
        }
        return records;
    }

private:
    // Increasing times, 20 s to 4 h apart, the newest shortly before the end.
    std::vector<std::uint32_t> timestamps() {
        std::vector<std::uint32_t> times(config_.count);
        // Signed 64-bit arithmetic lets the time run below zero without wrapping to a huge
        // unsigned value.
        std::int64_t t = std::int64_t{config_.end} - rng_.range(0, 90);
        // Fills from the newest slot back to the oldest. A count of 0 skips the loop, because i is
        // tested before it is decremented.
        for (unsigned i = config_.count; i-- > 0;) {
            // A long history with an early end is clamped: once t is negative, all older records
            // get time 0.
            times[i] = static_cast<std::uint32_t>(std::max<std::int64_t>(t, 0));
            t -= rng_.range(20, 4 * 3600);
        }
        return times;
    }

    // System Startup first (the device was switched on), the rest shuffled.
    std::vector<RecordId> shuffled_ids() {
        std::vector<RecordId> ids;
        ids.push_back(RecordId::SystemStartup);
        for (const protocol::RecordType& type : protocol::kRecordTypes) {
            // System Startup is already in front, and skipping it here keeps it from appearing
            // twice.
            if (type.id != RecordId::SystemStartup) ids.push_back(type.id);
        }
        // A Fisher-Yates shuffle that leaves index 0 alone. At i = 5 the partner is drawn from 1
        // to 5, so an element may also stay where it is.
        for (std::size_t i = ids.size() - 1; i > 1; --i) {
            std::swap(ids[i], ids[1 + rng_.range(0, static_cast<std::uint32_t>(i - 1))]);
        }
        return ids;
    }

    RecordId weighted_id() {
        unsigned total = 0;
        for (const auto& w : kWeights) total += w.weight;
        // Walks the table, subtracting weights until the pick falls inside one. Picks 0 to 11 give
        // the first entry; a pick of 32 becomes 20, then 0, and lands on the third.
        unsigned pick = rng_.range(0, total - 1);
        for (const auto& w : kWeights) {
            if (pick < w.weight) return w.id;
            pick -= w.weight;
        }
        // Not reached, since the pick is below the total; it gives the function a result on every
        // path.
        return kWeights[0].id;
    }

    // Returns a reference, so a change made through it goes straight into the device state.
    std::uint32_t& setting(Sub sub) { return state_.settings[static_cast<std::uint8_t>(sub)]; }

    // Old and new value of a setting that takes one of `lo`..`hi` (step).
    std::pair<std::uint32_t, std::uint32_t> change(std::uint32_t& value, std::uint32_t lo, std::uint32_t hi,
                                                   std::uint32_t step = 1) {
        // The old value is saved first because the assignment overwrites the caller's variable.
        std::uint32_t old = value;
        value = rng_.other(old, lo, hi, step);
        return {old, value};
    }
    static std::uint8_t toggle(std::uint8_t& value) {
        std::uint8_t old = value;
        // Any nonzero value counts as on and becomes 0. The previous value is returned as it was,
        // for the record's old field.
        value = old ? 0 : 1;
        return old;
    }

    Record make(std::uint8_t seq, std::uint32_t time, RecordId id) {
        RecordBuilder r(seq, time, id);
        // Each group returns false for an id it does not handle, before drawing or writing
        // anything, so the next one starts with an untouched builder. The device group comes last
        // and takes whatever is left; an id without a case there yields a record with no payload.
        if (!channel_event(r, id) && !session_event(r, id, time) && !setting_event(r, id)) device_event(r, id);
        return r.record();
    }

    // One record in four names the device as its source, the others the link.
    std::uint8_t source() { return rng_.range(0, 3) == 0 ? kSourceDevice : kSourceLink; }
    // Channel numbers start at 1, as the records hold them; the state array is indexed with ch -
    // 1.
    unsigned channel() { return rng_.range(1, kChannels); }
    void old_new(RecordBuilder& r, std::pair<std::uint32_t, std::uint32_t> v) {
        r.s32(static_cast<std::int32_t>(v.first)).s32(static_cast<std::int32_t>(v.second));
    }

    // Stimulation, strength, coverage and rate of a channel, its impedance
    // and its earpiece.
    bool channel_event(RecordBuilder& r, RecordId id) {
        switch (id) {
            case RecordId::SetStimulation: {
                r.u8(source());
                unsigned ch = channel();
                // The toggle comes before the record is written, so the state read on the next
                // line is already the new value.
                std::uint8_t old = toggle(state_.channels[ch - 1].stimulating);
                r.u8(ch).u8(old).u8(state_.channels[ch - 1].stimulating);
                return true;
            }
            case RecordId::SetStrength: {
                r.u8(source());
                unsigned ch = channel();
                // A 32-bit copy is needed because change takes a reference to that type; the
                // result is then stored back into the narrower field. Coverage, rate and link
                // state do the same.
                std::uint32_t amp = state_.channels[ch - 1].amplitude;
                // Moves at most 5 from the current value, within 0 to 60: 3 gives 0 to 8, and 58
                // gives 53 to 60. The comparison avoids unsigned wrap below 5.
                std::uint32_t lo = amp > 5 ? amp - 5 : 0, hi = std::min<std::uint32_t>(amp + 5, 60);
                auto [old, now] = change(amp, lo, hi);
                state_.channels[ch - 1].amplitude = static_cast<std::uint8_t>(now);
                r.u8(ch).u8(old).u8(now);
                return true;
            }
            case RecordId::SetCoverage: {
                r.u8(source());
                unsigned ch = channel();
                std::uint32_t pw = state_.channels[ch - 1].pulse_width;
                auto [old, now] = change(pw, 50, 500, 10);
                state_.channels[ch - 1].pulse_width = static_cast<std::uint16_t>(now);
                r.u8(ch).u16(old).u16(now);
                return true;
            }
            case RecordId::SetRate: {
                r.u8(source());
                unsigned ch = channel();
                std::uint32_t f = state_.channels[ch - 1].frequency;
                auto [old, now] = change(f, 2, 100);
                state_.channels[ch - 1].frequency = static_cast<std::uint8_t>(now);
                r.u8(ch).u8(old).u8(now);
                return true;
            }
            case RecordId::ImpedanceEvent: {
                unsigned ch = channel();
                std::uint32_t ohms = rng_.range(450, 2400);
                // Stored as well as recorded, so the state agrees with the channel's newest
                // impedance record.
                state_.channels[ch - 1].impedance = ohms;
                r.u8(ch).s32(static_cast<std::int32_t>(ohms));
                return true;
            }
            case RecordId::EarpieceChange:
            case RecordId::EarpieceDisconnect: {
                // The two ids share their last two fields, but only the disconnect record begins
                // with a channel.
                if (id == RecordId::EarpieceDisconnect) r.u8(channel());
                bool cleared = rng_.coin();
                // The flags are opposites: exactly one of them is 1.
                r.u8(cleared ? 1 : 0).u8(cleared ? 0 : 1);
                return true;
            }
            default: return false;
        }
    }

    // Session timing, the clock and the user timer.
    bool session_event(RecordBuilder& r, RecordId id, std::uint32_t time) {
        switch (id) {
            case RecordId::SetCycleOn: {
                // Here the value is drawn before the source, unlike in the channel events;
                // swapping them would alter the output for a given seed.
                auto [old, now] = change(state_.interval_time, 60'000, 3'600'000, 60'000);
                r.u8(source()).u32(old).u32(now);
                return true;
            }
            case RecordId::SetCycleOff: {
                auto [old, now] = change(state_.interval_break, 0, 1'800'000, 30'000);
                r.u8(source()).u32(old).u32(now);
                return true;
            }
            case RecordId::SetTime: {
                // The old clock is up to 300 seconds off in either direction and the new one is
                // the record's own time. At time 100 a drift of -300 would be negative, so 0 is
                // written.
                std::int64_t drift = std::int64_t{rng_.range(0, 600)} - 300;
                r.u32(static_cast<std::uint32_t>(std::max<std::int64_t>(time + drift, 0))).u32(time);
                return true;
            }
            case RecordId::UserTimer: {
                auto [old, now] = change(setting(Sub::TIMER_STATE), 0, 3);
                r.u8(source()).u8(old).u8(now);
                return true;
            }
            case RecordId::UserTimerSet: {
                // The record counts minutes, the setting milliseconds.
                std::uint32_t minutes = rng_.other(setting(Sub::TIMER_TIME) / 60'000, 5, 60, 5);
                // A setting of 1,200,000 counts as 20 minutes, so another multiple of 5 is drawn;
                // 35 is stored as 2,100,000 and recorded as 35. This record holds the new value
                // only.
                setting(Sub::TIMER_TIME) = minutes * 60'000;
                r.s32(static_cast<std::int32_t>(minutes));
                return true;
            }
            default: return false;
        }
    }

    // Settings changes: old and new value of one setting, and sham.
    bool setting_event(RecordBuilder& r, RecordId id) {
        switch (id) {
            case RecordId::RampType: old_new(r, change(setting(Sub::STEPTYPE), 0, 2)); return true;
            case RecordId::FixedRampUp: old_new(r, change(setting(Sub::FIXEDTIMERAMP), 1'000, 30'000, 500)); return true;
            case RecordId::RampDown: old_new(r, change(setting(Sub::RAMPDOWN), 1'000, 30'000, 500)); return true;
            case RecordId::LockTime: old_new(r, change(setting(Sub::LOCK_TIME), 10'000, 300'000, 5'000)); return true;
            case RecordId::DimTime: old_new(r, change(setting(Sub::DIM), 5'000, 120'000, 5'000)); return true;
            case RecordId::ShamChannel: old_new(r, change(setting(Sub::SHAMSTATE), 0, 3)); return true;
            case RecordId::TriggerMode: old_new(r, change(setting(Sub::TRIGGER_MODE), 0, 3)); return true;
            case RecordId::LogTrigger: old_new(r, change(setting(Sub::TRIGGER_LOG), 0, 1)); return true;
            // Flips the lowest bit in the state and writes nothing to the record.
            case RecordId::SetCycleState: setting(Sub::CYCLE_MODE) ^= 1; return true;
            case RecordId::Sham: {
                std::uint8_t old = state_.sham ? 1 : 0;
                state_.sham = old ? 0 : 1;
                r.u8(old).u8(state_.sham);
                return true;
            }
            default: return false;
        }
    }

    // The device itself: power, faults, start-up and shutdown, the link,
    // programming, sleep, the lead, triggers and error notifications.
    void device_event(RecordBuilder& r, RecordId id) {
        switch (id) {
            case RecordId::SetPowerEnable: {
                std::uint8_t old = toggle(extra_.power);
                r.u8(old).u8(extra_.power);
                break;
            }
            case RecordId::Fault: r.u8(rng_.range(1, 12)); break;
            case RecordId::SystemStartup:
                r.text(config_.serial, 6);
                r.parts(DeviceInfo::kFirmwareParts).parts(DeviceInfo::kHardwareParts);
                break;
            case RecordId::BluetoothState: {
                std::uint32_t link = extra_.link;
                auto [old, now] = change(link, 0, 2);
                extra_.link = static_cast<std::uint8_t>(now);
                r.u8(old).u8(now);
                break;
            }
            case RecordId::ProgrammingState: {
                std::uint8_t old = toggle(extra_.programming);
                r.u8(old).u8(extra_.programming);
                break;
            }
            case RecordId::Sleep: {
                std::uint8_t old = toggle(extra_.sleep);
                // These are on/off values like the power flag, but written as 32-bit fields where
                // power uses single bytes. Pulse Negative follows the same layout.
                r.s32(old).s32(extra_.sleep);
                break;
            }
            case RecordId::PulseNegative: {
                std::uint8_t old = toggle(extra_.pulse_negative);
                r.s32(old).s32(extra_.pulse_negative);
                break;
            }
            case RecordId::Trigger: {
                std::uint8_t old = extra_.trigger_flags;
                // XOR with 1 to 3 flips at least one of the two low bits, so the new flags differ
                // from the old and stay within 0 to 3: 2 with a draw of 3 becomes 1.
                extra_.trigger_flags = static_cast<std::uint8_t>(old ^ rng_.range(1, 3));
                r.u8(old).u8(extra_.trigger_flags);
                for (int side = 0; side < 2; ++side) r.s32(static_cast<std::int32_t>(rng_.range(450, 2400)));
                r.u8(rng_.range(0, 20)).u8(rng_.range(0, 20));
                break;
            }
            case RecordId::ErrorNotification: {
                std::uint8_t old = toggle(extra_.error_notification);
                r.u8(old).u8(extra_.error_notification);
                break;
            }
            default: break;  // Log Reset and Shutdown carry no payload
        }
    }

    const HistoryConfig& config_;
    DeviceState& state_;
    Rng rng_;
    // Lives for one run only; unlike state_, its final values do not reach the caller.
    Extra extra_;
};

}  // namespace

// The caller's state is both the starting point and a result: it is modified in place, so a second
// call with the same config continues from the changed values.
std::vector<Record> generate_history(const HistoryConfig& config, DeviceState& state) {
    return Generator(config, state).run();
}

}  // namespace hubsim
