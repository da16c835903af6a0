#include "fast/host.hpp"

#include <ctime>

#include "core/names.hpp"

#include <datetime.h>  // after Python.h

namespace qlh::fast {

bool is_host_datetime(PyObject* cls) {
    static bool tried = false;
    if (!tried) {
        tried = true;
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) PyErr_Clear();  // the host's own calls are used instead
    }
    return cls != nullptr && PyDateTimeAPI != nullptr && cls == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType);
}

bool is_host_bytes_io(PyObject* cls) {
    static PyObject* bytes_io = nullptr;  // held for good
    static bool tried = false;
    if (!tried) {
        tried = true;
        Ref io = Ref::steal_or_null(PyImport_ImportModule("_io"));
        if (io) bytes_io = PyObject_GetAttr(io.get(), names::BytesIO);
        if (bytes_io == nullptr) PyErr_Clear();  // the module's io is always asked
    }
    return cls != nullptr && cls == bytes_io;
}

bool local_date(unsigned long long seconds, std::string& out) {
    if (seconds > 0xFFFFFFFFULL) return false;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return false;
    if (tm.tm_sec > 59) tm.tm_sec = 59;
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%m/%d/%Y %I:%M:%S %p", &tm);
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(buf[i]) >= 0x80) return false;
    }
    out.append(buf, n);
    return true;
}

}  // namespace qlh::fast
