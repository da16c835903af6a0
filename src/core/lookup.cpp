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

namespace {

// What one (type, instance dictionary, name) resolved to. `descr` is the
// type's attribute (borrowed from the type's dictionaries: valid while the
// version tag is), `value` the instance dictionary's entry (borrowed: valid
// until the watcher forgets it).
struct Entry {
    PyTypeObject* type = nullptr;
    PyObject* dict = nullptr;  // nullptr: the object has no instance dictionary
    PyObject* name = nullptr;
    PyObject* descr = nullptr;
    PyObject* value = nullptr;
    unsigned int version = 0;
};

constexpr std::size_t kSlots = 1024;  // slot() gives 10 bits
Entry table[kSlots];
int watcher = -1;

std::size_t slot(const void* owner, const PyObject* name) noexcept {
    const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner));
    const auto b = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name));
    return static_cast<std::size_t>(((a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL)) >> 54);
}

void forget_all(PyObject* dict) noexcept {
    for (Entry& e : table) {
        if (e.dict == dict) e = Entry{};
    }
}

// Runs before the watched dictionary changes. A change of one interned name
// forgets that name's entry; anything else forgets the dictionary's entries.
int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    const bool one_key =
        event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED;
    if (one_key && key != nullptr && PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key)) {
        Entry& e = table[slot(dict, key)];
        if (e.dict == dict && e.name == key) e = Entry{};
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

bool version_valid(const PyTypeObject* tp) noexcept { return (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0; }

// The object's instance dictionary (nullptr when it has none). False when
// only the host can tell (its dictionary could not be made).
bool instance_dict(PyObject* obj, PyObject*& dict) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    dict = nullptr;
    if (tp->tp_dictoffset > 0) {
        dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + tp->tp_dictoffset);
        return true;
    }
    if (tp->tp_dictoffset == 0 && !PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) return true;
    // A managed dictionary still kept as inline values is made into a
    // dictionary here (as `obj.__dict__` would), so that it can be watched.
    PyObject** where = _PyObject_GetDictPtr(obj);
    if (where == nullptr) return false;
    dict = *where;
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
    Entry& e = table[slot(dict != nullptr ? static_cast<void*>(dict) : static_cast<void*>(tp), name)];
    if (e.type == tp && e.dict == dict && e.name == name && e.version == tp->tp_version_tag && version_valid(tp)) {
        return &e;
    }
    PyObject* descr = _PyType_Lookup(tp, name);  // borrowed; sets no error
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
    e = Entry{tp, dict, name, descr, value, tp->tp_version_tag};
    return &e;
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

void init() noexcept {
#if QLH_LOOKUP_CACHE
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(on_change);
        if (watcher < 0) PyErr_Clear();  // all taken: the host's lookups
    }
#endif
}

PyObject* get(PyObject* obj, PyObject* name) {
    PyObject* dict = nullptr;
    if (!usable(name) || Py_TYPE(obj)->tp_getattro != PyObject_GenericGetAttr || !instance_dict(obj, dict)) {
        return PyObject_GetAttr(obj, name);
    }
    bool failed = false;
    const Entry* e = resolve(obj, dict, name, failed);
    if (failed) return nullptr;
    if (e == nullptr) return PyObject_GetAttr(obj, name);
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
    if (!usable(name) || Py_TYPE(obj)->tp_getattro != PyObject_GenericGetAttr || !instance_dict(obj, dict)) {
        return _PyObject_GetMethod(obj, name, callable) != 0;
    }
    bool failed = false;
    const Entry* e = resolve(obj, dict, name, failed);
    if (failed) return false;
    if (e == nullptr) return _PyObject_GetMethod(obj, name, callable) != 0;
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
    if (e == nullptr || (e->descr != nullptr && is_data(e->descr))) return PyObject_SetAttr(obj, name, value);
    // Storing the object the dictionary already holds changes nothing, for
    // the host too (no watcher is told): `lasterror = 0` over 0.
    if (e->value == value) return 0;
    Py_INCREF(dict);
    const int status = PyDict_SetItem(dict, name, value);
    Py_DECREF(dict);
    return status;
}

}  // namespace qlh::lookup
