// One direction of the serial line at a given baud rate: 10 bit times per
// byte (8N1). Each byte gets the time its last bit is through the line,
// from a running schedule, so pacing does not drift however the event loop
// wakes. Baud 0 means no pacing: a byte is due when it is queued.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "hubsim/bytes.hpp"
#include "hubsim/model.hpp"

namespace hubsim {

class Line {
public:
    explicit Line(unsigned long baud) : baud_(baud) {}

    // Queues bytes that start to cross the line at `at` at the earliest.
    void push(ByteView bytes, TimePoint at);

    // How many bytes at the front are through the line at `now`.
    std::size_t due(TimePoint now) const;

    // A copy of the front `count` bytes.
    Bytes peek(std::size_t count) const;
    // Removes the front `count` bytes; returns when the last of them was due.
    TimePoint drop(std::size_t count);

    std::optional<TimePoint> next_due() const;
    bool empty() const { return queue_.empty(); }
    void clear() { queue_.clear(); }

private:
    struct Slot {
        TimePoint due;
        std::uint8_t byte;
    };
    unsigned long baud_;
    std::deque<Slot> queue_;
    TimePoint run_start_{};   // start of the current run of back-to-back bytes
    std::uint64_t run_bytes_ = 0;
    TimePoint run_end_{};     // when the last queued byte is through
};

}  // namespace hubsim
