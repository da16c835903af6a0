// What a method body receives: the bound arguments, self first. A generic
// body also takes the data of its row in the method table, typed (see
// `with` in module/method_table.cpp).
#pragma once

#include <cstddef>

#include "core/ref.hpp"

namespace qlh {

struct Call {
    PyObject* const* argv;  // argv[0] is self; borrowed, already bound

    PyObject* self() const noexcept { return argv[0]; }
    // The i-th parameter after self.
    PyObject* operator[](std::size_t i) const noexcept { return argv[i + 1]; }
};

using Body = Ref (*)(const Call&);

}  // namespace qlh
