// The pseudo-terminal the host opens as its serial port, and the files
// that tell the host where it is.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "hubsim/files.hpp"

namespace hubsim {

// A failed system call: the call's name and strerror(errno).
struct SystemError : std::runtime_error {
    explicit SystemError(const std::string& what);
};

// A pty pair. The slave is put in raw mode as soon as it exists (a new pty
// is in cooked mode: echo and line editing would mangle frames before the
// host configures it), and the virtual hub keeps a descriptor of its own open
// on it, so the master does not read EIO whenever the host closes its end.
class Port {
public:
    Port() = default;
    ~Port() { close(); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    void open();            // throws SystemError
    void close() noexcept;  // the host's end hangs up
    bool is_open() const { return static_cast<bool>(master_); }
    int master() const { return master_.get(); }  // non-blocking
    // Bytes written to the master that the host has not read yet.
    std::size_t unread() const;
    const std::string& path() const { return path_; }

private:
    Descriptor master_;
    Descriptor slave_;
    std::string path_;
};

// Makes `link` a symlink to `target`, replacing an older symlink atomically
// (never a file that is not a symlink). Throws SystemError.
void point_link(const std::string& link, const std::string& target);
// Removes `link` if it is a symlink.
void remove_link(const std::string& link) noexcept;
// Writes `text` and a newline to `path` through a temporary file and a
// rename, so a reader never sees half a path. Throws SystemError.
void write_file_atomically(const std::string& path, const std::string& text);

}  // namespace hubsim
