// Opponent recognition: slot trimming, one slot, the whole team.
// Placeholder bodies until they land.
#include "optera/recognizers.hpp"

namespace tamrio::optera {

int prepare_opponent() { return 0; }

PyObject *recognize_opponent_pokemon_impl(PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_NotImplementedError, "recognize_opponent_pokemon() is not implemented yet");
    return nullptr;
}

PyObject *recognize_opponent_team_impl(PyObject *image, PyObject *map_func)
{
    return map_slots("recognize_opponent_pokemon", image, map_func, 6);
}

}  // namespace tamrio::optera
