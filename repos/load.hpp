// The bundle load: `_load` and the guarded `_try_load`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::repos {

// `_load`: a new template dictionary (key -> decoded image, in the bundle's
// order), or null with the failure's exception set.
PyObject *load();

// `_try_load`: a new tuple (template dictionary, True), or (new empty dict,
// False) when the load raised an Exception; anything else (KeyboardInterrupt,
// SystemExit) passes through as null with the exception set.
PyObject *try_load();

}  // namespace tamrio::repos
