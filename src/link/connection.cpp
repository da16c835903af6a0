// Connection and hub information: thin public operations over the hub's
// own requests, and the connect that also sets the stimulator's clock.
#include "fast/fast.hpp"
#include "link/link.hpp"
#include "link/port.hpp"

namespace qlh::link {

namespace {

// self.<name>(*args)
Ref call_own(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args) {
    return call_method(self, name, args);
}

}  // namespace

Ref forward(const Call& c, const Forward& to) {
    if (to.nargs == 0) return call_own(c.self(), *to.method, {});
    return call_own(c.self(), *to.method, {c[0]});
}

Ref connect_sync(const Call& c) {
    PyObject* self = c.self();
    Ref result = call_own(self, names::m_connect, {c[0]});
    if (fast::equals_bool(result.get(), true)) {
        // Connected: the stimulator's clock follows the host's. When that
        // fails the hub lets the stimulator go again; 144 (a closed port)
        // is not False, so it is returned without a disconnect.
        result = call_own(self, names::SetSystemCurrentTime, {});
        if (fast::equals_bool(result.get(), false)) call_own(self, names::Disconnect, {});
    }
    return result;
}

Ref read_api_version(const Call& c) { return attr(c.self(), names::VERSION); }

}  // namespace qlh::link
