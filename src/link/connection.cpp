// Connection and hub information: thin public operations over the hub's
// own requests, and the connect that also sets the stimulator's clock.
#include "core/fast.hpp"
#include "core/own.hpp"
#include "link/link.hpp"
#include "link/port.hpp"

namespace qlh::link {

Ref forward(const Call& c, const Forward& to) {
    Found found = find_method(c.self(), *to.method);
    if (to.nargs == 0) return found.call(c.self(), {});
    return found.call(c.self(), {c[0]});
}

Ref connect_sync(const Call& c) {
    PyObject* self = c.self();
    Ref result = find_method(self, names::m_connect).call(self, {c[0]});
    if (fast::equals_bool(result.get(), true)) {
        // Connected: the stimulator's clock follows the host's. When that
        // fails the hub lets the stimulator go again; 144 (a closed port)
        // is not False, so it is returned without a disconnect.
        result = find_method(self, names::SetSystemCurrentTime).call(self, {});
        if (fast::equals_bool(result.get(), false)) find_method(self, names::Disconnect).call(self, {});
    }
    return result;
}

Ref read_api_version(const Call& c) { return attr(c.self(), names::VERSION); }

}  // namespace qlh::link
