// The bodies of the five public recognisers.
//
// The argument binder (arguments.cpp) calls a body only after the call's
// arguments passed their checks: every argument is a borrowed reference,
// `index` is exactly a host int (of any size), an omitted optional argument
// is Py_None. A body returns a new reference, or null with an exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "optera/template_walk.hpp"

namespace tamrio::optera {

// ally.cpp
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

// The whole-team convention (team.cpp): map_(partial(<the module's public
// function named single_slot_name, looked up at this call>, image),
// range(count)), where map_ is map_func when it is true, else the builtin map.
PyObject *map_slots(const char *single_slot_name, PyObject *image, PyObject *map_func,
                    Py_ssize_t count);

}  // namespace tamrio::optera
