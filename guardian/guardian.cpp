/*
 * Holds a program to the bounds it sets and sends stop requests over its port when it misses one
 * or is gone. run() is one loop on one thread: due() finds bounds already past, poll sleeps until
 * next_bound() or news, and handle() turns control lines into the channel and watchdog state those
 * two read. A missed bound leads through act_alive() back to the loop; a program that is gone
 * leads through act_gone() to the exit status. Both paths reach the port through stop() and
 * exchange(), after clearing the line of old bytes.
 */
#include "guardian/guardian.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guardian/clock.hpp"

namespace guardian {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// With the default frame gap of 1 s the line must be silent for 1.1 s, and quiet_limit() gives up
// on silence after 3 * 1.1 + 1 = 4.3 s.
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

// {2} gives "channel 2", {1, 2} gives "channels 1 and 2".
std::string channel_words(const std::vector<int>& channels) {
    return (channels.size() == 1 ? "channel " : "channels ") + join(channels, " and ");
}

// The words of a control line, split at spaces.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        // Runs of spaces make no empty words, so handle() can take an empty word to mean a missing
        // one.
        if (end > at) words.emplace_back(line, at, end - at);
        at = end + 1;
    }
    return words;
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// A channel number of the control protocol: 1 or 2.
int channel_of(const std::string& word) {
    // 0 stands for no channel, so the result doubles as a condition; handle() tests it before it
    // subtracts 1 for the index.
    return word == "1" ? 1 : word == "2" ? 2 : 0;
}

// "-" for none, else seconds; false for a word that is neither.
bool seconds_of(const std::string& word, double& out) {
    if (word == "-") {
        out = kInf;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(word.c_str(), &end);
    // strtod also reads "inf" and "nan"; refusing them leaves "-" as the one way to say none.
    // `out` is untouched when the word is refused.
    if (errno != 0 || end == word.c_str() || *end != '\0' || !std::isfinite(value)) return false;
    out = value;
    return true;
}

}  // namespace

Guardian::Guardian(const Options& options)
    : options_(options),
      log_(options.pid, options.log_path),
      port_(options.port_fd),
      control_(options.control_fd),
      lock_(options.lock_fd),
      last_alive_(now()) {}

std::string Guardian::where() const { return "stimulator " + options_.serial + " on " + options_.port; }

std::string Guardian::hex(const std::string& bytes) {
    std::string out;
    char two[4];
    // As unsigned char a byte such as 0xff prints as "ff"; a negative char would be widened and
    // print as eight digits. The buffer just holds a space, two digits and the final null.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, out.empty() ? "%02x" : " %02x", c);
        out += two;
    }
    return out;
}

bool Guardian::watch_program() {
    long fd = ::syscall(SYS_pidfd_open, options_.pid, 0);
    // The program had already ended, so there is nothing to watch: run() goes straight to
    // act_gone().
    if (fd < 0 && errno == ESRCH) return false;
    if (fd >= 0) {
        pidfd_ = Descriptor(static_cast<int>(fd));
        int flags = ::fcntl(pidfd_.get(), F_GETFD);
        if (flags >= 0) ::fcntl(pidfd_.get(), F_SETFD, flags | FD_CLOEXEC);
    }
    // Without a pidfd (a kernel before 5.3, a sandbox that refuses it) the
    // guardian looks at its parent instead. Either way the program must
    // still be its parent now: one that died before pidfd_open could have
    // left its number to another process.
    return ::getppid() == options_.pid;
}

// A pidfd turns readable when its process ends, so a poll that does not wait is enough. Without
// one, a changed parent gives the answer, because a process whose parent ends is handed to
// another.
bool Guardian::program_gone() {
    if (!pidfd_) return ::getppid() != options_.pid;
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

int Guardian::run() {
    if (!watch_program()) return act_gone();
    control_.send("ready");
    for (;;) {
        // Bounds are looked at before each sleep. After act_alive(), which can take seconds, the
        // loop starts over with a fresh time instead of sleeping on an old one.
        Due d = due(now());
        if (!d.channels.empty()) {
            act_alive(d);
            continue;
        }
        // Infinity when nothing is started, which lets poll wait for ever; a bound already past
        // gives a negative wait, which poll_ms() turns into 0.
        double wait = next_bound() - now();
        if (!pidfd_) wait = std::min(wait, kParentPoll);
        // poll skips negative descriptors. A missing pidfd and a control socket closed at its end
        // are both -1 here, so neither wakes the loop, and the bounds are still kept after the
        // socket is gone.
        pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {control_.fd(), POLLIN, 0}};
        int n = ::poll(fds, 2, poll_ms(wait));
        if (n < 0 && errno != EINTR) {
            log_(std::string("poll failed (") + std::strerror(errno) + "); acting as if the program were gone");
            return act_gone();
        }
        // The control socket first: a "closed" that came just before the
        // program ended is a clean close.
        if (n > 0 && fds[1].revents) {
            for (const std::string& line : control_.receive()) handle(line);
            // Tested after the whole batch of lines. This exit sends no stop, even when a channel
            // is still marked as started.
            if (closed_) {
                port_.close();  // free the moment the program reads "bye"
                control_.send("bye");
                return 0;
            }
        }
        // Asked on every pass, not only when fds[0] reports something, so that it also covers the
        // case without a pidfd.
        if (program_gone()) return act_gone();
    }
}

