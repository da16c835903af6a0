// Access to the hub object's port. Every port call looks up `self.ser` and
// the port's method at the moment of the call, so a replaced port (or a
// replaced method of it) takes effect at once, as it would in a Python class.
#pragma once

#include <initializer_list>

#include "core/py.hpp"
#include "link/lasterror.hpp"

namespace qlh::link {

// self.ser.<name>(*args), the port held for the call.
inline Ref port_call(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args = {},
                     Where where = Where::current()) {
    Ref port = attr(self, names::ser, where);
    return call_method(port.get(), name, args, where);
}

// self.ser.isOpen(), as a truth value.
inline bool port_is_open(PyObject* self, Where where = Where::current()) {
    return truthy(port_call(self, names::isOpen, {}, where).get(), where);
}

}  // namespace qlh::link
