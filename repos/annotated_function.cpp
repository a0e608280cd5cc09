/*
 * Builds a Python object that wraps a C++ function of no arguments and gives it the attributes of
 * a Python function. The factory at the end readies the static type, collects the references and
 * fills in one instance. A call from Python reaches `call` through the instance's vectorcall slot,
 * which checks the arguments and then runs the stored body. The annotations dict is shared state:
 * the setter replaces it, and the signature is worked out from it at each read. The three owned
 * references take part in cyclic garbage collection.
 */
#include "repos/annotated_function.hpp"

#include <cstddef>

#include "capi/ref.hpp"

namespace tamrio::repos {

namespace {

// `name` is a bare pointer, neither copied nor freed here, so its text must outlive the object.
// The three PyObject fields are owned references.
struct AnnotatedFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const char *name;
    NoArgumentBody body;
    PyObject *module;       // the module's __name__, as a function keeps it
    PyObject *globals;
    PyObject *annotations;  // a dict, replaceable like a function's
};

AnnotatedFunction *as_function(PyObject *self)
{
    return reinterpret_cast<AnnotatedFunction *>(self);
}

PyObject *call(PyObject *self, PyObject *const *, std::size_t nargsf, PyObject *kwnames)
{
    AnnotatedFunction *function = as_function(self);
    // The texts and the order of the checks of a no-argument builtin.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", function->name);
        return nullptr;
    }
    // The macro masks off the flag bit that vectorcall may set in nargsf, so the raw value must
    // not be compared with zero.
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (given != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", function->name,
                     given);
        return nullptr;
    }
    return function->body();
}

int traverse(PyObject *self, visitproc visit, void *arg)
{
    AnnotatedFunction *function = as_function(self);
    Py_VISIT(function->module);
    Py_VISIT(function->globals);
    Py_VISIT(function->annotations);
    return 0;
}

int clear(PyObject *self)
{
    AnnotatedFunction *function = as_function(self);
    Py_CLEAR(function->module);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->annotations);
    return 0;
}

// Untracking comes first so that the collector cannot traverse a half-cleared object. Py_CLEAR
// skips null fields, so running `clear` again after the collector already did is harmless.
void dealloc(PyObject *self)
{
    PyObject_GC_UnTrack(self);
    clear(self);
    PyObject_GC_Del(self);
}

PyObject *repr(PyObject *self)
{
    return PyUnicode_FromFormat("<built-in function %s>", as_function(self)->name);
}

PyObject *get_name(PyObject *self, void *)
{
    return PyUnicode_FromString(as_function(self)->name);
}

PyObject *get_none(PyObject *, void *)
{
    return Py_NewRef(Py_None);
}

// Hands out the dict itself, not a copy, so edits made in place show up in the next
// `__signature__`.
PyObject *get_annotations(PyObject *self, void *)
{
    return Py_NewRef(as_function(self)->annotations);
}

int set_annotations(PyObject *self, PyObject *value, void *)
{
    // A null value means `del`, which is refused like any non-dict, None included.
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    // Py_SETREF stores the new dict before releasing the old one, whose release may run code that
    // reads this field.
    Py_SETREF(as_function(self)->annotations, Py_NewRef(value));
    return 0;
}

// inspect.Signature((), return_annotation=...): the function takes nothing.
PyObject *get_signature(PyObject *self, void *)
{
    Ref inspect(PyImport_ImportModule("inspect"));
    if (!inspect) {
        return nullptr;
    }
    Ref signature_type(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature_type) {
        return nullptr;
    }
    PyObject *annotation = nullptr;
    if (PyDict_GetItemStringRef(as_function(self)->annotations, "return", &annotation) < 0) {
        return nullptr;
    }
    Ref returned(annotation);
    // The lookup gives 0 and a null pointer when "return" is absent; Signature.empty then stands
    // for "no annotation".
    if (!returned) {
        returned.reset(PyObject_GetAttrString(signature_type.get(), "empty"));
        if (!returned) {
            return nullptr;
        }
    }
    Ref parameters(PyTuple_New(0));
    if (!parameters) {
        return nullptr;
    }
    Ref keyword(Py_BuildValue("(s)", "return_annotation"));
    if (!keyword) {
        return nullptr;
    }
    // Vectorcall layout: keyword values follow the positional ones and are not counted. The 1
    // covers the empty parameter tuple; the second entry pairs with the single name in `keyword`.
    PyObject *args[] = {parameters.get(), returned.get()};
    return PyObject_Vectorcall(signature_type.get(), args, 1, keyword.get());
}

PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_T_OBJECT_EX raises AttributeError for a null field. `__module__` can be assigned or deleted,
// `__globals__` only read.
PyMemberDef members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(AnnotatedFunction, module), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(AnnotatedFunction, globals), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject annotated_function_type = [] {
    PyTypeObject type{};
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = "tamrio.repos.annotated_function";
    type.tp_basicsize = sizeof(AnnotatedFunction);
    type.tp_dealloc = dealloc;
    type.tp_vectorcall_offset = offsetof(AnnotatedFunction, vectorcall);
    type.tp_repr = repr;
    // tp_call forwards to the function found at tp_vectorcall_offset, so both calling routes run
    // the same checks.
    type.tp_call = PyVectorcall_Call;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_traverse = traverse;
    type.tp_clear = clear;
    type.tp_members = members;
    type.tp_getset = getset;
    return type;
}();

}  // namespace

PyObject *new_annotated_function(const char *name, NoArgumentBody body, PyObject *module_globals,
                                 const char *return_annotation)
{
    // Repeat calls return at once when the type is already ready.
    if (PyType_Ready(&annotated_function_type) < 0) {
        return nullptr;
    }
    PyObject *module_name = nullptr;
    if (PyDict_GetItemStringRef(module_globals, "__name__", &module_name) < 0) {
        return nullptr;
    }
    Ref module(module_name);
    Ref annotations(Py_BuildValue("{ss}", "return", return_annotation));
    if (!annotations) {
        return nullptr;
    }
    // PyObject_GC_New leaves the fields below the header uninitialised, so everything that can
    // fail is done beforehand and no early return has to deallocate a partly filled object.
    AnnotatedFunction *function =
        PyObject_GC_New(AnnotatedFunction, &annotated_function_type);
    if (function == nullptr) {
        return nullptr;
    }
    function->vectorcall = call;
    function->name = name;
    function->body = body;
    // A globals dict without `__name__` gives a `__module__` of None.
    function->module = module ? module.release() : Py_NewRef(Py_None);
    function->globals = Py_NewRef(module_globals);
    function->annotations = annotations.release();
    // Tracking comes last, since `traverse` may run from then on and needs every field set.
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject *>(function);
}

}  // namespace tamrio::repos
