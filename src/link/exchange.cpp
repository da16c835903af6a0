// The exchange primitives: one write of a hub frame, one read of the reply.
//
// The frame and the reply layout are in protocol/frame.hpp and
// protocol/reply.hpp. Nothing here discards input: bytes that arrive late
// stay for the next exchange.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "fast/fast.hpp"
#include "link/exchange.hpp"
#include "link/link.hpp"
#include "link/port.hpp"
#include "protocol/frame.hpp"
#include "protocol/reply.hpp"
#include "protocol/status.hpp"

namespace qlh::link {

namespace {

using protocol::kVariableSize;

// The EPG frame of these command bytes.
Ref epg_frame(std::string_view command) { return hub_frame(protocol::kEpgCommand, command); }

// b"#!E" + command + b"$^" for a command object.
Ref epg_frame(PyObject* command) {
    std::string_view bytes;
    if (fast::exact_bytes(command, bytes)) return epg_frame(bytes);
    // Anything else concatenates by the host's rules (and fails by them).
    const auto head = protocol::frame_head(protocol::kEpgCommand);
    Ref start = add(py_bytes({head.data(), head.size()}).get(), command);
    return add(start.get(), py_bytes(protocol::kFrameEnd).get());
}

// size != 255, by the host's comparison.
[[gnu::always_inline]] inline bool fixed_size(PyObject* size) { return fast::int_differs(size, kVariableSize); }

// len(reply) != expected, by the host's comparison.
[[gnu::always_inline]] inline bool length_differs(PyObject* reply, PyObject* expected) {
    const Py_ssize_t len = length(reply);
    long long e = 0;
    if (fast::exact_int(expected, e)) return len != e;
    Ref n = py_int(len);
    return host_ne(n.get(), expected);
}

// reply[index] != ref[ref_index], by the host's comparison.
[[gnu::always_inline]] inline bool byte_differs(PyObject* reply, Py_ssize_t index, PyObject* ref, Py_ssize_t ref_index) {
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
    if (PyBytes_CheckExact(reply)) return PyBytes_AS_STRING(reply)[protocol::kStatusAt] == protocol::status::kOk;
    return host_eq(item(reply, protocol::kStatusAt).get(), py_int(protocol::status::kOk).get());
}

// reply[0] != cmd[0], by the host's comparison.
bool echo_differs(PyObject* reply, PyObject* cmd) { return byte_differs(reply, protocol::kEchoAt, cmd, 0); }

// Steps shared by __sendCommandDirect and __sendCommand: the reply when its
// length and echo are right (after `flush`), or null for a bad reply.
// `need` is how many reply bytes the caller's last step reads.
Ref exchange(PyObject* self, PyObject* cmd, PyObject* size, Py_ssize_t need) {
    Ref out = epg_frame(cmd);
    port_call(self, names::write, {out.get()});
    Ref expected = fast::add_int(size, protocol::kReplyHeadSize);
    Ref reply = port_call(self, names::read, {expected.get()});
    port_call(self, names::flushOutput);
    const bool fixed = fixed_size(size);
    if (fixed && length_differs(reply.get(), expected.get())) return Ref();
    // A variable-size reply (or an odd size) may lack the bytes we need.
    if (length(reply.get()) < need) return Ref();
    if (echo_differs(reply.get(), cmd)) return Ref();
    port_call(self, names::flush);
    return reply;
}

// self.<primitive>(command, size [, ""]) with the joined command.
Ref call_primitive(PyObject* self, PyObject* name, fast::Joined& command, long size, bool response, Where where) {
    Ref cmd = command.finish(where);
    Ref n = py_int(size, where);
    if (!response) return call_method(self, name, {cmd.get(), n.get()}, where);
    Ref empty = Ref::steal(PyUnicode_New(0, 0), where);  // the host's empty str
    return call_method(self, name, {cmd.get(), n.get(), empty.get()}, where);
}

}  // namespace

// __sendCommandDirect(cmd, size): the reply's data bytes, False or 144.
Ref epg_data(const Call& c) {
    PyObject* self = c.self();
    set_lasterror(self, 0);
    if (!port_is_open(self)) return port_not_open(self);
    Ref reply = exchange(self, c[0], c[1], protocol::kEchoAt + 1);
    if (!reply) return py_bool(false);
    // reply[2:]
    std::string_view data;
    if (fast::exact_bytes(reply.get(), data)) return py_bytes(data.substr(std::min<size_t>(data.size(), protocol::kDataAt)));
    Ref from = py_int(protocol::kDataAt);
    Ref rest = Ref::steal(PySlice_New(from.get(), nullptr, nullptr));
    return Ref::steal(PyObject_GetItem(reply.get(), rest.get()));
}

// __sendCommand(cmd, size, response): True, False or 144.
Ref epg_outcome(const Call& c) {
    PyObject* self = c.self();
    set_lasterror(self, 0);
    if (!port_is_open(self)) return port_not_open(self);
    Ref reply = exchange(self, c[0], c[1], protocol::kReplyHeadSize);
    if (!reply) return py_bool(false);
    return py_bool(status_ok(reply.get()));
}

Ref call_epg_data(PyObject* self, fast::Joined& command, long size, Where where) {
    return call_primitive(self, names::m_epg_data, command, size, false, where);
}

Ref call_epg_data(PyObject* self, PyObject* command, long size, Where where) {
    Ref n = py_int(size, where);
    return call_method(self, names::m_epg_data, {command, n.get()}, where);
}

Ref call_epg_outcome(PyObject* self, fast::Joined& command, long size, Where where) {
    return call_primitive(self, names::m_epg_outcome, command, size, true, where);
}

Ref toggle_channel(const Call& c) {
    PyObject* self = c.self();
    PyObject* size = c[1];
    set_lasterror(self, 0);
    if (!port_is_open(self)) return port_not_open(self);
    const auto head = protocol::frame_head(protocol::kToggle);
    Ref text = add(py_str({head.data(), head.size()}).get(), c[0]);
    Ref payload = call_method(text.get(), names::encode, {names::utf_8});
    Ref out = add(payload.get(), py_bytes(protocol::kFrameEnd).get());
    port_call(self, names::write, {out.get()});
    Ref expected = add(size, py_int(protocol::kReplyHeadSize).get());
    Ref reply = port_call(self, names::read, {expected.get()});
    port_call(self, names::flushOutput);
    if (fixed_size(size) && length_differs(reply.get(), expected.get())) {
        Ref n = Ref::steal(PyObject_Str(py_int(length(reply.get())).get()));
        raise_error(add(py_str("Incorrect Return Size ").get(), n.get()).get());
    }
    if (length(reply.get()) < protocol::kReplyHeadSize) return py_bool(false);  // variable size, too short
    if (byte_differs(reply.get(), protocol::kEchoAt, payload.get(), protocol::kFrameHeadSize)) {
        Ref first = Ref::steal(PyObject_Str(item(reply.get(), 0).get()));
        raise_error(add(py_str("Incorrect Command Returned ").get(), first.get()).get());
    }
    port_call(self, names::flush);
    return py_bool(status_ok(reply.get()));
}

// __send_command(command): the text encoded and written, one character
// read back, decoded and stripped.
Ref text_request(const Call& c) {
    PyObject* self = c.self();
    Ref out = fast::encode_utf8(c[0]);
    port_call(self, names::write, {out.get()});
    Ref answer = port_call(self, names::read, {py_int(1).get()});
    Ref text = fast::decode_utf8(answer.get());
    return fast::strip(std::move(text));
}

}  // namespace qlh::link
