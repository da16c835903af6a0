// An owned file descriptor, closed exactly once by its owner: the one way
// the guardian and the virtual hub hold an open descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace qlh::native {

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Closes it now (once); the result of close(2), 0 when there was none.
    int close() noexcept { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }
    // Closes it where an error leaves nothing to do (the descriptor is gone).
    void reset() noexcept { close(); }

private:
    int fd_ = -1;
};

}  // namespace qlh::native
