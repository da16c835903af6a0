// Device information: the stimulator's Device Information strings and its
// battery level, read through the hub's characteristic request. Each read
// asks for a fixed number of bytes; a longer value leaves its rest in the
// port's input.
#include <string>

#include "link/link.hpp"
#include "link/port.hpp"
#include "protocol/device_info.hpp"
#include "protocol/frame.hpp"

namespace qlh::link {

Ref read_device_info(const Call& c, const protocol::Characteristic& ch) {
    Ref uuid = py_str(ch.uuid);
    Ref size = py_int(ch.size);
    return call_method(c.self(), names::m_readDICharacteristic2, {uuid.get(), size.get()});
}

// The battery level is a number, not text: the answer byte is kept as it is.
Ref read_battery(const Call& c) {
    PyObject* self = c.self();
    set_lasterror(self, 0);
    if (!port_is_open(self)) return port_not_open(self);
    const std::string request = protocol::frame(protocol::kReadCharacteristic, protocol::kBattery.uuid);
    port_call(self, names::write, {py_bytes(request).get()});
    Ref data = port_call(self, names::read, {py_int(protocol::kBattery.size).get()});
    port_call(self, names::flushOutput);
    port_call(self, names::flush);
    if (length(data.get()) == 0) return py_int(-1);
    return item(data.get(), 0);
}

}  // namespace qlh::link
