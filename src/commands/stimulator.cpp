// The generic bodies of the stimulator commands: writers, integer readers,
// settings writers and settings readers. Each builds its command the way
// the host would evaluate `self.EPG_X + a.to_bytes(1, "little") + ...`:
// left to right, each piece joined as soon as it is made.
#include "commands/commands.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "core/fast.hpp"
#include "core/py.hpp"

namespace qlh::commands {

namespace {

constexpr int kSettingValueWidth = 4;
constexpr int kChannelWidth = 1;

// self.__sendCommandDirect(command, size), by its stored name.
Ref call_send_command_direct(PyObject* self, PyObject* command, long size, Where where = Where::current()) {
    Ref n = py_int(size, where);
    return call_method(self, names::m_sendCommandDirect, {command, n.get()}, where);
}

}  // namespace

Ref call_send_command(PyObject* self, PyObject* command, long size, Where where) {
    Ref n = py_int(size, where);
    Ref response = py_str("", where);
    return call_method(self, names::m_sendCommand, {command, n.get(), response.get()}, where);
}

Ref write(const Call& c) {
    const Writer& w = c.row<Writer>();
    PyObject* self = c.self();
    fast::Joined command(attr(self, *w.code));
    for (std::size_t i = 0; i < w.params.count; ++i) command.append_le(c[i], w.params.width[i]);
    return call_send_command(self, command.finish().get(), w.size);
}

Ref read_integer(const Call& c) {
    const IntegerReader& r = c.row<IntegerReader>();
    PyObject* self = c.self();
    fast::Joined command(attr(self, *r.code));
    if (r.takes == Takes::Channel) command.append_le(c[0], kChannelWidth);
    Ref data = call_send_command_direct(self, command.finish().get(), r.size);
    return from_le_bytes(data.get());
}

Ref write_setting(const Call& c) {
    const SettingWriter& s = c.row<SettingWriter>();
    PyObject* self = c.self();
    fast::Joined command(attr(self, names::EPG_SET_SETTING));
    command.append(attr(self, *s.sub).get());
    command.append_le(c[0], kSettingValueWidth);
    return call_send_command(self, command.finish().get(), 0);
}

Ref read_setting(const Call& c) {
    const SettingReader& s = c.row<SettingReader>();
    PyObject* self = c.self();
    fast::Joined command(attr(self, names::EPG_READ_SETTING));
    command.append(attr(self, *s.sub).get());
    Ref data = call_send_command_direct(self, command.finish().get(), codes::kSettingReplySize);
    // data[1:5]: the first data byte is not the value. A failed exchange
    // gave False or 144, which cannot be sliced ("'bool' object is
    // unsliceable").
    std::string_view d;
    Ref value_bytes = fast::exact_bytes(data.get(), d)
                          ? py_bytes(d.substr(std::min<size_t>(d.size(), 1), codes::kSettingReplySize - 1))
                          : Ref::steal(PySequence_GetSlice(data.get(), 1, codes::kSettingReplySize));
    Ref value = from_le_bytes(value_bytes.get());
    if (s.result == Result::Boolean) return py_bool(truthy(value.get()));
    return value;
}

}  // namespace qlh::commands
