// The opponent team-preview screen's slots: cutting one out of a screenshot,
// and telling an empty slot from a filled one. The geometry is in layout.toml.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::optera {

// `_trim_opponent`: the slot's rows of the screenshot, cut by the image's own
// slicing, so the region is a view. index is borrowed and is a host int.
// Returns a new reference, or null with an exception set.
PyObject *trim_opponent(PyObject *image, PyObject *index);
PyObject *trim_opponent(PyObject *image, Py_ssize_t index);

// `_is_background`: 1 when every pixel of the region's rows between the
// borders lies within _BACKGROUND_MIN.._BACKGROUND_MAX in every channel, 0
// when one does not or when there is no such row, -1 with an exception set
// on error.
int is_background(PyObject *region);

}  // namespace tamrio::optera
