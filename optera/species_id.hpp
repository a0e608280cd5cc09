// Template keys and names to species ids, and the two-item unpacking that
// the template walks share with it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::optera {

// True for a template key that is text; otherwise false with TypeError set.
bool check_template_key(PyObject *key);

// `_to_id`: the text after the last "/" of name, cut at its first ".", split
// at "-" into exactly two parts, each converted by the host's int(). Returns
// a new (national number, form number) tuple, or null with an exception set.
// Not the opponent's template-name rule (opponent.cpp), nor the packer's:
// layout.toml's [keys] says why the three stay apart.
PyObject *to_id(PyObject *name);

// Unpacks an iterable of exactly two items into two new references, with the
// recognisers' texts for too many or too few. Returns 0, or -1 with an
// exception set.
int unpack_pair(PyObject *iterable, PyObject **first, PyObject **second);

}  // namespace tamrio::optera
