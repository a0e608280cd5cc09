// The repository's process-wide state, whose address the export table hands out.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::repos {

// `_DAT`: None until the load has returned, then the template dictionary for
// the rest of the process. Plain storage on purpose: other modules read it
// through its address, and it must not be destroyed after the interpreter.
extern PyObject *dat;

// Method names interned at initialisation, for the calls made per template.
struct Names {
    PyObject *get;
    PyObject *items;
    PyObject *startswith;
};
extern Names names;

}  // namespace tamrio::repos
