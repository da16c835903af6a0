/*
 * Runs one loop that waits on the program, its control socket, askers from outside and an alarm,
 * and stops stimulation when one of them calls for it. Lines from the socket pass through
 * handle(), which changes flags, bounds and names; the loop's top then decides. act_alive() stops
 * channels under the exchange lock if it can get it, and the loop goes on, while act_gone() stops
 * both, disconnects and gives the exit status. Both go through stop() to exchange(), which sends a
 * frame and compares the answer. A PortFailure passes up through stop() and becomes a log line and
 * a failed result.
 */
#include "guardian/guardian.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace guardian {
namespace {

double quiet_for(const Options& o) { return o.frame_gap + kMargin; }
// A line that never goes quiet (a hub that streams) does not hold the stop
// back for ever.
double quiet_limit(const Options& o) { return 3 * quiet_for(o) + 1.0; }

std::string join(const std::vector<int>& channels, const char* separator) {
    std::string out;
    for (int c : channels) {
        if (!out.empty()) out += separator;
        out += std::to_string(c);
    }
    return out;
}

std::string channel_words(const std::vector<int>& channels) {
    return (channels.size() == 1 ? "channel " : "channels ") + join(channels, " and ");
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// The bytes 01 and ff become "01 ff" when spaced, else "01ff". The loop variable is unsigned so
// that ff is not widened to ffffffff.
std::string hex(const std::string& bytes, bool spaced) {
    std::string out;
    char two[4];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, out.empty() || !spaced ? "%02x" : " %02x", c);
        out += two;
    }
    return out;
}

}  // namespace

// The options are copied because handle() later replaces the names in them; the speaker is held by
// reference and must outlive the guardian. The watchdog's count starts at construction.
Guardian::Guardian(const Options& options, Speaker& say)
    : options_(options),
      say_(say),
      port_(options.port_fd),
      control_(options.control_fd),
      lock_(options.lock_fd),
      program_(options.pid),
      bounds_(now()) {}

std::string Guardian::where() const { return "stimulator " + options_.serial + " on " + options_.port; }

std::string Guardian::port_failed(const PortFailure& e) const {
    return std::string("the port failed: ") + e.what() + "; stimulation may still be running on " + where() +
           ": stop it on the stimulator itself";
}

int Guardian::run() {
    // What the program sent before starting it (the names) is waiting already.
    for (const std::string& line : control_.receive()) handle(line);
    if (!program_.watch()) return act_gone("it ended before its guardian could watch it");
    std::string why;
    if (!outside_.listen(options_.port_fd, options_.pid, &why)) {
        say_("the emergency stop from outside (quorvel-link stop) is not available for " + where() + ": " + why);
    }
    control_.send("ready");
    for (;;) {
        // Checked before every wait, not only when the socket stirs: what
        // came with the names (a "closed" right after the start, the end of
        // a program that exec'd at once) was read before the loop began.
        if (closed_) {
            port_.close();  // free the moment the program reads "bye"
            control_.send("bye");
            return 0;
        }
        if (abandoned_) {
            return act_gone("its session could not go on (a reconnect failed while a channel may have been "
                            "stimulating)", false);
        }
        // Tested after closed_, because one receive() can bring "closed" and the end of the socket
        // together, and that is a clean close.
        if (!control_.open()) return act_gone("its end of the control socket closed (exec, or its descriptors closed)");
        const double t = now();
        Bounds::Due d = bounds_.due(t);
        if (!d.channels.empty()) {
            std::string text;
            if (std::string(d.reason) == "watchdog") {
                text = "the program has shown no sign of life for " + seconds_text(bounds_.watchdog_seconds()) +
                       " while stimulating (frozen, hung or busy); stopping both channels";
            } else {
                const bool one = d.channels.size() == 1;
                text = channel_words(d.channels) + " ran past " + (one ? "its" : "their") +
                       " duration and the program did not stop " + (one ? "it" : "them") +
                       " (frozen, hung or busy); stopping " + (one ? "it" : "them");
            }
            act_alive(d.channels, d.reason, text);
            continue;
        }
        // Long waits on CLOCK_BOOTTIME (the alarm), so that a bound that ran
        // out in a suspend acts at resume; without the alarm, in slices.
        const double next = bounds_.next();
        // Set anew each round, because a start, a stop or an "alive" moves the next bound;
        // infinity disarms it.
        alarm_.set(next);
        double wait = alarm_.fd() >= 0 ? std::numeric_limits<double>::infinity() : std::min(next - t, kParentPoll * 5);
        if (program_.fd() < 0) wait = std::min(wait, kParentPoll);
        // poll skips entries with a negative descriptor, so a missing one needs no special case.
        // The alarm's entry is not looked at afterwards: waking is enough, as the loop's top finds
        // what is due.
        pollfd fds[4] = {{program_.fd(), POLLIN, 0}, {control_.fd(), POLLIN, 0}, {outside_.fd(), POLLIN, 0},
                         {alarm_.fd(), POLLIN, 0}};
        int n = ::poll(fds, 4, poll_ms(wait));
        // An interrupted wait goes on below: n is negative, so no revents are read, but gone() is
        // still asked.
        if (n < 0 && errno != EINTR) {
            say_(std::string("poll failed (") + std::strerror(errno) + "); acting as if the program were gone");
            return act_gone("its guardian could no longer watch it");
        }
        // The control socket first: a "closed" that came just before the
        // program ended is a clean close.
        if (n > 0 && fds[1].revents) {
            for (const std::string& line : control_.receive()) handle(line);
            if (closed_ || abandoned_ || !control_.open()) continue;  // the loop's top ends it
        }
        // Asked whatever caused the wake-up, not just when fds[0] stirs, and before an asker from
        // outside is served.
        if (program_.gone()) return act_gone("its process ended");
        if (n > 0 && fds[2].revents) ask_from_outside();
    }
}

