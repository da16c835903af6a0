// Access to the hub object: its port, and the lookups an operation starts
// with. Every port call looks up `self.ser` at the moment of the call, so a
// replaced port takes effect at once, as it would in a Python class.
//
// Each hub has a plan: what its lookups were found to give when no
// descriptor had to be called for the answer. It holds, for the hub itself,
// `self.<name>` values (the command codes), what `self.<name>(...)` calls
// (the module's own methods) and whether `self.lasterror = 0` changes
// nothing; and for the five calls of an exchange (isOpen, write, read,
// flushOutput, flush), what `self.ser` and `self.ser.<name>` were. An answer
// is used again while nothing it depends on can have changed: no dictionary
// the lookups watch has changed since (lookup::changes()), and the hub (and,
// for the port's answers, the port) has the same type, version tag and own
// dictionary. Anything else is looked up again, the host's way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/own.hpp"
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

inline constexpr std::size_t kAnswers = 8;

// The plan of one hub. Nothing is held: every object is borrowed from the
// dictionary (or type) that held it when it was found, which the guards
// show to be unchanged.
struct Plan {
    // The hub's part: valid while the hub's shape and the change count are.
    PyObject* hub = nullptr;  // identity only
    lookup::Shape hub_shape;
    std::uint64_t changes = 0;
    struct Value {
        PyObject* name = nullptr;
        PyObject* value = nullptr;
    };
    struct Method {
        PyObject* name = nullptr;
        PyObject* callable = nullptr;
        bool unbound = false;
        Body body = nullptr;
    };
    Value values[kAnswers];
    Method methods[kAnswers];
    unsigned next_value = 0, next_method = 0;  // the entry to replace next
    bool lasterror_clear = false;              // `self.lasterror = 0` changes nothing

    // The port's part, found with the hub's part as it is.
    PyObject* port = nullptr;
    lookup::Shape port_shape;
    PyObject* callable[kSteps] = {};
    bool unbound[kSteps] = {};
};

inline constexpr std::size_t kPlans = 16;
inline Plan plans[kPlans];

inline Plan& plan_for(PyObject* hub) noexcept {
    return plans[(reinterpret_cast<std::uintptr_t>(hub) >> 4) % kPlans];
}

// The hub's part of the plan holds.
inline bool hub_holds(const Plan& p, PyObject* hub) noexcept {
    return p.hub == hub && p.changes == lookup::changes() && lookup::same_shape(hub, p.hub_shape);
}

// The port's part holds for this step, once the hub's part does: while the
// hub's answers hold, the port they name is alive, so the hub is checked
// before the port is touched.
inline bool port_holds(const Plan& p, int step) noexcept {
    return p.callable[step] != nullptr && lookup::same_shape(p.port, p.port_shape);
}

// The plan holds for this step.
inline bool holds(const Plan& p, PyObject* hub, int step) noexcept { return hub_holds(p, hub) && port_holds(p, step); }

// The hub's plan, to add an answer found now: started again unless its
// hub's part still holds. Null when the hub's shape cannot be told.
inline Plan* plan_to_fill(PyObject* hub) noexcept {
    lookup::Shape shape;
    if (!lookup::shape_of(hub, shape)) return nullptr;
    Plan& p = plan_for(hub);
    if (!hub_holds(p, hub) || p.hub_shape.dict != shape.dict) {
        p = Plan{};
        p.hub = hub;
        p.hub_shape = shape;
        p.changes = lookup::changes();
    }
    return &p;
}

