// Seconds on CLOCK_BOOTTIME: the clock of the program's deadlines (Python's
// time.clock_gettime(time.CLOCK_BOOTTIME)). It goes on while the machine is
// suspended, so a bound that ran out during a suspend is acted on at resume.
#pragma once

#include <sys/timerfd.h>
#include <time.h>

#include <cmath>

#include "native/files.hpp"

namespace guardian {

using qlh::native::Descriptor;

inline double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Milliseconds for poll(2) until `seconds` from now: rounded up, so that a
// wake-up never comes before the time; -1 (wait for ever) for infinity.
// For short waits only: poll counts on a clock that stops in a suspend.
inline int poll_ms(double seconds) {
    if (std::isinf(seconds)) return -1;
    if (seconds <= 0) return 0;
    double ms = std::ceil(seconds * 1000.0);
    return ms > 3'600'000.0 ? 3'600'000 : static_cast<int>(ms);
}

// A timer on CLOCK_BOOTTIME for the guardian's long waits: readable once
// the moment set has come, suspended time included.
class Alarm {
public:
    Alarm() : fd_(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {}
    // -1 without a timer (then the guardian waits in slices).
    int fd() const { return fd_.get(); }
    // Rings at `when` (seconds of now()); never for infinity.
    void set(double when) {
        if (!fd_) return;
        itimerspec at{};
        if (std::isfinite(when)) {
            if (when < 1e-9) when = 1e-9;  // 0 would disarm it
            at.it_value.tv_sec = static_cast<time_t>(when);
            at.it_value.tv_nsec = static_cast<long>((when - static_cast<double>(at.it_value.tv_sec)) * 1e9);
        }
        ::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &at, nullptr);
    }

private:
    Descriptor fd_;
};

}  // namespace guardian
