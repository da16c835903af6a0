// Access to the hub object's port and error code. Every port call looks up
// `self.ser` at the moment of the call, so a replaced port takes effect at
// once, as it would in a Python class.
#pragma once

#include <initializer_list>

#include "core/py.hpp"

namespace qlh::link {

inline constexpr long kPortNotOpen = 144;

// self.ser.<name>(*args)
inline Ref port_call(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args = {},
                     Where where = Where::current()) {
    Ref ser = attr(self, names::ser, where);
    return call_method(ser.get(), name, args, where);
}

inline bool port_is_open(PyObject* self, Where where = Where::current()) {
    return truthy(port_call(self, names::isOpen, {}, where).get(), where);
}

inline void set_lasterror(PyObject* self, long code, Where where = Where::current()) {
    set_attr(self, names::lasterror, py_int(code, where).get(), where);
}

// Stores 144 and returns it: the answer of a primitive on a closed port.
inline Ref port_not_open(PyObject* self, Where where = Where::current()) {
    set_lasterror(self, kPortNotOpen, where);
    return py_int(kPortNotOpen, where);
}

// len(obj), throwing on failure.
inline Py_ssize_t length(PyObject* obj, Where where = Where::current()) {
    const Py_ssize_t n = PyObject_Size(obj);
    if (n < 0) throw PyError{where};
    return n;
}

// obj[index] by the host's rules: the object's own subscript with an int
// (a mapping answers too, and a failure has the host's wording).
inline Ref item(PyObject* obj, Py_ssize_t index, Where where = Where::current()) {
    if (PyBytes_CheckExact(obj) && index >= 0 && index < PyBytes_GET_SIZE(obj)) {
        return py_int(static_cast<unsigned char>(PyBytes_AS_STRING(obj)[index]), where);
    }
    Ref key = Ref::steal(PyLong_FromSsize_t(index), where);
    return Ref::steal(PyObject_GetItem(obj, key.get()), where);
}

// raise Exception("Error", message)
[[noreturn]] inline void raise_error(PyObject* message, Where where = Where::current()) {
    Ref error = py_str("Error", where);
    Ref exc = call(PyExc_Exception, {error.get(), message}, where);
    PyErr_SetObject(PyExc_Exception, exc.get());
    throw PyError{where};
}

}  // namespace qlh::link
