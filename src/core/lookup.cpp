#include "core/lookup.hpp"

#include <cstddef>
#include <cstdint>

namespace qlh::lookup {

// The instance layout this relies on (the managed dictionary, watched
// dictionaries, interned names) is the one of CPython 3.12; another version
// takes the host's lookups throughout.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define QLH_LOOKUP_CACHE 1
#else
#define QLH_LOOKUP_CACHE 0
#endif

namespace detail {

namespace {

int watcher = -1;

// Empties an entry. Its name is one the module holds for good, so letting
// go of it frees nothing.
void forget(Entry& e) noexcept {
    PyObject* name = e.name;
    e = Entry{};
    Py_XDECREF(name);
}

void forget_all(PyObject* dict) noexcept {
    for (Entry& e : table) {
        if (e.dict == dict) forget(e);
    }
}

// Runs before the watched dictionary changes. A change of one interned name
// forgets that name's entry; anything else forgets the dictionary's entries.
int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    ++changes;
    const bool one_key =
        event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED;
    if (one_key && key != nullptr && PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key)) {
        const std::size_t s = slot(dict, key);
        for (Entry* e : {&table[s], &table[s ^ 1]}) {
            if (e->dict == dict && e->name == key) forget(*e);
        }
        return 0;
    }
    forget_all(dict);
    return 0;
}

bool exact_str_keys(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

bool usable(PyObject* name) noexcept {
    return QLH_LOOKUP_CACHE && watcher >= 0 && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name);
}

// The entry for (type(obj), dict, name), resolved now if it is not known.
// Null when the host must look up (an error is set only if `failed`).
const Entry* resolve(PyObject* obj, PyObject* dict, PyObject* name, bool& failed) noexcept {
    failed = false;
    PyTypeObject* tp = Py_TYPE(obj);
    if (const Entry* known_entry = known(tp, dict, name)) return known_entry;
    PyObject* descr = _PyType_Lookup(tp, name);  // borrowed; sets no error
    // The type's lookup can run Python code (the comparison of a key in a
    // type's dictionary that is not a str), which could replace or free the
    // instance dictionary: the host reads it only after the type's lookup,
    // and so do we.
    if (!instance_dict(obj, dict)) return nullptr;
    PyObject* value = nullptr;
    if (dict != nullptr) {
        if (!exact_str_keys(dict)) return nullptr;
        value = PyDict_GetItemWithError(dict, name);  // exact str keys: no Python code runs
        if (value == nullptr && PyErr_Occurred()) {
            failed = true;
            return nullptr;
        }
    }
    if (!version_valid(tp)) return nullptr;
    if (dict != nullptr && PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    // Into a free slot of the two; else the older entry moves to the second
    // slot (the entry there is forgotten) and the new one takes the first.
    const std::size_t s = slot(dict != nullptr ? static_cast<void*>(dict) : static_cast<void*>(tp), name);
    Entry* e = &table[s];
    if (e->name != nullptr && table[s ^ 1].name == nullptr) {
        e = &table[s ^ 1];
    } else if (e->name != nullptr) {
        forget(table[s ^ 1]);
        table[s ^ 1] = *e;
        *e = Entry{};
    }
    forget(*e);
    Py_INCREF(name);
    *e = Entry{tp, dict, name, descr, value, tp->tp_version_tag};
    return e;
}

// A module's answer is taken here only when its dictionary holds the name
// and the module type has nothing for it.
bool plain_answer(PyObject* obj, const Entry* e) noexcept {
    return Py_TYPE(obj) != &PyModule_Type || (e->descr == nullptr && e->value != nullptr);
}

descrgetfunc getter(PyObject* descr) noexcept { return descr != nullptr ? Py_TYPE(descr)->tp_descr_get : nullptr; }
bool is_data(PyObject* descr) noexcept { return Py_TYPE(descr)->tp_descr_set != nullptr; }

PyObject* call_getter(descrgetfunc f, PyObject* descr, PyObject* obj) {
    Py_INCREF(descr);
    PyObject* result = f(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    Py_DECREF(descr);
    return result;
}

// As PyObject_GetAttr does for a failed lookup: an AttributeError learns
// which object and name it was about.
void attribute_error_context(PyObject* obj, PyObject* name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    PyObject* exc = PyErr_GetRaisedException();
    auto* error = reinterpret_cast<PyAttributeErrorObject*>(exc);
    if (PyErr_GivenExceptionMatches(exc, PyExc_AttributeError) && error->name == nullptr && error->obj == nullptr) {
        if (PyObject_SetAttrString(exc, "name", name) < 0 || PyObject_SetAttrString(exc, "obj", obj) < 0) {
            Py_DECREF(exc);
            return;
        }
    }
    PyErr_SetRaisedException(exc);
}

}  // namespace

}  // namespace detail

void init() noexcept {
#if QLH_LOOKUP_CACHE
    if (detail::watcher < 0) {
        detail::watcher = PyDict_AddWatcher(detail::on_change);
        if (detail::watcher < 0) PyErr_Clear();  // all taken: the host's lookups
    }
#endif
}

namespace detail {

PyObject* get(PyObject* obj, PyObject* name) {
    PyObject* dict = nullptr;
    if (!usable(name) || !generic_getattr(Py_TYPE(obj)) || !instance_dict(obj, dict)) {
        return PyObject_GetAttr(obj, name);
    }
    bool failed = false;
    const Entry* e = resolve(obj, dict, name, failed);
    if (failed) return nullptr;
    if (e == nullptr || !plain_answer(obj, e)) return PyObject_GetAttr(obj, name);
    PyObject* descr = e->descr;
    const descrgetfunc f = getter(descr);
    PyObject* result = nullptr;
    if (f != nullptr && is_data(descr)) {
        result = call_getter(f, descr, obj);
    } else if (e->value != nullptr) {
        return Py_NewRef(e->value);
    } else if (f != nullptr) {
        result = call_getter(f, descr, obj);
    } else if (descr != nullptr) {
        return Py_NewRef(descr);
    } else {
        return PyObject_GetAttr(obj, name);  // not found: the host's error
    }
    if (result == nullptr) attribute_error_context(obj, name);
    return result;
}

bool method(PyObject* obj, PyObject* name, PyObject** callable) {
    PyObject* dict = nullptr;
    *callable = nullptr;
    if (!usable(name) || !generic_getattr(Py_TYPE(obj)) || !instance_dict(obj, dict)) {
        return _PyObject_GetMethod(obj, name, callable) != 0;
    }
    bool failed = false;
    const Entry* e = resolve(obj, dict, name, failed);
    if (failed) return false;
    if (e == nullptr || !plain_answer(obj, e)) return _PyObject_GetMethod(obj, name, callable) != 0;
    PyObject* descr = e->descr;
    const bool method_descr = descr != nullptr && PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR);
    const descrgetfunc f = method_descr ? nullptr : getter(descr);
    if (f != nullptr && is_data(descr)) {
        *callable = call_getter(f, descr, obj);
        return false;
    }
    if (e->value != nullptr) {
        *callable = Py_NewRef(e->value);
        return false;
    }
    if (method_descr) {
        *callable = Py_NewRef(descr);
        return true;
    }
    if (f != nullptr) {
        *callable = call_getter(f, descr, obj);
        return false;
    }
    if (descr != nullptr) {
        *callable = Py_NewRef(descr);
        return false;
    }
    return _PyObject_GetMethod(obj, name, callable) != 0;  // not found: the host's error
}

PyObject* look_up_item(PyObject* dict, PyObject* name) {
    if (!usable(name) || !PyDict_CheckExact(dict)) return PyDict_GetItemWithError(dict, name);
    if (PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return PyDict_GetItemWithError(dict, name);
    }
    // Counted before the lookup: whatever the lookup changes (a key's
    // comparison can run Python code) makes the answer stale at once.
    const std::uint64_t now = changes;
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr) return nullptr;  // not there, or failed: asked again next time
    Item& e = items[slot(dict, name) % kItems];
    Py_INCREF(name);
    Py_XSETREF(e.name, name);
    e.dict = dict;
    e.value = value;
    e.changes = now;
    return value;
}

int set(PyObject* obj, PyObject* name, PyObject* value) {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* dict = nullptr;
    if (value == nullptr || !usable(name) || tp->tp_setattro != PyObject_GenericSetAttr || !instance_dict(obj, dict) ||
        dict == nullptr) {
        return PyObject_SetAttr(obj, name, value);
    }
    // A descriptor with __set__ on the type is the host's to call.
    bool failed = false;
    const Entry* e = resolve(obj, dict, name, failed);
    if (failed) return -1;
    if (e == nullptr || e->dict == nullptr || (e->descr != nullptr && is_data(e->descr))) {
        return PyObject_SetAttr(obj, name, value);
    }
    // Storing the object the dictionary already holds changes nothing, for
    // the host too (no watcher is told): `lasterror = 0` over 0.
    if (e->value == value) return 0;
    dict = e->dict;  // the dictionary as it is after the type's lookup
    Py_INCREF(dict);
    const int status = PyDict_SetItem(dict, name, value);
    Py_DECREF(dict);
    return status;
}

}  // namespace detail

}  // namespace qlh::lookup