// Closing and abandoning just set flags, so the remaining lines of the same batch are still
// handled before the loop acts on them.
void Guardian::handle(const std::string& line) {
    const Message m = parse(line);
    const double t = now();
    switch (m.kind) {
        case Message::kClosed: closed_ = true; break;
        case Message::kAbandon: abandoned_ = true; break;
        case Message::kAlive: bounds_.alive(t); break;
        case Message::kStart: bounds_.started(m.channel, m.seconds, t); break;
        case Message::kStopped: bounds_.stopped(m.channel); break;
        case Message::kWatchdog: bounds_.watchdog(m.seconds, t); break;
        case Message::kPortName: options_.port = m.text; break;
        case Message::kSerial: options_.serial = m.text; break;
        case Message::kLogFolder: say_.log_folder(m.text); break;
        case Message::kLogName: say_.log_name(m.text); break;
        case Message::kUnknown:
            say_("the program sent \"" + line + "\", which this guardian does not know; ignored (the package's "
                 "program and its guardian are of different versions: reinstall the package)");
            break;
    }
}

void Guardian::ask_from_outside() {
    std::optional<Outside::Asker> asker = outside_.accept(::getuid(), options_.stop_group);
    if (!asker || !asker->asked) return;
    const std::string who = "process " + std::to_string(asker->pid) + " of user " + std::to_string(asker->uid);
    // Permission comes before the serial number, so a refused asker does not learn which
    // stimulator this is.
    if (!asker->allowed) {
        Outside::answer(*asker, "refused only the user who owns the session (uid " + std::to_string(::getuid()) +
                                    ") and root may stop it from outside; a lab widens that to a group with "
                                    "QLH_STOP_GROUP in the environment of the program that opens the session");
        say_(who + " asked for the emergency stop and was refused (not the session's user, root or its group)");
        return;
    }
    if (asker->serial != options_.serial) {
        Outside::answer(*asker, "serial " + hex(options_.serial, false));
        return;
    }
    // Both channels, started or not. The answer waits for the result, so the asker hears whether
    // the stops were confirmed.
    const bool ok = act_alive({1, 2}, "outside", who + " asked for the emergency stop; stopping both channels");
    Outside::answer(*asker, std::string("stopped ") + (ok ? "ok " : "failed ") + std::to_string(options_.pid));
}

void Guardian::settle() {
    // The output has to leave first: the silence the hub needs starts after the last byte sent to
    // it.
    if (!port_.drain(kDrainLimit)) {
        say_("the program's last bytes did not leave within " + std::to_string(static_cast<int>(kDrainLimit)) +
             " s; going on");
    }
    std::string came = port_.quiet(quiet_for(options_), quiet_limit(options_));
    if (!came.empty()) {
        say_("discarded " + std::to_string(came.size()) + " bytes that came in before the stop: " + hex(came, true));
    }
}

void Guardian::discard_pending() {
    std::string left = port_.pending();
    if (!left.empty()) {
        say_("discarded " + std::to_string(left.size()) + " bytes left on the line: " + hex(left, true));
    }
}

