// Bytes objects that are made over and over (a frame sent for every
// exchange, the data of every record read) come from a keeper that holds the
// last one it made.
//
// While the keeper's reference is the only one, nothing else can reach that
// object: filling it with the next contents and handing it out again is the
// same as making a new one, as the host's own zip() hands out its result
// tuple again. Bytes take no weak references, and the hash the object may
// have cached is forgotten. An object that somebody still holds is left
// alone, and a new one made.
#pragma once

#include <cstddef>

#include "core/ref.hpp"

namespace qlh {

class BytesKeeper {
public:
    // A bytes object of n bytes, written by fill(char* out).
    template <class Fill>
    [[gnu::always_inline]] Ref make(std::size_t n, Fill&& fill, Where where = Where::current()) {
        if (last_ != nullptr && Py_REFCNT(last_) == 1 && static_cast<std::size_t>(PyBytes_GET_SIZE(last_)) == n) {
            fill(PyBytes_AS_STRING(last_));
            forget_hash(last_);
            return Ref::borrow(last_);
        }
        Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)), where);
        fill(PyBytes_AS_STRING(out.get()));
        Py_XSETREF(last_, Py_NewRef(out.get()));
        return out;
    }

private:
    static void forget_hash(PyObject* bytes) noexcept {
        _Py_COMP_DIAG_PUSH
        _Py_COMP_DIAG_IGNORE_DEPR_DECLS
        reinterpret_cast<PyBytesObject*>(bytes)->ob_shash = -1;
        _Py_COMP_DIAG_POP
    }

    PyObject* last_ = nullptr;  // held for good (keepers are static)
};

}  // namespace qlh
