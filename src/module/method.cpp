#include "module/method.hpp"

#include <cstddef>
#include <exception>
#include <new>
#include <string>

#include "core/py.hpp"
#include "core/traceback.hpp"
#include "core/unwind.hpp"

namespace qlh {

namespace {

constexpr std::size_t kMaxParams = 4;  // self + three

// The collector's clear step can leave the object alive (another garbage
// object still holds it) and reachable again (gc.get_objects()). So `name`
// and `qualname` are never NULL: clearing puts the empty text in their place,
// as the host does for its own functions, and `module` and `doc` become None.
// `dict` may be NULL (made again on first use).
struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodRow* row;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;  // NULL only after `del m.__module__`
    PyObject* doc;     // likewise
    PyObject* signature;        // __text_signature__
    PyObject* traceback_name;   // "QuorvelLinkHub.IlvexHub.<name>"
    PyObject* params[kMaxParams];  // interned: self, then the row's
    int nparams;                   // self included
};

MethodObject* as_method(PyObject* o) { return reinterpret_cast<MethodObject*>(o); }

const char* traceback_name(const MethodObject* m) { return PyUnicode_AsUTF8(m->traceback_name); }

// Argument errors: the method's own line.
PyObject* argument_error(const MethodObject* m) {
    add_traceback(traceback_name(m), m->row->where);
    return nullptr;
}

PyObject* count_error(const MethodObject* m, const char* kind, Py_ssize_t count, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", m->row->name, kind,
                 count, count == 1 ? "" : "s", given);
    return argument_error(m);
}

PyObject* keyword_error(const MethodObject* m, const char* what, PyObject* key) {
    if (key == nullptr) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", m->row->name);
    } else {
        PyErr_Format(PyExc_TypeError, what, m->row->name, key);
    }
    return argument_error(m);
}

constexpr const char* kUnexpected = "%s() got an unexpected keyword argument '%U'";
constexpr const char* kMultiple = "%s() got multiple values for keyword argument '%U'";

int find_param(const MethodObject* m, PyObject* key, int limit) {
    for (int i = 0; i < limit; ++i) {
        if (m->params[i] == key) return i;
    }
    for (int i = 0; i < limit; ++i) {
        if (PyUnicode_Compare(m->params[i], key) == 0) return i;
    }
    return -1;
}

// Runs `work` as the body of m: a C++ PyError becomes NULL with the
// method's traceback entry; nothing else escapes but the forced unwind with
// which the host ends a thread that wants the interpreter lock while the
// interpreter finalizes (pthread_exit): it passes on. Hence no frame here,
// nor in any slot below, is noexcept: the body runs Python code, which can
// take the lock, and a noexcept frame in that unwind is std::terminate.
template <class F>
PyObject* guarded(MethodObject* m, F&& work) {
    try {
        Ref result = work();
        if (!result) {
            PyErr_Format(PyExc_SystemError, "%s() returned no result", m->row->name);
            throw PyError{m->row->where};
        }
        return result.release();
    } catch (const PyError& e) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "%s() failed without setting an exception", m->row->name);
        }
        add_traceback(traceback_name(m), e.where);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        add_traceback(traceback_name(m), m->row->where);
    } catch (ForcedUnwind&) {
        throw;
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "%s() raised an unexpected C++ exception", m->row->name);
        add_traceback(traceback_name(m), m->row->where);
    }
    return nullptr;
}

PyObject* run_body(MethodObject* m, PyObject* const* argv) {
    return guarded(m, [&] { return m->row->body(Call{argv}); });
}

// The arguments, keyword values included, are held by the caller for the
// whole call: a call made with a keywords dict reaches the method through
// the host's call layer, which holds its own references to the values, so
// emptying that dict while the body runs frees nothing the body uses.

// self, then *args; keywords: only self. args[nargs + i] is the value of
// kwnames[i].
PyObject* call_varargs(MethodObject* m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* self = nargs > 0 ? args[0] : nullptr;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key)) return keyword_error(m, nullptr, nullptr);
        if (find_param(m, key, 1) != 0) return keyword_error(m, kUnexpected, key);
        if (self != nullptr) return keyword_error(m, kMultiple, key);
        self = args[nargs + i];
    }
    if (self == nullptr) return count_error(m, "at least", 1, 0);
    Ref rest = Ref::steal_or_null(PyTuple_New(nargs > 1 ? nargs - 1 : 0));
    if (!rest) return nullptr;
    for (Py_ssize_t i = 1; i < nargs; ++i) PyTuple_SET_ITEM(rest.get(), i - 1, Py_NewRef(args[i]));
    PyObject* argv[2] = {self, rest.get()};
    return run_body(m, argv);
}

// The binder: positional arguments in order, then keywords by name, then
// the default of `showstamp`.
PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    MethodObject* m = as_method(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (m->row->shape == Shape::VarArgs) return call_varargs(m, args, nargs, kwnames);

    const int total = m->nparams;
    const int required = m->row->shape == Shape::Showstamp ? total - 1 : total;
    if (nargs == total && kwnames == nullptr) return run_body(m, args);

    const char* too_many = m->row->shape == Shape::Fixed ? "exactly" : "at most";
    const char* too_few = m->row->shape == Shape::Fixed ? "exactly" : "at least";
    if (nargs > total) return count_error(m, too_many, total, nargs);

    PyObject* argv[kMaxParams] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) argv[i] = args[i];

    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key)) return keyword_error(m, nullptr, nullptr);
        int index = find_param(m, key, total);
        if (index < 0) return keyword_error(m, kUnexpected, key);
        if (argv[index] != nullptr) return keyword_error(m, kMultiple, key);
        argv[index] = args[nargs + i];
    }
    for (int i = 0; i < required; ++i) {
        if (argv[i] == nullptr) return count_error(m, too_few, required, i);
    }
    if (argv[total - 1] == nullptr) argv[total - 1] = Py_True;  // showstamp
    return run_body(m, argv);
}

PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_method(self)->qualname, self);
}

PyObject* method_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_method(self)->qualname); }

int method_traverse(PyObject* self, visitproc visit, void* arg) {
    MethodObject* m = as_method(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(m->dict);
    Py_VISIT(m->name);
    Py_VISIT(m->qualname);
    Py_VISIT(m->module);
    Py_VISIT(m->doc);
    return 0;
}

// Breaks cycles through the fields the host may have set, leaving values
// that every slot can still use (see MethodObject).
int method_clear(PyObject* self) {
    MethodObject* m = as_method(self);
    Py_CLEAR(m->dict);
    // The empty text is the interpreter's own immortal object: no allocation.
    Py_SETREF(m->name, PyUnicode_New(0, 0));
    Py_SETREF(m->qualname, PyUnicode_New(0, 0));
    Py_SETREF(m->module, Py_NewRef(Py_None));
    Py_SETREF(m->doc, Py_NewRef(Py_None));
    return 0;
}

void method_dealloc(PyObject* self) {
    MethodObject* m = as_method(self);
    PyObject_GC_UnTrack(self);
    if (m->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_CLEAR(m->dict);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->module);
    Py_CLEAR(m->doc);
    Py_CLEAR(m->signature);
    Py_CLEAR(m->traceback_name);
    for (PyObject*& p : m->params) Py_CLEAR(p);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* get_text(PyObject* self, void* closure) {
    PyObject* MethodObject::*field = closure == nullptr ? &MethodObject::name : &MethodObject::qualname;
    return Py_NewRef(as_method(self)->*field);
}

int set_text(PyObject* self, PyObject* value, void* closure) {
    const bool qual = closure != nullptr;
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", qual ? "__qualname__" : "__name__");
        return -1;
    }
    PyObject*& slot = qual ? as_method(self)->qualname : as_method(self)->name;
    Py_SETREF(slot, Py_NewRef(value));
    return 0;
}

PyObject* get_signature(PyObject* self, void*) { return Py_NewRef(as_method(self)->signature); }

int qual_tag;  // closure marker for __qualname__

PyGetSetDef method_getset[] = {
    {"__name__", get_text, set_text, nullptr, nullptr},
    {"__qualname__", get_text, set_text, nullptr, &qual_tag},
    {"__text_signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef method_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(MethodObject, module), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(MethodObject, doc), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(MethodObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(MethodObject, weakrefs), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MethodObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
    {Py_tp_methods, method_methods},
    {Py_tp_members, method_members},
    {Py_tp_getset, method_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_descr_get)},
    {0, nullptr},
};

PyType_Spec method_spec = {
    .name = "QuorvelLinkHub.hub_method",
    .basicsize = sizeof(MethodObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_DISALLOW_INSTANTIATION |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = method_slots,
};

// Created once, never released.
PyTypeObject* method_type = nullptr;

std::string text_signature(const MethodRow& row) {
    std::string sig = "(self";
    if (row.shape == Shape::VarArgs) return sig + ", *args)";
    for (const char* p : row.params) {
        if (p == nullptr) break;
        sig += ", ";
        sig += p;
    }
    if (row.shape == Shape::Showstamp) sig += "=True";
    return sig + ")";
}

}  // namespace

void init_method_type() {
    if (method_type == nullptr) {
        method_type = reinterpret_cast<PyTypeObject*>(Ref::steal(PyType_FromSpec(&method_spec)).release());
    }
}

Ref make_method(const MethodRow& row) {
    Ref obj = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(MethodObject, method_type)));
    MethodObject* m = as_method(obj.get());
    m->vectorcall = method_vectorcall;
    m->row = &row;
    m->dict = m->weakrefs = m->name = m->qualname = m->module = m->doc = m->signature = m->traceback_name = nullptr;
    for (PyObject*& p : m->params) p = nullptr;
    m->nparams = 0;

    m->name = Ref::steal(PyUnicode_InternFromString(row.name)).release();
    m->qualname = Ref::steal(PyUnicode_FromFormat("IlvexHub.%s", row.name)).release();
    m->module = Ref::steal(PyUnicode_InternFromString("QuorvelLinkHub")).release();
    m->doc = Py_NewRef(Py_None);
    m->signature = py_str(text_signature(row)).release();
    m->traceback_name = Ref::steal(PyUnicode_FromFormat("QuorvelLinkHub.IlvexHub.%s", row.name)).release();
    m->params[m->nparams++] = Ref::steal(PyUnicode_InternFromString("self")).release();
    if (row.shape != Shape::VarArgs) {
        for (const char* p : row.params) {
            if (p == nullptr) break;
            m->params[m->nparams++] = Ref::steal(PyUnicode_InternFromString(p)).release();
        }
    }
    // Visible to the collector only once every field is set.
    PyObject_GC_Track(obj.get());
    return obj;
}

}  // namespace qlh
