// Calling the exchange primitives through the hub object, by their stored
// names, so a primitive replaced on an instance or a subclass takes effect.
#pragma once

#include "core/py.hpp"
#include "fast/fast.hpp"

namespace qlh::link {

// self.__sendCommand(command, size, ""): True, False or 144. The command is
// the bytes joined so far (see fast::Joined).
Ref call_epg_outcome(PyObject* self, fast::Joined& command, long size, Where where = Where::current());

// self.__sendCommandDirect(command, size): the data bytes, False or 144.
Ref call_epg_data(PyObject* self, fast::Joined& command, long size, Where where = Where::current());
Ref call_epg_data(PyObject* self, PyObject* command, long size, Where where = Where::current());

}  // namespace qlh::link
