/*
 * Formats traffic and events as text lines, timed in seconds since the start given to open. Before
 * open succeeds, and again after a failed write, file_ is empty and line returns at once, so
 * callers need not know whether logging is on.
 */
#include "hubsim/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace hubsim {

void Log::open(const std::string& path, TimePoint start) {
    file_.reset(std::fopen(path.c_str(), "w"));
    if (!file_) throw std::runtime_error(path + ": cannot create log: " + std::strerror(errno));
    path_ = path;
    start_ = start;
}

void Log::line(TimePoint at, std::string_view direction, ByteView bytes, std::string_view note) {
    if (!file_) return;
    double seconds = std::chrono::duration<double>(at - start_).count();
    std::string hex = to_hex(bytes, true);
    // string_view data need not end in a null byte, so lengths are passed explicitly.
    int written = std::fprintf(file_.get(), "%10.3f %-4.*s %s%s%.*s\n", seconds, static_cast<int>(direction.size()),
                               direction.data(), hex.c_str(), hex.empty() || note.empty() ? "" : "  ",
                               static_cast<int>(note.size()), note.data());
    if (written < 0 || std::fflush(file_.get()) != 0) {
        // Losing the log must not stop the device: say so once and go on.
        std::fprintf(stderr, "quorvel-hubsim: %s: log write failed (%s); logging stops\n", path_.c_str(),
                     std::strerror(errno));
        file_.reset();
    }
}

}  // namespace hubsim
