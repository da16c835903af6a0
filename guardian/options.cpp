/*
 * Turns the command line into an Options value, or throws UsageError with a message naming the
 * option at fault. Each value is checked as it is read, by helpers that accept the whole text or
 * nothing; the rules that span several options (which are required, which must differ) are checked
 * only once the reader has run out. The three options that only print something return from inside
 * the loop, so they need none of the required ones.
 */
#include "guardian/options.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "guardian/frames.hpp"
#include "protocol/version.hpp"

namespace guardian {
namespace {

// Printed as it stands by --help. The defaults in brackets, 1 and 3 seconds, restate the initial
// values of frame_gap and timeout in Options, so a change to one needs a change to the other.
constexpr char kUsage[] = R"(Usage: quorvel-guardian --pid PID --port-fd N --control-fd N --lock-fd N
                        [--log-dir-fd N] [--stop-group GID] [--port NAME] [--serial TEXT]
                        [--frame-gap S] [--timeout S]
       quorvel-guardian --print-frames

Watches one program's session with the stimulator and stops stimulation
when the program dies without closing it, or when a bound the program set
runs out while it cannot act (frozen, hung, busy), or when another
program asks (quorvel-link stop). Started by the session
(quorvel_link.lifecycle.guardian), not by hand.

  --pid PID        the program to watch (the guardian's parent)
  --port-fd N      the program's open serial port, inherited (kept, never reopened)
  --control-fd N   the guardian's end of the control socket
  --lock-fd N      the memfd whose byte 0 the program locks for each exchange
  --log-dir-fd N   the open folder of its log, whose name the session sends
  --stop-group GID members of this group may ask for the emergency stop too
  --port NAME      the port's name, for the messages (the session sends it
                   over the control socket instead)
  --serial TEXT    the stimulator's serial number, for the messages (the same)
  --frame-gap S    seconds of silence after which the hub drops a half frame (1)
  --timeout S      seconds to wait for each answer (3)
  --print-frames   print the frames it sends and the answers that confirm them, in hex
  --help, --version
Exit status: 0 after a clean close or a confirmed stop, 1 when a stop was
not confirmed or the port failed, 2 for bad arguments.
)";

// Numbering starts at 256, above any single-byte character, so no value here can be mistaken for a
// short option letter or for the '?' that getopt_long returns on an error.
enum Opt : int {
    kPid = 256, kPortFd, kControlFd, kLockFd, kLogDir, kStopGroup, kPort, kSerial, kFrameGap, kTimeout,
    kPrintFrames, kHelp, kVersion,
};

// The all-zero last entry marks the end of the table for getopt_long, so new options go before it.
constexpr option kLongOptions[] = {
    {"pid", required_argument, nullptr, kPid},
    {"port-fd", required_argument, nullptr, kPortFd},
    {"control-fd", required_argument, nullptr, kControlFd},
    {"lock-fd", required_argument, nullptr, kLockFd},
    {"log-dir-fd", required_argument, nullptr, kLogDir},
    {"stop-group", required_argument, nullptr, kStopGroup},
    {"port", required_argument, nullptr, kPort},
    {"serial", required_argument, nullptr, kSerial},
    {"frame-gap", required_argument, nullptr, kFrameGap},
    {"timeout", required_argument, nullptr, kTimeout},
    {"print-frames", no_argument, nullptr, kPrintFrames},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Accepts decimal text only when strtol consumes all of it: an empty value leaves end at text, and
// "12x" leaves end on the x. errno is cleared first because strtol sets it on overflow but never
// resets it.
long integer(const char* option, const char* text, long min, long max) {
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        throw UsageError(std::string("--") + option + ": expected a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ", got '" + text + "'");
    }
    return value;
}

// Works like integer(), but strtod also reads "inf" and "nan". The isfinite test is needed for
// NaN, which compares false against both bounds and would otherwise pass. Zero is accepted.
double seconds(const char* option, const char* text, double max) {
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value < 0 || value > max) {
        throw UsageError(std::string("--") + option + ": expected seconds from 0 to " +
                         std::to_string(static_cast<long>(max)) + ", got '" + text + "'");
    }
    return value;
}

// A descriptor number above the standard three that is open here.
int descriptor(const char* option, const char* text) {
    // The upper bound of 2^30 fits an int, so the cast loses nothing; "2" is refused because it is
    // below 3.
    int fd = static_cast<int>(integer(option, text, 3, 1 << 30));
    // F_GETFD only reads the descriptor's flags, so it tests for an open descriptor without
    // touching the file behind it.
    if (::fcntl(fd, F_GETFD) < 0) {
        throw UsageError(std::string("--") + option + ": descriptor " + text + " is not open in the guardian");
    }
    return fd;
}

void print_frames() {
    auto hex = [](const std::string& bytes) {
        std::string out;
        // Two hex digits and the terminating NUL that snprintf writes.
        char two[3];
        // The bytes are taken as unsigned char: where char is signed, 0x80 would widen to a
        // negative int and print as ffffff80, cut to "ff".
        for (unsigned char c : bytes) {
            std::snprintf(two, sizeof two, "%02x", c);
            out += two;
        }
        return out;
    };
    for (const Request& r : requests()) {
        std::printf("%s %s %s\n", r.name, hex(r.frame).c_str(), hex(r.answer).c_str());
    }
}

}  // namespace

