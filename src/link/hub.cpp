// The hub object: its port, its error code and their text.
#include "link/link.hpp"
#include "link/port.hpp"
#include "link/wire.hpp"

namespace qlh::link {

namespace {

struct ErrorText {
    long code;
    const char* text;
};

// Compared in this order; anything else is "None".
constexpr ErrorText kErrorTexts[] = {
    {128, "Bad Command"},
    {129, "Bad Parameter"},
    {130, "Parameter Out Of Range"},
    {131, "Command Unable To Be Completed"},
    {132, "Device In Incorrect State"},
    {144, "Serial Connection Not Open"},
    {145, "Bad History Record"},
};

}  // namespace

Ref init(const Call& c) {
    PyObject* self = c.self();
    Ref serial = module_attr(names::serial);
    Ref serial_class = attr(serial.get(), names::Serial);
    set_attr(self, names::ser, call(serial_class.get()).get());
    set_attr(attr(self, names::ser).get(), names::port, py_str(wire::kDefaultPort).get());
    set_attr(attr(self, names::ser).get(), names::baudrate, py_int(wire::kBaudRate).get());
    set_attr(attr(self, names::ser).get(), names::timeout, py_int(wire::kReadTimeoutSeconds).get());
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
    set_attr(attr(c.self(), names::ser).get(), names::port, c[0]);
    return py_bool(true);
}

Ref get_last_error(const Call& c) {
    Ref code = attr(c.self(), names::lasterror);
    for (const ErrorText& e : kErrorTexts) {
        if (host_eq(code.get(), py_int(e.code).get())) return py_str(e.text);
    }
    return py_str("None");
}

}  // namespace qlh::link
