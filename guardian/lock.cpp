/*
 * Takes and frees a record lock on byte 0 through fcntl, and reads the in-flight mark in byte 1
 * without needing the lock.
 */
#include "guardian/lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "guardian/clock.hpp"

namespace guardian {
namespace {

bool set_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

bool ExchangeLock::take(double wait, int* error) {
    *error = 0;
    const double end = now() + wait;
    for (;;) {
        if (set_lock(fd_.get(), F_WRLCK)) return true;
        // These three mean held by another or interrupted, so the loop tries again; error stays 0
        // when the time runs out.
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
            *error = errno;
            return false;
        }
        // Checked after a try, so a wait of 0 still tries once.
        if (now() >= end) return false;
        ::usleep(static_cast<useconds_t>(kLockPoll * 1e6));
    }
}

void ExchangeLock::release() { set_lock(fd_.get(), F_UNLCK); }

bool ExchangeLock::in_flight() const {
    char mark = 1;
    ssize_t n = ::pread(fd_.get(), &mark, 1, 1);
    if (n == 0) return false;  // never marked: no exchange was ever in flight
    return n < 0 || mark != 0;
}

}  // namespace guardian
