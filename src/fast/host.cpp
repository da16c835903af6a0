/*
 * Compares classes by pointer with ones fetched from the host on first use, and renders a local
 * time without making Python objects. parse_stamp_value calls local_date only once
 * is_host_datetime agrees, and uses the host's calls when the size is zero.
 */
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
    // The reference is never dropped, so no later class can reuse the address and match by
    // mistake.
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

LocalDate local_date(unsigned long long seconds) {
    LocalDate out;
    // 4294967295 still goes on; 4294967296 returns with size 0.
    if (seconds > 0xFFFFFFFFULL) return out;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
#if defined(_WIN32)
    if (localtime_s(&tm, &t) != 0) return out;
#else
    if (localtime_r(&t, &tm) == nullptr) return out;
#endif
    if (tm.tm_sec > 59) tm.tm_sec = 59;
    const std::size_t n = std::strftime(out.text, sizeof out.text, "%m/%d/%Y %I:%M:%S %p", &tm);
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(out.text[i]) >= 0x80) return out;
    }
    // Set only after the scan, since ascii_text copies these bytes into a str limited to code
    // point 127.
    out.size = n;
    return out;
}

}  // namespace qlh::fast
