// Template access: `get` and `iterate`, the two functions of the export table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::repos {

// "PyObject *(PyObject *)": borrow the argument, return a new reference or
// null with an exception set.

// The stored image for key (the object itself), or a new 10 x 10 x 3 black
// uint8 image when `_DAT` has none or holds None for it.
PyObject *get(PyObject *key);

// A new lazy iterator over the (key, image) pairs of `_DAT` whose key starts
// with prefix; it behaves as a generator: nothing is touched until it is
// first advanced.
PyObject *iterate(PyObject *prefix);

}  // namespace tamrio::repos
