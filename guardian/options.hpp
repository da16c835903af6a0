// The guardian's command line.
#pragma once

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace guardian {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    pid_t pid = 0;          // the program it watches (its parent at start)
    int port_fd = -1;       // the program's own open port (same open file description)
    int control_fd = -1;    // its end of the control socket pair
    int lock_fd = -1;       // the memfd whose byte 0 the program locks for each exchange
    std::string port;       // the port's name, for the messages
    std::string serial;     // the stimulator's serial number, for the messages
    double frame_gap = 1.0;  // seconds of silence after which the hub drops a half frame
    double timeout = 3.0;    // seconds to wait for each answer
    std::string log_path;    // appended to; none: standard error only
};

// The options, or nothing when the command was --print-frames, --help or
// --version (already answered on standard output). Throws UsageError.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace guardian
