// Ally recognition on the selection screen and on the command screen: the
// geometry of each screen (layout.toml); the matching is the core's
// (ally_core.cpp).
#include "capi/ref.hpp"
#include "layout.hpp"
#include "optera/ally_core.hpp"
#include "optera/load_state.hpp"
#include "optera/recognizers.hpp"
#include "optera/regions.hpp"

#include <utility>

namespace tamrio::optera {

int selection_parts(PyObject *image, PyObject *index, Ref &icon, Ref &sample)
{
    using namespace selection;
    Ref trimmed(cut_slot(image, index, TOP, ITEM_HEIGHT, HEIGHT, selection_columns));
    if (!trimmed) {
        return -1;
    }
    // The icon region first, then the sample: a slot outside the screenshot
    // fails at the sample, after the (empty) region was cut.
    Ref region(PyObject_GetItem(trimmed.get(), selection_icon));
    if (!region) {
        return -1;
    }
    Ref pixel(PyObject_GetItem(trimmed.get(), selection_sample));
    if (!pixel) {
        return -1;
    }
    icon = std::move(region);
    sample = std::move(pixel);
    return 0;
}

int command_parts(PyObject *image, PyObject *index, Ref &icon, Ref &sample)
{
    using namespace command;
    // Both parts lie at fixed offsets from the slot's top row, so each is
    // cut as a slot of its own: the icon region first, then the sample.
    Ref region(cut_slot(image, index, TOP + TEMPLATE_TOP, ITEM_HEIGHT,
                        TEMPLATE_BOTTOM - TEMPLATE_TOP, command_columns));
    if (!region) {
        return -1;
    }
    Ref sample_row(slot_row(TOP + BG_COLOR_Y, ITEM_HEIGHT, index));
    if (!sample_row) {
        return -1;
    }
    Ref sample_key(PyTuple_Pack(2, sample_row.get(), command_sample_column));
    if (!sample_key) {
        return -1;
    }
    Ref pixel(PyObject_GetItem(image, sample_key.get()));
    if (!pixel) {
        return -1;
    }
    icon = std::move(region);
    sample = std::move(pixel);
    return 0;
}

PyObject *recognize_ally_pokemon_for_selection_impl(PyObject *image, PyObject *index)
{
    Ref icon, sample;
    if (selection_parts(image, index, icon, sample) < 0) {
        return nullptr;
    }
    return recognize_ally_one(icon.get(), sample.get(), Py_None);
}

PyObject *recognize_ally_team_for_selection_impl(PyObject *image, PyObject *map_func)
{
    return map_slots("recognize_ally_pokemon_for_selection", image, map_func, SLOTS);
}

PyObject *recognize_ally_pokemon_for_command_impl(PyObject *image, PyObject *index,
                                                  PyObject *preferred_ids)
{
    Ref icon, sample;
    if (command_parts(image, index, icon, sample) < 0) {
        return nullptr;
    }
    return recognize_ally_one(icon.get(), sample.get(), preferred_ids);
}

}  // namespace tamrio::optera
