// Process-wide state of tamrio.optera: everything its load writes and its
// recognisers read.
//
// Written only by the load sequence (module.cpp and body.cpp), which the
// host's import serialises, once per process, and only read afterwards.
// Plain PyObject * on purpose: the published capsules point at these slots,
// and they must never be released by a static destructor after the
// interpreter has gone.
#pragma once

#include "capi/entries.hpp"

namespace tamrio::optera {

// --- Entries bound from the export tables of tamrio.repos and tamrio.utils ---
// A bound variable is the exporter's slot, read through at each use.
// These three are read by nothing: the load binds them so that it fails,
// with the binding's own error, where an exporter lacks them or types them
// otherwise. The walks reach templates through iterate, and the highlight
// test is is_selected_color's.
extern PyObject **bound_dat;
extern PyObject **bound_selected_lower;
extern PyObject **bound_selected_upper;
extern capi::ObjectFunction bound_iterate;
extern capi::IntFunction bound_is_selected_color;
extern capi::DoubleFunction bound_match_template;
// Bound after those where tamrio.utils exports it, else null: the score with
// a floor, which the walks give what a template must beat to matter.
extern capi::FlooredFunction bound_match_template_above;

// --- Published as _BACKGROUND_MIN and _BACKGROUND_MAX --------------------------
// None until the module body assigns the bounds' arrays.
extern PyObject *background_min;
extern PyObject *background_max;

// The namespace of the module whose load this is: the functions' __globals__,
// which the team functions read their single-slot function from, and what a
// module object made after the load takes its names from. Owned: once
// loaded, kept for the process.
extern PyObject *module_globals;

// --- Kept from the load for the recognisers' calls -----------------------------
// Builtins. max is read by nothing (the walks compare scores in C): the load
// takes it with map and range, so a builtins without it fails the load.
extern PyObject *builtin_map;
extern PyObject *builtin_range;
extern PyObject *builtin_max;
// Callables of the module body's imports.
extern PyObject *functools_partial;
extern PyObject *cv2_in_range;
extern PyObject *cv2_bitwise_not;
extern PyObject *cv2_resize;
extern PyObject *np_minimum;
extern PyObject *np_subtract;
extern PyObject *np_add;
// Interned texts: method and keyword names, key prefixes.
extern PyObject *copy_name;
extern PyObject *shape_name;
extern PyObject *resize_keywords;    // ("fx", "fy")
extern PyObject *number_format;      // of a preferred national number
extern PyObject *ally_prefix;
extern PyObject *opponent_prefixes;  // a tuple: the categories in search order
// The ally matching core's numbers: the channels' top value, and the
// background tolerances as 8-bit arrays of three, so that the array
// library's arithmetic keeps the colour sample's element type.
extern PyObject *channel_max;
extern PyObject *selected_lower_delta;
extern PyObject *selected_upper_delta;
extern PyObject *normal_lower_delta;
extern PyObject *normal_upper_delta;
// The opponent walk's scale factors, a tuple of floats in their order.
extern PyObject *resize_ratios;
// Keys of the screens' geometry (layout.toml).
extern PyObject *selection_columns;      // slice(LEFT, LEFT + WIDTH)
extern PyObject *selection_icon;         // (rows, columns) of the icon in the slot
extern PyObject *selection_sample;       // (BG_COLOR_Y, BG_COLOR_X)
extern PyObject *command_columns;        // slice(TEMPLATE_LEFT, TEMPLATE_RIGHT)
extern PyObject *command_sample_column;  // BG_COLOR_X
extern PyObject *opponent_columns;        // slice(LEFT, LEFT + WIDTH)
extern PyObject *all_rows;                // slice(None)

// Binds the entries above, in this order: _DAT, _SELECTED_LOWER and
// _SELECTED_UPPER, iterate, is_selected_color, match_template, then
// match_template_above where tamrio.utils exports it. The first import of
// tamrio.repos loads the template bundle. Returns 0, or -1 with an
// exception set.
int bind_entries();

// Takes the builtins, first of the load's steps that keep something.
// Returns 0, or -1 with an exception set.
int keep_builtins();

// Makes everything else kept above, from the names that the module body's
// imports bound in globals. Returns 0, or -1 with an exception set.
int keep_body_values(PyObject *globals);

// Assigns the arrays of the background bounds to background_min and
// background_max, replacing None, from the `np` that globals bound. Returns
// 0, or -1 with an exception set.
int assign_backgrounds(PyObject *globals);

// Back to "not loaded": lets go of everything above, so that the next
// import starts again from the beginning.
void release_load_state();

// The exec slot of the module whose load this is (module_name names it). Where
// the process has not loaded, runs load(module), and where that fails lets go
// of everything above, keeping its exception, so that the next import runs
// the whole load again. Once a load has succeeded it is final: a module
// object made after it gets made_after(module) instead. Returns 0, or -1 with
// an exception set.
int exec_once(PyObject *module, const char *module_name, int (*load)(PyObject *module),
              int (*made_after)(PyObject *module));

}  // namespace tamrio::optera
