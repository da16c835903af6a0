// The stimulator behind the hub: its state, clock and history, and the
// EPG command set that acts on them.
#pragma once

#include <cstdint>
#include <vector>

#include "hubsim/bytes.hpp"
#include "hubsim/history.hpp"
#include "hubsim/model.hpp"

namespace hubsim {

// Parameter bytes that follow a command code, or kAnyLength when the code
// is unknown or its request has no fixed length (the frame then ends at
// the first "$^").
inline constexpr int kAnyLength = protocol::kUnknown;
int request_length(std::uint8_t code);

// The host's clock, seconds since 1970: where the device clock starts.
std::int64_t host_time();

class Stimulator {
public:
    struct Reply {
        std::uint8_t status = status::kOk;
        Bytes data;  // after the echo and status bytes
    };

    Stimulator(DeviceState state, std::vector<Record> history, bool record_changes);

    // Carries out one command (code first, then its parameters). The echo
    // byte is the caller's; a failed command has no data bytes.
    Reply execute(ByteView command);

    // The device clock, seconds since 1970; it runs from the host's clock
    // at start-up until SET_SYSTEM_TIME sets it.
    std::uint32_t time_now() const;
    void set_time(std::uint32_t seconds);

    // The hub's radio link to the stimulator came up or went down.
    void link_changed(bool connected);

    // A record for a change made over the link, kept only when the device
    // was started with --record-changes.
    RecordBuilder change_record(RecordId id) const;
    void keep(const RecordBuilder& record);

    DeviceState state;
    std::vector<Record> history;
    std::size_t marker = 0;  // index of the next record READ_AVAILABLE_HISTORY_EVENT returns

private:
    bool record_changes_;
    std::int64_t clock_base_;  // device seconds at clock_set_
    TimePoint clock_set_;
};

}  // namespace hubsim
