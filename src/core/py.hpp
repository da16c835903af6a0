// The small vocabulary that method bodies are written in: attribute access,
// calls, comparisons and conversions, each throwing PyError (with the
// caller's source location) when CPython reports a failure.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "core/lookup.hpp"
#include "core/names.hpp"
#include "core/ref.hpp"
#include "core/runtime.hpp"

namespace qlh {

inline Ref attr(PyObject* obj, PyObject* name, Where where = Where::current()) {
    return Ref::steal(lookup::get(obj, name), where);
}

inline void set_attr(PyObject* obj, PyObject* name, PyObject* value, Where where = Where::current()) {
    check(lookup::set(obj, name, value), where);
}

// The calling thread's state, taken once for a run of calls (as the host's
// own call takes it once for one call): whether an exception is set is read
// from it directly.
class Thread {
public:
    Thread() noexcept : state_(PyThreadState_Get()) {}
    PyThreadState* state() const noexcept { return state_; }
    bool error_set() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
        return state_->current_exception != nullptr;
#else
        return PyErr_Occurred() != nullptr;
#endif
    }

private:
    PyThreadState* state_;
};

// callable(*args), as PyObject_Vectorcall calls it: the object's own
// vectorcall function when it has one (else its tp_call), and the result
// checked as the host checks it. The host's check runs only when the result
// and the error indicator disagree (a faulty callee), so the SystemError is
// the host's own.
[[gnu::always_inline]] inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                                   const Thread* thread = nullptr) noexcept {
    PyTypeObject* tp = Py_TYPE(callable);
    vectorcallfunc f = nullptr;
    if (PyType_HasFeature(tp, Py_TPFLAGS_HAVE_VECTORCALL)) {
        std::memcpy(&f, reinterpret_cast<const char*>(callable) + tp->tp_vectorcall_offset, sizeof f);
    }
    if (f == nullptr) return PyObject_Vectorcall(callable, args, nargsf, nullptr);
    PyObject* result = f(callable, args, nargsf, nullptr);
    const bool error_set = thread != nullptr ? thread->error_set() : PyErr_Occurred() != nullptr;
    if ((result == nullptr) != error_set) {
        return _Py_CheckFunctionResult(thread != nullptr ? thread->state() : PyThreadState_Get(), callable, result,
                                       nullptr);
    }
    return result;
}

// obj.name(*args)
[[gnu::always_inline]] inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {},
                                              Where where = Where::current()) {
    PyObject* stack[8];
    stack[0] = obj;
    size_t n = 1;
    for (PyObject* a : args) stack[n++] = a;
    PyObject* found = nullptr;
    const bool unbound = lookup::method(obj, name, &found);
    Ref callable = Ref::steal(found, where);
    if (unbound) return Ref::steal(vectorcall(callable.get(), stack, n), where);
    return Ref::steal(vectorcall(callable.get(), stack + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET), where);
}

// callable(*args)
[[gnu::always_inline]] inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {},
                                       Where where = Where::current()) {
    PyObject* stack[8];
    size_t n = 1;
    for (PyObject* a : args) stack[n++] = a;
    return Ref::steal(vectorcall(callable, stack + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET), where);
}

// A module-level name at call time: the module's dictionary, then builtins.
inline Ref module_attr(PyObject* name, Where where = Where::current()) {
    PyObject* dict = PyModule_GetDict(runtime::module);
    PyObject* found = lookup::item(dict, name);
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

namespace detail {
// The host's own ints 0..255 (shared and immortal), taken at initialisation.
inline PyObject* small_ints[256] = {};
}  // namespace detail

// Fills detail::small_ints; called once from the exec step.
inline void init_small_ints() {
    for (long i = 0; i < 256; ++i) detail::small_ints[i] = Ref::steal(PyLong_FromLong(i)).release();
}

inline Ref py_int(long long v, Where where = Where::current()) {
    if (v >= 0 && v < 256 && detail::small_ints[v] != nullptr) return Ref::borrow(detail::small_ints[v]);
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

// int.from_bytes(<these bytes>, "little").
inline Ref from_le_view(std::string_view b, Where where = Where::current()) {
    if (b.size() <= 8) {
        unsigned long long v = 0;
        for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
        return py_uint(v, where);
    }
    return Ref::steal(_PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(b.data()), b.size(), 1, 0), where);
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
