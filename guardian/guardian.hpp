// The guardian's work: watch the program, hold its bounds, and stop
// stimulation when the program is gone without closing (its process ended,
// or its end of the control socket closed: exec, its descriptors closed),
// when a bound runs out while the program cannot act, or when another
// program asks (the emergency stop from outside). This file is the stop
// policy; the parts it uses each have their own (watch, control, bounds,
// lock, outside, port, speaker).
#pragma once

#include <string>
#include <vector>

#include "guardian/bounds.hpp"
#include "guardian/clock.hpp"
#include "guardian/control.hpp"
#include "guardian/frames.hpp"
#include "guardian/lock.hpp"
#include "guardian/options.hpp"
#include "guardian/outside.hpp"
#include "guardian/port.hpp"
#include "guardian/speaker.hpp"
#include "guardian/watch.hpp"

namespace guardian {

// How long the program's last bytes may take to leave (tcdrain).
inline constexpr double kDrainLimit = 2.0;

class Guardian {
public:
    Guardian(const Options& options, Speaker& say);
    // Watches until the program closes (0) or is gone (0 once both stops
    // were confirmed, 1 when not).
    int run();

private:
    void handle(const std::string& line);
    void ask_from_outside();

    // The program is gone (`why`: how the guardian knows): both stops and
    // the disconnect, at once unless an exchange was in flight; then lets
    // go of the port (its exclusive mode cleared). The exit status.
    // `ended`: the program is gone (else it lives on without the session).
    int act_gone(const char* why, bool ended = true);
    int stop_for_the_gone(const char* why, bool ended);
    // Stops `channels` while the program lives (a bound ran out, or another
    // program asked); `why` for the log. Whether every stop was confirmed.
    bool act_alive(const std::vector<int>& channels, const char* reason, const std::string& why);
    // Waits for the output to leave and the line to go quiet (the hub then
    // drops a frame that was cut off).
    void settle();
    // Drops what waits on the line (late answers), without waiting.
    void discard_pending();
    // The stops of `channels`, and the disconnect when `disconnected` is
    // given (whether it was confirmed goes there); whether every stop was.
    bool stop(const std::vector<int>& channels, bool* disconnected);
    bool exchange(const Request& request);

    std::string where() const;
    std::string port_failed(const PortFailure& e) const;

    Options options_;
    Speaker& say_;
    Port port_;
    Control control_;
    ExchangeLock lock_;
    Program program_;
    Bounds bounds_;
    Alarm alarm_;
    Outside outside_;
    bool closed_ = false;
    bool abandoned_ = false;  // the session cannot go on: act as for a program that is gone
};

}  // namespace guardian
