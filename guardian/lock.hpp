// The program's exchange lock: a memfd whose byte 0 the program holds a
// record lock on for each exchange, and whose byte 1 it sets to 1 while an
// exchange is in flight (and back to 0 after), so that the guardian knows,
// once the program is gone and its lock with it, whether a frame may have
// been cut off.
#pragma once

#include "native/files.hpp"

namespace guardian {

// How long the guardian tries to take the program's exchange lock before
// it concludes that the program is stuck inside an exchange.
inline constexpr double kLockWait = 0.2;
inline constexpr double kLockPoll = 0.002;

class ExchangeLock {
public:
    explicit ExchangeLock(int fd) : fd_(fd) {}
    // Takes the lock, trying for `wait` seconds; false when the program
    // holds it all that time (or it cannot be tried: `error` then says why).
    bool take(double wait, int* error);
    void release();
    // Whether the program marked an exchange in flight (a program that
    // cannot be read counts as one: the careful answer).
    bool in_flight() const;

private:
    qlh::native::Descriptor fd_;
};

}  // namespace guardian
