// The guardian's command line. It holds numbers only: the names (the
// port's, the stimulator's serial number) come over the control socket and
// the log's folder is an inherited descriptor, so that no path (the interpreter's,
// the package's) shows in /proc/PID/cmdline.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "native/options.hpp"

namespace guardian {

using UsageError = qlh::native::UsageError;

struct Options {
    pid_t pid = 0;          // the program it watches (its parent at start; 1 in a container is fine)
    int port_fd = -1;       // the program's own open port (same open file description)
    int control_fd = -1;    // its end of the control socket pair
    int lock_fd = -1;       // the memfd of the program's exchange lock
    int log_dir = -1;       // the folder of its log (the name comes over the control socket); none: stderr only
    long stop_group = -1;   // a group whose members may ask for the emergency stop; -1: none
    std::string port;       // the port's name, for the messages
    std::string serial;     // the stimulator's serial number, for the messages
    double frame_gap = 1.0;  // seconds of silence after which the hub drops a half frame
    double timeout = 3.0;    // seconds to wait for each answer
};

// The options, or nothing when the command was --print-frames, --help or
// --version (already answered on standard output). Throws UsageError.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace guardian
