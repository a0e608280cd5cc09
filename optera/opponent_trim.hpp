// The opponent team-preview screen's slot geometry: cutting one slot out of
// a screenshot, and telling an empty slot from a filled one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::optera {

// `_trim_opponent`: image[top:top + 90, 1240:1342] with top = 236 + 102 ×
// index, computed on host integers and cut by the image's own slicing, so
// the region is a view. index is borrowed and is a host int. Returns a new
// reference, or null with an exception set.
PyObject *trim_opponent(PyObject *image, PyObject *index);
PyObject *trim_opponent(PyObject *image, Py_ssize_t index);

// `_is_background`: 1 when every pixel of the region's rows 3 to height − 3
// lies within _BACKGROUND_MIN.._BACKGROUND_MAX in every channel, 0 when one
// does not or when that band is empty (fewer than 7 rows), -1 with an
// exception set on error.
int is_background(PyObject *region);

// Fetches cv2.inRange and builds the constant host objects of the geometry.
// Returns 0, or -1 with an exception set; may run again after a failed load.
int prepare_opponent_trim();

}  // namespace tamrio::optera
