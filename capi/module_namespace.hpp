// What a module body written in Python does with its namespace, done from C:
// its import statements and its reading of a global name.
//
// Each fails exactly as the same Python would: the import system's own
// exceptions; for a missing name the ImportError text, `name`, `path` and
// `name_from` of `from ... import` (with its fallback to a submodule already
// in sys.modules); NameError for a global that is not there.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

namespace tamrio::capi {

// `import module_name` (as bound_as), binding in globals what the statement
// binds: the top-level package for a dotted name. Returns 0, or -1 with an
// exception set.
int import_module(PyObject *globals, const char *module_name, const char *bound_as);

// `from module_name import names...`, each bound in globals under its own
// name. Returns 0, or -1 with an exception set.
int import_names(PyObject *globals, const char *module_name,
                 std::initializer_list<const char *> names);

// The value of `name` in the dictionary globals (a module namespace, or the
// builtins), as a new reference, or null with NameError (or the
// dictionary's own error) set.
PyObject *global_name(PyObject *globals, const char *name);

// `name.attribute` read in the namespace globals. Returns a new reference,
// or null with an exception set.
PyObject *global_attribute(PyObject *globals, const char *name, const char *attribute);

}  // namespace tamrio::capi
