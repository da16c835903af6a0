/*
 * Turns the command line into Options, or answers a request for information on standard output and
 * returns nothing. Each value is checked as it is met, by integer(), seconds() or descriptor(),
 * which throw a UsageError that names the option. Checks that need the whole line wait until the
 * loop is over, so --help works without the required options, but not after a bad value.
 */
#include "guardian/options.hpp"

#include <fcntl.h>
#include <getopt.h>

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

// The defaults given here, 1 and 3 seconds, repeat the initial values in Options; change them
// together.
constexpr char kUsage[] = R"(Usage: quorvel-guardian --pid PID --port-fd N --control-fd N --lock-fd N
                        [--port NAME] [--serial TEXT] [--frame-gap S] [--timeout S] [--log FILE]
       quorvel-guardian --print-frames

Watches one program's session with the stimulator and stops stimulation
when the program dies without closing it, or when a bound the program set
runs out while it cannot act (frozen, hung, busy). Started by the session
(quorvel_link.lifecycle.guardian), not by hand.

  --pid PID        the program to watch (the guardian's parent)
  --port-fd N      the program's open serial port, inherited (kept, never reopened)
  --control-fd N   the guardian's end of the control socket
  --lock-fd N      the memfd whose byte 0 the program locks for each exchange
  --port NAME      the port's name, for the messages
  --serial TEXT    the stimulator's serial number, for the messages
  --frame-gap S    seconds of silence after which the hub drops a half frame (1)
  --timeout S      seconds to wait for each answer (3)
  --log FILE       append what it does to FILE (created 0600)
  --print-frames   print the frames it sends and the answers that confirm them, in hex
  --help, --version
Exit status: 0 after a clean close or a confirmed stop, 1 when a stop was
not confirmed or the port failed, 2 for bad arguments.
)";

// Starts above the range of a char, so that no option can be confused with the ':' or '?' that
// getopt_long returns for errors.
enum Opt : int {
    kPid = 256, kPortFd, kControlFd, kLockFd, kPort, kSerial, kFrameGap, kTimeout, kLog, kPrintFrames, kHelp,
    kVersion,
};

// The entry of nulls ends the table for getopt_long and must stay last.
constexpr option kLongOptions[] = {
    {"pid", required_argument, nullptr, kPid},
    {"port-fd", required_argument, nullptr, kPortFd},
    {"control-fd", required_argument, nullptr, kControlFd},
    {"lock-fd", required_argument, nullptr, kLockFd},
    {"port", required_argument, nullptr, kPort},
    {"serial", required_argument, nullptr, kSerial},
    {"frame-gap", required_argument, nullptr, kFrameGap},
    {"timeout", required_argument, nullptr, kTimeout},
    {"log", required_argument, nullptr, kLog},
    {"print-frames", no_argument, nullptr, kPrintFrames},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

long integer(const char* option, const char* text, long min, long max) {
    // strtol reports overflow only through errno and does not clear it, so an old error would look
    // like a bad number.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // end == text catches text without digits, *end catches a tail as in "12x".
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        throw UsageError(std::string("--") + option + ": expected a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ", got '" + text + "'");
    }
    return value;
}

// Zero is allowed; "inf" and "nan" are read by strtod but refused. The message prints `max` as a
// whole number, so pass whole limits.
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
    // The upper limit of 1 << 30 fits an int, so the cast loses nothing.
    int fd = static_cast<int>(integer(option, text, 3, 1 << 30));
    // F_GETFD changes nothing and fails for a number that is not open, so a descriptor lost on the
    // way through exec is reported here and not at the first stop.
    if (::fcntl(fd, F_GETFD) < 0) {
        throw UsageError(std::string("--") + option + ": descriptor " + text + " is not open in the guardian");
    }
    return fd;
}

// Prints one line per request: name, frame and answer, with no spaces inside the hex, so that each
// line splits into three words.
void print_frames() {
    auto hex = [](const std::string& bytes) {
        std::string out;
        char two[3];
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

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    bool have_pid = false;
    // Keeps getopt_long from printing messages of its own; the text in UsageError takes their
    // place.
    opterr = 0;
    optind = 1;
    for (;;) {
        // The leading ':' makes a missing value come back as ':' instead of '?', which gives it a
        // message of its own below.
        int c = getopt_long(argc, argv, ":", kLongOptions, nullptr);
        if (c == -1) break;
        const char* name = "";
        // Finds the full name for the messages. getopt_long accepts a shortened option, so
        // "--frame x" is reported as --frame-gap.
        for (const auto& opt : kLongOptions) {
            if (opt.val == c && opt.name) name = opt.name;
        }
        switch (c) {
            case kPid:
                o.pid = static_cast<pid_t>(integer(name, optarg, 2, 1L << 30));
                have_pid = true;
                break;
            case kPortFd: o.port_fd = descriptor(name, optarg); break;
            case kControlFd: o.control_fd = descriptor(name, optarg); break;
            case kLockFd: o.lock_fd = descriptor(name, optarg); break;
            case kPort: o.port = optarg; break;
            case kSerial: o.serial = optarg; break;
            case kFrameGap: o.frame_gap = seconds(name, optarg, 60); break;
            case kTimeout: o.timeout = seconds(name, optarg, 600); break;
            case kLog: o.log_path = optarg; break;
            // Returns at once: arguments after this one are not looked at.
            case kPrintFrames: print_frames(); return std::nullopt;
            case kHelp: std::fputs(kUsage, stdout); return std::nullopt;
            case kVersion: std::printf("quorvel-guardian %s\n", qlh::protocol::kPackageVersion); return std::nullopt;
            case ':': throw UsageError(std::string(argv[optind - 1]) + ": needs a value");
            default: throw UsageError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    // Words that are not options end up from optind on, wherever they stood in the line.
    if (optind < argc) throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
    if (!have_pid) throw UsageError("--pid is required");
    // -1 is the initial value, and descriptor() returns nothing below 3, so a negative number
    // means that the option was not given.
    if (o.port_fd < 0 || o.control_fd < 0 || o.lock_fd < 0) {
        throw UsageError("--port-fd, --control-fd and --lock-fd are required");
    }
    // The set drops duplicates: 5, 6, 5 leaves two. Each descriptor is closed on its own, so with
    // a shared number run() would close the control socket along with the port and could not send
    // "bye".
    if (std::set<int>{o.port_fd, o.control_fd, o.lock_fd}.size() != 3) {
        throw UsageError("--port-fd, --control-fd and --lock-fd must be three different descriptors");
    }
    if (o.port.empty()) o.port = "the port of descriptor " + std::to_string(o.port_fd);
    if (o.serial.empty()) o.serial = "(serial number not given)";
    return o;
}

}  // namespace guardian
