// The exchange primitives: one write of a hub frame, one read of the reply.
//
// An EPG reply is the echo of the command code, a status byte (0 = success)
// and `size` data bytes; size 255 marks a reply of variable length. Nothing
// here discards input: bytes that arrive late stay for the next exchange.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/fast.hpp"
#include "link/link.hpp"
#include "link/port.hpp"
#include "link/wire.hpp"

namespace qlh::link {

namespace {

constexpr long kVariableSize = 255;

// "#!" + letter + payload + "$^" for a bytes payload.
Ref frame(char letter, PyObject* payload) {
    if (PyBytes_CheckExact(payload)) {
        const Py_ssize_t n = PyBytes_GET_SIZE(payload);
        Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, n + 5));
        char* p = PyBytes_AS_STRING(out.get());
        p[0] = wire::kFrameStart[0];
        p[1] = wire::kFrameStart[1];
        p[2] = letter;
        std::memcpy(p + 3, PyBytes_AS_STRING(payload), static_cast<size_t>(n));
        p[n + 3] = wire::kFrameEnd[0];
        p[n + 4] = wire::kFrameEnd[1];
        return out;
    }
    // Anything else concatenates by the host's rules (and fails by them).
    const char head[] = {wire::kFrameStart[0], wire::kFrameStart[1], letter};
    Ref start = add(py_bytes({head, 3}).get(), payload);
    return add(start.get(), py_bytes(wire::kFrameEnd).get());
}

// size != 255, by the host's comparison.
bool fixed_size(PyObject* size) { return fast::int_differs(size, kVariableSize); }

// len(reply) != expected, by the host's comparison.
bool length_differs(PyObject* reply, PyObject* expected) {
    const Py_ssize_t len = length(reply);
    long long e = 0;
    if (fast::exact_int(expected, e)) return len != e;
    Ref n = py_int(len);
    return host_ne(n.get(), expected);
}

// reply[index] != ref[ref_index], by the host's comparison.
bool byte_differs(PyObject* reply, Py_ssize_t index, PyObject* ref, Py_ssize_t ref_index) {
    if (PyBytes_CheckExact(reply) && PyBytes_CheckExact(ref) && PyBytes_GET_SIZE(reply) > index &&
        PyBytes_GET_SIZE(ref) > ref_index) {
        return PyBytes_AS_STRING(reply)[index] != PyBytes_AS_STRING(ref)[ref_index];
    }
    Ref a = item(reply, index);
    Ref b = item(ref, ref_index);
    return host_ne(a.get(), b.get());
}

// reply[1] == 0, by the host's comparison.
bool status_ok(PyObject* reply) {
    if (PyBytes_CheckExact(reply)) return PyBytes_AS_STRING(reply)[1] == 0;
    return host_eq(item(reply, 1).get(), py_int(0).get());
}

// Steps shared by __sendCommandDirect and __sendCommand: the reply when its
// length and echo are right (after `flush`), or null for a bad reply.
// `need` is how many reply bytes the caller's last step reads.
Ref exchange(PyObject* self, PyObject* cmd, PyObject* size, Py_ssize_t need) {
    Ref out = frame(wire::kEpgCommand, cmd);
    port_call(self, names::write, {out.get()});
    Ref expected = fast::add_int(size, 2);
    Ref reply = port_call(self, names::read, {expected.get()});
    port_call(self, names::flushOutput);
    const bool fixed = fixed_size(size);
    if (fixed && length_differs(reply.get(), expected.get())) return Ref();
    // A variable-size reply (or an odd size) may lack the bytes we need.
    if (length(reply.get()) < need) return Ref();
    if (byte_differs(reply.get(), 0, cmd, 0)) return Ref();
    port_call(self, names::flush);
    return reply;
}

}  // namespace

Ref send_command_direct(const Call& c) {
    PyObject* self = c.self();
    set_lasterror(self, 0);
    if (!port_is_open(self)) return port_not_open(self);
    Ref reply = exchange(self, c[0], c[1], 1);
    if (!reply) return py_bool(false);
    std::string_view data;
    if (fast::exact_bytes(reply.get(), data)) return py_bytes(data.substr(std::min<size_t>(data.size(), 2)));
    return Ref::steal(PySequence_GetSlice(reply.get(), 2, PY_SSIZE_T_MAX));
}

Ref send_epg_command(const Call& c) {
    PyObject* self = c.self();
    set_lasterror(self, 0);
    if (!port_is_open(self)) return port_not_open(self);
    Ref reply = exchange(self, c[0], c[1], 2);
    if (!reply) return py_bool(false);
    return py_bool(status_ok(reply.get()));
}

Ref toggle_channel(const Call& c) {
    PyObject* self = c.self();
    PyObject* size = c[1];
    set_lasterror(self, 0);
    if (!port_is_open(self)) return port_not_open(self);
    Ref text = add(py_str("#!F").get(), c[0]);
    Ref payload = call_method(text.get(), names::encode, {names::utf_8});
    Ref out = add(payload.get(), py_bytes(wire::kFrameEnd).get());
    port_call(self, names::write, {out.get()});
    Ref expected = add(size, py_int(2).get());
    Ref reply = port_call(self, names::read, {expected.get()});
    port_call(self, names::flushOutput);
    if (fixed_size(size) && length_differs(reply.get(), expected.get())) {
        Ref n = Ref::steal(PyObject_Str(py_int(length(reply.get())).get()));
        raise_error(add(py_str("Incorrect Return Size ").get(), n.get()).get());
    }
    if (length(reply.get()) < 2) return py_bool(false);  // variable size, too short
    if (byte_differs(reply.get(), 0, payload.get(), 3)) {
        Ref first = Ref::steal(PyObject_Str(item(reply.get(), 0).get()));
        raise_error(add(py_str("Incorrect Command Returned ").get(), first.get()).get());
    }
    port_call(self, names::flush);
    return py_bool(status_ok(reply.get()));
}

Ref send_command(const Call& c) {
    PyObject* self = c.self();
    Ref out = call_method(c[0], names::encode, {names::utf_8});
    port_call(self, names::write, {out.get()});
    Ref answer = port_call(self, names::read, {py_int(1).get()});
    Ref text = call_method(answer.get(), names::decode, {names::utf_8});
    return call_method(text.get(), names::strip);
}

}  // namespace qlh::link
