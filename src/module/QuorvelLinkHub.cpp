// The extension module: multi-phase initialisation and the assembly of the
// IlvexHub class from the code table and the method table.
//
// The module exists once per process, in one interpreter, and is never torn
// down: the create step hands back the process-wide module once it exists,
// and the exec step does nothing for that same object.
#include <cstdint>

#include "commands/class_attributes.hpp"
#include "core/py.hpp"
#include "core/runtime.hpp"
#include "core/traceback.hpp"
#include "core/unwind.hpp"
#include "module/method.hpp"
#include "module/method_table.hpp"

namespace qlh {

namespace {

constexpr const char* kModuleName = "QuorvelLinkHub";
std::int64_t first_interpreter = -1;

// Copies module_spec.<attr> to the module as <name>; a missing attribute is
// skipped, and None is skipped unless allowed.
void copy_from_module_spec(PyObject* module_spec, PyObject* module, const char* attr, const char* name, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(module_spec, attr);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
        PyErr_Clear();
        return;
    }
    Ref owned = Ref::steal(value);
    if (!allow_none && value == Py_None) return;
    check(PyObject_SetAttrString(module, name, value));
}

PyObject* create_module(PyObject* module_spec, PyModuleDef*) {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (first_interpreter == -1) {
        first_interpreter = id;
    } else if (first_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (runtime::module != nullptr) return Py_NewRef(runtime::module);
    try {
        Ref name = attr(module_spec, Ref::steal(PyUnicode_FromString("name")).get());
        Ref module = Ref::steal(PyModule_NewObject(name.get()));
        copy_from_module_spec(module_spec, module.get(), "loader", "__loader__", true);
        copy_from_module_spec(module_spec, module.get(), "origin", "__file__", true);
        copy_from_module_spec(module_spec, module.get(), "parent", "__package__", true);
        copy_from_module_spec(module_spec, module.get(), "submodule_search_locations", "__path__", false);
        return module.release();
    } catch (const PyError&) {
        return nullptr;
    }
}

// builtins[name], or NameError.
PyObject* find_builtin(PyObject* builtins, const char* name) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    PyObject* value = PyDict_GetItemWithError(builtins, key.get());
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
        raise_current();
    }
    return value;
}

void keep_builtin(PyObject* builtins, const char* name, PyObject*& slot) {
    Py_XSETREF(slot, Py_NewRef(find_builtin(builtins, name)));
}

Ref import(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

void bind(PyObject* module, PyObject* name, const Ref& value) { set_attr(module, name, value.get()); }

// The stored name of a method: private names are mangled as in a class body.
Ref stored_name(const char* name) {
    const std::string_view n(name);
    const bool is_private = n.starts_with("__") && !n.ends_with("__");
    return Ref::steal(is_private ? PyUnicode_FromFormat("_IlvexHub%s", name) : PyUnicode_FromString(name));
}

Ref make_class() {
    Ref ns = Ref::steal(PyDict_New());
    check(PyDict_SetItemString(ns.get(), "__module__", py_str(kModuleName).get()));
    check(PyDict_SetItemString(ns.get(), "__qualname__", py_str("IlvexHub").get()));
    commands::add_class_attributes(ns.get());
    for (const MethodRow& row : method_table()) {
        if (row.body == nullptr) {
            PyErr_Format(PyExc_SystemError, "method %s has no body", row.name);
            raise_current(row.where);
        }
        check(PyDict_SetItem(ns.get(), stored_name(row.name).get(), make_method(row).get()));
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    Ref name = py_str("IlvexHub");
    return call(reinterpret_cast<PyObject*>(&PyType_Type), {name.get(), bases.get(), ns.get()});
}

// Steps that fail from here on add the "init" traceback entry.
void initialise(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    const int present = PyDict_Contains(modules, py_str(kModuleName).get());
    check(present);
    if (!present) check(PyDict_SetItemString(modules, kModuleName, module));

    Ref builtins = import("builtins");
    PyObject* builtins_dict = PyModule_GetDict(builtins.get());
    // `range` is looked up with the others, so that a host without it fails
    // here with NameError, but no body uses it: it is not kept.
    find_builtin(builtins_dict, "range");
    keep_builtin(builtins_dict, "print", runtime::builtin_print);
    keep_builtin(builtins_dict, "ValueError", runtime::builtin_ValueError);
    keep_builtin(builtins_dict, "open", runtime::builtin_open);

    bind(module, names::serial, import("serial"));
    bind(module, names::time, import("time"));
    bind(module, names::math, import("math"));
    {
        // `time` is rebound to the class datetime.time on purpose: the module
        // attribute `time` is that class (SaveHistory reads time.min and
        // time.max through it), and the time module is `time_module`.
        Ref datetime_module = import("datetime");
        bind(module, names::datetime, attr(datetime_module.get(), names::datetime));
        bind(module, names::time, attr(datetime_module.get(), names::time));
    }
    bind(module, names::io, import("io"));
    bind(module, names::sys, import("sys"));
    bind(module, names::binascii, import("binascii"));
    bind(module, names::time_module, import("time"));
    bind(module, names::struct_, import("struct"));
    // binascii is requested a second time on purpose: the sequence of import
    // requests is part of the module's contract (an import hook or a
    // replaced builtins.__import__ sees each one); the binding is the same.
    bind(module, names::binascii, import("binascii"));

    init_method_type();
    bind(module, Ref::steal(PyUnicode_InternFromString("IlvexHub")).get(), make_class());
    // An empty `__test__` dict is part of the module's surface: doctest reads
    // extra tests from `__test__`, and this one adds none.
    bind(module, Ref::steal(PyUnicode_InternFromString("__test__")).get(), Ref::steal(PyDict_New()));
}

int exec_module(PyObject* module) {
    if (runtime::module != nullptr) {
        if (runtime::module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'QuorvelLinkHub' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    runtime::module = Py_NewRef(module);
    bool add_entry = false;
    try {
        names::init();
        static bool exit_function_added = false;  // once, though a failed import may be retried
        if (!exit_function_added && Py_AtExit([] { detail::finalized = true; }) != 0) {
            PyErr_SetString(PyExc_RuntimeError, "QuorvelLinkHub: the host has no room for another exit function "
                                                "(Py_AtExit); import the module earlier");
            raise_current();
        }
        exit_function_added = true;
        Ref builtins = import("builtins");
        check(PyObject_SetAttrString(module, "__builtins__", builtins.get()));

        const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
        const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
        if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
            check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                   "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                                   PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major, minor));
        }
        add_entry = true;
        initialise(module);
        return 0;
    } catch (const PyError& e) {
        if (add_entry) add_traceback("init QuorvelLinkHub", e.where);
    } catch (ForcedUnwind&) {
        throw;  // a thread ended by the host (see guarded in method.cpp)
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "QuorvelLinkHub: unexpected C++ exception during initialisation");
    }
    Py_CLEAR(runtime::module);
    return -1;
}

PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = kModuleName,
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = no_functions,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace qlh

PyMODINIT_FUNC PyInit_QuorvelLinkHub() { return PyModuleDef_Init(&qlh::module_def); }
