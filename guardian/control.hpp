// The control socket to the program: text lines, one message each.
//
// guardian -> program: "ready", "acting REASON", "acted CHANNELS REASON ok|failed", "bye".
// program -> guardian: "closed", "abandon", "start CHANNEL DEADLINE|-", "stopped CHANNEL",
//                      "watchdog SECONDS|-", "alive", "port HEX", "serial HEX", "log-folder HEX", "log HEX"
//                      (names as hexadecimal UTF-8: the port's, the serial number, the private
//                      folder that holds the log, the log's).
#pragma once

#include <string>
#include <vector>

#include "native/files.hpp"

namespace guardian {

// One line from the program, read.
struct Message {
    enum Kind { kClosed, kAbandon, kAlive, kStart, kStopped, kWatchdog, kPortName, kSerial, kLogFolder, kLogName, kUnknown };
    Kind kind = kUnknown;
    int channel = 0;     // start, stopped: 1 or 2
    double seconds = 0;  // start: the deadline; watchdog: the interval (infinity for "-")
    std::string text;    // port, serial, log-folder, log: the name, decoded
};

// The grammar: a line that is not one of the messages above, exactly, is kUnknown.
Message parse(const std::string& line);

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
    qlh::native::Descriptor fd_;
    std::string partial_;
};

}  // namespace guardian
