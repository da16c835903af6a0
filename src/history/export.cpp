// The history export: every record of a date range, rendered one per line
// under a fixed header, into a UTF-8 text file.
//
// Steps, in order: argument count, date bounds, reset the history marker,
// read records until the device stops delivering them (keeping those whose
// event time is in range), reset the marker again, write the file. Each
// handled failure prints one line through the `print` kept at start-up and
// returns False; anything else propagates.
#include <string_view>

#include "core/py.hpp"
#include "core/runtime.hpp"
#include "core/traceback.hpp"
#include "history/history.hpp"

namespace qlh::history {

namespace {

constexpr std::string_view kUsage =
    "Usage: GetHistory(<filename>, <'All','Today', or 'start mmddyyyy'> [, 'end mmddyyyy'])";
constexpr std::string_view kInvalidDates = "Invalid date arguments.";
constexpr std::string_view kBadDate = "Date format must be mmddyyyy.";
constexpr std::string_view kNothingFound = "No matching history entries found.";
constexpr std::string_view kHeader = "Timestamp,Record,\n";
constexpr std::string_view kParseFailed = "Error parsing buffer: ";
constexpr std::string_view kWriteFailed = "Failed to write to file: ";

constexpr const char* kTracebackName = "QuorvelLinkHub.IlvexHub.SaveHistory";
// The line the file-writing step reports, whichever sub-step failed. 955
// is not a line of this file: it is the number users and their scripts see
// in "Failed to write to file: ... at line 955", kept fixed so that the
// message does not change with the source.
constexpr int kWriteStepLine = 955;
// Records shorter than this are skipped.
constexpr Py_ssize_t kShortestRecord = 6;

// Through the `print` kept at import (core/runtime.hpp), not builtins.print
// as it is now.
void say(PyObject* text) { call(runtime::builtin_print, {text}); }
void say(std::string_view text) { say(py_str(text).get()); }

// prefix + str(exc) [+ suffix]
Ref message(std::string_view prefix, PyObject* exc) {
    Ref text = Ref::steal(PyObject_Str(exc));
    return add(py_str(prefix).get(), text.get());
}

// int(moment.timestamp()) & 0xFFFFFFFF
Ref bound(PyObject* moment) {
    Ref seconds = call_method(moment, names::timestamp);
    Ref whole = Ref::steal(PyNumber_Long(seconds.get()));
    return Ref::steal(PyNumber_And(whole.get(), py_uint(0xFFFFFFFFu).get()));
}

// datetime.combine(day, time.<which>)
Ref at(PyObject* datetime, PyObject* day, PyObject* which) {
    Ref time = module_attr(names::time);
    Ref limit = attr(time.get(), which);
    return call_method(datetime, names::combine, {day, limit.get()});
}

struct Range {
    Ref start;
    Ref end;
};

// The bounds of the date arguments; false for a form that is not accepted.
bool date_range(PyObject* args, Range& range) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args) - 1;
    if (count == 1) {
        PyObject* arg = PyTuple_GET_ITEM(args, 1);
        if (host_eq(arg, names::All)) {
            Ref datetime = module_attr(names::datetime);
            Ref now = call_method(datetime.get(), names::now);
            range.start = py_int(0);
            range.end = bound(now.get());
            return true;
        }
        if (host_eq(arg, names::Today)) {
            Ref datetime = module_attr(names::datetime);
            Ref today = call_method(datetime.get(), names::today);
            Ref first = at(datetime.get(), today.get(), names::min_);
            Ref last = at(datetime.get(), today.get(), names::max_);
            range.start = bound(first.get());
            range.end = bound(last.get());
            return true;
        }
        return false;
    }
    if (count == 2) {
        Ref datetime = module_attr(names::datetime);
        Ref from = call_method(datetime.get(), names::strptime, {PyTuple_GET_ITEM(args, 1), names::date_format});
        Ref to = call_method(datetime.get(), names::strptime, {PyTuple_GET_ITEM(args, 2), names::date_format});
        Ref first = at(datetime.get(), from.get(), names::min_);
        Ref last = at(datetime.get(), to.get(), names::max_);
        range.start = bound(first.get());
        range.end = bound(last.get());
        return true;
    }
    return false;
}

