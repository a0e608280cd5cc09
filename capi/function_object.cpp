#include "capi/function_object.hpp"

#include "capi/ref.hpp"

#include <cassert>

namespace tamrio::capi {

namespace {

// Owns a reference to each object it points at, while descriptor is only borrowed. Entries of
// names past the descriptor's count stay null.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDescriptor *descriptor;
    PyObject *name;                   // interned
    PyObject *names[max_parameters];  // interned parameter names
    PyObject *globals;
    PyObject *defaults;     // (None, ...) or None
    PyObject *annotations;  // dict of texts
    PyObject *signature;    // built on first request
};

Function *as_function(PyObject *self) { return reinterpret_cast<Function *>(self); }

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames)
{
    Function *function = as_function(self);
    const FunctionDescriptor &descriptor = *function->descriptor;
    // Left uninitialised: the binder fills the first count entries, and only on success, so body
    // must not read past them. No reference is taken, as the caller keeps the arguments alive
    // during the call.
    PyObject *values[max_parameters];  // borrowed
    if (descriptor.bind(descriptor, function->names, args, nargsf, kwnames, values) < 0) {
        return nullptr;
    }
    PyObject *result = descriptor.body(values);
    // A body must return either a result with no exception set or null with one set; a mix of the
    // two would surface later as an unrelated error.
    assert((result == nullptr) == (PyErr_Occurred() != nullptr));
    return result;
}

int function_traverse(PyObject *self, visitproc visit, void *arg)
{
    Function *function = as_function(self);
    // name and names are left out because strings refer to no other object and so cannot be part
    // of a cycle.
    Py_VISIT(function->globals);
    Py_VISIT(function->defaults);
    Py_VISIT(function->annotations);
    Py_VISIT(function->signature);
    // An instance of a heap type owns a reference to its type, so the collector has to be told of
    // it to count references correctly.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Breaks reference cycles for the collector and also serves function_dealloc. Py_CLEAR nulls each
// field before dropping the reference, so code run by that drop never meets a dangling pointer,
// and a second run does nothing.
int function_clear(PyObject *self)
{
    Function *function = as_function(self);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->signature);
    return 0;
}

void function_dealloc(PyObject *self)
{
    Function *function = as_function(self);
    // Comes first, so that a collection started by the releases below cannot traverse a
    // half-dismantled object. It is also harmless on an object that new_function gave up before
    // tracking.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(function->name);
    for (PyObject *&name : function->names) {
        Py_CLEAR(name);
    }
    // Read before the memory is freed, and released only afterwards, because the type must outlive
    // the freeing of its instance.
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self)
{
    Function *function = as_function(self);
    return PyUnicode_FromFormat(function->descriptor->repr_format, function->name);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_function(self)->name); }
PyObject *get_globals(PyObject *self, void *) { return Py_NewRef(as_function(self)->globals); }
PyObject *get_defaults(PyObject *self, void *) { return Py_NewRef(as_function(self)->defaults); }
PyObject *get_annotations(PyObject *self, void *)
{
    return Py_NewRef(as_function(self)->annotations);
}

// inspect.signature() finds the real parameters here: the type is no host
// function, so inspect could not read them off a code object.
PyObject *build_signature(Function *function)
{
    const FunctionDescriptor &descriptor = *function->descriptor;
    Ref inspect(PyImport_ImportModule("inspect"));
    if (!inspect) {
        return nullptr;
    }
    Ref parameter_type(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter_type) {
        return nullptr;
    }
    Ref kind(PyObject_GetAttrString(parameter_type.get(), "POSITIONAL_OR_KEYWORD"));
    if (!kind) {
        return nullptr;
    }
    const Py_ssize_t count = descriptor.count;
    Ref parameters(PyList_New(count));
    if (!parameters) {
        return nullptr;
    }
    // PyList_New leaves its slots null and the list's own cleanup accepts that, so returning early
    // from this loop releases just the parameters made so far.
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref keywords(Py_BuildValue("{ss}", "annotation", descriptor.annotations[i]));
        if (!keywords) {
            return nullptr;
        }
        // With count 3 and required 1, indexes 1 and 2 get a default of None, while index 0 gets
        // no default and stays mandatory.
        if (i >= descriptor.required &&
            PyDict_SetItemString(keywords.get(), "default", Py_None) < 0) {
            return nullptr;
        }
        Ref positional(PyTuple_Pack(2, function->names[i], kind.get()));
        if (!positional) {
            return nullptr;
        }
        PyObject *parameter =
            PyObject_Call(parameter_type.get(), positional.get(), keywords.get());
        if (parameter == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(parameters.get(), i, parameter);  // steals
    }
    Ref signature_type(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature_type) {
        return nullptr;
    }
    Ref keywords(Py_BuildValue("{ss}", "return_annotation", descriptor.return_annotation));
    if (!keywords) {
        return nullptr;
    }
    // Signature takes the whole sequence of parameters as one argument, hence the list inside a
    // tuple of one.
    Ref positional(PyTuple_Pack(1, parameters.get()));
    if (!positional) {
        return nullptr;
    }
    return PyObject_Call(signature_type.get(), positional.get(), keywords.get());
}

