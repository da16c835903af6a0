// Fault injection: answers that are missing, wrong, short, late or not
// valid text, for one command code or hub letter, every time or only the
// Nth time.
//
//   --fault KIND[=VALUE]:TARGET[@N]
//   KIND    silent | wrong-echo | short[=K] | status=S | late=MS | bad-utf8 | extra[=K]
//   TARGET  0xNN (E frames with that command code) | a hub letter | key (the 0x08 request)
//   @N      only the Nth request for that target (1-based); without it, every one
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hubsim/frame_parser.hpp"
#include "hubsim/hub.hpp"

namespace hubsim {

struct Fault {
    // In the order they are applied when several match one request.
    enum class Kind { Status, WrongEcho, BadUtf8, Short, Extra, Silent, Late };
    enum class Target { Code, Letter, KeyRequest };

    Kind kind = Kind::Silent;
    std::uint32_t value = 0;  // status byte, byte count or milliseconds
    Target target = Target::Letter;
    std::uint8_t target_value = 0;  // command code or letter
    unsigned occurrence = 0;        // 0: every matching request
    std::string text;               // as given, for the log

    bool matches(const Request& request) const;
};

// Throws std::invalid_argument with a message for the user.
Fault parse_fault(std::string_view option);

class Faults {
public:
    explicit Faults(std::vector<Fault> faults);

    // Counts the request against every fault's target and changes the
    // answer by those that apply. Returns the delay of a `late` fault, and
    // adds the applied faults to the answer's log note.
    std::optional<std::chrono::milliseconds> apply(const Request& request, Answer& answer);

private:
    std::vector<Fault> faults_;
    std::vector<unsigned> seen_;
};

}  // namespace hubsim
