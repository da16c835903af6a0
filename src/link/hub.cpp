// The hub object: its port, its error code and their text.
#include "link/link.hpp"
#include "link/port.hpp"
#include "protocol/frame.hpp"
#include "protocol/status.hpp"

namespace qlh::link {

Ref init(const Call& c) {
    PyObject* self = c.self();
    Ref serial = module_attr(names::serial);
    Ref serial_class = attr(serial.get(), names::Serial);
    // Serial is called without a port, so pySerial opens nothing here; the name, speed and timeout
    // set below are only stored until open() is called.
    set_attr(self, names::ser, call(serial_class.get()).get());
    set_attr(attr(self, names::ser).get(), names::port, py_str(protocol::kDefaultPort).get());
    set_attr(attr(self, names::ser).get(), names::baudrate, py_int(protocol::kBaudRate).get());
    set_attr(attr(self, names::ser).get(), names::timeout, py_int(protocol::kReadTimeoutSeconds).get());
    set_lasterror(self, 0);
    return py_none();
}

Ref open(const Call& c) {
    port_call(c.self(), names::open);
    return py_none();
}

Ref close(const Call& c) {
    port_call(c.self(), names::close);
    return py_none();
}

Ref set_port(const Call& c) {
    // pySerial acts on this assignment: a closed port just stores the name, while an open one is
    // closed and reopened under the new name.
    set_attr(attr(c.self(), names::ser).get(), names::port, c[0]);
    return py_bool(true);
}

Ref get_last_error(const Call& c) {
    Ref code = attr(c.self(), names::lasterror);
    // The code is compared as an object, not converted to a C integer first; the first equal row
    // wins, and a code without a row gets the fallback text.
    for (const protocol::StatusText& e : protocol::kStatusTexts) {
        if (host_eq(code.get(), py_int(e.code).get())) return py_str(e.text);
    }
    return py_str(protocol::kNoStatusText);
}

}  // namespace qlh::link
