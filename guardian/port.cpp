#include "guardian/port.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guardian/clock.hpp"

namespace guardian {
namespace {

[[noreturn]] void fail(const char* what, int error) {
    throw PortFailure(std::string(what) + ": " + std::strerror(error));
}

}  // namespace

void Port::release() {
    if (fd_) ::ioctl(fd_.get(), TIOCNXCL);  // not a terminal (ENOTTY) or hung up: nothing to clear
    fd_.close();
}

bool Port::drain(double limit) {
    if (!fd_) throw PortFailure("the port is closed");
    // tcdrain sleeps until the output is gone, for as long as that takes;
    // an interval timer (SIGALRM, caught without SA_RESTART: see main)
    // bounds it.
    itimerval bound{};
    // A limit of 2.5 becomes 2 s and 500000 us. It must be above 0, because a zero value disarms
    // the timer and leaves tcdrain unbounded.
    bound.it_value.tv_sec = static_cast<time_t>(limit);
    bound.it_value.tv_usec = static_cast<suseconds_t>((limit - static_cast<double>(bound.it_value.tv_sec)) * 1e6);
    ::setitimer(ITIMER_REAL, &bound, nullptr);
    int result = ::tcdrain(fd_.get());
    // Saved now, since the setitimer call below may change errno.
    int error = errno;
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    if (result == 0) return true;
    if (error == EINTR) return false;
    if (error == ENOTTY || error == EINVAL) return true;  // not a terminal: nothing queued in a line discipline
    fail("waiting for the output to drain (tcdrain)", error);
}

// The end is fixed once, so interruptions do not lengthen the wait. Zero or negative seconds still
// poll once.
bool Port::wait(short events, double seconds) {
    const double end = now() + seconds;
    for (;;) {
        pollfd p{fd_.get(), events, 0};
        int n = ::poll(&p, 1, poll_ms(end - now()));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("poll on the port", errno);
        }
        if (n == 0) return false;
        if (p.revents & POLLNVAL) throw PortFailure("the port's descriptor is no longer open");
        // Tested before the wanted events, so a hang-up throws even when bytes are still readable.
        if (p.revents & (POLLHUP | POLLERR)) throw PortFailure("the port hung up (the device is gone)");
        if (p.revents & events) return true;
    }
}

// Appends the bytes of one read at most. Callers compare the size of `got` before and after to see
// whether anything came.
void Port::read_some(std::string& got, std::size_t most) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd_.get(), buffer, std::min(most, sizeof buffer));
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
            return;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) fail("reading the port", errno);
        // Nothing after all: another reader of the terminal took it first,
        // or (VMIN and VTIME 0, as pyserial sets them) a read that does not
        // wait. A port that hung up says so to the next poll.
        if (n == 0) ::usleep(1000);
        return;
    }
}

std::string Port::quiet(double seconds, double limit) {
    if (!fd_) throw PortFailure("the port is closed");
    std::string got;
    const double end = now() + limit;
    double last = now();
    for (;;) {
        // With 1.1 s of silence and a limit of 4.3 s, a byte at 0.5 moves the end to 1.6; steady
        // traffic ends at 4.3.
        double left = std::min(last + seconds, end) - now();
        if (left <= 0) return got;
        if (wait(POLLIN, left)) {
            std::size_t before = got.size();
            read_some(got, 4096);
            // A wake-up without bytes does not restart the silence.
            if (got.size() != before) last = now();
        }
    }
}

std::string Port::pending() {
    if (!fd_) throw PortFailure("the port is closed");
    std::string got;
    while (wait(POLLIN, 0)) {
        std::size_t before = got.size();
        read_some(got, 4096);
        // Readable but empty: going on could loop without end.
        if (got.size() == before) break;
    }
    return got;
}

void Port::send(const std::string& bytes, double limit) {
    if (!fd_) throw PortFailure("the port is closed");
    const double end = now() + limit;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) fail("writing to the port", errno);
        // The limit covers all the bytes together, not each write.
        if (!wait(POLLOUT, end - now())) throw PortFailure("the port took no more bytes within the timeout");
    }
}

// Returns fewer than `size` bytes when the time runs out. Each read asks only for what is missing:
// with 3 of 4 bytes here, for 1.
std::string Port::answer(std::size_t size, double timeout) {
    if (!fd_) throw PortFailure("the port is closed");
    std::string got;
    const double end = now() + timeout;
    while (got.size() < size) {
        double left = end - now();
        if (left <= 0 || !wait(POLLIN, left)) break;
        read_some(got, size - got.size());
    }
    return got;
}

}  // namespace guardian
