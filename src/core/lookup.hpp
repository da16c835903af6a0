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

#include "core/ref.hpp"

namespace qlh::lookup {

// Registers the dictionary watcher; without one every lookup is the host's.
void init() noexcept;

// obj.name: a new reference, or NULL with an error set (PyObject_GetAttr).
PyObject* get(PyObject* obj, PyObject* name);

// What obj.name(...) calls, as PyObject_VectorcallMethod finds it: a new
// reference in *callable (NULL with an error set), and true when it is to be
// called with obj as its first argument.
bool method(PyObject* obj, PyObject* name, PyObject** callable);

// obj.name = value: 0, or -1 with an error set (PyObject_SetAttr).
int set(PyObject* obj, PyObject* name, PyObject* value);

}  // namespace qlh::lookup
