// Host-callable function objects for the modules' public functions.
//
// The host's own function type cannot run native code, and its builtin type
// shows no annotations, defaults or globals, so the modules' functions are
// objects of this small type instead. Each shows what a host function shows
// (__name__, __qualname__, __module__, __doc__ None, __globals__,
// __defaults__, __annotations__ as texts, and a __signature__ built on first
// request, which inspect.signature and typing.get_type_hints read) and hands
// every call to its module's binder and body.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace tamrio::capi {

inline constexpr Py_ssize_t max_parameters = 3;

struct FunctionDescriptor;

// Binds a vectorcall's arguments to descriptor's parameters, whose names are
// given interned in names. On success fills values[0..count) with borrowed
// references and returns 0; otherwise returns -1 with an exception set.
using Binder = int (*)(const FunctionDescriptor &descriptor, PyObject *const *names,
                       PyObject *const *args, std::size_t nargsf, PyObject *kwnames,
                       PyObject **values);

// Takes the bound arguments (borrowed, parameter order) and returns a new
// reference, or null with an exception set.
using Body = PyObject *(*)(PyObject *const *values);

struct FunctionDescriptor {
    const char *name;
    // Every parameter is positional-or-keyword; those past `required` are
    // optional and default to None.
    Py_ssize_t count;
    Py_ssize_t required;
    const char *parameters[max_parameters];
    // Annotation texts, parameter order, then the result's.
    const char *annotations[max_parameters];
    const char *return_annotation;
    Binder bind;
    Body body;
    // A PyUnicode_FromFormat text, filled with the name as its one %U.
    const char *repr_format;
};

// A new function type named type_name, a dotted name whose part before the
// last dot becomes the functions' __module__. With pickled_by_name its
// functions pickle by reference, as host functions do: by their name, looked
// up in __module__ again when unpickled. Returns a new reference, or null
// with an exception set.
PyObject *new_function_type(const char *type_name, bool pickled_by_name);

// A new function of type (made by new_function_type) for descriptor, which
// must outlive it, with globals as its __globals__. Returns a new reference,
// or null with an exception set.
PyObject *new_function(PyObject *type, const FunctionDescriptor &descriptor, PyObject *globals);

}  // namespace tamrio::capi
