// The calling contract shared by the five public recognisers: how a call's
// arguments are bound to parameters and checked before any recognition work.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio::optera {

inline constexpr Py_ssize_t max_parameters = 3;

// One public function's parameters. Every parameter is positional-or-keyword;
// those past `required` are optional and default to None.
struct Parameters {
    const char *function_name;
    Py_ssize_t count;
    Py_ssize_t required;
    // The count error says "exactly" (the two-parameter single-slot
    // functions) rather than "at least" or "at most".
    bool exactly;
    // The second parameter is `index`, which must be exactly a host int.
    bool has_index;
    const char *names[max_parameters];
};

// Binds a vectorcall's arguments. names holds the parameter names as
// interned strings (identity is tried before equality). On success fills
// values[0..count) with borrowed references, None for an omitted optional
// parameter, and returns 0; otherwise returns -1 with TypeError set.
int bind_arguments(const Parameters &parameters, PyObject *const *names, PyObject *const *args,
                   size_t nargsf, PyObject *kwnames, PyObject **values);

}  // namespace tamrio::optera
