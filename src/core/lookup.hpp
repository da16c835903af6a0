// Attribute lookups the host's way, with their answers remembered.
//
// `obj.name`, `obj.name(...)` and `obj.name = value` on an object whose type
// uses the generic attribute slots resolve as the host resolves them: the
// type's attribute through the MRO (a data descriptor first), then the
// instance dictionary, then the type's attribute. What the type and the
// instance dictionary hold for the name is remembered per (type, instance
// dictionary, name) and used again only while
//  - the type's version tag is the same (the host gives a type a new tag, or
//    none, whenever it or one of its bases changes), and
//  - the instance dictionary has not changed that name (a dictionary watcher
//    forgets the entry before the dictionary changes, and every entry of a
//    dictionary that is cleared, copied into or freed).
// Descriptors are still called on every lookup, so a property or a method
// binding runs as it would for the host. Anything else goes to the host's
// own lookup: another attribute slot (`__getattr__`, `__getattribute__`,
// `__setattr__`), a name that is not found, an instance dictionary with a key
// that is not an exact str (its comparison could run Python code), or no
// dictionary watcher to spare.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ref.hpp"

namespace qlh::lookup {

// Registers the dictionary watcher; without one every lookup is the host's.
void init() noexcept;

namespace detail {

// What one (type, instance dictionary, name) resolved to. `descr` is the
// type's attribute (borrowed from the type's dictionaries: valid while the
// version tag is), `value` the instance dictionary's entry (borrowed: valid
// until the watcher forgets it). `name` is held.
struct Entry {
    PyTypeObject* type = nullptr;
    PyObject* dict = nullptr;  // nullptr: the object has no instance dictionary
    PyObject* name = nullptr;
    PyObject* descr = nullptr;
    PyObject* value = nullptr;
    unsigned int version = 0;
};

inline constexpr int kSlotBits = 10;
inline std::uint64_t changes = 0;  // see lookup::changes()
inline Entry table[std::size_t{1} << kSlotBits];

inline std::size_t slot(const void* owner, const PyObject* name) noexcept {
    const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner));
    const auto b = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name));
    return static_cast<std::size_t>(((a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL)) >> (64 - kSlotBits));
}

// Where, from the object, the host keeps the dictionary of an object whose
// type has a managed dictionary: learned from the host's own answer
// (_PyObject_GetDictPtr) and the same for every such object, or 0 while not
// known (and for good once two answers disagree).
inline std::ptrdiff_t managed_dict_at = 0;
inline bool managed_dict_varies = false;

// The object's instance dictionary (nullptr when it has none). False when
// only the host can tell (a managed dictionary that could not be made).
inline bool instance_dict(PyObject* obj, PyObject*& dict) noexcept {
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
    if (PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT) && !managed_dict_varies) {
        const std::ptrdiff_t at = reinterpret_cast<char*>(where) - reinterpret_cast<char*>(obj);
        if (managed_dict_at == 0) {
            managed_dict_at = at;
        } else if (managed_dict_at != at) {
            managed_dict_at = 0;
            managed_dict_varies = true;
        }
    }
    dict = *where;
    return true;
}

// The object's instance dictionary as far as it can be told without asking
// the host, for comparison with remembered dictionaries only: what is kept
// at the learned place of a managed dictionary may be the host's inline
// values instead, which then match no remembered entry. False: ask the host
// (instance_dict).
inline bool seen_dict(PyObject* obj, PyObject*& dict) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp->tp_dictoffset > 0) {
        dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + tp->tp_dictoffset);
        return true;
    }
    if (!PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) {
        dict = nullptr;
        return tp->tp_dictoffset == 0;
    }
    if (managed_dict_at == 0) return false;
    dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + managed_dict_at);
    return dict != nullptr;
}

// The attribute slot is the generic one, or the one of an exact module:
// the generic lookup first, then the module's own `__getattr__` when that
// finds nothing. For a module only the instance dictionary's answers are
// taken here (descriptors of the module type and misses go to the host).
inline bool generic_getattr(const PyTypeObject* tp) noexcept {
    return tp->tp_getattro == PyObject_GenericGetAttr || tp == &PyModule_Type;
}

inline bool version_valid(const PyTypeObject* tp) noexcept {
    return (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
}

inline bool holds(const Entry& e, PyTypeObject* tp, PyObject* dict, PyObject* name) noexcept {
    return e.name == name && e.type == tp && e.dict == dict && e.version == tp->tp_version_tag && version_valid(tp);
}

// The remembered entry, if it still holds. An entry lives in one of two
// neighbouring slots (s and s ^ 1), so two names whose slots collide do not
// push each other out on every call.
inline const Entry* known(PyTypeObject* tp, PyObject* dict, PyObject* name) noexcept {
    const std::size_t s = slot(dict != nullptr ? static_cast<void*>(dict) : static_cast<void*>(tp), name);
    if (holds(table[s], tp, dict, name)) return &table[s];
    if (holds(table[s ^ 1], tp, dict, name)) return &table[s ^ 1];
    return nullptr;
}

PyObject* get(PyObject* obj, PyObject* name);
bool method(PyObject* obj, PyObject* name, PyObject** callable);
int set(PyObject* obj, PyObject* name, PyObject* value);

// What a dictionary was found to hold for a name (see item()): `value` is
// borrowed (valid while the count of changes is `changes`), `name` held.
struct Item {
    PyObject* dict = nullptr;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    std::uint64_t changes = 0;
};
inline constexpr std::size_t kItems = 64;
inline Item items[kItems];
PyObject* look_up_item(PyObject* dict, PyObject* name);

}  // namespace detail