// Keeps what the lookups of this step found, if both answers are plain.
inline void remember(PyObject* hub, PyObject* port, PyObject* name, int step, PyObject* callable,
                     bool unbound) noexcept {
    bool plain_unbound = false;
    if (lookup::plain_get(hub, names::ser) != port || lookup::plain_method(port, name, plain_unbound) != callable ||
        plain_unbound != unbound) {
        return;
    }
    lookup::Shape port_shape;
    if (!lookup::shape_of(port, port_shape)) return;
    Plan* p = plan_to_fill(hub);
    if (p == nullptr) return;
    if (p->port != port || p->port_shape.dict != port_shape.dict || !lookup::same_shape(port, p->port_shape)) {
        p->port = port;
        p->port_shape = port_shape;
        for (auto& c : p->callable) c = nullptr;
    }
    p->callable[step] = callable;
    p->unbound[step] = unbound;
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

// The lookups an operation starts with, on one hub: `self.<code>`, the
// primitive `self.<name>` it calls, `self.lasterror = 0`, and the port's
// isOpen. The hub's plan is checked once, when the view is made, and its
// answers are used while nothing but the module's own code has run since:
// the first answer that is not in the plan is looked up the host's way (which
// may run anybody's code), and from then on so is every other. The view ends
// with the first call of the port. Use it for one run of steps, then let it go.
class HubView {
public:
    explicit HubView(PyObject* self) noexcept
        : self_(self), plan_(&detail::plan_for(self)), valid_(detail::hub_holds(*plan_, self)) {}
    HubView(const HubView&) = delete;
    HubView& operator=(const HubView&) = delete;

    PyObject* self() const noexcept { return self_; }

    // self.<name>
    [[gnu::always_inline]] Ref attr(PyObject* name, Where where = Where::current()) {
        if (valid_) {
            for (const auto& v : plan_->values) {
                if (v.name == name) return Ref::borrow(v.value);
            }
        }
        return look_up_attr(name, where);
    }

    // What self.<name>(...) calls.
    [[gnu::always_inline]] Found method(PyObject* name, Where where = Where::current()) {
        if (valid_) {
            for (const auto& m : plan_->methods) {
                if (m.name == name) return Found::again(m.callable, m.unbound, m.body);
            }
        }
        return look_up_method(name, where);
    }

    // self.lasterror = 0
    [[gnu::always_inline]] void clear_lasterror(Where where = Where::current()) {
        if (valid_ && plan_->lasterror_clear) return;
        store_lasterror(where);
    }

    // self.ser.<name>(*args), the view's last step.
    [[gnu::always_inline]] Ref port_call(const Thread& thread, PortMethod method,
                                         std::initializer_list<PyObject*> args = {},
                                         Where where = Where::current()) {
        const int step = method.step;
        const bool planned = valid_ && step >= 0 && detail::port_holds(*plan_, step);
        valid_ = false;
        if (!planned) return link::port_call(thread, self_, method, args, where);
        return detail::call_found(plan_->port, plan_->callable[step], plan_->unbound[step], args, &thread, where);
    }

    // self.ser.isOpen(), as a truth value, the view's last step.
    [[gnu::always_inline]] bool port_is_open(const Thread& thread, Where where = Where::current()) {
        return truthy(port_call(thread, ser::isOpen, {}, where).get(), where);
    }

private:
    // The host's way, each answer kept in the plan when it is plain.
    [[gnu::noinline]] Ref look_up_attr(PyObject* name, Where where) {
        valid_ = false;
        Ref found = qlh::attr(self_, name, where);
        if (lookup::plain_get(self_, name) == found.get()) {
            if (detail::Plan* p = detail::plan_to_fill(self_)) {
                p->values[p->next_value++ % detail::kAnswers] = {name, found.get()};
            }
        }
        return found;
    }

    [[gnu::noinline]] Found look_up_method(PyObject* name, Where where) {
        valid_ = false;
        Found found = find_method(self_, name, where);
        bool unbound = false;
        if (lookup::plain_method(self_, name, unbound) == found.callable() && unbound == found.unbound()) {
            if (detail::Plan* p = detail::plan_to_fill(self_)) {
                p->methods[p->next_method++ % detail::kAnswers] = {name, found.callable(), unbound, found.body()};
            }
        }
        return found;
    }

    [[gnu::noinline]] void store_lasterror(Where where) {
        valid_ = false;
        set_lasterror(self_, 0, where);
        if (lookup::store_changes_nothing(self_, names::lasterror, py_int(0).get())) {
            if (detail::Plan* p = detail::plan_to_fill(self_)) p->lasterror_clear = true;
        }
    }

    PyObject* self_;
    const detail::Plan* plan_;
    bool valid_;
};

}  // namespace qlh::link
