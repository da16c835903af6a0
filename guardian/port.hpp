// The program's serial port, as the guardian uses it: the very descriptor
// the program opened (the same open file description, so the program's
// exclusive lock on it stays held while the guardian holds it). The
// guardian never changes its flags or line settings (they are the
// program's too); it waits with poll(2) before each read and write, so it
// works whether the descriptor is blocking or not.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "native/files.hpp"

namespace guardian {

// The port failed (EIO, hung up, unplugged, a termios call refused).
struct PortFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Port {
public:
    explicit Port(int fd) : fd_(fd) {}

    // Waits until the bytes written so far are out on the line, at most
    // `limit` seconds (false when they were not). Not a terminal: true.
    bool drain(double limit);
    // Reads until no byte has come for `seconds` (at most `limit` seconds
    // in all); returns what came.
    std::string quiet(double seconds, double limit);
    // What is waiting to be read now, without waiting.
    std::string pending();
    // Writes all of `bytes` within `limit` seconds.
    void send(const std::string& bytes, double limit);
    // Up to `size` bytes, as many as come within `timeout` seconds.
    std::string answer(std::size_t size, double timeout);
    // Lets go of the port (the program's lock with it, when the program is gone).
    void close() { fd_.close(); }
    // Lets go of the port of a program that is gone: clears the terminal's
    // exclusive mode first (TIOCNXCL; it outlives the last close of a
    // pseudo-terminal whose other side is open, and then only root could
    // open the port again), then closes.
    void release();
    bool open() const { return static_cast<bool>(fd_); }

private:
    // Reads at most `most` bytes of what there is after poll said so;
    // appends to `got`.
    void read_some(std::string& got, std::size_t most);
    // Waits for `events` at most `seconds`; true when it came. Throws when
    // the port hung up.
    bool wait(short events, double seconds);

    qlh::native::Descriptor fd_;
};

}  // namespace guardian
