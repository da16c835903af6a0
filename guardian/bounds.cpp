/*
 * Keeps one deadline per channel and one shared time of the last sign of life, and tells from them
 * which channels must stop and when to look again.
 */
#include "guardian/bounds.hpp"

#include <algorithm>

namespace guardian {

void Bounds::started(int channel, double deadline, double t) {
    channels_[channel - 1] = {true, deadline};
    last_alive_ = t;
}

void Bounds::watchdog(double seconds, double t) {
    watchdog_ = seconds;
    last_alive_ = t;
}

void Bounds::cleared(const std::vector<int>& channels, double t) {
    for (int c : channels) channels_[c - 1] = {};
    last_alive_ = t;
}

Bounds::Due Bounds::due(double t) const {
    // The watchdog outranks the deadlines and names both channels, even one not started.
    if (any_started() && t >= last_alive_ + watchdog_ + kMargin) return {{1, 2}, "watchdog"};
    Due d;
    for (int c = 1; c <= 2; ++c) {
        const Channel& ch = channels_[c - 1];
        if (ch.started && t >= ch.deadline + kMargin) d.channels.push_back(c);
    }
    if (!d.channels.empty()) d.reason = "duration";
    return d;
}

double Bounds::next() const {
    double next = std::numeric_limits<double>::infinity();
    for (const Channel& ch : channels_) {
        if (ch.started) next = std::min(next, ch.deadline + kMargin);
    }
    // The same sums as in due(), so a wake-up at this time finds something due.
    if (any_started()) next = std::min(next, last_alive_ + watchdog_ + kMargin);
    return next;
}

}  // namespace guardian
