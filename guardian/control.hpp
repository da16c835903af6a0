// The control socket to the program: text lines, one message each.
//
// guardian -> program: "ready", "acting REASON", "acted CHANNELS REASON ok|failed", "bye".
// program -> guardian: "closed", "start CHANNEL DEADLINE|-", "stopped CHANNEL",
//                      "watchdog SECONDS|-", "alive".
#pragma once

#include <string>
#include <vector>

#include "guardian/files.hpp"

namespace guardian {

class Control {
public:
    explicit Control(int fd) : fd_(fd) {}

    int fd() const { return fd_.get(); }
    // False once the program's end is gone (end of file, reset): nothing
    // more comes, and nothing sent arrives.
    bool open() const { return static_cast<bool>(fd_); }
    // The complete lines waiting now (without waiting); closes the socket
    // at its end.
    std::vector<std::string> receive();
    // Sends one line; a program that cannot take it is not waited for.
    void send(const std::string& line);

private:
    Descriptor fd_;
    std::string partial_;
};

}  // namespace guardian
