/*
 * Passes newline-ended text over a socket without waiting on either side. receive() reads until
 * nothing is left and hands out whole lines; a line cut between two reads stays in partial_ until
 * a later call. Closing fd_ at the end of file turns open() false and makes both methods do
 * nothing.
 */
#include "guardian/control.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace guardian {

std::vector<std::string> Control::receive() {
    std::vector<std::string> lines;
    while (fd_) {
        char buffer[4096];
        ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {  // end of file, or the program's end reset
            fd_.close();
            break;
        }
        partial_.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    // With "alive\nsto" in partial_, "alive" goes out, start becomes 6 and "sto" is kept.
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.emplace_back(partial_, start, end - start);
    }
    partial_.erase(0, start);
    return lines;
}

void Control::send(const std::string& line) {
    if (!fd_) return;
    const std::string out = line + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::send(fd_.get(), out.data() + done, out.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // full (the program does not read) or gone: the log says what happened
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace guardian
