// The traffic log of --log: one line per request received, answer sent,
// run of bytes skipped, or device event, flushed line by line.
//
//     12.345 rx  23 21 41 31 32 33 34 35 36 24 5e  A connect "123456"
//     12.346 tx  31  connected
#pragma once

#include <string>
#include <string_view>

#include "hubsim/bytes.hpp"
#include "hubsim/files.hpp"
#include "hubsim/model.hpp"

namespace hubsim {

class Log {
public:
    Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Throws std::runtime_error when the file cannot be created.
    void open(const std::string& path, TimePoint start);

    // `direction`: "rx", "tx", "skip" or "--" for an event.
    void line(TimePoint at, std::string_view direction, ByteView bytes, std::string_view note);
    void event(TimePoint at, std::string_view note) { line(at, "--", {}, note); }

private:
    File file_;
    std::string path_;
    TimePoint start_{};
};

}  // namespace hubsim
