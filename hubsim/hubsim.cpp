/*
 * Runs the simulated device on a pty with one loop and no threads. Bytes read from the port wait
 * in a timed queue, then go through the parser to the hub; the hub's answers wait in order for
 * their ready time and leave through a second timed queue. Each pass does the work that is due,
 * then sleeps until the next deadline, port activity or a signal. A configured drop makes the
 * device ignore new requests, finish its output and close the port, and it may open again later.
 */
#include "hubsim/hubsim.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace hubsim {

namespace {

Stimulator make_stimulator(const Options& o) {
    DeviceState state = DeviceState::defaults();
    std::vector<Record> records;
    // A history file wins over generated records. It leaves the device state at its defaults,
    // whereas generate_history() updates the state to match its newest records.
    if (!o.history_file.empty()) {
        records = load_history(o.history_file);
    } else if (o.records > 0) {
        HistoryConfig config;
        config.count = o.records;
        config.seed = o.seed;
        config.serial = o.serial;
        config.end = o.history_end ? *o.history_end : static_cast<std::uint32_t>(host_time());
        records = generate_history(config, state);
    }
    // The dump must come before the return, which moves the records away.
    if (!o.dump_history_file.empty()) dump_history(o.dump_history_file, records);
    return Stimulator(state, std::move(records), o.record_changes);
}

DeviceInfo device_info(const Options& o) {
    DeviceInfo info;
    info.serial = o.serial;
    info.battery = static_cast<std::uint8_t>(o.battery);
    return info;
}

timespec to_timespec(Clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // A deadline that has just passed gives a negative duration, which ppoll would reject; zero
    // makes it return at once. As an example of the split, 1500 ms becomes 1 s and 500000000 ns.
    if (ns < 0) ns = 0;
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

using std::chrono_literals::operator""ms;
constexpr auto kSettleTime = 10ms;
constexpr auto kHostReadLimit = 1000ms;
constexpr auto kVanishPoll = 5ms;

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

// An empty candidate means no deadline and changes nothing; an empty best takes the first real
// one.
void earliest(std::optional<TimePoint>& best, std::optional<TimePoint> candidate) {
    if (candidate && (!best || *candidate < *best)) best = candidate;
}

}  // namespace

// hub_ keeps a reference to stimulator_, so stimulator_ must be constructed first. A bad history
// file already throws here, before run() opens the port.
HubSim::HubSim(const Options& options)
    : options_(options),
      start_(Clock::now()),
      stimulator_(make_stimulator(options)),
      hub_(device_info(options), options.connected, stimulator_),
      parser_(request_length, std::chrono::milliseconds(options.frame_gap_ms)),
      faults_(options.faults),
      in_(options.baud),
      out_(options.baud) {
    if (!options.log_file.empty()) log_.open(options.log_file, start_);
}

HubSim::~HubSim() {
    if (!options_.link.empty()) remove_link(options_.link);
}

// The printed line comes last: whoever reads it finds the files in place.
void HubSim::publish() {
    const std::string& path = port_.path();
    if (!options_.port_file.empty()) write_file_atomically(options_.port_file, path);
    if (!options_.link.empty()) point_link(options_.link, path);
    // Flushed at once, since a line written to a pipe would otherwise sit in the buffer while the
    // reader waits for it. A failure is reported, but the device keeps running.
    if (std::printf("%s\n", path.c_str()) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "quorvel-hubsim: cannot print the port path: %s\n", std::strerror(errno));
    }
    log_.event(Clock::now(), "port " + path + (hub_.connected() ? ", connected" : ""));
}