bool Guardian::exchange(const Request& request) {
    // Two tries at most, and just an answer equal in every byte counts. A wrong or missing one is
    // logged and followed by a wait for a quiet line, also after the second try, to give the next
    // request a free line.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        port_.send(request.frame, options_.timeout + 1.0);
        std::string got = port_.answer(request.answer.size(), options_.timeout);
        if (got == request.answer) {
            say_(std::string(request.what) + " sent, answered " + hex(got, true));
            return true;
        }
        say_(std::string(request.what) + " sent, answered " + (got.empty() ? "nothing" : hex(got, true)) +
             " (expected " + hex(request.answer, true) + ")" + (attempt == 1 ? "; sending it again" : ""));
        // Whatever the hub had of a frame is dropped after the gap.
        port_.quiet(quiet_for(options_), quiet_limit(options_));
    }
    return false;
}

bool Guardian::stop(const std::vector<int>& channels, bool* disconnected) {
    std::vector<int> failed;
    // A stop that is not confirmed does not hold back the next: if channel 1 fails, channel 2 is
    // still tried. A PortFailure does end the loop.
    for (int c : channels) {
        if (!exchange(stop_request(c))) failed.push_back(c);
    }
    // Tried even after a failed stop, and its result stays out of the return value.
    if (disconnected) *disconnected = exchange(disconnect_request());
    if (!failed.empty()) {
        say_("the stop of " + channel_words(failed) + " not confirmed: stimulation may still be running on " +
             where() + "; stop it on the stimulator itself");
    }
    return failed.empty();
}

bool Guardian::act_alive(const std::vector<int>& channels, const char* reason, const std::string& why) {
    control_.send(std::string("acting ") + reason);
    say_(why);  // queued: its writing never holds the stops back
    int error = 0;
    // Held until the stops are done, so that the program cannot begin an exchange under the lock
    // in between. On false, error is 0 if the time ran out and an errno if the lock could not be
    // tried.
    bool locked = lock_.take(kLockWait, &error);
    bool ok = false;
    try {
        if (locked) {
            discard_pending();  // no exchange in progress: the line is free now
        } else {
            say_(error ? std::string("the program's exchange lock could not be tried (") + std::strerror(error) +
                             "); waiting for a quiet line, as for an exchange in progress"
                       : "the program is inside an exchange that does not end; waiting for a quiet line, then "
                         "stopping all the same");
            settle();  // the hub drops the half frame first
        }
        ok = stop(channels, nullptr);
    } catch (const PortFailure& e) {
        // Caught here so that the lock is released and "acted" is sent after a port failure too.
        say_(port_failed(e));
    }
    if (locked) lock_.release();
    // For example "acted 1,2 watchdog ok".
    control_.send("acted " + join(channels, ",") + " " + reason + (ok ? " ok" : " failed"));
    if (ok) say_(channel_words(channels) + " stopped");
    // Also after a failed stop: a bound left in place would set off the same stops again on the
    // next round.
    bounds_.cleared(channels, now());
    return ok;
}

// Releases the port after failure as after success, since stop_for_the_gone() turns a PortFailure
// into status 1.
int Guardian::act_gone(const char* why, bool ended) {
    const int status = stop_for_the_gone(why, ended);
    port_.release();  // the next program may open the port, whoever runs it
    return status;
}

int Guardian::stop_for_the_gone(const char* why, bool ended) {
    outside_.close();  // an asker now would find no one to answer for
    // Read once, before any wait, since both the message and the way the line is prepared depend
    // on it. The lock itself is not taken here.
    const bool in_flight = lock_.in_flight();
    say_(std::string(ended ? "the program ended without closing its session with " : "the program let go of its "
                                                                                     "session with ") +
         where() + " (" + why + "); stopping both channels" +
         (in_flight ? " once the line is quiet (an exchange was in flight)" : " at once"));
    bool disconnected = false;
    try {
        // An exchange cut off: wait out the frame gap so the hub drops its
        // half frame. Nothing in flight: the line is free now.
        if (in_flight) {
            settle();
        } else {
            if (!port_.drain(kDrainLimit)) say_("the program's last bytes did not leave; going on");
            discard_pending();
        }
        if (!stop({1, 2}, &disconnected)) return 1;
    } catch (const PortFailure& e) {
        say_(port_failed(e));
        return 1;
    }
    // A missing disconnect changes the message but not the status: 0 means both stops were
    // confirmed.
    say_(disconnected ? "both channels stopped and the hub told to disconnect"
                      : "both channels stopped; the disconnect was not confirmed (the hub may keep its link to "
                        "the stimulator until it is unplugged)");
    return 0;
}

}  // namespace guardian
