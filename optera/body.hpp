// The module body of tamrio.optera: what it binds in the module namespace,
// and the arrays it gives the published background bounds.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::optera {

// Runs the body on the module namespace globals, in this order: the imports,
// MapFunc, the three ally functions, _BACKGROUND_MIN and _BACKGROUND_MAX
// (replacing None in the published slots), the two opponent functions.
// What the recognisers keep from the load is made once the imports have
// bound its sources. Returns 0, or -1 with an exception set.
int run_body(PyObject *globals);

}  // namespace tamrio::optera
