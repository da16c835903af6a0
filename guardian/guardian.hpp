// The guardian's work: watch the program, hold its bounds, and stop
// stimulation when the program is gone without closing, or when a bound
// runs out while the program cannot act.
#pragma once

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "guardian/control.hpp"
#include "guardian/files.hpp"
#include "guardian/frames.hpp"
#include "guardian/log.hpp"
#include "guardian/options.hpp"
#include "guardian/port.hpp"

namespace guardian {

// Seconds beyond a bound (a deadline, the watchdog's interval) before the
// guardian acts (the session itself stops at the bound when it can; the
// margin keeps the two from racing),
// and beyond the frame gap that the line must have been quiet.
inline constexpr double kMargin = 0.1;
// How long the guardian tries to take the program's exchange lock before
// it concludes that the program is stuck inside an exchange.
inline constexpr double kLockWait = 0.2;
inline constexpr double kLockPoll = 0.002;
// How long the program's last bytes may take to leave (tcdrain).
inline constexpr double kDrainLimit = 2.0;
// Without pidfd_open, how often the guardian looks whether its parent changed.
inline constexpr double kParentPoll = 0.05;

class Guardian {
public:
    explicit Guardian(const Options& options);
    // Watches until the program closes (0) or is gone (0 once both stops
    // were confirmed, 1 when not).
    int run();

private:
    struct Channel {
        bool started = false;
        double deadline = std::numeric_limits<double>::infinity();
    };
    struct Due {
        std::vector<int> channels;
        const char* reason = "";
    };

    // Whether the program is still there to watch; opens its pidfd.
    bool watch_program();
    bool program_gone();
    void handle(const std::string& line);
    Due due(double t) const;
    double next_bound() const;

    // The program is gone: both stops and the disconnect. The exit status.
    int act_gone();
    // A bound ran out while the program lives.
    void act_alive(const Due& due);
    // Waits for the output to leave and the line to go quiet (the hub then
    // drops a frame that was cut off).
    void settle();
    // The stops of `channels`, and the disconnect when `disconnected` is
    // given (whether it was confirmed goes there); whether every stop was.
    bool stop(const std::vector<int>& channels, bool* disconnected);
    bool exchange(const Request& request);
    bool take_lock();
    void release_lock();

    std::string where() const;
    static std::string hex(const std::string& bytes);

    Options options_;
    Log log_;
    Port port_;
    Control control_;
    Descriptor lock_;
    Descriptor pidfd_;
    std::array<Channel, 2> channels_{};
    double watchdog_ = std::numeric_limits<double>::infinity();
    double last_alive_ = 0;
    bool closed_ = false;
};

}  // namespace guardian
