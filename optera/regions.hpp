// Cutting regions out of a screenshot, shared by the screens.
//
// Rows are computed on host integers and regions are cut by the array's own
// slicing, so every index gets the array library's answer: a view, clipped at
// an edge or empty, or its IndexError where a single pixel is read.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::optera {

// slice(start, stop). Returns a new reference, or null with an exception set.
PyObject *slice_of(Py_ssize_t start, Py_ssize_t stop);

// (slice(top, bottom), slice(left, right)): the key of a rectangle of an
// array. Returns a new reference, or null with an exception set.
PyObject *rectangle(Py_ssize_t top, Py_ssize_t bottom, Py_ssize_t left, Py_ssize_t right);

// first + step × index, for a slot `index` of any size. Returns a new
// reference, or null with an exception set.
PyObject *slot_row(long first, long step, PyObject *index);

// array[first:last, columns]. Returns a new reference, or null with an
// exception set.
PyObject *cut_rows(PyObject *array, PyObject *first, PyObject *last, PyObject *columns);

// Slot `index` of a screen whose slots stand in one column: image[top:top +
// height, columns] with top = first + step × index. Returns a new
// reference, or null with an exception set.
PyObject *cut_slot(PyObject *image, PyObject *index, long first, long step, long height,
                   PyObject *columns);

}  // namespace tamrio::optera
