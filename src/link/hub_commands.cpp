// The hub's own requests: connect, disconnect, key and toggle (answered by
// one character), status and key reads (raw bytes), the characteristic
// read, the version and the unframed key request.
//
// Nothing here discards input: when the hub sends more than a read asks
// for, the rest stays in the port for the next exchange.
#include <string_view>

#include "fast/fast.hpp"
#include "link/link.hpp"
#include "link/port.hpp"
#include "protocol/frame.hpp"

namespace qlh::link {

namespace {

[[noreturn]] void not_open(Where where = Where::current()) {
    raise_error(py_str("Serial Port is not open", where).get(), where);
}

// "#!" + letter as text.
Ref frame_head(char letter) {
    const auto head = protocol::frame_head(letter);
    return py_str({head.data(), head.size()});
}

// self.__send_command("#!" + letter [+ payload] + "$^"): the text is made
// first (its pieces may be anyone's objects), then the method is called.
Ref send_text(PyObject* self, const AnswerRequest& request, PyObject* payload, Where where = Where::current()) {
    const auto head = protocol::frame_head(request.letter);
    Ref text = request.takes_text ? fast::text_frame({head.data(), head.size()}, payload, protocol::kFrameEnd, where)
                                  : py_str(protocol::frame(request.letter), where);
    return call_method(self, names::m_text_request, {text.get()}, where);
}

}  // namespace

Ref answer_request(const Call& c, const AnswerRequest& request) {
    PyObject* self = c.self();
    set_lasterror(self, 0);
    // Before the open check: a port that refuses this when closed says so
    // in its own words.
    port_call(self, names::flushOutput);
    if (!port_is_open(self)) not_open();
    Ref answer = send_text(self, request, request.takes_text ? c[0] : nullptr);
    port_call(self, names::flushOutput);
    return py_bool(fast::equals_char(answer.get(), protocol::kDone));
}

Ref raw_request(const Call& c, const RawRequest& request) {
    PyObject* self = c.self();
    set_lasterror(self, 0);
    if (!port_is_open(self)) return port_not_open(self);
    port_call(self, names::write, {py_bytes(protocol::frame(request.letter)).get()});
    Ref data = port_call(self, names::read, {py_int(request.size).get()});
    port_call(self, names::flushOutput);
    port_call(self, names::flush);
    return data;
}

Ref read_characteristic(const Call& c) {
    PyObject* self = c.self();
    set_lasterror(self, 0);
    if (!port_is_open(self)) return port_not_open(self);
    Ref text = add(frame_head(protocol::kReadCharacteristic).get(), c[0]);
    text = add(text.get(), py_str(protocol::kFrameEnd).get());
    Ref out = call_method(text.get(), names::encode, {names::utf_8});
    port_call(self, names::write, {out.get()});
    // The value alone: no echo or status byte in front of it.
    Ref data = port_call(self, names::read, {c[1]});
    Ref value = call_method(data.get(), names::decode, {names::utf_8});
    value = call_method(value.get(), names::strip);
    port_call(self, names::flushOutput);
    return value;
}

Ref send_version(const Call& c) {
    PyObject* self = c.self();
    // lasterror is left as it is, and nothing is flushed before the check.
    if (!port_is_open(self)) not_open();
    // The one-character answer comes first and is not part of the version.
    call_method(self, names::m_text_request, {py_str(protocol::frame(protocol::kVersion)).get()});
    Ref version = port_call(self, names::read, {py_int(protocol::kVersionSize).get()});
    port_call(self, names::flushOutput);
    port_call(self, names::flush);
    return version;
}

Ref key_request(const Call& c) {
    PyObject* self = c.self();
    set_lasterror(self, 0);
    if (!port_is_open(self)) return port_not_open(self);
    const char out = static_cast<char>(protocol::kKeyRequest);
    port_call(self, names::write, {py_bytes({&out, 1}).get()});
    return port_call(self, names::read, {py_int(protocol::kKeyRequestSize).get()});
}

}  // namespace qlh::link
