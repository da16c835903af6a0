// The emergency stop from outside: another program (quorvel-link stop)
// asks the guardian of the port's owner to stop both channels. The
// guardian listens on an abstract unix socket named after the port
// device's number (st_rdev) and the program, the holder of the port's lock:
// "quorvel-link/stop/MAJOR:MINOR/PID" (the asker finds the holder in
// /proc/locks; a stale guardian of a device number used again, or one who
// took the name first, is told apart by that). Who asks is
// read from the socket (SO_PEERCRED, SO_PEERGROUPS): the owner's user and
// root may; a lab widens that to one group (--stop-group). The asker, for
// its part, checks that the process listening holds the port.
//
// asker -> guardian: "stop SERIAL_HEX"
// guardian -> asker: "stopped ok|failed PROGRAM_PID", "serial SERIAL_HEX"
//                    (another stimulator's session), "refused WORDS..."
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "native/files.hpp"

namespace guardian {

// How long an asker has to send its request once connected.
inline constexpr double kAskWait = 0.5;

class Outside {
public:
    struct Asker {
        qlh::native::Descriptor fd;
        uid_t uid = 0;
        pid_t pid = 0;
        bool allowed = false;
        bool asked = false;  // it sent a well-formed request in time (or is refused anyway)
        std::string serial;
    };

    // Listens for the port on descriptor `port_fd`, held by `program`;
    // false, with the reason, when it cannot (the guardian goes on without it).
    bool listen(int port_fd, pid_t program, std::string* why);
    int fd() const { return listener_.get(); }
    void close() { listener_.close(); }
    const std::string& name() const { return name_; }

    // One asker that connected (nothing when the connection was gone),
    // with whether `owner`, root or group `group` (-1: none) covers it.
    std::optional<Asker> accept(uid_t owner, long group);
    static void answer(const Asker& asker, const std::string& line);

private:
    qlh::native::Descriptor listener_;
    std::string name_;
};

}  // namespace guardian
