/*
 * Builds each line whole and writes it to standard error and then to the log file, which is opened
 * anew for every line. Append mode puts it at the file's end even when other processes write
 * there.
 */
#include "guardian/log.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "guardian/files.hpp"

namespace guardian {
namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Log::Log(pid_t program, std::string path)
    : prefix_("quorvel_link guardian of process " + std::to_string(program) + ": "), path_(std::move(path)) {}

void Log::operator()(const std::string& text) const {
    char stamp[32] = "";
    time_t t = ::time(nullptr);
    tm local{};
    if (::localtime_r(&t, &local)) ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    const std::string line = stamp + prefix_ + text + "\n";
    write_all(STDERR_FILENO, line);
    if (path_.empty()) return;
    // O_NOFOLLOW refuses a path whose last part is a symbolic link. A failed open gives -1, which
    // makes `file` false.
    Descriptor file(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (file) write_all(file.get(), line);
}

}  // namespace guardian
