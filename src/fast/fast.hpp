// Fast paths: operations done in C++ for objects of the host's own exact
// types.
//
// The one rule of this folder: a fast path is taken only for an object whose
// type is one of the host's own immutable types (exact int, bool, bytes, str;
// the host's own datetime and BytesIO classes, see host.hpp), whose
// operations cannot be replaced or shadowed, and it gives exactly what the
// host's operation gives for it. Anything else (a subclass, another type, a
// value out of range) goes to the host's operation, which decides and raises
// its own errors. Nothing is remembered from one call to the next.
#pragma once

#include <cstring>
#include <string_view>

#include "core/py.hpp"

namespace qlh::fast {

// The value of an exact int that fits a long long.
inline bool exact_int(PyObject* o, long long& out) noexcept {
    if (!PyLong_CheckExact(o)) return false;
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
        out = static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
        return true;
    }
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(o, &overflow);  // no error for an exact int
    return overflow == 0;
}

// The contents of an exact bytes object.
inline bool exact_bytes(PyObject* o, std::string_view& out) noexcept {
    if (!PyBytes_CheckExact(o)) return false;
    out = std::string_view(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    return true;
}

// value.to_bytes(width, "little") into `out`, for an exact int that fits.
inline bool le_into(PyObject* value, int width, char* out) noexcept {
    long long v = 0;
    if (!exact_int(value, v) || v < 0 || (width < 8 && v >= (1LL << (8 * width)))) return false;
    for (int i = 0; i < width; ++i) out[i] = static_cast<char>((static_cast<unsigned long long>(v) >> (8 * i)) & 0xFF);
    return true;
}

// a + b for ints: exact ints in C++, anything else by the host's `+`.
inline Ref add_int(PyObject* a, long long b, Where where = Where::current()) {
    long long v = 0;
    if (exact_int(a, v) && v < (1LL << 62) && v > -(1LL << 62)) return py_int(v + b, where);
    return add(a, py_int(b, where).get(), where);
}

// a != b for an int b, by the host's comparison unless a is an exact int.
inline bool int_differs(PyObject* a, long long b, Where where = Where::current()) {
    long long v = 0;
    if (exact_int(a, v)) return v != b;
    return host_ne(a, py_int(b, where).get(), where);
}

// text.encode("utf-8"): an exact str is encoded here (the same strict
// encoder the host's str.encode uses); anything else is asked.
inline Ref encode_utf8(PyObject* text, Where where = Where::current()) {
    if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text)) {  // its UTF-8 is its characters
        return py_bytes({static_cast<const char*>(PyUnicode_DATA(text)), static_cast<size_t>(PyUnicode_GET_LENGTH(text))},
                        where);
    }
    if (PyUnicode_CheckExact(text)) return Ref::steal(PyUnicode_AsUTF8String(text), where);
    return call_method(text, names::encode, {names::utf_8}, where);
}

// data.decode("utf-8"): exact bytes are decoded here, strictly, as the
// host's bytes.decode does; anything else is asked.
inline Ref decode_utf8(PyObject* data, Where where = Where::current()) {
    std::string_view b;
    if (exact_bytes(data, b) && b.size() == 1 && static_cast<unsigned char>(b[0]) < 0x80) {
        // One ASCII byte: the host's shared one-character str, as its decoder gives.
        return Ref::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(b[0])), where);
    }
    if (exact_bytes(data, b)) {
        return Ref::steal(PyUnicode_DecodeUTF8(b.data(), static_cast<Py_ssize_t>(b.size()), nullptr), where);
    }
    return call_method(data, names::decode, {names::utf_8}, where);
}

// text.strip(): an exact str of at most one character is stripped here
// (white space by the host's own test); anything else is asked.
inline Ref strip(Ref text, Where where = Where::current()) {
    if (PyUnicode_CheckExact(text.get()) && PyUnicode_GET_LENGTH(text.get()) <= 1) {
        if (PyUnicode_GET_LENGTH(text.get()) == 1 && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.get(), 0))) {
            return Ref::steal(PyUnicode_New(0, 0), where);
        }
        return text;
    }
    return call_method(text.get(), names::strip, {}, where);
}

// a == "<c>" for one ASCII character: an exact str is compared here.
inline bool equals_char(PyObject* a, char c, Where where = Where::current()) {
    if (PyUnicode_CheckExact(a)) {
        return PyUnicode_GET_LENGTH(a) == 1 && PyUnicode_READ_CHAR(a, 0) == static_cast<Py_UCS4>(c);
    }
    return host_eq(a, py_str({&c, 1}, where).get(), where);
}

// a == b for a bool b (a condition's `x == True`): a bool or an exact int
// is compared here.
inline bool equals_bool(PyObject* a, bool b, Where where = Where::current()) {
    if (PyBool_Check(a)) return (a == Py_True) == b;
    long long v = 0;
    if (exact_int(a, v)) return v == (b ? 1 : 0);
    return host_eq(a, b ? Py_True : Py_False, where);
}

// head + text + tail for an exact ASCII str; by the host's `+` otherwise.
inline Ref text_frame(std::string_view head, PyObject* text, std::string_view tail, Where where = Where::current()) {
    if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text)) {
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
        Ref out = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(head.size() + n + tail.size()), 127), where);
        char* d = static_cast<char*>(PyUnicode_DATA(out.get()));
        std::memcpy(d, head.data(), head.size());
        std::memcpy(d + head.size(), PyUnicode_DATA(text), n);
        std::memcpy(d + head.size() + n, tail.data(), tail.size());
        return out;
    }
    Ref start = add(py_str(head, where).get(), text, where);
    return add(start.get(), py_str(tail, where).get(), where);
}

// A run of bytes pieces joined left to right, `a + b + c` as the host
// evaluates it: while every piece is exact bytes (or an exact int converted
// by to_bytes) the pieces gather in a buffer and become one bytes object at
// the end; from the first other piece on, each is joined with the host's `+`
// at its place.
class Joined {
public:
    explicit Joined(Ref first) {
        std::string_view b;
        if (exact_bytes(first.get(), b) && b.size() <= sizeof buf_) {
            std::memcpy(buf_, b.data(), b.size());
            n_ = b.size();
            buffered_ = true;
        } else {
            joined_ = std::move(first);
        }
    }

    // + piece
    void append(PyObject* piece, Where where = Where::current()) {
        std::string_view b;
        if (buffered_ && exact_bytes(piece, b) && n_ + b.size() <= sizeof buf_) {
            std::memcpy(buf_ + n_, b.data(), b.size());
            n_ += b.size();
            return;
        }
        spill(where);
        joined_ = add(joined_.get(), piece, where);
    }

    // + value.to_bytes(width, "little")
    void append_le(PyObject* value, int width, Where where = Where::current()) {
        if (buffered_ && n_ + static_cast<size_t>(width) <= sizeof buf_ && le_into(value, width, buf_ + n_)) {
            n_ += static_cast<size_t>(width);
            return;
        }
        Ref bytes = le_bytes(value, width, where);
        spill(where);
        joined_ = add(joined_.get(), bytes.get(), where);
    }

    Ref finish(Where where = Where::current()) {
        spill(where);
        return std::move(joined_);
    }

private:
    void spill(Where where) {
        if (!buffered_) return;
        joined_ = py_bytes(std::string_view(buf_, n_), where);
        buffered_ = false;
    }

    char buf_[64];
    size_t n_ = 0;
    bool buffered_ = false;
    Ref joined_;
};

}  // namespace qlh::fast
