// Seconds on CLOCK_MONOTONIC: the clock of the program's deadlines (the
// same as Python's time.monotonic()).
#pragma once

#include <time.h>

#include <cmath>

namespace guardian {

inline double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Milliseconds for poll(2) until `seconds` from now: rounded up, so that a
// wake-up never comes before the time; -1 (wait for ever) for infinity.
inline int poll_ms(double seconds) {
    if (std::isinf(seconds)) return -1;
    if (seconds <= 0) return 0;
    double ms = std::ceil(seconds * 1000.0);
    return ms > 3'600'000.0 ? 3'600'000 : static_cast<int>(ms);
}

}  // namespace guardian
