/*
 * Cuts the byte stream of the control socket into lines, reads a line as a message, and sends
 * lines back. receive() empties the socket into partial_, returns the complete lines and keeps the
 * unfinished tail for a later call. parse() holds no state: it sorts a line by its number of words
 * and its first word, and what matches nothing stays kUnknown. Once the other end is gone the
 * descriptor is closed, and send() then does nothing.
 */
#include "guardian/control.hpp"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace guardian {
namespace {

// The words of a control line, split at spaces.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        // Leading, trailing and doubled spaces give no empty words: "start  1 -" still has three.
        if (end > at) words.emplace_back(line, at, end - at);
        at = end + 1;
    }
    return words;
}

// A channel number of the control protocol: 1 or 2; 0 for anything else.
int channel_of(const std::string& word) { return word == "1" ? 1 : word == "2" ? 2 : 0; }

// "-" for none (infinity), else finite seconds; false for a word that is neither.
bool seconds_of(const std::string& word, double& out) {
    if (word == "-") {
        out = std::numeric_limits<double>::infinity();
        return true;
    }
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(word.c_str(), &end);
    // The tests catch different cases: errno "1e999", the end pointer an empty word or "5s",
    // isfinite "inf" and "nan", which strtod accepts.
    if (errno != 0 || end == word.c_str() || *end != '\0' || !std::isfinite(value)) return false;
    out = value;
    return true;
}

// Text sent as hexadecimal digits (a name may hold spaces); false when not.
bool hex_of(const std::string& word, std::string& out) {
    if (word.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < word.size(); i += 2) {
        // Checked before stoi, which would take "+1" as a number and throw on "zz".
        if (!std::isxdigit(static_cast<unsigned char>(word[i])) ||
            !std::isxdigit(static_cast<unsigned char>(word[i + 1]))) {
            return false;
        }
        out += static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16));
    }
    return true;
}

}  // namespace

Message parse(const std::string& line) {
    const std::vector<std::string> w = split(line);
    Message m;
    const std::size_t n = w.size();
    if (n == 1 && w[0] == "closed") {
        m.kind = Message::kClosed;
    } else if (n == 1 && w[0] == "abandon") {
        m.kind = Message::kAbandon;
    } else if (n == 1 && w[0] == "alive") {
        m.kind = Message::kAlive;
    } else if (n == 3 && w[0] == "start" && channel_of(w[1]) && seconds_of(w[2], m.seconds)) {
        m.kind = Message::kStart;
        m.channel = channel_of(w[1]);
    } else if (n == 2 && w[0] == "stopped" && channel_of(w[1])) {
        m.kind = Message::kStopped;
        m.channel = channel_of(w[1]);
    } else if (n == 2 && w[0] == "watchdog" && seconds_of(w[1], m.seconds) && m.seconds > 0) {
        // Zero and negative intervals do not get here; "-" does, as infinity, which switches the
        // watchdog off.
        m.kind = Message::kWatchdog;
    } else if (n == 2 && hex_of(w[1], m.text)) {
        m.kind = w[0] == "port"         ? Message::kPortName
                 : w[0] == "serial"     ? Message::kSerial
                 : w[0] == "log-folder" ? Message::kLogFolder
                 : w[0] == "log"        ? Message::kLogName
                                        : Message::kUnknown;
    }
    return m;
}

std::vector<std::string> Control::receive() {
    std::vector<std::string> lines;
    while (fd_) {
        char buffer[4096];
        ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {  // end of file, or the program's end reset
            // Ends the loop and makes open() false; lines that came before the end are still cut
            // out and returned below.
            fd_.close();
            break;
        }
        partial_.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.emplace_back(partial_, start, end - start);
    }
    // The tail stays for the next call: "ali" now and "ve" with its line end later give "alive".
    partial_.erase(0, start);
    return lines;
}

void Control::send(const std::string& line) {
    if (!fd_) return;
    const std::string out = line + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
        // MSG_NOSIGNAL turns a vanished reader into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd_.get(), out.data() + done, out.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // full (the program does not read) or gone: the log says what happened
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace guardian
