// Process-wide state of tamrio.optera.
//
// Written only by the load sequence (module.cpp), which the host's import
// serialises, and only read afterwards. Plain PyObject * on purpose: the
// published capsules point at these slots, and they must never be released
// by a static destructor after the interpreter has gone.
#pragma once

#include "capi/entries.hpp"

namespace tamrio::optera {

// Entries bound from the export tables of tamrio.repos and tamrio.utils.
// A bound variable is the exporter's slot, read through at each use.
extern PyObject **bound_dat;
extern PyObject **bound_selected_lower;
extern PyObject **bound_selected_upper;
extern capi::ObjectFunction bound_iterate;
extern capi::IntFunction bound_is_selected_color;
extern capi::DoubleFunction bound_match_template;

// Published as _BACKGROUND_MIN and _BACKGROUND_MAX: None until the module
// body assigns the numpy arrays of [208, 208, 208] and [240, 240, 240].
extern PyObject *background_min;
extern PyObject *background_max;

// The builtins taken once at load.
extern PyObject *builtin_map;
extern PyObject *builtin_range;
extern PyObject *builtin_max;
// functools.partial, taken once at load for the whole-team convention.
extern PyObject *functools_partial;

// The module namespace (owned by the module object, which lives as long as
// the process once loaded).
extern PyObject *module_globals;

}  // namespace tamrio::optera
