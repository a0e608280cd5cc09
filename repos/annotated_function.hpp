// A host-callable function of no arguments that carries `__annotations__`.
//
// The host's builtin functions have no `__annotations__` (nor a way to give a
// text signature a return annotation), so `_try_load` is an object of this
// small type instead. It answers wrong calls with the messages of a
// no-argument builtin, and shows the attributes a function shows: __name__,
// __qualname__, __module__, __doc__ (None), __annotations__, __globals__ and
// __signature__ (so inspect.signature and typing.get_type_hints see the
// annotation).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::repos {

using NoArgumentBody = PyObject *(*)();

// A new function object named name (a string literal) that runs body.
// module_globals is the defining module's dictionary; return_annotation is
// the text of its return annotation. Null with an exception set on failure.
PyObject *new_annotated_function(const char *name, NoArgumentBody body, PyObject *module_globals,
                                 const char *return_annotation);

}  // namespace tamrio::repos
