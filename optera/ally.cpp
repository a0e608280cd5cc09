// Ally recognition on the selection screen and on the command screen: the
// geometry of each screen (screens.hpp); the matching is the core's
// (ally_core.cpp).
#include "capi/ref.hpp"
#include "optera/ally_core.hpp"
#include "optera/load_state.hpp"
#include "optera/recognizers.hpp"
#include "optera/regions.hpp"
#include "optera/screens.hpp"

namespace tamrio::optera {

PyObject *recognize_ally_pokemon_for_selection_impl(PyObject *image, PyObject *index)
{
    using namespace selection;
    Ref trimmed(cut_slot(image, index, TOP, ITEM_HEIGHT, HEIGHT, selection_columns));
    if (!trimmed) {
        return nullptr;
    }
    // The icon region first, then the sample: a slot outside the screenshot
    // fails at the sample, after the (empty) region was cut.
    Ref icon(PyObject_GetItem(trimmed.get(), selection_icon));
    if (!icon) {
        return nullptr;
    }
    Ref sample(PyObject_GetItem(trimmed.get(), selection_sample));
    if (!sample) {
        return nullptr;
    }
    return recognize_ally_one(icon.get(), sample.get(), Py_None);
}

PyObject *recognize_ally_team_for_selection_impl(PyObject *image, PyObject *map_func)
{
    return map_slots("recognize_ally_pokemon_for_selection", image, map_func, 6);
}

PyObject *recognize_ally_pokemon_for_command_impl(PyObject *image, PyObject *index,
                                                  PyObject *preferred_ids)
{
    using namespace command;
    // Both parts lie at fixed offsets from the slot's top row, so each is
    // cut as a slot of its own: the icon region first, then the sample.
    Ref icon(cut_slot(image, index, TOP + TEMPLATE_TOP, ITEM_HEIGHT,
                      TEMPLATE_BOTTOM - TEMPLATE_TOP, command_columns));
    if (!icon) {
        return nullptr;
    }
    Ref sample_row(slot_row(TOP + BG_COLOR_Y, ITEM_HEIGHT, index));
    if (!sample_row) {
        return nullptr;
    }
    Ref sample_key(PyTuple_Pack(2, sample_row.get(), command_sample_column));
    if (!sample_key) {
        return nullptr;
    }
    Ref sample(PyObject_GetItem(image, sample_key.get()));
    if (!sample) {
        return nullptr;
    }
    return recognize_ally_one(icon.get(), sample.get(), preferred_ids);
}

}  // namespace tamrio::optera
