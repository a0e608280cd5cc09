// The function objects of the five public recognisers: a small callable type
// that binds a call's arguments (arguments.cpp) and hands them to the body.
#pragma once

#include "optera/arguments.hpp"

namespace tamrio::optera {

// A body takes the bound arguments (borrowed, parameter order) and returns a
// new reference, or null with an exception set.
using Body = PyObject *(*)(PyObject *const *values);

struct FunctionDescriptor {
    Parameters parameters;
    // Annotation texts, parameter order, then the result's.
    const char *annotations[max_parameters];
    const char *return_annotation;
    Body body;
};

// Readies the function type; a no-op once done. Returns 0, or -1 with an
// exception set.
int prepare_function_type();

// A new function object for descriptor (which must outlive it), with globals
// as its __globals__. Returns a new reference, or null with an exception set.
PyObject *new_function(const FunctionDescriptor &descriptor, PyObject *globals);

}  // namespace tamrio::optera
