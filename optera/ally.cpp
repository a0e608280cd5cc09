// Ally recognition on the selection screen and on the command screen: the
// geometry of each screen; the matching is the core's (ally_core.cpp).
//
// Regions are cut by the array library's own slicing of the caller's
// screenshot and row arithmetic is done on host integers, so every index
// gets the array library's answer: a clipped or empty region, or its
// IndexError for a sample row outside the screenshot.
#include "optera/ally_core.hpp"
#include "optera/recognizers.hpp"

namespace tamrio::optera {

namespace {

namespace selection {
// Screen row of slot 0's top edge, slot height, the slots' left edge and
// width, and the row distance from one slot to the next.
constexpr long TOP = 147;
constexpr long HEIGHT = 108;
constexpr long LEFT = 155;
constexpr long WIDTH = 650;
constexpr long ITEM_HEIGHT = 116;
// The icon region and the background sample, relative to the slot.
constexpr long TEMPLATE_TOP = 3;
constexpr long TEMPLATE_BOTTOM = 215 - TOP - 3;
constexpr long TEMPLATE_LEFT = 604 - LEFT + 4;
constexpr long TEMPLATE_RIGHT = 755 - LEFT;
constexpr long BG_COLOR_X = 173 - LEFT;
constexpr long BG_COLOR_Y = 157 - TOP;
static_assert(TEMPLATE_BOTTOM == 65 && TEMPLATE_LEFT == 453 && TEMPLATE_RIGHT == 600);
static_assert(BG_COLOR_X == 18 && BG_COLOR_Y == 10);
}  // namespace selection

namespace command {
constexpr long TOP = 160;
constexpr long HEIGHT = 120;
constexpr long LEFT = 80;
constexpr long ITEM_HEIGHT = HEIGHT + 6;
static_assert(ITEM_HEIGHT == 126);
// The icon region (rows from the slot's top, screen columns) and the
// background sample (row from the slot's top, screen column).
constexpr long ICON_TOP = 2;
constexpr long ICON_BOTTOM = 68;
constexpr long ICON_LEFT = 310;
constexpr long ICON_RIGHT = 470;
constexpr long SAMPLE_ROW = 100;
constexpr long SAMPLE_COLUMN = LEFT + 10;
}  // namespace command

// Keys of the fixed parts of the geometry, made once at load.
PyObject *selection_columns = nullptr;  // slice(LEFT, LEFT + WIDTH)
PyObject *selection_icon = nullptr;     // (rows, columns) of the icon within the slot
PyObject *selection_sample = nullptr;   // (BG_COLOR_Y, BG_COLOR_X)
PyObject *command_columns = nullptr;    // slice(ICON_LEFT, ICON_RIGHT)
PyObject *command_sample_column = nullptr;

int replace(PyObject *&slot, PyObject *fresh)
{
    if (fresh == nullptr) {
        return -1;
    }
    Py_XSETREF(slot, fresh);
    return 0;
}

PyObject *slice_of(long start, long stop)
{
    Ref start_(PyLong_FromLong(start));
    Ref stop_(PyLong_FromLong(stop));
    if (!start_ || !stop_) {
        return nullptr;
    }
    return PySlice_New(start_.get(), stop_.get(), nullptr);
}

PyObject *pair_of(PyObject *first, PyObject *second)  // steals both
{
    Ref first_(first);
    Ref second_(second);
    if (!first_ || !second_) {
        return nullptr;
    }
    return PyTuple_Pack(2, first_.get(), second_.get());
}

// offset + factor * index, in host integers (index may be of any size).
PyObject *scaled(long offset, long factor, PyObject *index)
{
    Ref factor_(PyLong_FromLong(factor));
    if (!factor_) {
        return nullptr;
    }
    Ref product(PyNumber_Multiply(factor_.get(), index));
    if (!product) {
        return nullptr;
    }
    Ref offset_(PyLong_FromLong(offset));
    if (!offset_) {
        return nullptr;
    }
    return PyNumber_Add(offset_.get(), product.get());
}

PyObject *plus(PyObject *value, long offset)
{
    Ref offset_(PyLong_FromLong(offset));
    if (!offset_) {
        return nullptr;
    }
    return PyNumber_Add(value, offset_.get());
}

// array[start:stop, columns]
PyObject *rows_of(PyObject *array, PyObject *start, PyObject *stop, PyObject *columns)
{
    Ref rows(PySlice_New(start, stop, nullptr));
    if (!rows) {
        return nullptr;
    }
    Ref key(PyTuple_Pack(2, rows.get(), columns));
    if (!key) {
        return nullptr;
    }
    return PyObject_GetItem(array, key.get());
}

}  // namespace

int prepare_ally()
{
    using namespace selection;
    if (replace(selection_columns, slice_of(LEFT, LEFT + WIDTH)) < 0 ||
        replace(selection_icon, pair_of(slice_of(TEMPLATE_TOP, TEMPLATE_BOTTOM),
                                        slice_of(TEMPLATE_LEFT, TEMPLATE_RIGHT))) < 0 ||
        replace(selection_sample,
                pair_of(PyLong_FromLong(BG_COLOR_Y), PyLong_FromLong(BG_COLOR_X))) < 0 ||
        replace(command_columns, slice_of(command::ICON_LEFT, command::ICON_RIGHT)) < 0 ||
        replace(command_sample_column, PyLong_FromLong(command::SAMPLE_COLUMN)) < 0) {
        return -1;
    }
    if (prepare_crop_by_mask() < 0) {
        return -1;
    }
    return prepare_ally_core();
}

PyObject *recognize_ally_pokemon_for_selection_impl(PyObject *image, PyObject *index)
{
    using namespace selection;
    Ref top(scaled(TOP, ITEM_HEIGHT, index));
    if (!top) {
        return nullptr;
    }
    Ref bottom(plus(top.get(), HEIGHT));
    if (!bottom) {
        return nullptr;
    }
    Ref trimmed(rows_of(image, top.get(), bottom.get(), selection_columns));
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
    Ref top(scaled(TOP, ITEM_HEIGHT, index));
    if (!top) {
        return nullptr;
    }
    Ref icon_top(plus(top.get(), ICON_TOP));
    Ref icon_bottom(plus(top.get(), ICON_BOTTOM));
    if (!icon_top || !icon_bottom) {
        return nullptr;
    }
    Ref icon(rows_of(image, icon_top.get(), icon_bottom.get(), command_columns));
    if (!icon) {
        return nullptr;
    }
    Ref sample_row(plus(top.get(), SAMPLE_ROW));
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
