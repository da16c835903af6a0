// What a method body receives: the bound arguments (self first) and the
// optional data of its row in the method table.
#pragma once

#include <cstddef>

#include "core/ref.hpp"

namespace qlh {

struct Call {
    PyObject* const* argv;  // argv[0] is self; borrowed, already bound
    const void* data;       // the row's data, or nullptr

    PyObject* self() const noexcept { return argv[0]; }
    // The i-th parameter after self.
    PyObject* operator[](std::size_t i) const noexcept { return argv[i + 1]; }
    template <class T>
    const T& row() const noexcept { return *static_cast<const T*>(data); }
};

using Body = Ref (*)(const Call&);

}  // namespace qlh