// Applies one control line to the state. A line counts only when its word, its values and its
// number of words all fit; anything else is logged and changes nothing. "start 1 -" marks channel
// 1 as started with no deadline, so only the watchdog can end it, and "watchdog -" turns the
// watchdog off.
void Guardian::handle(const std::string& line) {
    const std::vector<std::string> words = split(line);
    auto at = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
    const std::string word = at(0), first = at(1), second = at(2);
    // Only "start" needs this test: the other messages already require the word after their last
    // one to be empty.
    const bool extra = words.size() > 3;
    double value = 0;
    if (word == "closed" && first.empty()) {
        closed_ = true;
    } else if (word == "alive" && first.empty()) {
        last_alive_ = now();
    } else if (word == "start" && channel_of(first) && seconds_of(second, value) && !extra) {
        channels_[channel_of(first) - 1] = {true, value};
        // A start is a sign of life too. Without this, silence from before the start would count
        // and the watchdog could fire at once.
        last_alive_ = now();
    } else if (word == "stopped" && channel_of(first) && second.empty()) {
        channels_[channel_of(first) - 1] = {};
    } else if (word == "watchdog" && seconds_of(first, value) && second.empty() && value > 0) {
        watchdog_ = value;
        last_alive_ = now();
    } else {
        log_("the program sent \"" + line + "\", which this guardian does not know; ignored (the package's "
             "program and its guardian are of different versions: reinstall the package)");
    }
}

Guardian::Due Guardian::due(double t) const {
    Due d;
    bool started = channels_[0].started || channels_[1].started;
    // The watchdog goes before the deadlines and names both channels even if one was started. With
    // the last sign of life at 100 and a watchdog of 5 s it is due at 105.1; while nothing is
    // started it is never due.
    if (started && t >= last_alive_ + watchdog_ + kMargin) return {{1, 2}, "watchdog"};
    for (int c = 1; c <= 2; ++c) {
        const Channel& ch = channels_[c - 1];
        if (ch.started && t >= ch.deadline + kMargin) d.channels.push_back(c);
    }
    if (!d.channels.empty()) d.reason = "duration";
    return d;
}

// Gives the earliest time at which due() would name a channel. The two must use the same sums: an
// earlier time here would make run() spin, a later one would delay the stop.
double Guardian::next_bound() const {
    double next = kInf;
    bool started = false;
    for (const Channel& ch : channels_) {
        if (!ch.started) continue;
        started = true;
        next = std::min(next, ch.deadline + kMargin);
    }
    if (started) next = std::min(next, last_alive_ + watchdog_ + kMargin);
    return next;
}

// The output has to leave first, since the hub's silence only counts once the program's last bytes
// are out. What comes in meanwhile is thrown away, so that it is not taken for the answer to the
// first stop.
void Guardian::settle() {
    if (!port_.drain(kDrainLimit)) {
        log_("the program's last bytes did not leave within " + std::to_string(static_cast<int>(kDrainLimit)) +
             " s; going on");
    }
    std::string came = port_.quiet(quiet_for(options_), quiet_limit(options_));
    if (!came.empty()) {
        log_("discarded " + std::to_string(came.size()) + " bytes that came in before the stop: " + hex(came));
    }
}

// Tries a request at most twice and succeeds only on exactly the expected bytes. With the default
// timeout of 3 s, each try allows 4 s for sending and 3 s for the answer. A PortFailure passes
// through to the caller without a second try.
bool Guardian::exchange(const Request& request) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        port_.send(request.frame, options_.timeout + 1.0);
        std::string got = port_.answer(request.answer.size(), options_.timeout);
        if (got == request.answer) {
            log_(std::string(request.what) + " sent, answered " + hex(got));
            return true;
        }
        // Silence, a short answer and a wrong one are treated alike. The quiet wait below also
        // follows the second try, so that the next request of stop() does not meet late bytes of
        // this one.
        log_(std::string(request.what) + " sent, answered " + (got.empty() ? "nothing" : hex(got)) +
             " (expected " + hex(request.answer) + ")" + (attempt == 1 ? "; sending it again" : ""));
        // Whatever the hub had of a frame is dropped after the gap.
        port_.quiet(quiet_for(options_), quiet_limit(options_));
    }
    return false;
}