// Expects a signalfd whose signals the caller has blocked. Returns when one of them arrives and
// throws when polling or the port fails.
void HubSim::run(int signal_fd) {
    port_.open();
    publish();
    for (;;) {
        TimePoint now = Clock::now();
        if (reappear_at_ && now >= *reappear_at_) reappear(now);
        // These steps follow the path of the data, so what one produces the next can use in the
        // same pass, without a sleep in between.
        process_input(now);
        release_answers(now);
        write_output(now);
        if (vanishing_ && ready_to_vanish(now)) vanish(now);

        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {port_.master(), POLLIN, 0}};
        // Asked for only after a write fell short. An idle port is nearly always writable, so a
        // standing POLLOUT would keep the loop spinning.
        if (write_blocked_) fds[1].events |= POLLOUT;
        // While the device is gone only the signal is polled, so the simulator can still be
        // stopped.
        nfds_t count = port_.is_open() ? 2 : 1;
        std::optional<TimePoint> wake = next_wakeup();
        timespec timeout{};
        // Reads the clock again because the work above took time. With no deadline at all, the
        // null timeout waits until something happens.
        if (wake) timeout = to_timespec(*wake - Clock::now());
        if (::ppoll(fds, count, wake ? &timeout : nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            throw SystemError("ppoll");
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            ssize_t n = ::read(signal_fd, &info, sizeof info);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n != static_cast<ssize_t>(sizeof info)) throw SystemError("read signalfd");
            log_.event(Clock::now(), std::string(signal_name(static_cast<int>(info.ssi_signo))) + ": stopping");
            return;
        }
        if (count == 2) {
            short revents = fds[1].revents;
            if (revents & POLLOUT) write_blocked_ = false;
            // Input is tested before the error flags, so bytes that arrive together with a hangup
            // are still read.
            if (revents & POLLIN) {
                read_input(Clock::now());
            } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                // poll reports this state in revents and not in errno, so the error needs a code
                // of its own.
                errno = EIO;
                throw SystemError("pty " + port_.path());
            }
        }
    }
}

