// Calls of the hub's own methods by name, found the host's way.
//
// `self.<name>` is looked up as the host looks up a method for a call
// (the type's attribute, unless the instance holds one of that name, with
// data descriptors first), so an override on the instance, a subclass or the
// class is the one called. When what is found is one of the module's own
// method objects, taken from the type, its body can be run without the
// binder, or the caller can do the body's work itself (see body()).
#pragma once

#include <initializer_list>

#include "core/call.hpp"

namespace qlh {

class Found {
public:
    // What was found before (borrowed), when nothing can have changed since.
    static Found again(PyObject* callable, bool unbound, Body body) noexcept {
        Found f;
        f.callable_ = Ref::borrow(callable);
        f.unbound_ = unbound;
        f.body_ = body;
        return f;
    }

    // The body of the module's own method that self.<name> finds, or
    // nullptr when it finds anything else.
    Body body() const noexcept { return body_; }
    PyObject* callable() const noexcept { return callable_.get(); }
    bool unbound() const noexcept { return unbound_; }

    // self.<name>(*args) with what was found.
    Ref call(PyObject* self, std::initializer_list<PyObject*> args, Where where = Where::current()) const;

    // Runs `work` in place of the body (only when body() is not nullptr):
    // a failure gets the traceback entry of the method that was found, as
    // if its body had failed, and then propagates from `where`.
    template <class F>
    Ref run(F&& work, Where where = Where::current()) const {
        try {
            Ref result = work();
            if (result) return result;
        } catch (...) {
            failed_as_body();  // the exception in flight
            throw PyError{where};
        }
        failed_as_body();  // no result and no exception
        throw PyError{where};
    }

private:
    // Turns the failure of the work (the exception being handled, or none
    // when the work gave no result) into the found method's error: the
    // exception set as its body would have set it, and its traceback entry.
    [[gnu::cold]] void failed_as_body() const noexcept;

    friend Found find_method(PyObject* self, PyObject* name, Where where);
    Ref callable_;
    bool unbound_ = false;  // found on the type: called with self first
    Body body_ = nullptr;
};

// What self.<name>(...) would call.
Found find_method(PyObject* self, PyObject* name, Where where = Where::current());

}  // namespace qlh
