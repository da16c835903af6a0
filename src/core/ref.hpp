// Owned references and the error convention of the whole module.
//
// Ref owns one strong reference (or none). Inside the module a CPython
// failure is a C++ exception, PyError, thrown with the Python error already
// set and carrying the source location of the failing step; exactly one
// boundary per method object turns it back into NULL plus a traceback entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <source_location>
#include <utility>

namespace qlh {

using Where = std::source_location;

// A Python exception is set; `where` is the step that reported it.
struct PyError {
    Where where;
};

namespace detail {
// Set once the host has finalized the interpreter (Py_AtExit, see the exec
// step): no object may be touched from then on.
inline bool finalized = false;

// Lets go of a reference. A frame of ours is left without the interpreter
// lock in one case: the forced unwind with which the host ends a daemon
// thread that wants the lock once finalization has begun (from then on
// Py_IsInitialized() is false, and only the thread that finalizes holds the
// lock). A last reference is then left as it is rather than freeing its
// object without the lock: the process is ending. Only the last reference
// (a count of one) needs the question asked; any other one just drops the
// count (immortal objects not even that).
inline void let_go(PyObject* p) {
    if (p == nullptr) return;
    if (Py_REFCNT(p) != 1 || Py_IsInitialized() || (!finalized && PyGILState_Check())) Py_DECREF(p);
}
}  // namespace detail

[[noreturn]] inline void raise_current(Where where = Where::current()) { throw PyError{where}; }

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    // Letting go of a reference can run Python code (a finalizer), which can
    // take the interpreter lock: neither this nor the destructor is noexcept
    // (see guarded in module/method.cpp).
    Ref& operator=(Ref&& other) noexcept(false) {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            detail::let_go(old);
        }
        return *this;
    }
    ~Ref() noexcept(false) { detail::let_go(p_); }

    // Takes over a new reference; throws when it is NULL (an error is set).
    static Ref steal(PyObject* p, Where where = Where::current()) {
        if (p == nullptr) throw PyError{where};
        return Ref(p);
    }
    // Takes over a new reference that may be NULL without an error.
    static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (CPython).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Throws PyError when a C-API status return reports failure.
inline void check(int status, Where where = Where::current()) {
    if (status < 0) throw PyError{where};
}

}  // namespace qlh
