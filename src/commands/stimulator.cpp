// The generic bodies of the stimulator commands: writers, integer readers,
// settings writers and settings readers. Each builds its command the way
// the host would evaluate `self.EPG_X + a.to_bytes(1, "little") + ...`:
// left to right, each piece joined as soon as it is made.
#include "commands/commands.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "fast/fast.hpp"
#include "core/py.hpp"
#include "link/exchange.hpp"
#include "protocol/codes.hpp"

namespace qlh::commands {

namespace {

constexpr int kSettingValueWidth = protocol::kSettingValueSize;
constexpr int kChannelWidth = 1;

}  // namespace

Ref write(const Call& c, const Writer& w) {
    PyObject* self = c.self();
    fast::Joined command(attr(self, *w.code));
    for (std::size_t i = 0; i < w.params.count; ++i) command.append_le(c[i], w.params.width[i]);
    return link::call_epg_outcome(self, command, w.size);
}

Ref read_integer(const Call& c, const IntegerReader& r) {
    PyObject* self = c.self();
    fast::Joined command(attr(self, *r.code));
    if (r.takes == Takes::Channel) command.append_le(c[0], kChannelWidth);
    Ref data = link::call_epg_data(self, command, r.size);
    return from_le_bytes(data.get());
}

Ref write_setting(const Call& c, const SettingWriter& s) {
    PyObject* self = c.self();
    fast::Joined command(attr(self, names::EPG_SET_SETTING));
    command.append(attr(self, *s.sub).get());
    command.append_le(c[0], kSettingValueWidth);
    return link::call_epg_outcome(self, command, 0);
}

Ref read_setting(const Call& c, const SettingReader& s) {
    PyObject* self = c.self();
    fast::Joined command(attr(self, names::EPG_READ_SETTING));
    command.append(attr(self, *s.sub).get());
    Ref data = link::call_epg_data(self, command, protocol::kSettingReplySize);
    // data[1:5]: the first data byte is not the value. A failed exchange
    // gave False or 144, which cannot be sliced ("'bool' object is
    // unsliceable").
    std::string_view d;
    Ref value_bytes = fast::exact_bytes(data.get(), d)
                          ? py_bytes(d.substr(std::min<size_t>(d.size(), protocol::kSettingValueAt),
                                              protocol::kSettingValueSize))
                          : Ref::steal(PySequence_GetSlice(data.get(), protocol::kSettingValueAt,
                                                           protocol::kSettingValueAt + protocol::kSettingValueSize));
    Ref value = from_le_bytes(value_bytes.get());
    if (s.result == Result::Boolean) return py_bool(truthy(value.get()));
    return value;
}

}  // namespace qlh::commands