// Keeps `buffer` when its event time, struct.unpack("<I", buffer[1:5])[0],
// lies in the range.
void keep_if_in_range(PyObject* buffer, const Range& range, PyObject* kept) {
    Ref struct_module = module_attr(names::struct_);
    Ref from = py_int(1);
    Ref to = py_int(5);
    Ref slice = Ref::steal(PySlice_New(from.get(), to.get(), nullptr));
    Ref field = Ref::steal(PyObject_GetItem(buffer, slice.get()));
    Ref values = call_method(struct_module.get(), names::unpack, {names::u32_le, field.get()});
    Ref timestamp = Ref::steal(PyObject_GetItem(values.get(), py_int(0).get()));
    if (host_le(range.start.get(), timestamp.get()) && host_le(timestamp.get(), range.end.get())) {
        check(PyList_Append(kept, buffer));
    }
}

// Closes `file` while an exception is set. When closing fails too, its
// error replaces the first one, which becomes its context.
void close_during_error(PyObject* file) {
    PyObject* first = PyErr_GetRaisedException();
    PyObject* result = PyObject_CallMethodNoArgs(file, names::close);
    if (result != nullptr) {
        Py_DECREF(result);
        PyErr_SetRaisedException(first);
        return;
    }
    PyObject* second = PyErr_GetRaisedException();
    PyException_SetContext(second, first);  // takes `first`
    PyErr_SetRaisedException(second);
}

// open(filename, "w", encoding="utf-8") with the `open` kept at start-up.
Ref open_for_writing(PyObject* filename) {
    PyObject* args[] = {filename, names::mode_w, names::utf_8};
    Ref keywords = Ref::steal(PyTuple_Pack(1, names::encoding));
    return Ref::steal(PyObject_Vectorcall(runtime::builtin_open, args, 2, keywords.get()));
}

void write_file(PyObject* self, PyObject* filename, PyObject* kept, Ref& file) {
    file = open_for_writing(filename);
    call_method(file.get(), names::write, {py_str(kHeader).get()});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept); ++i) {
        Ref record = Ref::borrow(PyList_GET_ITEM(kept, i));
        Ref line = call_method(self, names::m_parseHistory, {record.get(), Py_False});
        line = add(line.get(), names::newline);
        call_method(file.get(), names::write, {line.get()});
    }
    Ref open_file = std::move(file);  // closed from here on, whatever close does
    call_method(open_file.get(), names::close);
}

}  // namespace

Ref save_history(const Call& c) {
    PyObject* self = c.self();
    PyObject* args = c[0];

    // 1. Argument count.
    if (PyTuple_GET_SIZE(args) < 2) {
        say(kUsage);
        return py_bool(false);
    }
    PyObject* filename = PyTuple_GET_ITEM(args, 0);

    // 2. Date bounds; a ValueError of the host means a bad date text.
    Range range;
    bool accepted = false;
    try {
        accepted = date_range(args, range);
    } catch (const PyError& e) {
        // The ValueError kept at import (core/runtime.hpp): a later rebinding
        // of builtins.ValueError does not change what is caught.
        if (!PyErr_ExceptionMatches(runtime::builtin_ValueError)) throw;
        add_traceback(kTracebackName, e.where);
        PyErr_Clear();
        say(kBadDate);
        return py_bool(false);
    }
    if (!accepted) {
        say(kInvalidDates);
        return py_bool(false);
    }

    // 3.-5. Reset the marker, read every record, reset it again.
    call_method(self, names::ResetHistoryMarker);
    Ref kept = Ref::steal(PyList_New(0));
    for (;;) {
        Ref buffer = call_method(self, names::GetHistoryEntry);
        if (!truthy(buffer.get())) break;
        const Py_ssize_t size = PyObject_Size(buffer.get());  // TypeError for the error code 144
        if (size < 0) raise_current();
        if (size < kShortestRecord) continue;
        try {
            keep_if_in_range(buffer.get(), range, kept.get());
        } catch (const PyError& e) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            add_traceback(kTracebackName, e.where);
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            say(message(kParseFailed, exc.get()).get());
        }
    }
    call_method(self, names::ResetHistoryMarker);

    // 6. Nothing in range: no file is touched.
    if (PyList_GET_SIZE(kept.get()) == 0) {
        say(kNothingFound);
        return py_bool(false);
    }

    // 7. Write; the file is closed on every path.
    Ref file;
    try {
        write_file(self, filename, kept.get(), file);
    } catch (const PyError&) {
        if (file) close_during_error(file.get());
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        add_traceback(kTracebackName, __FILE__, kWriteStepLine);
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref traceback = attr(exc.get(), names::traceback_);
        Ref line = attr(traceback.get(), names::tb_lineno);
        Ref text = message(kWriteFailed, exc.get());
        text = add(text.get(), py_str(" at line ").get());
        Ref number = Ref::steal(PyObject_Str(line.get()));
        say(add(text.get(), number.get()).get());
        return py_bool(false);
    }
    return py_bool(true);
}

}  // namespace qlh::history
