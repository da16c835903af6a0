// What the guardian did, one stamped line each, on its standard error (the
// program's, when it had one) and in its log file (a descriptor the
// program opened and checked). The guardian acts first and speaks after:
// each of the two is written by a thread of its own, so that a standard
// error nobody reads (a full pipe, a terminal stopped with Ctrl-S) or a
// log that cannot grow (ulimit -f, a full disk) never holds a stop back.
// The log file is opened by its thread too, at its first line, in a folder
// the program opened (a descriptor; or a private folder of this user's in
// it, made then), with O_NOFOLLOW and O_NONBLOCK, and
// used only when it is a regular file of the guardian's user: a FIFO, a
// link or another user's file at its name is never written (and never
// blocks). A line that cannot be written is dropped. A log of half of
// kLogCap or more is renamed NAME.1 when it is opened, and the guardian
// never makes it longer than kLogCap bytes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace guardian {

inline constexpr long kLogCap = 1L << 20;

class Speaker {
public:
    // `log_dir` -1: standard error only; `err_fd` -1: the log only.
    Speaker(pid_t program, int log_dir, int err_fd);
    // The private folder (made 0700 at the first line, used only when it
    // is this user's and open to no one else) in the log's folder that
    // holds the log; none: the log is in the folder itself. Before log_name.
    void log_folder(const std::string& name);
    // The log's name in its folder (none: no log).
    void log_name(const std::string& name);
    ~Speaker();
    Speaker(const Speaker&) = delete;
    Speaker& operator=(const Speaker&) = delete;

    // Queues one line; never waits for it to be written.
    void operator()(const std::string& text);
    // Waits at most `limit` seconds for the queued lines to be written.
    // Whatever is still stuck then is given up (the process may exit).
    void finish(double limit);

private:
    struct Sink;

    std::string prefix_;
    int log_dir_;
    std::string log_folder_;
    std::unique_ptr<Sink> log_;
    std::unique_ptr<Sink> err_;
};

}  // namespace guardian
