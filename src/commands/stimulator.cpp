// The generic bodies of the stimulator commands: writers, integer readers,
// settings writers and settings readers. Each builds its command the way
// the host would evaluate `self.EPG_X + a.to_bytes(1, "little") + ...`:
// left to right, each piece joined as soon as it is made.
#include "commands/commands.hpp"

#include <cstddef>

#include "core/py.hpp"
#include "link/exchange.hpp"
#include "protocol/codes.hpp"

namespace qlh::commands {

namespace {

constexpr int kSettingValueWidth = protocol::kSettingValueSize;
constexpr int kChannelWidth = 1;

// command + value.to_bytes(width, "little")
Ref append(PyObject* command, PyObject* value, int width, Where where = Where::current()) {
    Ref bytes = le_bytes(value, width, where);
    return add(command, bytes.get(), where);
}

}  // namespace

Ref write(const Call& c, const Writer& w) {
    PyObject* self = c.self();
    Ref command = attr(self, *w.code);
    for (std::size_t i = 0; i < w.params.count; ++i) {
        command = append(command.get(), c[i], w.params.width[i]);
    }
    return link::call_epg_outcome(self, command.get(), w.size);
}

Ref read_integer(const Call& c, const IntegerReader& r) {
    PyObject* self = c.self();
    Ref command = attr(self, *r.code);
    if (r.takes == Takes::Channel) command = append(command.get(), c[0], kChannelWidth);
    Ref data = link::call_epg_data(self, command.get(), r.size);
    return from_le_bytes(data.get());
}

Ref write_setting(const Call& c, const SettingWriter& s) {
    PyObject* self = c.self();
    Ref code = attr(self, names::EPG_SET_SETTING);
    Ref sub = attr(self, *s.sub);
    Ref command = add(code.get(), sub.get());
    command = append(command.get(), c[0], kSettingValueWidth);
    return link::call_epg_outcome(self, command.get(), 0);
}

Ref read_setting(const Call& c, const SettingReader& s) {
    PyObject* self = c.self();
    Ref code = attr(self, names::EPG_READ_SETTING);
    Ref sub = attr(self, *s.sub);
    Ref command = add(code.get(), sub.get());
    Ref data = link::call_epg_data(self, command.get(), protocol::kSettingReplySize);
    // data[1:5]: the first data byte is not the value. A failed exchange
    // gave False or 144, which cannot be sliced ("'bool' object is
    // unsliceable").
    Ref value_bytes = Ref::steal(PySequence_GetSlice(data.get(), protocol::kSettingValueAt,
                                                     protocol::kSettingValueAt + protocol::kSettingValueSize));
    Ref value = from_le_bytes(value_bytes.get());
    if (s.result == Result::Boolean) return py_bool(truthy(value.get()));
    return value;
}

}  // namespace qlh::commands
