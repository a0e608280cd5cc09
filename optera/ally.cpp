// Ally recognition: the selection screen, the command screen and the
// matching core they share. Placeholder bodies until they land.
#include "optera/recognizers.hpp"

namespace tamrio::optera {

namespace {
PyObject *not_implemented(const char *name)
{
    PyErr_Format(PyExc_NotImplementedError, "%s() is not implemented yet", name);
    return nullptr;
}
}  // namespace

int prepare_ally() { return 0; }

PyObject *recognize_ally_pokemon_for_selection_impl(PyObject *, PyObject *)
{
    return not_implemented("recognize_ally_pokemon_for_selection");
}

PyObject *recognize_ally_team_for_selection_impl(PyObject *image, PyObject *map_func)
{
    return map_slots("recognize_ally_pokemon_for_selection", image, map_func, 6);
}

PyObject *recognize_ally_pokemon_for_command_impl(PyObject *, PyObject *, PyObject *)
{
    return not_implemented("recognize_ally_pokemon_for_command");
}

}  // namespace tamrio::optera
