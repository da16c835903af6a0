// The device reads of the history: one record raw, one record rendered, and
// the device clock rendered as a date.
#include "core/py.hpp"
#include "history/history.hpp"
#include "link/exchange.hpp"
#include "protocol/codes.hpp"
#include "protocol/records.hpp"

namespace qlh::history {

namespace {

constexpr long kClockSize = protocol::command_layout(protocol::Cmd::READ_TIME).reply;
constexpr long kRecordSize = protocol::kRecordSize;
static_assert(protocol::command_layout(protocol::Cmd::READ_AVAILABLE_HISTORY_EVENT).reply == kRecordSize);

// self.__sendCommandDirect(self.<code>, size)
Ref read_direct(PyObject* self, PyObject* code_name, long size, Where where = Where::current()) {
    Ref code = attr(self, code_name, where);
    return link::call_epg_data(self, code.get(), size, where);
}

}  // namespace

Ref read_system_time(const Call& c) {
    Ref data = read_direct(c.self(), names::EPG_READ_TIME, kClockSize);
    return call_method(c.self(), names::m_parseStampValue, {names::Timestamp, data.get()});
}

Ref read_history_entry(const Call& c) {
    Ref record = read_direct(c.self(), names::EPG_READ_AVAILABLE_HISTORY_EVENT, kRecordSize);
    return call_method(c.self(), names::m_parseHistory, {record.get()});
}

Ref get_history_entry(const Call& c) {
    return read_direct(c.self(), names::EPG_READ_AVAILABLE_HISTORY_EVENT, kRecordSize);
}

}  // namespace qlh::history
