// The program's bounds, as the guardian holds them: each channel's
// deadline and the watchdog, all in seconds of now() (CLOCK_BOOTTIME).
#pragma once

#include <array>
#include <limits>
#include <vector>

namespace guardian {

// Seconds beyond a bound (a deadline, the watchdog's interval) before the
// guardian acts (the session itself stops at the bound when it can; the
// margin keeps the two from racing).
inline constexpr double kMargin = 0.1;

class Bounds {
public:
    struct Due {
        std::vector<int> channels;  // empty: nothing is due
        const char* reason = "";    // "duration" or "watchdog"
    };

    explicit Bounds(double t) : last_alive_(t) {}

    void started(int channel, double deadline, double t);
    void stopped(int channel) { channels_[channel - 1] = {}; }
    void watchdog(double seconds, double t);
    void alive(double t) { last_alive_ = t; }
    // The channels were stopped for the program: their bounds are done.
    void cleared(const std::vector<int>& channels, double t);

    Due due(double t) const;
    // When the next bound runs out (infinity: none).
    double next() const;
    double watchdog_seconds() const { return watchdog_; }

private:
    struct Channel {
        bool started = false;
        double deadline = std::numeric_limits<double>::infinity();
    };
    bool any_started() const { return channels_[0].started || channels_[1].started; }

    std::array<Channel, 2> channels_{};
    double watchdog_ = std::numeric_limits<double>::infinity();
    double last_alive_;
};

}  // namespace guardian
