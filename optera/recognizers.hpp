// The bodies of the five public recognisers.
//
// The argument binder (arguments.cpp) calls a body only after the call's
// arguments passed their checks: every argument is a borrowed reference,
// `index` is exactly a host int (of any size), an omitted optional argument
// is Py_None. A body returns a new reference, or null with an exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/ref.hpp"
#include "optera/template_walk.hpp"

namespace tamrio::optera {

// ally.cpp
// What an ally recogniser reads of slot `index` (a host int): the icon region
// (a view) and the colour sample, cut as the selection screen or the command
// screen lays them out. Returns 0 with both set, or -1 with an exception set.
int selection_parts(PyObject *image, PyObject *index, Ref &icon, Ref &sample);
int command_parts(PyObject *image, PyObject *index, Ref &icon, Ref &sample);

PyObject *recognize_ally_pokemon_for_selection_impl(PyObject *image, PyObject *index);
PyObject *recognize_ally_team_for_selection_impl(PyObject *image, PyObject *map_func);
PyObject *recognize_ally_pokemon_for_command_impl(PyObject *image, PyObject *index,
                                                  PyObject *preferred_ids);

// opponent.cpp
PyObject *recognize_opponent_pokemon_impl(PyObject *image, PyObject *index);
PyObject *recognize_opponent_team_impl(PyObject *image, PyObject *map_func);

// The opponent walk over a cut slot, into `walk`: the categories in search
// order, until a template scores above its rate (then `walk.stopped`).
// recognize_opponent_pokemon answers the species id of `walk.key`'s
// template name. Returns 0, or -1 with an exception set.
int walk_opponent(PyObject *trimmed, WalkResult &walk);

// The answer of an opponent walk: the species id of its key's template name,
// or None. Returns a new reference, or null with an exception set.
PyObject *opponent_answer(const WalkResult &walk);

// The rate above which the template of this key ends the opponent walk: its
// name's special rate, or the default. Returns false with an exception set.
bool match_rate(PyObject *key, double *rate);

// Every opponent template's score against a cut slot, in the walk's order
// but without its early stop, appended to the list `scores` as (key, score,
// rate). Returns 0, or -1 with an exception set.
int score_opponent_templates(PyObject *trimmed, PyObject *scores);

// How many slots recognize_opponent_team recognises: six, less the empty
// ones below the last filled slot. Returns 0, or -1 with an exception set.
int count_filled(PyObject *image, Py_ssize_t *count);

// The whole-team convention (team.cpp): map_(partial(<the module's public
// function named single_slot_name, looked up at this call>, image),
// range(count)), where map_ is map_func when it is true, else the builtin map.
PyObject *map_slots(const char *single_slot_name, PyObject *image, PyObject *map_func,
                    Py_ssize_t count);

}  // namespace tamrio::optera
