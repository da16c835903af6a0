// Access to the hub object's port. Every port call looks up `self.ser` at
// the moment of the call, so a replaced port takes effect at once, as it
// would in a Python class.
#pragma once

#include <initializer_list>

#include "core/py.hpp"
#include "link/lasterror.hpp"

namespace qlh::link {

// self.ser.<name>(*args)
[[gnu::always_inline]] inline Ref port_call(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args = {},
                     Where where = Where::current()) {
    Ref ser = attr(self, names::ser, where);
    return call_method(ser.get(), name, args, where);
}

inline bool port_is_open(PyObject* self, Where where = Where::current()) {
    return truthy(port_call(self, names::isOpen, {}, where).get(), where);
}

}  // namespace qlh::link
