/*
 * Parses fault options into rules and applies them to answers before they go out. parse_fault
 * checks an option fully and throws on the first problem, so a Fault it returns has a value and
 * target that fit its kind. Faults then keeps the rules sorted by kind with a parallel list of
 * counters, and apply runs through them for each request, editing the answer in place. The order
 * of that run decides the outcome when several rules hit one request.
 */
#include "hubsim/faults.hpp"

#include <algorithm>
#include <stdexcept>

#include "protocol/frame.hpp"

namespace hubsim {

namespace {

struct KindName {
    Fault::Kind kind;
    const char* name;
    bool needs_value;
    std::uint32_t default_value;
    // Zero marks a kind that takes no value at all; otherwise it is the largest value accepted.
    // The default applies when the option has no "=", so "short" alone means one byte.
    std::uint64_t max_value;
};

constexpr KindName kKinds[] = {
    {Fault::Kind::Silent, "silent", false, 0, 0},
    {Fault::Kind::WrongEcho, "wrong-echo", false, 0, 0},
    {Fault::Kind::Short, "short", false, 1, 1'000},
    {Fault::Kind::Status, "status", true, 0, 255},
    {Fault::Kind::Late, "late", true, 0, 3'600'000},
    {Fault::Kind::BadUtf8, "bad-utf8", false, 0, 0},
    {Fault::Kind::Extra, "extra", false, 1, 1'000},
};

// 0xFF occurs nowhere in valid UTF-8, so one such byte is enough to make the text invalid.
constexpr std::uint8_t kNotUtf8 = 0xFF;
constexpr std::uint8_t kExtraByte = '*';

[[noreturn]] void bad(std::string_view option, const std::string& why) {
    throw std::invalid_argument("bad --fault '" + std::string(option) + "': " + why);
}

}  // namespace

bool Fault::matches(const Request& request) const {
    switch (target) {
        case Target::KeyRequest: return request.kind == Request::Kind::KeyRequest;
        case Target::Letter: return request.kind == Request::Kind::Frame && request.letter == target_value;
        // An E frame with an empty payload has no command code and so matches no code target,
        // though a letter target still counts it.
        case Target::Code:
            return request.kind == Request::Kind::Frame && request.letter == protocol::kEpgCommand &&
                   !request.payload.empty() && request.payload[0] == target_value;
    }
    return false;
}

Fault parse_fault(std::string_view option) {
    Fault fault;
    fault.text = option;
    std::size_t colon = option.find(':');
    if (colon == std::string_view::npos) bad(option, "expected KIND[=VALUE]:TARGET[@N]");
    std::string_view kind = option.substr(0, colon), target = option.substr(colon + 1);

    std::size_t eq = kind.find('=');
    // Without "=", eq is npos and substr takes the whole kind as the name.
    std::string_view name = kind.substr(0, eq);
    const KindName* k = nullptr;
    for (const auto& candidate : kKinds) {
        if (name == candidate.name) k = &candidate;
    }
    if (!k) bad(option, "unknown kind '" + std::string(name) + "'");
    fault.kind = k->kind;
    fault.value = k->default_value;
    if (eq != std::string_view::npos) {
        if (k->max_value == 0) bad(option, std::string(k->name) + " takes no value");
        auto value = parse_number(kind.substr(eq + 1), k->max_value);
        if (!value) bad(option, "value must be a number up to " + std::to_string(k->max_value));
        fault.value = static_cast<std::uint32_t>(*value);
    } else if (k->needs_value) {
        bad(option, std::string(k->name) + " needs a value, as in " + k->name + "=N");
    }

    std::size_t at = target.find('@');
    if (at != std::string_view::npos) {
        // The limit keeps N within unsigned. Zero is refused because occurrence 0 already means
        // every request.
        auto n = parse_number(target.substr(at + 1), 1'000'000'000);
        if (!n || *n == 0) bad(option, "@N counts from 1");
        fault.occurrence = static_cast<unsigned>(*n);
        target = target.substr(0, at);
    }
    if (target == "key") {
        fault.target = Fault::Target::KeyRequest;
    } else if (target.size() == 1 && is_hub_letter(target[0])) {
        fault.target = Fault::Target::Letter;
        fault.target_value = static_cast<std::uint8_t>(target[0]);
    } else if (target.size() > 2 && target.substr(0, 2) == "0x") {
        auto code = parse_number(target, 0xFF);
        if (!code) bad(option, "command code must be 0x00 to 0xFF");
        fault.target = Fault::Target::Code;
        fault.target_value = static_cast<std::uint8_t>(*code);
    } else {
        bad(option, "target must be a command code (0xNN), a hub letter (A B D E F G H I V) or 'key'");
    }
    bool epg = fault.target == Fault::Target::Code ||
               (fault.target == Fault::Target::Letter && fault.target_value == protocol::kEpgCommand);
    // This test has to wait until the target is known, since the kind is parsed first.
    if (fault.kind == Fault::Kind::Status && !epg) bad(option, "status applies to EPG commands only");
    return fault;
}

// Sorting by kind relies on the enumerators being declared in order of application. It is stable,
// so equal kinds keep the order given. The counters are all zero at this point, and from here on
// seen_[i] belongs to the sorted faults_[i].
Faults::Faults(std::vector<Fault> faults) : faults_(std::move(faults)), seen_(faults_.size(), 0) {
    std::stable_sort(faults_.begin(), faults_.end(), [](const Fault& a, const Fault& b) { return a.kind < b.kind; });
}

std::optional<std::chrono::milliseconds> Faults::apply(const Request& request, Answer& answer) {
    std::optional<std::chrono::milliseconds> delay;
    for (std::size_t i = 0; i < faults_.size(); ++i) {
        const Fault& fault = faults_[i];
        if (!fault.matches(request)) continue;
        // The count goes up before the occurrence test: with @2 the first match gives 1 and is
        // passed over, the second gives 2 and applies, and later ones no longer match.
        ++seen_[i];
        if (fault.occurrence != 0 && seen_[i] != fault.occurrence) continue;
        Bytes& bytes = answer.bytes;
        switch (fault.kind) {
            case Fault::Kind::Status:
                if (bytes.size() >= 2) bytes[1] = static_cast<std::uint8_t>(fault.value);
                break;
            case Fault::Kind::WrongEcho:
                if (!bytes.empty()) bytes[0] ^= 0x01;
                break;
            case Fault::Kind::BadUtf8:
                if (bytes.empty()) bytes.push_back(kNotUtf8);
                bytes[0] = kNotUtf8;
                // Makes sure the bad byte is sent even if the answer was silent. A silent fault on
                // the same request still wins, as it is applied later.
                answer.silent = false;
                break;
            case Fault::Kind::Short:
                // The minimum stops the unsigned subtraction from wrapping: short=5 on a 3-byte
                // answer leaves it empty.
                bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size(), fault.value));
                break;
            case Fault::Kind::Extra: bytes.insert(bytes.end(), fault.value, kExtraByte); break;
            case Fault::Kind::Silent: answer.silent = true; break;
            // Several late faults on one request do not add up; the last one applied sets the
            // delay.
            case Fault::Kind::Late: delay = std::chrono::milliseconds(fault.value); break;
        }
        answer.result += " [fault " + fault.text + "]";
    }
    return delay;
}

}  // namespace hubsim
