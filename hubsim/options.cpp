/*
 * Turns the command line into an Options value, which main hands to the device. Each option name
 * maps to an Opt code through the long-option table, and one loop switches on that code, checking
 * numbers through a shared range check and storing the result. Files and links are only noted as
 * paths here, not opened. Bad values and contradictory combinations end in UsageError, while help
 * and version print and return an empty optional.
 */
#include "hubsim/options.hpp"

#include <getopt.h>

#include <cstdio>
#include <limits>

#include "protocol/codes.hpp"
#include "protocol/version.hpp"
#include "protocol/frame.hpp"

namespace hubsim {

namespace {

// The defaults quoted here are typed by hand, so they have to follow the initialisers in Options
// (serial 123456, battery 87, seed 1, gap 1000).
constexpr char kUsage[] = R"(Usage: quorvel-hubsim [OPTION]...
The hub and the stimulator behind it, on a pseudo-terminal. Prints the port
path as its first line and serves until SIGINT, SIGTERM or SIGHUP (then it
exits with status 0).

The stimulator:
  --serial TEXT        its serial number (default 123456)
  --battery N          battery level 0-255 (default 87)
  --connected          the hub starts connected to it
  --record-changes     changes made by the host add history records
History:
  --records N          generate N records (every record id among the first 33)
  --seed S             seed of the generated records (default 1)
  --history-end T      time of the newest generated record, seconds since 1970
                       (default: now)
  --history FILE       load records, one per line in hex ('#' comments)
  --dump-history FILE  write the initial records in the same format
The line:
  --baud B             pace both directions at B baud, 10 bits a byte (default 0:
                       unpaced)
  --latency-ms M       answer M ms after each request
  --frame-gap-ms M     give up an incomplete frame after M ms of silence (1000)
Faults:
  --fault KIND[=V]:TARGET[@N]   repeatable; KIND is silent, wrong-echo,
                       short[=K], status=S, late=MS, bad-utf8 or extra[=K];
                       TARGET a command code 0xNN, a hub letter or 'key';
                       @N only the Nth request for that target
  --drop-after N       vanish after answering N requests
  --reappear-ms M      come back on a new port M ms after vanishing
Files:
  --log FILE           log every request, answer and skipped byte
  --port-file FILE     also write the port path to FILE
  --link PATH          keep a symlink PATH to the current port
  --help, --version
)";

// Codes start at 256, above every character value, so none can be confused with a character code
// that getopt returns, such as '?'.
enum Opt : int {
    kSerial = 256, kBattery, kConnected, kRecordChanges, kRecords, kSeed, kHistoryEnd, kHistory, kDumpHistory,
    kBaud, kLatency, kFrameGap, kFault, kDropAfter, kReappear, kLog, kPortFile, kLink, kHelp, kVersion,
};

// With a null flag pointer, getopt_long returns the last field, which is the code the switch below
// tests. The all-zero entry marks the end of the table and must stay last.
constexpr option kLongOptions[] = {
    {"serial", required_argument, nullptr, kSerial},
    {"battery", required_argument, nullptr, kBattery},
    {"connected", no_argument, nullptr, kConnected},
    {"record-changes", no_argument, nullptr, kRecordChanges},
    {"records", required_argument, nullptr, kRecords},
    {"seed", required_argument, nullptr, kSeed},
    {"history-end", required_argument, nullptr, kHistoryEnd},
    {"history", required_argument, nullptr, kHistory},
    {"dump-history", required_argument, nullptr, kDumpHistory},
    {"baud", required_argument, nullptr, kBaud},
    {"latency-ms", required_argument, nullptr, kLatency},
    {"frame-gap-ms", required_argument, nullptr, kFrameGap},
    {"fault", required_argument, nullptr, kFault},
    {"drop-after", required_argument, nullptr, kDropAfter},
    {"reappear-ms", required_argument, nullptr, kReappear},
    {"log", required_argument, nullptr, kLog},
    {"port-file", required_argument, nullptr, kPortFile},
    {"link", required_argument, nullptr, kLink},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// parse_number rejects malformed text and values above `max`; only the lower bound is left to test
// here. For example, --frame-gap-ms 0 parses as 0, falls below the minimum of 1 and throws.
// Callers narrow the result with a cast, so `max` must fit the destination type.
std::uint64_t number(const char* option, const char* text, std::uint64_t max, std::uint64_t min = 0) {
    auto value = parse_number(text, max);
    if (!value || *value < min) {
        throw UsageError(std::string("--") + option + ": expected a number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", got '" + text + "'");
    }
    return *value;
}

// One day, 86,400,000 ms, which fits the 32-bit unsigned fields it is cast to.
constexpr std::uint64_t kMaxMs = 24ULL * 3600 * 1000;

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    qlh::native::OptionReader options(argc, argv, kLongOptions);
    for (;;) {
        const auto [c, name] = options.next();
        if (c == -1) break;
        switch (c) {
            case kSerial: {
                std::string_view serial = optarg;
                // Text frames end at the first terminator, so a serial number containing it could
                // never arrive whole in a request.
                if (serial.empty() || serial.find(protocol::kFrameEnd) != std::string_view::npos) {
                    throw UsageError("--serial: must be non-empty and without \"$^\"");
                }
                o.serial = serial;
                break;
            }
            case kBattery: o.battery = static_cast<unsigned>(number(name, optarg, 255)); break;
            case kConnected: o.connected = true; break;
            case kRecordChanges: o.record_changes = true; break;
            case kRecords: o.records = static_cast<unsigned>(number(name, optarg, 1'000'000)); break;
            // The seed may use the full 64-bit range, so only text that is no number or overflows
            // is refused.
            case kSeed: o.seed = number(name, optarg, std::numeric_limits<std::uint64_t>::max()); break;
            case kHistoryEnd: o.history_end = static_cast<std::uint32_t>(number(name, optarg, 0xFFFF'FFFF)); break;
            case kHistory: o.history_file = optarg; break;
            case kDumpHistory: o.dump_history_file = optarg; break;
            case kBaud: o.baud = static_cast<unsigned long>(number(name, optarg, 10'000'000)); break;
            case kLatency: o.latency_ms = static_cast<unsigned>(number(name, optarg, kMaxMs)); break;
            case kFrameGap: o.frame_gap_ms = static_cast<unsigned>(number(name, optarg, kMaxMs, 1)); break;
            case kFault:
                try {
                    // Repeats accumulate in command-line order, whereas a repeated single-value
                    // option overwrites the earlier one.
                    o.faults.push_back(parse_fault(optarg));
                } catch (const std::invalid_argument& e) {
                    // main catches only UsageError around parsing, so the exception is translated
                    // to reach the user as a usage message with exit status 2.
                    throw UsageError(e.what());
                }
                break;
            case kDropAfter: o.drop_after = static_cast<unsigned long>(number(name, optarg, 1'000'000'000, 1)); break;
            case kReappear: o.reappear_ms = static_cast<unsigned>(number(name, optarg, kMaxMs)); break;
            case kLog: o.log_file = optarg; break;
            case kPortFile: o.port_file = optarg; break;
            case kLink: o.link = optarg; break;
            // Returns at once: later options are not examined and the combination checks are
            // skipped, though a bad option before it has already thrown.
            case kHelp: std::fputs(kUsage, stdout); return std::nullopt;
            case kVersion: std::printf("quorvel-hubsim %s\n", protocol::kPackageVersion); return std::nullopt;
        }
    }
    // Tested after the loop so that option order does not matter. An explicit --records 0 is
    // accepted beside --history, since it equals the default.
    if (o.records > 0 && !o.history_file.empty()) throw UsageError("--records and --history exclude each other");
    // Both are optionals, so this tests presence, not value: --reappear-ms 0 alone is refused too.
    if (o.reappear_ms && !o.drop_after) throw UsageError("--reappear-ms needs --drop-after");
    return o;
}

}  // namespace hubsim
