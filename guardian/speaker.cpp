#include "guardian/speaker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "native/files.hpp"

namespace guardian {
namespace {

constexpr int kLogFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The log, when it is a regular file of this user (or made now).
qlh::native::Descriptor open_checked(int dir, const std::string& name) {
    qlh::native::Descriptor fd(::openat(dir, name.c_str(), kLogFlags | O_CREAT, 0600));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
    return fd;
}

// A single name in a folder: no "/", not "." or "..".
bool plain_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The folder `name` in `dir`, made 0700 when it is not there, when it is
// this user's own, not a link, and open to no one else.
qlh::native::Descriptor private_folder(int dir, const std::string& name) {
    ::mkdirat(dir, name.c_str(), 0700);
    qlh::native::Descriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return {};
    return fd;
}

// The log `name` in `dir`, or in its private folder `folder` when one is named.
qlh::native::Descriptor open_log(int dir, const std::string& folder, const std::string& name) {
    qlh::native::Descriptor inside;
    if (!folder.empty()) {
        inside = private_folder(dir, folder);
        if (!inside) return {};
        dir = inside.get();
    }
    qlh::native::Descriptor fd = open_checked(dir, name);
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && st.st_size >= kLogCap / 2) {
        const std::string old = name + ".1";
        if (::renameat(dir, name.c_str(), dir, old.c_str()) == 0) fd = open_checked(dir, name);
    }
    return fd;
}

}  // namespace

// One descriptor and the thread that writes to it, started with the first line.
struct Speaker::Sink {
    // A sink on `fd`, or (fd -1) on the file `name` in folder `dir`, opened
    // by its thread.
    Sink(int fd, long cap, int dir = -1, std::string folder = {}, std::string name = {})
        : fd(fd), cap(cap), dir(dir), folder(std::move(folder)), name(std::move(name)) {}
    ~Sink() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            stopping = true;
        }
        changed.notify_all();
        if (writer.joinable()) writer.join();
    }

    void say(const std::string& line) {
        std::lock_guard<std::mutex> hold(mutex);
        if (!writer.joinable()) writer = std::thread([this] { run(); });
        queue.push_back(line);
        changed.notify_all();
    }

    // Whether everything queued was written within `limit` seconds.
    bool finished_all(double limit) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::duration<double>(limit),
                                [this] { return queue.empty() && !writing; });
    }

    void run() {
        if (fd < 0) {
            opened = open_log(dir, folder, name);
            fd = opened.get();
        }
        std::unique_lock<std::mutex> hold(mutex);
        for (;;) {
            changed.wait(hold, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) return;
            std::string line = std::move(queue.front());
            queue.pop_front();
            writing = true;
            hold.unlock();
            write_line(line);
            hold.lock();
            writing = false;
            changed.notify_all();
        }
    }

    void write_line(std::string_view text) {
        if (fd < 0) return;
        if (cap > 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || st.st_size + static_cast<off_t>(text.size()) > cap) return;
        }
        while (!text.empty()) {
            ssize_t n = ::write(fd, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // EFBIG (ulimit -f), ENOSPC, EPIPE, ...: the line is dropped
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int fd;
    const long cap;  // 0: none
    const int dir;
    const std::string folder;
    const std::string name;
    qlh::native::Descriptor opened;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    bool writing = false;
    bool stopping = false;
    std::thread writer;
};

Speaker::Speaker(pid_t program, int log_dir, int err_fd)
    : prefix_("quorvel_link guardian of process " + std::to_string(program) + ": "),
      log_dir_(log_dir),
      err_(err_fd >= 0 ? std::make_unique<Sink>(err_fd, 0) : nullptr) {}

void Speaker::log_folder(const std::string& name) {
    if (plain_name(name)) log_folder_ = name;
}

void Speaker::log_name(const std::string& name) {
    if (log_dir_ < 0 || log_ || !plain_name(name)) return;
    log_ = std::make_unique<Sink>(-1, kLogCap, log_dir_, log_folder_, name);
}

Speaker::~Speaker() {
    // A writer stuck in write(2) keeps its sink: it is left to the
    // process's exit rather than waited for.
    for (auto* sink : {&log_, &err_}) {
        if (*sink && !(*sink)->finished_all(0)) static_cast<void>(sink->release());
    }
}

void Speaker::operator()(const std::string& text) {
    // The local time zone was read at start (tzset in main): no file is
    // opened here.
    char stamp[32] = "";
    time_t t = ::time(nullptr);
    tm local{};
    if (::localtime_r(&t, &local)) ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    const std::string line = stamp + prefix_ + text + "\n";
    if (log_) log_->say(line);
    if (err_) err_->say(line);
}

void Speaker::finish(double limit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    for (Sink* sink : {log_.get(), err_.get()}) {
        if (!sink) continue;
        double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        sink->finished_all(left > 0 ? left : 0);
    }
}

}  // namespace guardian