PyObject *get_signature(PyObject *self, void *)
{
    Function *function = as_function(self);
    // Only a successful build is kept, so a failed one is tried again at the next read.
    if (function->signature == nullptr) {
        PyObject *signature = build_signature(function);
        if (signature == nullptr) {
            return nullptr;
        }
        // Building runs host code, which may have let another thread build it first.
        if (function->signature == nullptr) {
            function->signature = signature;
        }
        else {
            Py_DECREF(signature);
        }
    }
    return Py_NewRef(function->signature);
}

// A plain string, rather than a tuple, is what tells pickle to store the object as a reference to
// a global of that name.
PyObject *function_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_function(self)->name); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef pickled_by_name_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Gives the methods slot a valid empty table for types whose functions do not pickle by name.
PyMethodDef no_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec reads this entry to learn where the call pointer sits in an instance. The type's
// vectorcall flag relies on it, and so new_function must set that field in each instance.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

// No tp_new: only the modules' load sequences make these. No tp_descr_get:
// stored on a class, a function stays a plain callable, never a method. No
// tp_doc, so __doc__ is None. __module__ comes from the type's dotted name.
PyObject *new_function_type(const char *type_name, bool pickled_by_name)
{
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_getset, function_getset},
        {Py_tp_methods, pickled_by_name ? pickled_by_name_methods : no_methods},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    // The type copies what it keeps of these two; the tables they point to are static.
    PyType_Spec blueprint = {
        type_name,
        sizeof(Function),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject *type = PyType_FromSpec(&blueprint);
    if (type == nullptr && !PyErr_Occurred()) {
        // The host (3.13) fails one of its allocations here without saying so.
        PyErr_NoMemory();
    }
    return type;
}

PyObject *new_function(PyObject *type, const FunctionDescriptor &descriptor, PyObject *globals)
{
    // The allocation sets up only the object header. Each pointer field must therefore be given a
    // value before self takes ownership below, since from then on a failure runs function_dealloc,
    // which reads them all.
    Function *function = PyObject_GC_New(Function, reinterpret_cast<PyTypeObject *>(type));
    if (function == nullptr) {
        return nullptr;
    }
    function->vectorcall = function_vectorcall;
    // Keeps the address, not a copy, which is why the descriptor must outlive the function.
    function->descriptor = &descriptor;
    function->name = nullptr;
    for (PyObject *&name : function->names) {
        name = nullptr;
    }
    function->globals = Py_NewRef(globals);
    function->defaults = nullptr;
    function->annotations = nullptr;
    function->signature = nullptr;
    Ref self(reinterpret_cast<PyObject *>(function));

    function->name = PyUnicode_InternFromString(descriptor.name);
    if (function->name == nullptr) {
        return nullptr;
    }
    Ref annotations(PyDict_New());
    if (!annotations) {
        return nullptr;
    }
    // Interned names let a binder match most keywords by comparing pointers. The same string
    // objects serve as the keys of the annotations.
    for (Py_ssize_t i = 0; i < descriptor.count; ++i) {
        function->names[i] = PyUnicode_InternFromString(descriptor.parameters[i]);
        if (function->names[i] == nullptr) {
            return nullptr;
        }
        Ref text(PyUnicode_FromString(descriptor.annotations[i]));
        if (!text || PyDict_SetItem(annotations.get(), function->names[i], text.get()) < 0) {
            return nullptr;
        }
    }
    // Added after the parameters, so the dictionary lists them in declared order with the result
    // last.
    Ref text(PyUnicode_FromString(descriptor.return_annotation));
    if (!text || PyDict_SetItemString(annotations.get(), "return", text.get()) < 0) {
        return nullptr;
    }
    function->annotations = annotations.release();
    // With count 3 and required 1 this is 2, and __defaults__ becomes (None, None). With no
    // optional parameter it is None itself, as on a host function, and not an empty tuple.
    const Py_ssize_t optional = descriptor.count - descriptor.required;
    if (optional > 0) {
        function->defaults = PyTuple_New(optional);
        if (function->defaults == nullptr) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < optional; ++i) {
            PyTuple_SET_ITEM(function->defaults, i, Py_NewRef(Py_None));
        }
    }
    else {
        function->defaults = Py_NewRef(Py_None);
    }
    // Tracking waits until the fields are complete, so the collector never sees a function still
    // being filled.
    PyObject_GC_Track(self.get());
    return self.release();
}

}  // namespace tamrio::capi
