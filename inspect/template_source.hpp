// Where tamrio._inspect's walks take their templates from: the repository's
// iterate, as tamrio.optera's do, or a template dictionary that the caller
// gives, such as a bundle that is being authored.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::inspect {

// use_templates(templates): from now on the walks take the pairs of the
// dictionary `templates` whose keys begin with the walk's prefix, in its
// order; None goes back to the repository. Only this module's walks change:
// tamrio.optera binds the repository's iterate for itself.
PyObject *use_templates(PyObject *module, PyObject *args);

}  // namespace tamrio::inspect
