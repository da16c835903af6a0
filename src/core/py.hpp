// The small vocabulary that method bodies are written in: attribute access,
// calls, comparisons and conversions, each throwing PyError (with the
// caller's source location) when CPython reports a failure.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "core/names.hpp"
#include "core/ref.hpp"
#include "core/runtime.hpp"

namespace qlh {

// Every lookup below is the host's own, made at the moment of the call:
// nothing found is remembered from one call to the next.

inline Ref attr(PyObject* obj, PyObject* name, Where where = Where::current()) {
    return Ref::steal(PyObject_GetAttr(obj, name), where);
}

inline void set_attr(PyObject* obj, PyObject* name, PyObject* value, Where where = Where::current()) {
    check(PyObject_SetAttr(obj, name, value), where);
}

namespace detail {
inline constexpr std::size_t kMaxArgs = 7;
}  // namespace detail

// obj.name(*args): the host's method call (an unbound method of the type is
// called with obj first, without a bound method in between).
inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {},
                       Where where = Where::current()) {
    PyObject* stack[detail::kMaxArgs + 1];
    stack[0] = obj;
    size_t n = 1;
    for (PyObject* a : args) stack[n++] = a;
    return Ref::steal(PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr), where);
}

// callable(*args)
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {}, Where where = Where::current()) {
    PyObject* stack[detail::kMaxArgs + 1];
    size_t n = 1;
    for (PyObject* a : args) stack[n++] = a;
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr),
                      where);
}

// A module-level name at call time: the module's dictionary, then builtins.
inline Ref module_attr(PyObject* name, Where where = Where::current()) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(runtime::module), name);
    if (found == nullptr) {
        if (PyErr_Occurred()) throw PyError{where};
        found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (found == nullptr) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw PyError{where};
        }
    }
    return Ref::borrow(found);
}

inline bool truthy(PyObject* obj, Where where = Where::current()) {
    if (obj == Py_True) return true;
    if (obj == Py_False || obj == Py_None) return false;
    int r = PyObject_IsTrue(obj);
    check(r, where);
    return r != 0;
}

// `a <op> b` as the host evaluates it in a condition: the objects are asked
// and the answer's truth is taken. No identity shortcut (unlike
// PyObject_RichCompareBool): an object need not equal itself (NaN does not).
inline bool host_compare(PyObject* a, PyObject* b, int op, Where where = Where::current()) {
    Ref answer = Ref::steal(PyObject_RichCompare(a, b, op), where);
    if (answer.get() == Py_True) return true;
    if (answer.get() == Py_False) return false;
    return truthy(answer.get(), where);
}
inline bool host_eq(PyObject* a, PyObject* b, Where where = Where::current()) {
    return host_compare(a, b, Py_EQ, where);
}
inline bool host_ne(PyObject* a, PyObject* b, Where where = Where::current()) {
    return host_compare(a, b, Py_NE, where);
}
inline bool host_le(PyObject* a, PyObject* b, Where where = Where::current()) {
    return host_compare(a, b, Py_LE, where);
}

inline Ref py_int(long long v, Where where = Where::current()) {
    return Ref::steal(PyLong_FromLongLong(v), where);
}
inline Ref py_uint(unsigned long long v, Where where = Where::current()) {
    return Ref::steal(PyLong_FromUnsignedLongLong(v), where);
}
inline Ref py_bool(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref py_none() noexcept { return Ref::borrow(Py_None); }
inline Ref py_str(std::string_view s, Where where = Where::current()) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())), where);
}
inline Ref py_bytes(std::string_view s, Where where = Where::current()) {
    return Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())), where);
}

// a + b by the host's rules (bytes and text concatenation included).
inline Ref add(PyObject* a, PyObject* b, Where where = Where::current()) {
    return Ref::steal(PyNumber_Add(a, b), where);
}

// len(obj) by the host's rules.
inline Py_ssize_t length(PyObject* obj, Where where = Where::current()) {
    if (PyBytes_CheckExact(obj)) return PyBytes_GET_SIZE(obj);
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

// value.to_bytes(width, "little"): the integer's own conversion, so a value
// that does not fit raises OverflowError and a non-integer AttributeError.
inline Ref le_bytes(PyObject* value, int width, Where where = Where::current()) {
    Ref w = py_int(width, where);
    return call_method(value, names::to_bytes, {w.get(), names::little}, where);
}

// int.from_bytes(data, "little"): unsigned little-endian integer of the
// data's own length; anything that is not bytes-like fails with TypeError.
inline Ref from_le_bytes(PyObject* data, Where where = Where::current()) {
    if (PyBytes_CheckExact(data) && PyBytes_GET_SIZE(data) <= 8) {
        const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data));
        unsigned long long v = 0;
        for (Py_ssize_t i = PyBytes_GET_SIZE(data); i-- > 0;) v = (v << 8) | p[i];
        return py_uint(v, where);
    }
    return call_method(reinterpret_cast<PyObject*>(&PyLong_Type), names::from_bytes, {data, names::little}, where);
}

}  // namespace qlh
