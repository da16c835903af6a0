// The exchange primitives: one write of a hub frame, one read of the reply.
//
// The frame and the reply layout are in protocol/frame.hpp and
// protocol/reply.hpp. Nothing here discards input: bytes that arrive late
// stay for the next exchange.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/fast.hpp"
#include "core/own.hpp"
#include "core/reuse.hpp"
#include "link/exchange.hpp"
#include "link/link.hpp"
#include "link/port.hpp"
#include "protocol/frame.hpp"
#include "protocol/reply.hpp"
#include "protocol/status.hpp"

namespace qlh::link {

namespace {

using protocol::kVariableSize;

// The EPG frame of these command bytes (see FrameKeeper).
Ref epg_frame(std::string_view command) {
    static FrameKeeper keeper;
    return keeper.frame(protocol::kEpgCommand, command);
}

// b"#!E" + command + b"$^" for a command object.
Ref epg_frame(PyObject* command) {
    std::string_view bytes;
    if (fast::exact_bytes(command, bytes)) return epg_frame(bytes);
    // Anything else concatenates by the host's rules (and fails by them).
    const auto head = protocol::frame_head(protocol::kEpgCommand);
    Ref start = add(py_bytes({head.data(), head.size()}).get(), command);
    return add(start.get(), py_bytes(protocol::kFrameEnd).get());
}

// The data bytes of a reply, as a bytes object (see BytesKeeper: a record
// read, rendered and let go comes back for the next).
[[gnu::always_inline]] inline Ref data_bytes(std::string_view data) {
    static BytesKeeper keeper;
    return keeper.make(data.size(), [&](char* out) { std::copy(data.begin(), data.end(), out); });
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

// The command of an exchange primitive: the object it was given, joined
// and compared by the host's rules ...
struct CommandObject {
    PyObject* cmd;

    Ref frame() const { return epg_frame(cmd); }
    // reply[0] != cmd[0]
    bool echo_differs(PyObject* reply) const { return byte_differs(reply, protocol::kEchoAt, cmd, 0); }
};

// ... or the contents of exact bytes that the module joined itself and
// hands to its own primitive without making the object (at least one byte).
struct CommandBytes {
    std::string_view data;

    Ref frame() const { return epg_frame(data); }
    bool echo_differs(PyObject* reply) const {
        const auto first = static_cast<unsigned char>(data[0]);
        if (PyBytes_CheckExact(reply) && PyBytes_GET_SIZE(reply) > protocol::kEchoAt) {
            return static_cast<unsigned char>(PyBytes_AS_STRING(reply)[protocol::kEchoAt]) != first;
        }
        return host_ne(item(reply, protocol::kEchoAt).get(), py_int(first).get());
    }
};

// Steps shared by __sendCommandDirect and __sendCommand: the reply when its
// length and echo are right (after `flush`), or null for a bad reply.
// `need` is how many reply bytes the caller's last step reads.
template <class Command>
Ref exchange(const Thread& thread, PyObject* self, const Command& cmd, PyObject* size, Py_ssize_t need) {
    Ref out = cmd.frame();
    port_call(thread, self, ser::write, {out.get()});
    Ref expected = fast::add_int(size, protocol::kReplyHeadSize);
    Ref reply = port_call(thread, self, ser::read, {expected.get()});
    port_call(thread, self, ser::flushOutput);
    const bool fixed = fixed_size(size);
    if (fixed && length_differs(reply.get(), expected.get())) return Ref();
    // A variable-size reply (or an odd size) may lack the bytes we need.
    if (length(reply.get()) < need) return Ref();
    if (cmd.echo_differs(reply.get())) return Ref();
    port_call(thread, self, ser::flush);
    return reply;
}

// __sendCommandDirect(cmd, size): the reply's data bytes, False or 144.
// With `reply_out` (a reader that takes a number from the data), an exact
// bytes reply is handed back there, and None returned, instead of its data
// being made into an object.
template <class Command>
Ref data_of(HubView& view, const Command& cmd, PyObject* size, Ref* reply_out) {
    PyObject* self = view.self();
    const Thread thread;
    view.clear_lasterror();
    if (!view.port_is_open(thread)) return port_not_open(self);
    Ref reply = exchange(thread, self, cmd, size, protocol::kEchoAt + 1);
    if (!reply) return py_bool(false);
    // reply[2:]
    std::string_view data;
    if (fast::exact_bytes(reply.get(), data)) {
        if (reply_out != nullptr) {  // a reader's own use of the reply
            *reply_out = std::move(reply);
            return py_none();
        }
        return data_bytes(data.substr(std::min<size_t>(data.size(), protocol::kDataAt)));
    }
    Ref from = py_int(protocol::kDataAt);
    Ref rest = Ref::steal(PySlice_New(from.get(), nullptr, nullptr));
    return Ref::steal(PyObject_GetItem(reply.get(), rest.get()));
}

// __sendCommand(cmd, size, response): True, False or 144.
template <class Command>
Ref outcome_of(HubView& view, const Command& cmd, PyObject* size) {
    PyObject* self = view.self();
    const Thread thread;
    view.clear_lasterror();
    if (!view.port_is_open(thread)) return port_not_open(self);
    Ref reply = exchange(thread, self, cmd, size, protocol::kReplyHeadSize);
    if (!reply) return py_bool(false);
    return py_bool(status_ok(reply.get()));
}

// The command given as joined bytes, or as an object.
bool contents_of(const fast::Joined& command, std::string_view& out) noexcept { return command.contents(out); }
bool contents_of(PyObject*, std::string_view&) noexcept { return false; }
Ref object_of(fast::Joined& command, Where where) { return command.finish(where); }
Ref object_of(PyObject* command, Where) { return Ref::borrow(command); }

// self.<primitive>(command, size) (and "" as `response` for __sendCommand).
// When the name finds the module's own primitive `own`, its work is done
// here by `work(command, size)`, with the primitive's traceback entry on a
// failure, and a command still in its joined buffer is never made into an
// object; anything else that is found is called with the arguments as
// objects.
template <class Source, class Work>
Ref call_primitive(HubView& view, PyObject* name, Body own, bool response, Source&& command, long size,
                   Work&& work, Where where) {
    PyObject* self = view.self();
    Found found = view.method(name, where);
    Ref n = py_int(size, where);
    const bool is_own = found.body() == own;
    std::string_view contents;
    if (is_own && contents_of(command, contents)) {
        return found.run([&] { return work(CommandBytes{contents}, n.get()); }, where);
    }
    Ref cmd = object_of(command, where);
    if (is_own) return found.run([&] { return work(CommandObject{cmd.get()}, n.get()); }, where);
    if (!response) return found.call(self, {cmd.get(), n.get()}, where);
    Ref empty = Ref::steal(PyUnicode_New(0, 0), where);  // the host's empty str
    return found.call(self, {cmd.get(), n.get(), empty.get()}, where);
}

}  // namespace

Ref epg_data(const Call& c) {
    HubView view(c.self());
    return data_of(view, CommandObject{c[0]}, c[1], nullptr);
}

Ref epg_outcome(const Call& c) {
    HubView view(c.self());
    return outcome_of(view, CommandObject{c[0]}, c[1]);
}

Ref call_epg_data(PyObject* self, fast::Joined& command, long size, Where where) {
    HubView view(self);
    return call_primitive(view, names::m_epg_data, &epg_data, false, command, size,
                          [&](const auto& cmd, PyObject* n) { return data_of(view, cmd, n, nullptr); }, where);
}

Ref call_epg_data(HubView& view, PyObject* command, long size, Where where) {
    return call_primitive(view, names::m_epg_data, &epg_data, false, command, size,
                          [&](const auto& cmd, PyObject* n) { return data_of(view, cmd, n, nullptr); }, where);
}

DataReply call_epg_data_reply(PyObject* self, fast::Joined& command, long size, Where where) {
    HubView view(self);
    DataReply out;
    out.data = call_primitive(view, names::m_epg_data, &epg_data, false, command, size,
                              [&](const auto& cmd, PyObject* n) { return data_of(view, cmd, n, &out.reply); }, where);
    return out;
}

Ref call_epg_outcome(PyObject* self, fast::Joined& command, long size, Where where) {
    HubView view(self);
    return call_primitive(view, names::m_epg_outcome, &epg_outcome, true, command, size,
                          [&](const auto& cmd, PyObject* n) { return outcome_of(view, cmd, n); }, where);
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
    port_call(self, ser::write, {out.get()});
    Ref expected = add(size, py_int(protocol::kReplyHeadSize).get());
    Ref reply = port_call(self, ser::read, {expected.get()});
    port_call(self, ser::flushOutput);
    if (fixed_size(size) && length_differs(reply.get(), expected.get())) {
        Ref n = Ref::steal(PyObject_Str(py_int(length(reply.get())).get()));
        raise_error(add(py_str("Incorrect Return Size ").get(), n.get()).get());
    }
    if (length(reply.get()) < protocol::kReplyHeadSize) return py_bool(false);  // variable size, too short
    if (byte_differs(reply.get(), protocol::kEchoAt, payload.get(), protocol::kFrameHeadSize)) {
        Ref first = Ref::steal(PyObject_Str(item(reply.get(), 0).get()));
        raise_error(add(py_str("Incorrect Command Returned ").get(), first.get()).get());
    }
    port_call(self, ser::flush);
    return py_bool(status_ok(reply.get()));
}

Ref text_request(const Call& c) {
    PyObject* self = c.self();
    Ref out = fast::encode_utf8(c[0]);
    return text_exchange(Thread(), self, out.get());
}

// The steps of __send_command after its encoding: the bytes written, one
// character read back, decoded and stripped.
Ref text_exchange(const Thread& thread, PyObject* self, PyObject* out) {
    port_call(thread, self, ser::write, {out});
    Ref answer = port_call(thread, self, ser::read, {py_int(1).get()});
    Ref text = fast::decode_utf8(answer.get());
    return fast::strip(std::move(text));
}

}  // namespace qlh::link