bool Guardian::stop(const std::vector<int>& channels, bool* disconnected) {
    std::vector<int> failed;
    for (int c : channels) {
        // A channel that does not confirm is noted and the next one is still tried.
        if (!exchange(stop_request(c))) failed.push_back(c);
    }
    // Comes last, and is sent even when a stop failed. Its result does not change the return
    // value.
    if (disconnected) *disconnected = exchange(disconnect_request());
    if (!failed.empty()) {
        log_("the stop of " + channel_words(failed) + " not confirmed: stimulation may still be running on " +
             where() + "; stop it on the stimulator itself");
    }
    return failed.empty();
}

// Tries the lock about every 2 ms for 0.2 s, at least once. False means either that the byte
// stayed locked or that it could not be tried; act_alive() then takes the slow way through
// settle().
bool Guardian::take_lock() {
    const double end = now() + kLockWait;
    for (;;) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 1;
        if (::fcntl(lock_.get(), F_SETLK, &lock) == 0) return true;
        // EACCES and EAGAIN both mean that another process holds the byte; these and an
        // interrupted call are tried again.
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
            log_(std::string("the program's exchange lock could not be tried (") + std::strerror(errno) +
                 "); going on as if an exchange were in progress");
            return false;
        }
        if (now() >= end) return false;
        ::usleep(static_cast<useconds_t>(kLockPoll * 1e6));
    }
}

void Guardian::release_lock() {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ::fcntl(lock_.get(), F_SETLK, &lock);
}

// Stops the named channels while the program still exists, and tells it before and after. The lock
// decides how the line is cleared: held, it is enough to read what is waiting; not held, settle()
// waits for silence.
void Guardian::act_alive(const Due& d) {
    // A std::string, so that == compares the text and not two pointers.
    const std::string reason = d.reason;
    control_.send("acting " + reason);
    if (reason == "watchdog") {
        log_("the program has shown no sign of life for " + seconds_text(watchdog_) +
             " while stimulating (frozen, hung or busy); stopping both channels");
    } else {
        log_(channel_words(d.channels) + " ran past " + (d.channels.size() == 1 ? "its" : "their") +
             " duration and the program did not stop " + (d.channels.size() == 1 ? "it" : "them") +
             " (frozen, hung or busy); stopping " + (d.channels.size() == 1 ? "it" : "them"));
    }
    bool locked = take_lock();
    // Stays false when a PortFailure leaves the block early, so the program is then told "failed".
    bool ok = false;
    try {
        if (locked) {
            // No exchange in progress: the line is free now.
            std::string left = port_.pending();
            if (!left.empty()) {
                log_("discarded " + std::to_string(left.size()) + " bytes left on the line: " + hex(left));
            }
        } else {
            log_("the program is inside an exchange that does not end; waiting for a quiet line, then "
                 "stopping all the same");
            settle();
        }
        // No disconnect here: the session stays with the program.
        ok = stop(d.channels, nullptr);
    } catch (const PortFailure& e) {
        log_(std::string("the port failed: ") + e.what() + "; stimulation may still be running on " + where() +
             ": stop it on the stimulator itself");
    }
    // Outside the try block, so a failed port gives the lock back too, and before "acted", so that
    // the byte is free when the program reads it.
    if (locked) release_lock();
    control_.send("acted " + join(d.channels, ",") + " " + reason + (ok ? " ok" : " failed"));
    if (ok) log_(channel_words(d.channels) + " stopped");
    // Cleared even when the stop was not confirmed; otherwise due() would name the same channels
    // again on the next pass.
    for (int c : d.channels) channels_[c - 1] = {};
    last_alive_ = now();
}

// Takes no lock, as its holder is gone, but always settles first: the program may have ended in
// the middle of a frame.
int Guardian::act_gone() {
    log_("the program ended without closing its session with " + where() + "; stopping both channels");
    bool disconnected = false;
    try {
        settle();
        // Both channels, whatever channels_ says, so a start that was never read from the socket
        // is covered too. An unconfirmed disconnect still gives exit status 0.
        if (!stop({1, 2}, &disconnected)) return 1;
    } catch (const PortFailure& e) {
        log_(std::string("the port failed: ") + e.what() + "; stimulation may still be running on " + where() +
             ": stop it on the stimulator itself");
        return 1;
    }
    log_(disconnected ? "both channels stopped and the hub told to disconnect"
                      : "both channels stopped; the disconnect was not confirmed (the hub may keep its link to "
                        "the stimulator until it is unplugged)");
    return 0;
}

}  // namespace guardian
