// A bare interpreter for the harnesses whose code under test makes host
// objects: the Fernet layer returns bytes, the pickle reader a dict.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "tests/fuzz/fault.hpp"

#include <initializer_list>

namespace tamrio::fuzz {

// Isolated (no environment variables, no site, no signal handlers, so
// libFuzzer keeps its own), and on plain malloc, so that every object is an
// allocation the address sanitizer watches. The GIL stays with the one
// thread that libFuzzer runs inputs on.
inline void start_interpreter()
{
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (!PyStatus_Exception(status)) {
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        config.site_import = 0;
        status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
    }
    if (PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }
}

// What every entry of the bundle layers promises: a result exactly when no
// exception is set, and an exception only of the documented types. Clears
// the exception.
inline void check_outcome(PyObject *result, std::initializer_list<PyObject *> documented)
{
    PyObject *error = PyErr_Occurred();  // borrowed
    if ((result == nullptr) != (error != nullptr)) {
        fault(result == nullptr ? "null without an exception" : "a result with an exception set");
    }
    if (error == nullptr) {
        return;
    }
    for (PyObject *type : documented) {
        if (PyErr_GivenExceptionMatches(error, type)) {
            PyErr_Clear();
            return;
        }
    }
    PyErr_Print();
    fault("an exception of an undocumented type");
}

}  // namespace tamrio::fuzz
