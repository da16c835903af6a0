// Process-wide state of the module: the module object and the builtins kept
// at initialisation. Plain pointers, set in the exec step, never released.
//
// `print`, `ValueError` and `open` are the builtins as they were when the
// module was imported: SaveHistory uses these, so replacing them later in
// the host's builtins module does not change what it prints, catches or
// opens.
#pragma once

#include "core/ref.hpp"

namespace qlh::runtime {

inline PyObject* module = nullptr;
inline PyObject* builtin_print = nullptr;
inline PyObject* builtin_ValueError = nullptr;
inline PyObject* builtin_open = nullptr;

}  // namespace qlh::runtime
