/*
 * Turns queued bytes into a schedule of completion times. push stamps each byte with the moment it
 * is through, due counts the bytes whose moment has come, and peek followed by drop lets a caller
 * remove bytes only after it has used them. With pacing off, callers must push in time order,
 * because due stops at the first later byte.
 */
#include "hubsim/line.hpp"

#include <chrono>

namespace hubsim {

namespace {
constexpr std::uint64_t kRebase = 1'000'000;
}

void Line::push(ByteView bytes, TimePoint at) {
    for (std::uint8_t byte : bytes) {
        if (baud_ == 0) {
            queue_.push_back({at, byte});
            continue;
        }
        if (at > run_end_) {  // the line was idle: a new run starts
            run_start_ = at;
            run_bytes_ = 0;
        } else if (run_bytes_ == kRebase) {  // keeps the product below from overflowing
            // At most 1,000,000 times 10,000,000,000 is computed, which is 10^16 and fits 64 bits.
            run_start_ = run_end_;
            run_bytes_ = 0;
        }
        // At 9600 baud bytes 1 and 2 end 1,041,666 and 2,083,333 ns after the run's start.
        ++run_bytes_;
        // Exact to the nanosecond however long the run: no accumulated rounding.
        auto ns = static_cast<std::int64_t>(run_bytes_ * 10'000'000'000ULL / baud_);
        run_end_ = run_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
        queue_.push_back({run_end_, byte});
    }
}

std::size_t Line::due(TimePoint now) const {
    std::size_t n = 0;
    while (n < queue_.size() && queue_[n].due <= now) ++n;
    return n;
}

Bytes Line::peek(std::size_t count) const {
    Bytes out;
    out.reserve(count);
    for (std::size_t i = 0; i < count && i < queue_.size(); ++i) out.push_back(queue_[i].byte);
    return out;
}

TimePoint Line::drop(std::size_t count) {
    TimePoint last{};
    for (std::size_t i = 0; i < count && !queue_.empty(); ++i) {
        last = queue_.front().due;
        queue_.pop_front();
    }
    return last;
}

std::optional<TimePoint> Line::next_due() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.front().due;
}

}  // namespace hubsim
