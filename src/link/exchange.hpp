// Calling the exchange primitives through the hub object, by their stored
// names, so a primitive replaced on an instance or a subclass takes effect.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "core/fast.hpp"
#include "core/py.hpp"
#include "link/port.hpp"
#include "protocol/reply.hpp"

namespace qlh::link {

// self.__sendCommand(command, size, ""): True, False or 144. The command
// is the bytes joined so far (see fast::Joined). When the name finds the
// module's own primitive, its work is done in place, with its traceback
// entry on a failure, and a command still in its joined buffer is never made
// into an object.
Ref call_epg_outcome(PyObject* self, fast::Joined& command, long size, Where where = Where::current());

// self.__sendCommandDirect(command, size): the data bytes, False or 144;
// for a joined command, or a command object.
Ref call_epg_data(PyObject* self, fast::Joined& command, long size, Where where = Where::current());
// With the view of an operation that looked the command up on it.
Ref call_epg_data(HubView& view, PyObject* command, long size, Where where = Where::current());

// The same for a reader that takes a number from the data bytes. When the
// module's own primitive read an exact bytes reply, `reply` is that reply
// (the data is its bytes from the third on, not made into an object);
// otherwise `data` is what the call returned.
struct DataReply {
    Ref reply;
    Ref data;

    // The data bytes [from, from + count) of `reply`, clipped to what there is.
    std::string_view data_bytes(std::size_t from = 0, std::size_t count = std::string_view::npos) const noexcept {
        std::string_view d(PyBytes_AS_STRING(reply.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(reply.get())));
        d.remove_prefix(std::min<std::size_t>(d.size(), protocol::kDataAt));  // echo and status
        d.remove_prefix(std::min(d.size(), from));
        return d.substr(0, count);
    }
};
DataReply call_epg_data_reply(PyObject* self, fast::Joined& command, long size, Where where = Where::current());

}  // namespace qlh::link
