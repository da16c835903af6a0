// The hub object's error code, `lasterror`: cleared by the exchange
// primitives and the renderer, set to 144 for a closed port.
#pragma once

#include "core/py.hpp"
#include "protocol/status.hpp"

namespace qlh::link {

inline constexpr long kPortNotOpen = protocol::status::kPortNotOpen;

inline void set_lasterror(PyObject* self, long code, Where where = Where::current()) {
    set_attr(self, names::lasterror, py_int(code, where).get(), where);
}

// Stores 144 and returns it: the answer of a primitive on a closed port.
inline Ref port_not_open(PyObject* self, Where where = Where::current()) {
    set_lasterror(self, kPortNotOpen, where);
    return py_int(kPortNotOpen, where);
}

}  // namespace qlh::link
