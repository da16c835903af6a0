/*
 * Attaches a C++ source position to the exception being raised, as a frame that never runs. The
 * exception is set aside while the Python objects are made, then restored before the entry is
 * added. Code objects stay in a process-wide dict, so a repeated position reuses one.
 */
#include "core/traceback.hpp"

#include "core/py.hpp"
#include "core/runtime.hpp"

#include <frameobject.h>

namespace qlh {

namespace {

// (function, file, line) -> code object; never released.
PyObject* code_cache = nullptr;

PyObject* code_for(const char* function, const char* file, int line) {
    if (code_cache == nullptr) {
        code_cache = PyDict_New();
        if (code_cache == nullptr) return nullptr;
    }
    Ref key = Ref::steal_or_null(Py_BuildValue("(ssi)", function, file, line));
    if (!key) return nullptr;
    PyObject* code = PyDict_GetItemWithError(code_cache, key.get());
    if (code != nullptr) return Py_NewRef(code);
    // A null lookup is a miss or an error, told apart only by the error indicator, so callers must
    // enter with no exception pending.
    if (PyErr_Occurred()) return nullptr;
    code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line));
    if (code == nullptr) return nullptr;
    if (PyDict_SetItem(code_cache, key.get(), code) < 0) {
        Py_DECREF(code);
        return nullptr;
    }
    // The dict holds its own reference; the one from creation goes to the caller, as on a hit.
    return code;
}

}  // namespace

void add_traceback(const char* function, const char* file, int line) {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return;
    Ref code = Ref::steal_or_null(code_for(function, file, line));
    PyObject* globals = runtime::module != nullptr ? PyModule_GetDict(runtime::module) : nullptr;
    Ref globals_owned;
    if (globals == nullptr) {
        globals_owned = Ref::steal_or_null(PyDict_New());
        globals = globals_owned.get();
    }
    Ref frame;
    if (code && globals != nullptr) {
        frame = Ref::steal_or_null(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
    }
    PyErr_Clear();  // our own failures only cost the entry
    PyErr_SetRaisedException(exc);
    // Works on the exception just restored, so it must come after that call.
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace qlh
