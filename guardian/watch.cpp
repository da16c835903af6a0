#include "guardian/watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace guardian {

bool Program::watch() {
    long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (fd < 0 && errno == ESRCH) return false;
    if (fd >= 0) {
        pidfd_ = qlh::native::Descriptor(static_cast<int>(fd));
        int flags = ::fcntl(pidfd_.get(), F_GETFD);
        if (flags >= 0) ::fcntl(pidfd_.get(), F_SETFD, flags | FD_CLOEXEC);
    }
    // Without a pidfd (a kernel before 5.3, a sandbox that refuses it) the
    // guardian looks at its parent instead.
    return ::getppid() == pid_;
}

bool Program::gone() const {
    if (!pidfd_) return ::getppid() != pid_;
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace guardian
