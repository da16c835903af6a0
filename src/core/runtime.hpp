// Process-wide state of the module: the module object and the builtins kept
// at initialisation. Plain pointers, set in the exec step, never released.
#pragma once

#include "core/ref.hpp"

namespace qlh::runtime {

inline PyObject* module = nullptr;
inline PyObject* builtin_range = nullptr;
inline PyObject* builtin_print = nullptr;
inline PyObject* builtin_ValueError = nullptr;
inline PyObject* builtin_open = nullptr;

}  // namespace qlh::runtime
