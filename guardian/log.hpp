// What the guardian did, one stamped line each, on its standard error (the
// program's, when it had one) and appended to its log file.
#pragma once

#include <sys/types.h>

#include <string>

namespace guardian {

class Log {
public:
    Log(pid_t program, std::string path);
    // Writes one line; losing a line (no stderr, a log that cannot be
    // opened) never stops the guardian.
    void operator()(const std::string& text) const;

private:
    std::string prefix_;
    std::string path_;
};

}  // namespace guardian