// dict[name], as PyDict_GetItemWithError gives it: borrowed, or nullptr
// (with an error set if the lookup failed). A value found in an exact dict
// for an interned name is remembered, the dictionary watched, and the answer
// given again while no watched dictionary has changed.
inline PyObject* item(PyObject* dict, PyObject* name) {
    const detail::Item& e = detail::items[detail::slot(dict, name) % detail::kItems];
    if (e.dict == dict && e.name == name && e.changes == detail::changes) return e.value;
    return detail::look_up_item(dict, name);
}

// What obj.name gives when the remembered answer needs no descriptor to be
// called (an instance attribute, or a plain class attribute): borrowed, or
// nullptr when only a full lookup can tell.
inline PyObject* plain_get(PyObject* obj, PyObject* name) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* dict = nullptr;
    if (!detail::generic_getattr(tp) || !detail::seen_dict(obj, dict)) return nullptr;
    const detail::Entry* e = detail::known(tp, dict, name);
    if (e == nullptr) return nullptr;
    if (e->descr == nullptr) return e->value;
    if (Py_TYPE(e->descr)->tp_descr_get == nullptr && tp != &PyModule_Type) {
        return e->value != nullptr ? e->value : e->descr;
    }
    return nullptr;
}

// What obj.name(...) calls when the remembered answer needs no descriptor
// to be called: an instance attribute over anything but a data descriptor,
// or a method descriptor of the type that the instance does not shadow
// (then `unbound`: called with obj first). Borrowed, or nullptr.
inline PyObject* plain_method(PyObject* obj, PyObject* name, bool& unbound) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* dict = nullptr;
    unbound = false;
    if (!detail::generic_getattr(tp) || !detail::seen_dict(obj, dict)) return nullptr;
    const detail::Entry* e = detail::known(tp, dict, name);
    if (e == nullptr) return nullptr;
    PyObject* descr = e->descr;
    if (descr == nullptr) return e->value;
    if (PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR) && tp != &PyModule_Type) {
        unbound = e->value == nullptr;
        return unbound ? descr : e->value;
    }
    return nullptr;
}

// obj.name: a new reference, or NULL with an error set (PyObject_GetAttr).
inline PyObject* get(PyObject* obj, PyObject* name) {
    if (PyObject* found = plain_get(obj, name)) return Py_NewRef(found);
    return detail::get(obj, name);
}

// What obj.name(...) calls, as PyObject_VectorcallMethod finds it: a new
// reference in *callable (NULL with an error set), and true when it is to be
// called with obj as its first argument.
inline bool method(PyObject* obj, PyObject* name, PyObject** callable) {
    bool unbound = false;
    if (PyObject* found = plain_method(obj, name, unbound)) {
        *callable = Py_NewRef(found);
        return unbound;
    }
    return detail::method(obj, name, callable);
}

// Every change of every dictionary the lookups watch, counted: while the
// count is the same, no remembered answer taken from a dictionary changed.
inline std::uint64_t changes() noexcept { return detail::changes; }

// What an answer about one object depends on besides the dictionaries'
// contents: the object's type and the type's version tag (for everything
// found through the type; a changed type has a new tag, never 0), and which
// dictionary is the object's own (read where it is kept for this object).
struct Shape {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    PyObject* const* dict_at = nullptr;  // detail::no_dict when the object has none
    PyObject* dict = nullptr;
};

namespace detail {
// Where the "dictionary" of an object without one is read: always null.
inline PyObject* const no_dict = nullptr;
}  // namespace detail

// The object's shape now; false when it cannot be told cheaply.
inline bool shape_of(PyObject* obj, Shape& s) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    s.type = tp;
    s.version = tp->tp_version_tag;
    if (!detail::version_valid(tp) || s.version == 0) return false;
    char* base = reinterpret_cast<char*>(obj);
    if (tp->tp_dictoffset > 0) {
        s.dict_at = reinterpret_cast<PyObject* const*>(base + tp->tp_dictoffset);
    } else if (PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT) && detail::managed_dict_at != 0) {
        s.dict_at = reinterpret_cast<PyObject* const*>(base + detail::managed_dict_at);
    } else if (tp->tp_dictoffset == 0 && !PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) {
        s.dict_at = &detail::no_dict;
        s.dict = nullptr;
        return true;
    } else {
        return false;
    }
    s.dict = *s.dict_at;
    return s.dict != nullptr;
}

// The shape of the same object is still `s`.
inline bool same_shape(PyObject* obj, const Shape& s) noexcept {
    return Py_TYPE(obj) == s.type && s.type->tp_version_tag == s.version && *s.dict_at == s.dict;
}

// `obj.name = value` would change nothing, as the remembered answers tell:
// the instance dictionary already holds that very object for the name, and
// no data descriptor is in the way (for the host too no watcher is told), as
// with `lasterror = 0` over 0. False when it cannot be told cheaply.
inline bool store_changes_nothing(PyObject* obj, PyObject* name, PyObject* value) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* dict = nullptr;
    if (value == nullptr || tp->tp_setattro != PyObject_GenericSetAttr || !detail::seen_dict(obj, dict) ||
        dict == nullptr) {
        return false;
    }
    const detail::Entry* e = detail::known(tp, dict, name);
    return e != nullptr && e->value == value && (e->descr == nullptr || Py_TYPE(e->descr)->tp_descr_set == nullptr);
}

// obj.name = value: 0, or -1 with an error set (PyObject_SetAttr).
inline int set(PyObject* obj, PyObject* name, PyObject* value) {
    if (store_changes_nothing(obj, name, value)) return 0;
    return detail::set(obj, name, value);
}

}  // namespace qlh::lookup
