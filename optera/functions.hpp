// The five public functions of tamrio.optera, as host-callable objects
// (capi/function_object.hpp) with their names, parameters and annotations.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::optera {

// Create the three ally functions, or the two opponent ones, and bind each
// in globals under its name. Return 0, or -1 with an exception set.
int add_ally_functions(PyObject *globals);
int add_opponent_functions(PyObject *globals);

}  // namespace tamrio::optera
