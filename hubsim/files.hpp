// Owned files: a stdio stream and a file descriptor, each closed exactly
// once by its owner. The one way the virtual hub holds an open file.
#pragma once

#include <cstdio>
#include <memory>

#include "native/files.hpp"

namespace hubsim {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
// A stdio stream; to see whether closing it failed, close it with
// std::fclose(file.release()).
using File = std::unique_ptr<std::FILE, FileCloser>;

// A file descriptor, -1 for none (shared with the guardian).
using Descriptor = qlh::native::Descriptor;

}  // namespace hubsim