// Reads until EAGAIN, so the master must be non-blocking or the loop would hang here. Bytes taken
// in one call share one arrival time.
void HubSim::read_input(TimePoint now) {
    std::uint8_t buffer[4096];
    for (;;) {
        ssize_t n = ::read(port_.master(), buffer, sizeof buffer);
        if (n > 0) {
            in_.push(ByteView(buffer, static_cast<std::size_t>(n)), now);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // A read of zero bytes does not set errno.
        if (n == 0) errno = EIO;
        throw SystemError("read " + port_.path());
    }
}

void HubSim::process_input(TimePoint now) {
    if (std::size_t due = in_.due(now); due > 0) {
        // Copied out first, because drop() removes the bytes from the queue; its return value goes
        // to the parser along with them.
        Bytes bytes = in_.peek(due);
        parser_.feed(bytes, in_.drop(due));
    }
    while (std::optional<ParseEvent> event = parser_.next(now, !in_.empty())) {
        if (auto* skipped = std::get_if<Skipped>(&*event)) {
            log_.line(now, "skip", skipped->raw, skipped->reason);
        } else {
            handle(std::get<Request>(*event));
        }
    }
}

void HubSim::handle(const Request& request) {
    if (vanishing_) {
        log_.line(request.at, "rx", request.raw, "ignored: the device is going away");
        return;
    }
    Answer answer = hub_.handle(request);
    log_.line(request.at, "rx", request.raw, answer.request);
    std::optional<std::chrono::milliseconds> late = faults_.apply(request, answer);
    // The request that reaches the limit is still answered: with drop_after 3 and a count starting
    // at 0, the third gets its reply and the fourth is ignored. dropped_ limits this to one drop
    // per run.
    if (options_.drop_after && !dropped_ && ++requests_ >= *options_.drop_after) vanishing_ = true;
    if (answer.silent) {
        log_.event(request.at, "no answer: " + answer.result);
        return;
    }
    // A delay from faults_ replaces the normal latency and is not added to it: 200 ms late with a
    // latency of 20 ms means 200 ms, counted from the request's own time.
    auto delay = late ? *late : std::chrono::milliseconds(options_.latency_ms);
    answers_.push_back({request.at + delay, std::move(answer.bytes), std::move(answer.result)});
}

// Answers go out in order: a late one holds back those behind it, as on a
// real serial link.
void HubSim::release_answers(TimePoint now) {
    // Only the front is tested. If the first answer is ready at 500 ms and the second at 300 ms,
    // both leave at 500 ms.
    while (!answers_.empty() && answers_.front().ready <= now) {
        Pending& answer = answers_.front();
        log_.line(now, "tx", answer.bytes, answer.note);
        // Queued under its ready time and not now, so a late wakeup does not enter the timing.
        out_.push(answer.bytes, answer.ready);
        answers_.pop_front();
    }
}

void HubSim::write_output(TimePoint now) {
    if (write_blocked_ || !port_.is_open()) return;
    std::size_t due = out_.due(now);
    if (due == 0) return;
    Bytes bytes = out_.peek(due);
    ssize_t n = ::write(port_.master(), bytes.data(), bytes.size());
    if (n < 0) {
        if (errno == EAGAIN) write_blocked_ = true;
        if (errno == EAGAIN || errno == EINTR) return;
        throw SystemError("write " + port_.path());
    }
    // Only what the pty accepted is removed. If it takes 60 of 100 bytes, the other 40 stay queued
    // until POLLOUT clears write_blocked_.
    out_.drop(static_cast<std::size_t>(n));
    if (n > 0) last_write_ = now;
    if (static_cast<std::size_t>(n) < bytes.size()) write_blocked_ = true;
}

std::optional<TimePoint> HubSim::next_wakeup() const {
    std::optional<TimePoint> wake;
    earliest(wake, in_.next_due());
    // Matches process_input(), which tells the parser whether bytes are still waiting; while there
    // are some, in_ sets the pace.
    if (in_.empty()) earliest(wake, parser_.deadline());
    if (!answers_.empty()) earliest(wake, answers_.front().ready);
    // Blocked output waits for POLLOUT instead. Its due time may have passed already, and counting
    // it would make the loop spin.
    if (!write_blocked_) earliest(wake, out_.next_due());
    earliest(wake, reappear_at_);
    // No event tells the loop that the host has read its bytes, so it looks again every few
    // milliseconds.
    if (vanishing_ && answers_.empty() && out_.empty()) earliest(wake, Clock::now() + kVanishPoll);
    return wake;
}

// The last answer has gone out and the host has read it (a hangup throws
// away what the host has not read), or has had a second to do so. The
// pty moves written bytes to the host's side asynchronously, so "nothing
// unread" counts only a little after the last write.
bool HubSim::ready_to_vanish(TimePoint now) const {
    if (!answers_.empty() || !out_.empty()) return false;
    auto since_write = now - last_write_;
    // With nothing unread the port may close 10 ms after the last write; with bytes left over it
    // closes after 1000 ms all the same.
    return since_write >= kHostReadLimit || (since_write >= kSettleTime && port_.unread() == 0);
}

void HubSim::vanish(TimePoint now) {
    port_.close();
    vanishing_ = false;
    dropped_ = true;
    // From here on, all state tied to the old port is cleared, so no half-read frame or unsent
    // answer turns up on the next one.
    write_blocked_ = false;
    in_.clear();
    out_.clear();
    answers_.clear();
    parser_.reset();
    if (!options_.link.empty()) remove_link(options_.link);
    log_.event(now, "device vanished");
    // Without this option no wakeup is set, and the loop just waits for a signal.
    if (options_.reappear_ms) reappear_at_ = now + std::chrono::milliseconds(*options_.reappear_ms);
}

void HubSim::reappear(TimePoint now) {
    // Cleared first, or run() would reopen the port on every pass.
    reappear_at_.reset();
    // Must come before publish(), whose log line shows the connection state.
    hub_.restart();
    port_.open();
    log_.event(now, "device reappeared");
    // The new pty may have another path, so the port file, the link and the printed line are all
    // renewed.
    publish();
}

}  // namespace hubsim
