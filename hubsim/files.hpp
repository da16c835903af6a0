// Owned files: a stdio stream and a file descriptor, each closed exactly
// once by its owner. The one way the virtual hub holds an open file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace hubsim {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
// A stdio stream; to see whether closing it failed, close it with
// std::fclose(file.release()).
using File = std::unique_ptr<std::FILE, FileCloser>;

// A file descriptor, -1 for none.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Closes it now; the result of close(2), 0 when there was none.
    int close() noexcept { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }
    // Closes it where an error leaves nothing to do (the descriptor is gone).
    void reset() noexcept { close(); }

private:
    int fd_ = -1;
};

}  // namespace hubsim
