// The calling contract of `_try_load`: a function of no arguments that
// answers wrong calls as a no-argument builtin does.
#pragma once

#include "capi/function_object.hpp"

namespace tamrio::repos {

// A capi::Binder for a descriptor without parameters: refuses keyword
// arguments first, then positional ones, with the builtin's texts. Returns 0,
// or -1 with TypeError set.
int bind_no_arguments(const capi::FunctionDescriptor &descriptor, PyObject *const *names,
                      PyObject *const *args, size_t nargsf, PyObject *kwnames,
                      PyObject **values);

}  // namespace tamrio::repos
