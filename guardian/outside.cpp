/*
 * Lets other local processes ask for a stop over an abstract unix socket. listen() derives the
 * socket's name from the port's device number and the program's pid and must succeed before
 * accept() has anything to take. accept() judges the peer by the credentials the kernel reports,
 * and reads a request only from one that is permitted. The Asker it returns owns the connection,
 * which stays open for answer() to write the reply on.
 */
#include "guardian/outside.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "guardian/clock.hpp"
#include "guardian/control.hpp"

namespace guardian {
namespace {

// Groups are compared as long, so a negative group (none configured) never matches a real id. The
// primary group is tested on its own since the supplementary list need not contain it.
bool in_group(int fd, gid_t primary, long group) {
    if (group < 0) return false;
    if (static_cast<long>(primary) == group) return true;
    std::vector<gid_t> groups(64);
    // Room for 64 groups is tried first. On ERANGE the kernel puts the needed byte count in size,
    // so a peer with 100 groups gives 400 / 4 + 1 = 101 entries for the second and last attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            // Cut to what the kernel filled in: the untouched entries are zero and would count as
            // membership of group 0.
            groups.resize(size / sizeof(gid_t));
            for (gid_t g : groups) {
                if (static_cast<long>(g) == group) return true;
            }
            return false;
        }
        if (errno != ERANGE) return false;
        groups.resize(size / sizeof(gid_t) + 1);
    }
    return false;
}

// The request line, waiting at most kAskWait for it.
std::string request_of(int fd) {
    std::string got;
    // One deadline covers the whole line, so a peer that sends a byte at a time gains no extra
    // time.
    const double end = now() + kAskWait;
    while (got.find('\n') == std::string::npos && got.size() < 512) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, poll_ms(end - now()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        char buffer[512];
        ssize_t r = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return "";
        got.append(buffer, static_cast<std::size_t>(r));
    }
    std::size_t end_of_line = got.find('\n');
    return end_of_line == std::string::npos ? "" : got.substr(0, end_of_line);
}

}  // namespace

bool Outside::listen(int port_fd, pid_t program, std::string* why) {
    struct stat st {};
    // st_rdev identifies a device only for device nodes, so other file types are turned away
    // before the name is built from it.
    if (::fstat(port_fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        *why = "the port is not a character device";
        return false;
    }
    // Device 188:0 watched for process 4321 gives "quorvel-link/stop/188:0/4321".
    name_ = "quorvel-link/stop/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) +
            "/" + std::to_string(program);
    qlh::native::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());  // sun_path[0] '\0': abstract
    // In an abstract name every byte within the length counts, zeros included, so the length must
    // stop at the last character; passing sizeof address would bind a different, zero-padded name.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd.get(), 8) != 0) {
        *why = errno == EADDRINUSE ? "another process already listens on its name " + name_
                                   : std::string("bind: ") + std::strerror(errno);
        return false;
    }
    // Stored only once bind and listen have both succeeded; on the earlier returns the local
    // descriptor goes out of scope and listener_ is left as it was.
    listener_ = std::move(fd);
    return true;
}

std::optional<Outside::Asker> Outside::accept(uid_t owner, long group) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return std::nullopt;
    Asker asker;
    asker.fd = qlh::native::Descriptor(fd);
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return asker;  // not allowed
    asker.uid = cred.uid;
    asker.pid = cred.pid;
    asker.allowed = cred.uid == 0 || cred.uid == owner || in_group(fd, cred.gid, group);
    if (!asker.allowed) {
        // Refused before its request is read: one who may not ask never
        // holds the guardian up for the request's wait.
        asker.asked = true;
        return asker;
    }
    const std::string line = request_of(fd);
    if (line.rfind("stop ", 0) == 0) {
        // The request is rewritten as a control message so that parse() handles the serial in
        // both: "stop 5351" becomes "serial 5351". If the result is of another kind, asked stays
        // false while allowed is true.
        Message m = parse("serial " + line.substr(5));
        if (m.kind == Message::kSerial) {
            asker.asked = true;
            asker.serial = m.text;
        }
    }
    return asker;
}

void Outside::answer(const Asker& asker, const std::string& line) {
    const std::string out = line + "\n";
    ::send(asker.fd.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // What the asker sent and nobody read would make its end of the socket
    // fail (ECONNRESET) before it read the answer: taken off first.
    ::shutdown(asker.fd.get(), SHUT_WR);
    char buffer[512];
    while (::recv(asker.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace guardian