// Options are handled in order, so a repeated one keeps its last value, and a bad value ahead of
// --help throws before the help is printed.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    bool have_pid = false;
    qlh::native::OptionReader options(argc, argv, kLongOptions);
    for (;;) {
        const auto [c, name] = options.next();
        if (c == -1) break;
        switch (c) {
            case kPid:
                o.pid = static_cast<pid_t>(integer(name, optarg, 1, 1L << 30));
                have_pid = true;
                break;
            case kPortFd: o.port_fd = descriptor(name, optarg); break;
            case kControlFd: o.control_fd = descriptor(name, optarg); break;
            case kLockFd: o.lock_fd = descriptor(name, optarg); break;
            case kLogDir: o.log_dir = descriptor(name, optarg); break;
            // The top value, 0xFFFFFFFE, leaves out 0xFFFFFFFF, which is (gid_t)-1 and stands for
            // no group in system calls. The field is a long, so its own -1 stays distinct from
            // every group accepted here.
            case kStopGroup: o.stop_group = integer(name, optarg, 0, 0xFFFFFFFEL); break;
            case kPort: o.port = optarg; break;
            case kSerial: o.serial = optarg; break;
            case kFrameGap: o.frame_gap = seconds(name, optarg, 60); break;
            case kTimeout: o.timeout = seconds(name, optarg, 600); break;
            case kPrintFrames: print_frames(); return std::nullopt;
            case kHelp: std::fputs(kUsage, stdout); return std::nullopt;
            case kVersion: std::printf("quorvel-guardian %s\n", qlh::protocol::kPackageVersion); return std::nullopt;
        }
    }
    if (!have_pid) throw UsageError("--pid is required");
    // descriptor() returns nothing below 3, so a negative field can only be the initial -1 of an
    // option that was not given.
    if (o.port_fd < 0 || o.control_fd < 0 || o.lock_fd < 0) {
        throw UsageError("--port-fd, --control-fd and --lock-fd are required");
    }
    // The set drops duplicates, so its size shows whether two options share a number: port 5,
    // control 6 and lock 5 leave {5, 6}, two where three are expected. The log folder counts only
    // when given, which raises the expected size to four.
    std::set<int> fds{o.port_fd, o.control_fd, o.lock_fd};
    if (o.log_dir >= 0) fds.insert(o.log_dir);
    if (fds.size() != (o.log_dir >= 0 ? 4u : 3u)) {
        throw UsageError("--port-fd, --control-fd, --lock-fd and --log-dir-fd must be different descriptors");
    }
    if (o.port.empty()) o.port = "the port of descriptor " + std::to_string(o.port_fd);
    if (o.serial.empty()) o.serial = "(serial number not given)";
    return o;
}

}  // namespace guardian
