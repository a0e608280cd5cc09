// Signature texts and C types of the export-table entries the modules trade.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::capi {

// Capsule names: the C signature text of what the capsule points at.
inline constexpr const char variable_signature[] = "PyObject *";
inline constexpr const char object_function_signature[] = "PyObject *(PyObject *)";
inline constexpr const char int_function_signature[] = "int (PyObject *)";
inline constexpr const char double_function_signature[] = "double (PyObject *, PyObject *)";
inline constexpr const char floored_function_signature[] =
    "double (PyObject *, PyObject *, double)";

// tamrio.repos: get, iterate. Borrow the argument, return a new reference or
// null with an exception set.
using ObjectFunction = PyObject *(*)(PyObject *);
// tamrio.utils: is_selected_color. The caller tests PyErr_Occurred() after it.
using IntFunction = int (*)(PyObject *);
// tamrio.utils: match_template. The caller tests PyErr_Occurred() after it.
using DoubleFunction = double (*)(PyObject *, PyObject *);
// tamrio.utils: match_template_above, the same score with a floor: exact
// where it lies above the floor, otherwise any value not above it. The
// caller tests PyErr_Occurred() after it.
using FlooredFunction = double (*)(PyObject *, PyObject *, double);

}  // namespace tamrio::capi
