/*
 * Creates and releases the pty pair and publishes its path through a symlink or a small file.
 * Published names are first made under a temporary name and then renamed, so a reader finds the
 * old one or the new one. Failures travel through errno, which must still hold the failing call's
 * value when SystemError is built.
 */
#include "hubsim/port.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hubsim {

SystemError::SystemError(const std::string& what) : std::runtime_error(what + ": " + std::strerror(errno)) {}

void Port::open() {
    // Lets open be called again to replace the current pair with a new one.
    close();
    master_ = Descriptor(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_) throw SystemError("posix_openpt");
    try {
        // The slave cannot be opened before grantpt and unlockpt have succeeded.
        if (::grantpt(master_.get()) != 0) throw SystemError("grantpt");
        if (::unlockpt(master_.get()) != 0) throw SystemError("unlockpt");
        char name[128];
        // ptsname_r returns the error number, which is put in errno for SystemError to read.
        if (int err = ::ptsname_r(master_.get(), name, sizeof name); err != 0) {
            errno = err;
            throw SystemError("ptsname_r");
        }
        path_ = name;
        slave_ = Descriptor(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave_) throw SystemError("open " + path_);
        termios tio{};
        if (::tcgetattr(slave_.get(), &tio) != 0) throw SystemError("tcgetattr " + path_);
        ::cfmakeraw(&tio);
        if (::tcsetattr(slave_.get(), TCSANOW, &tio) != 0) throw SystemError("tcsetattr " + path_);
        int flags = ::fcntl(master_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            throw SystemError("fcntl O_NONBLOCK");
        }
    } catch (...) {
        // is_open looks at the master alone, so a half-built pair must not stay behind.
        close();
        throw;
    }
}

void Port::close() noexcept {
    // close() errors on a pty leave nothing to retry; the descriptor is gone.
    master_.reset();
    slave_.reset();
}

std::size_t Port::unread() const {
    int count = 0;
    // What the master writes becomes the slave's input, so the slave is the end to ask.
    if (::ioctl(slave_.get(), TIOCINQ, &count) != 0) throw SystemError("ioctl TIOCINQ " + path_);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

void point_link(const std::string& link, const std::string& target) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        // lstat succeeded and left no useful errno, so one is chosen for the message.
        errno = EEXIST;
        throw SystemError("--link " + link + " exists and is not a symlink");
    }
    // symlink refuses an existing name, so a leftover temporary is removed first.
    std::string temporary = link + ".tmp." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) throw SystemError("symlink " + temporary);
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        // The error is built before unlink, which could overwrite errno.
        SystemError error("rename " + temporary + " to " + link);
        ::unlink(temporary.c_str());
        throw error;
    }
}

void remove_link(const std::string& link) noexcept {
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
}

void write_file_atomically(const std::string& path, const std::string& text) {
    std::string temporary = path + ".tmp." + std::to_string(::getpid());
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) throw SystemError("create " + temporary);
    std::string line = text + "\n";
    ssize_t written = ::write(fd.get(), line.data(), line.size());
    bool ok = written == static_cast<ssize_t>(line.size());
    int saved = written < 0 ? errno : EIO;  // a short write to a file: no space left, in effect
    // close can report a delayed write error; an earlier failure keeps its own code.
    if (fd.close() != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return;
    if (ok) saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throw SystemError("write " + path);
}

}  // namespace hubsim
