// The host's own classes that fast paths recognise by identity, and what
// is done in C++ for them.
//
// Both are immutable types of the host (their methods cannot be replaced),
// taken once from the host's own C modules and held for good: an object
// bound where the module looks (its `datetime`, its `io.BytesIO`) is used
// this way only while it is that very class; anything else is asked.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/ref.hpp"

namespace qlh::fast {

// `cls` is the host's own datetime.datetime.
bool is_host_datetime(PyObject* cls);

// `cls` is the host's own io.BytesIO.
bool is_host_bytes_io(PyObject* cls);

// datetime.fromtimestamp(seconds).strftime("%m/%d/%Y %I:%M:%S %p") as the
// host's own datetime gives it (the platform's local time, a leap second
// clamped to 59, the platform's strftime), in `out`; empty for what the host
// is left to render and to fail on: a time the platform cannot convert, or a
// text that is not ASCII.
struct LocalDate {
    char text[64];
    std::size_t size = 0;
    std::string_view view() const { return {text, size}; }
};
LocalDate local_date(unsigned long long seconds);

}  // namespace qlh::fast
