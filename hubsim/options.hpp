// The command line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hubsim/faults.hpp"
#include "native/options.hpp"

namespace hubsim {

struct Options {
    // The stimulator
    std::string serial = "123456";
    unsigned battery = 87;
    bool connected = false;
    bool record_changes = false;
    // History
    unsigned records = 0;
    std::uint64_t seed = 1;
    std::optional<std::uint32_t> history_end;
    std::string history_file;
    std::string dump_history_file;
    // The line
    unsigned long baud = 0;
    unsigned latency_ms = 0;
    unsigned frame_gap_ms = 1000;
    // Faults
    std::vector<Fault> faults;
    std::optional<unsigned long> drop_after;
    std::optional<unsigned> reappear_ms;
    // Files
    std::string log_file;
    std::string port_file;
    std::string link;
};

using UsageError = qlh::native::UsageError;

// Empty optional when the user asked for --help or --version (already
// printed). Throws UsageError for anything wrong.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace hubsim
