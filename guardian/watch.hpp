// Watching the program: its pidfd (or, without one, whether it is still
// the guardian's parent).
#pragma once

#include <sys/types.h>

#include "native/files.hpp"

namespace guardian {

// Without pidfd_open, how often the guardian looks whether its parent changed.
inline constexpr double kParentPoll = 0.05;

class Program {
public:
    explicit Program(pid_t pid) : pid_(pid) {}
    // Whether the program is still there to watch; opens its pidfd. The
    // program must still be the guardian's parent: one that died before
    // could have left its number to another process. A program that is
    // PID 1 of its pid namespace is a parent like any other.
    bool watch();
    bool gone() const;
    // The pidfd to poll, -1 when the guardian must look every kParentPoll.
    int fd() const { return pidfd_.get(); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
    qlh::native::Descriptor pidfd_;
};

}  // namespace guardian
