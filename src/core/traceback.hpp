// Traceback entries for C++ code: a cached empty code object per
// (function, file, line) and a frame made from it, through the public API.
#pragma once

#include "core/ref.hpp"

namespace qlh {

// Adds the entry "File <file>, line <line>, in <function>" to the
// exception being raised. Never fails: on an error of its own the entry is
// left out and the original exception stays.
void add_traceback(const char* function, const char* file, int line);

inline void add_traceback(const char* function, Where where) {
    add_traceback(function, where.file_name(), static_cast<int>(where.line()));
}

}  // namespace qlh
