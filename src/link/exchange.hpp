// Calling the exchange primitives through the hub object, by their stored
// names, so a primitive replaced on an instance or a subclass takes effect.
#pragma once

#include "core/py.hpp"

namespace qlh::link {

// self.__sendCommand(command, size, ""): True, False or 144.
inline Ref call_epg_outcome(PyObject* self, PyObject* command, long size, Where where = Where::current()) {
    Ref n = py_int(size, where);
    Ref response = Ref::steal(PyUnicode_New(0, 0), where);  // the host's empty str
    return call_method(self, names::m_epg_outcome, {command, n.get(), response.get()}, where);
}

// self.__sendCommandDirect(command, size): the data bytes, False or 144.
inline Ref call_epg_data(PyObject* self, PyObject* command, long size, Where where = Where::current()) {
    Ref n = py_int(size, where);
    return call_method(self, names::m_epg_data, {command, n.get()}, where);
}

}  // namespace qlh::link
