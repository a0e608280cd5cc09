// The calling contract shared by the five public recognisers: how a call's
// arguments are bound to parameters and checked before any recognition work.
#pragma once

#include "capi/function_object.hpp"

namespace tamrio::optera {

// Binds a vectorcall's arguments to descriptor's parameters (capi::Binder).
// The count error says "exactly" where every parameter is required, and
// "at least" or "at most" otherwise. Keywords are matched against names
// (interned) by identity first, then by equality. On success fills
// values[0..count) with borrowed references, None for an omitted optional
// parameter, and returns 0; otherwise returns -1 with TypeError set.
int bind_arguments(const capi::FunctionDescriptor &descriptor, PyObject *const *names,
                   PyObject *const *args, size_t nargsf, PyObject *kwnames, PyObject **values);

// As bind_arguments, and then the second parameter, `index`, must be exactly
// a host int.
int bind_indexed_arguments(const capi::FunctionDescriptor &descriptor, PyObject *const *names,
                           PyObject *const *args, size_t nargsf, PyObject *kwnames,
                           PyObject **values);

}  // namespace tamrio::optera
