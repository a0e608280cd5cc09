// What tamrio._inspect shows of a recogniser: the same cut, cleaning and
// walk as tamrio.optera's (optera/), with what the walk found besides the
// answer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::inspect {

// The module's functions (METH_VARARGS); see module.cpp's table.
PyObject *slot(PyObject *module, PyObject *args);
PyObject *filled(PyObject *module, PyObject *args);
PyObject *slot_image(PyObject *module, PyObject *args);
PyObject *scores(PyObject *module, PyObject *args);
PyObject *regions(PyObject *module, PyObject *args);

}  // namespace tamrio::inspect
