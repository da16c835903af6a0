// Access to the hub object's port. Every port call looks up `self.ser` at
// the moment of the call, so a replaced port takes effect at once, as it
// would in a Python class.
//
// The five calls of an exchange (isOpen, write, read, flushOutput, flush)
// remember, per hub, what `self.ser` and `self.ser.<name>` were found to be
// when neither needed a descriptor to be called. That answer is used again
// while nothing it depends on can have changed: no dictionary the lookups
// watch has changed since (lookup::changes()), and the hub and the port
// have the same types, version tags and own dictionaries. Anything else is
// looked up again, the host's way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/py.hpp"
#include "link/lasterror.hpp"

namespace qlh::link {

namespace detail {

enum Step : int { kIsOpen, kWrite, kRead, kFlushOutput, kFlush, kSteps, kUnplanned = -1 };

}  // namespace detail

// A method of the port, by name, with the step of an exchange it is (known
// when the call is compiled).
struct PortMethod {
    PyObject* const* name;
    int step;
};

// The port's methods, as in `self.ser.write(...)`.
namespace ser {
inline constexpr PortMethod isOpen{&names::isOpen, detail::kIsOpen};
inline constexpr PortMethod write{&names::write, detail::kWrite};
inline constexpr PortMethod read{&names::read, detail::kRead};
inline constexpr PortMethod flushOutput{&names::flushOutput, detail::kFlushOutput};
inline constexpr PortMethod flush{&names::flush, detail::kFlush};
inline constexpr PortMethod open{&names::open, detail::kUnplanned};
inline constexpr PortMethod close{&names::close, detail::kUnplanned};
}  // namespace ser

namespace detail {

// What the port calls of one hub found. Nothing is held: `port` and the
// callables are borrowed from the dictionaries (or types) that held them
// when they were found, which the guards show to be unchanged.
struct Plan {
    PyObject* hub = nullptr;  // identity only
    lookup::Shape hub_shape;
    PyObject* port = nullptr;
    lookup::Shape port_shape;
    std::uint64_t changes = 0;
    PyObject* callable[kSteps] = {};
    bool unbound[kSteps] = {};
};

inline constexpr std::size_t kPlans = 16;
inline Plan plans[kPlans];

inline Plan& plan_for(PyObject* hub) noexcept {
    return plans[(reinterpret_cast<std::uintptr_t>(hub) >> 4) % kPlans];
}

// The plan holds for this step. The hub is checked before the port is
// touched: while the hub's answer holds, the port it names is alive.
inline bool holds(const Plan& p, PyObject* hub, int step) noexcept {
    return p.hub == hub && p.changes == lookup::changes() && p.callable[step] != nullptr &&
           lookup::same_shape(hub, p.hub_shape) && lookup::same_shape(p.port, p.port_shape);
}

// Keeps what the lookups of this step found, if both answers are plain.
inline void remember(PyObject* hub, PyObject* port, PyObject* name, int step, PyObject* callable,
                     bool unbound) noexcept {
    bool plain_unbound = false;
    if (lookup::plain_get(hub, names::ser) != port || lookup::plain_method(port, name, plain_unbound) != callable ||
        plain_unbound != unbound) {
        return;
    }
    lookup::Shape hub_shape, port_shape;
    if (!lookup::shape_of(hub, hub_shape) || !lookup::shape_of(port, port_shape)) return;
    Plan& p = plan_for(hub);
    const std::uint64_t now = lookup::changes();
    if (p.hub != hub || p.port != port || p.changes != now || p.hub_shape.dict != hub_shape.dict ||
        p.port_shape.dict != port_shape.dict || !lookup::same_shape(hub, p.hub_shape) ||
        !lookup::same_shape(port, p.port_shape)) {
        p = Plan{};
        p.hub = hub;
        p.hub_shape = hub_shape;
        p.port = port;
        p.port_shape = port_shape;
        p.changes = now;
    }
    p.callable[step] = callable;
    p.unbound[step] = unbound;
}

// callable(port, *args) or callable(*args), holding what is called (and the
// port it is called on) for the call, as the host does.
[[gnu::always_inline]] inline Ref call_found(PyObject* port, PyObject* callable, bool unbound,
                                             std::initializer_list<PyObject*> args, const Thread* thread,
                                             Where where) {
    PyObject* stack[8];
    stack[0] = port;
    size_t n = 1;
    for (PyObject* a : args) stack[n++] = a;
    Py_INCREF(callable);
    PyObject* result = nullptr;
    if (unbound) {
        Py_INCREF(port);
        result = vectorcall(callable, stack, n, thread);
        Py_DECREF(port);
    } else {
        result = vectorcall(callable, stack + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, thread);
    }
    Py_DECREF(callable);
    return Ref::steal(result, where);
}

}  // namespace detail

// self.ser.<name>(*args); `thread` when the caller has taken it.
[[gnu::always_inline]] inline Ref port_call(const Thread* thread, PyObject* self, PortMethod method,
                                            std::initializer_list<PyObject*> args, Where where) {
    const int step = method.step;
    if (step >= 0) {
        const detail::Plan& p = detail::plan_for(self);
        if (detail::holds(p, self, step)) {
            return detail::call_found(p.port, p.callable[step], p.unbound[step], args, thread, where);
        }
    }
    PyObject* name = *method.name;
    Ref port = attr(self, names::ser, where);
    PyObject* found = nullptr;
    const bool unbound = lookup::method(port.get(), name, &found);
    Ref callable = Ref::steal(found, where);
    if (step >= 0) detail::remember(self, port.get(), name, step, callable.get(), unbound);
    return detail::call_found(port.get(), callable.get(), unbound, args, thread, where);
}

[[gnu::always_inline]] inline Ref port_call(PyObject* self, PortMethod method,
                                            std::initializer_list<PyObject*> args = {},
                                            Where where = Where::current()) {
    return port_call(nullptr, self, method, args, where);
}
[[gnu::always_inline]] inline Ref port_call(const Thread& thread, PyObject* self, PortMethod method,
                                            std::initializer_list<PyObject*> args = {},
                                            Where where = Where::current()) {
    return port_call(&thread, self, method, args, where);
}

[[gnu::always_inline]] inline bool port_is_open(PyObject* self, Where where = Where::current()) {
    return truthy(port_call(self, ser::isOpen, {}, where).get(), where);
}
[[gnu::always_inline]] inline bool port_is_open(const Thread& thread, PyObject* self,
                                                Where where = Where::current()) {
    return truthy(port_call(thread, self, ser::isOpen, {}, where).get(), where);
}

}  // namespace qlh::link
