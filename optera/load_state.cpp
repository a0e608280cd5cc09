/*
 * Holds the slots that one load fills for the whole process, together with the steps that fill,
 * empty and guard them. Most slots are filled from a single table, walked once for the values
 * taken from the builtins and once more for those that need the body's imports. The pointers into
 * other modules' export tables and the two background arrays have steps of their own. exec_once
 * runs the load it is given and tracks how far the process has got. When that load fails,
 * release_load_state empties the slots, so a later attempt starts from nulls.
 */
#include "optera/load_state.hpp"

#include "capi/export_table.hpp"
#include "capi/module_namespace.hpp"
#include "capi/ref.hpp"
#include "layout.hpp"
#include "optera/regions.hpp"

#include <array>
#include <cstddef>

namespace tamrio::optera {

// The bound pointers lead into other modules and carry no reference of this one, so
// release_load_state only sets them to null.
PyObject **bound_dat = nullptr;
PyObject **bound_selected_lower = nullptr;
PyObject **bound_selected_upper = nullptr;
capi::ObjectFunction bound_iterate = nullptr;
capi::IntFunction bound_is_selected_color = nullptr;
capi::DoubleFunction bound_match_template = nullptr;
capi::FlooredFunction bound_match_template_above = nullptr;
PyObject *background_min = nullptr;
PyObject *background_max = nullptr;
PyObject *module_globals = nullptr;

// From here down, each slot owns one reference, stored by keep through the slot's entry in the
// table.
PyObject *builtin_map = nullptr;
PyObject *builtin_range = nullptr;
PyObject *builtin_max = nullptr;
PyObject *functools_partial = nullptr;
PyObject *cv2_in_range = nullptr;
PyObject *cv2_bitwise_not = nullptr;
PyObject *cv2_resize = nullptr;
PyObject *np_minimum = nullptr;
PyObject *np_subtract = nullptr;
PyObject *np_add = nullptr;
PyObject *copy_name = nullptr;
PyObject *shape_name = nullptr;
PyObject *resize_keywords = nullptr;
PyObject *number_format = nullptr;
PyObject *ally_prefix = nullptr;
PyObject *opponent_prefixes = nullptr;
PyObject *channel_max = nullptr;
PyObject *selected_lower_delta = nullptr;
PyObject *selected_upper_delta = nullptr;
PyObject *normal_lower_delta = nullptr;
PyObject *normal_upper_delta = nullptr;
PyObject *resize_ratios = nullptr;
PyObject *selection_columns = nullptr;
PyObject *selection_icon = nullptr;
PyObject *selection_sample = nullptr;
PyObject *command_columns = nullptr;
PyObject *command_sample_column = nullptr;
PyObject *opponent_columns = nullptr;
PyObject *all_rows = nullptr;

namespace {

// --- How kept values are made ---------------------------------------------------
// Each answers a new reference, or null with an exception set.

using capi::global_attribute;
using capi::global_name;

// Passed to tuple_of as its make, so the parameter has to match the array's element type:
// std::array{"fx", "fy"} deduces const char * elements.
PyObject *text(const char *value) { return PyUnicode_InternFromString(value); }

PyObject *number(long value) { return PyLong_FromLong(value); }

// A tuple of make(value) for each of values, in their order.
template <typename Value, std::size_t Count>
PyObject *tuple_of(const std::array<Value, Count> &values, PyObject *(*make)(Value))
{
    // The items start out null. If make fails part way, returning drops the tuple along with the
    // items it already holds, so no separate cleanup is needed.
    Ref tuple(PyTuple_New(Count));
    if (!tuple) {
        return nullptr;
    }
    for (std::size_t at = 0; at < Count; ++at) {
        PyObject *item = make(values[at]);
        if (item == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple.get(), at, item);  // steals
    }
    return tuple.release();
}

// np.array(values, dtype=np.uint8)
PyObject *delta(PyObject *globals, const unsigned char (&values)[3])
{
    // The parameter is a reference to exactly three bytes, so a tolerance with another number of
    // channels does not compile.
    Ref array(global_attribute(globals, "np", "array"));
    if (!array) {
        return nullptr;
    }
    Ref uint8(global_attribute(globals, "np", "uint8"));
    if (!uint8) {
        return nullptr;
    }
    // The bytes are promoted to int when passed as variable arguments, which is what the i codes
    // read.
    Ref list(Py_BuildValue("[iii]", values[0], values[1], values[2]));
    if (!list) {
        return nullptr;
    }
    Ref keyword(Py_BuildValue("(s)", "dtype"));
    if (!keyword) {
        return nullptr;
    }
    PyObject *arguments[] = {list.get(), uint8.get()};  // borrowed
    // The count of 1 covers the positional list only. The value after it, uint8, is paired with
    // the one name in keyword, so the two must stay in step if another keyword is added.
    return PyObject_Vectorcall(array.get(), arguments, 1, keyword.get());
}

// np.array([value, value, value]), with no dtype: numpy's default integer
// type, which inRange takes as a per-channel scalar bound.
PyObject *bound_array(PyObject *globals, long value)
{
    Ref array(global_attribute(globals, "np", "array"));
    if (!array) {
        return nullptr;
    }
    // The l codes read C longs, which is why value is a long and not an int.
    Ref list(Py_BuildValue("[lll]", value, value, value));
    if (!list) {
        return nullptr;
    }
    return PyObject_CallOneArg(array.get(), list.get());
}

// --- The table ------------------------------------------------------------------

// What a value is made from: the builtins (taken before anything is bound),
// or the module namespace once the body's imports have run.
enum class Source { builtins, body };

// One row of the table: slot is the address of a variable above, and make returns the new
// reference that keep stores there. The makers capture nothing, so they convert to plain function
// pointers and the table can be constexpr.
struct Kept {
    Source source;
    PyObject **slot;
    PyObject *(*make)(PyObject *from);
};

// Rows with the same source are made in the order written, so the first that fails decides the
// exception. release_load_state walks the same table, so a value added here is both filled and
// cleared with no further change.
constexpr Kept kept[] = {
    {Source::builtins, &builtin_map, [](PyObject *b) { return global_name(b, "map"); }},
    {Source::builtins, &builtin_range, [](PyObject *b) { return global_name(b, "range"); }},
    {Source::builtins, &builtin_max, [](PyObject *b) { return global_name(b, "max"); }},

    {Source::body, &functools_partial,
     [](PyObject *g) { return global_attribute(g, "functools", "partial"); }},
    {Source::body, &cv2_in_range,
     [](PyObject *g) { return global_attribute(g, "cv2", "inRange"); }},
    {Source::body, &cv2_bitwise_not,
     [](PyObject *g) { return global_attribute(g, "cv2", "bitwise_not"); }},
    {Source::body, &cv2_resize, [](PyObject *g) { return global_attribute(g, "cv2", "resize"); }},
    {Source::body, &np_minimum, [](PyObject *g) { return global_attribute(g, "np", "minimum"); }},
    {Source::body, &np_subtract, [](PyObject *g) { return global_attribute(g, "np", "subtract"); }},
    {Source::body, &np_add, [](PyObject *g) { return global_attribute(g, "np", "add"); }},

    {Source::body, &copy_name, [](PyObject *) { return text("copy"); }},
    {Source::body, &shape_name, [](PyObject *) { return text("shape"); }},
    {Source::body, &resize_keywords,
     [](PyObject *) { return tuple_of(std::array{"fx", "fy"}, text); }},
    {Source::body, &number_format, [](PyObject *) { return text(ally::NUMBER_FORMAT); }},
    {Source::body, &ally_prefix, [](PyObject *) { return text(ally::PREFIX); }},
    {Source::body, &opponent_prefixes,
     [](PyObject *) { return tuple_of(opponent::CATEGORIES, text); }},

    {Source::body, &channel_max, [](PyObject *) { return number(255); }},
    {Source::body, &selected_lower_delta,
     [](PyObject *g) { return delta(g, ally::SELECTED_TOLERANCE.lower); }},
    {Source::body, &selected_upper_delta,
     [](PyObject *g) { return delta(g, ally::SELECTED_TOLERANCE.upper); }},
    {Source::body, &normal_lower_delta,
     [](PyObject *g) { return delta(g, ally::NORMAL_TOLERANCE.lower); }},
    {Source::body, &normal_upper_delta,
     [](PyObject *g) { return delta(g, ally::NORMAL_TOLERANCE.upper); }},
    {Source::body, &resize_ratios,
     [](PyObject *) { return tuple_of(opponent::RESIZE_RATIOS, PyFloat_FromDouble); }},

    {Source::body, &selection_columns,
     [](PyObject *) { return slice_of(selection::LEFT, selection::LEFT + selection::WIDTH); }},
    {Source::body, &selection_icon,
     [](PyObject *) {
         using namespace selection;
         // The order is top, bottom, left, right: rows before columns.
         return rectangle(TEMPLATE_TOP, TEMPLATE_BOTTOM, TEMPLATE_LEFT, TEMPLATE_RIGHT);
     }},
    {Source::body, &selection_sample,
     [](PyObject *) {
         // Row first, then column, as image arrays are indexed. The format reads two C longs, so
         // both constants must have that type.
         return Py_BuildValue("(ll)", selection::BG_COLOR_Y, selection::BG_COLOR_X);
     }},
    {Source::body, &command_columns,
     [](PyObject *) { return slice_of(command::TEMPLATE_LEFT, command::TEMPLATE_RIGHT); }},
    {Source::body, &command_sample_column,
     [](PyObject *) { return number(command::BG_COLOR_X); }},
    {Source::body, &opponent_columns,
     [](PyObject *) { return slice_of(opponent::LEFT, opponent::LEFT + opponent::WIDTH); }},
    {Source::body, &all_rows, [](PyObject *) { return PySlice_New(nullptr, nullptr, nullptr); }},
};

// Makes the values of one source and passes over the other rows: with Source::builtins it fills
// the slots of map, range and max. On failure the slots already filled stay filled; exec_once has
// them released.
int keep(Source source, PyObject *from)
{
    for (const Kept &entry : kept) {
        if (entry.source != source) {
            continue;
        }
        PyObject *value = entry.make(from);
        if (value == nullptr) {
            return -1;
        }
        // Puts the new value in place before dropping the old one, so the slot never points at a
        // released object.
        Py_XSETREF(*entry.slot, value);
    }
    return 0;
}

}  // namespace

int bind_entries()
{
    using capi::bind_function;
    using capi::bind_function_if_exported;
    using capi::bind_variable;
    // The chain stops at the first failure and leaves that exception set. Each signature constant
    // must describe the type of the function pointer beside it, since calls are later made through
    // that pointer.
    if (bind_variable("tamrio.repos", "_DAT", &bound_dat) < 0 ||
        bind_variable("tamrio.utils", "_SELECTED_LOWER", &bound_selected_lower) < 0 ||
        bind_variable("tamrio.utils", "_SELECTED_UPPER", &bound_selected_upper) < 0 ||
        bind_function("tamrio.repos", "iterate", capi::object_function_signature,
                      &bound_iterate) < 0 ||
        bind_function("tamrio.utils", "is_selected_color", capi::int_function_signature,
                      &bound_is_selected_color) < 0 ||
        bind_function("tamrio.utils", "match_template", capi::double_function_signature,
                      &bound_match_template) < 0 ||
        bind_function_if_exported("tamrio.utils", "match_template_above",
                                  capi::floored_function_signature,
                                  &bound_match_template_above) < 0) {
        return -1;
    }
    return 0;
}

int keep_builtins()
{
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins == nullptr) {
        return -1;
    }
    return keep(Source::builtins, builtins);
}

int keep_body_values(PyObject *globals) { return keep(Source::body, globals); }

// Replaces the objects inside the two slots and leaves the slots where they are, because
// publish_backgrounds has already published their addresses. If the second array fails, the first
// is already in place and goes when the failed load is released.
int assign_backgrounds(PyObject *globals)
{
    PyObject *minimum = bound_array(globals, opponent::BACKGROUND_MIN);
    if (minimum == nullptr) {
        return -1;
    }
    Py_XSETREF(background_min, minimum);
    PyObject *maximum = bound_array(globals, opponent::BACKGROUND_MAX);
    if (maximum == nullptr) {
        return -1;
    }
    Py_XSETREF(background_max, maximum);
    return 0;
}

namespace {

// Where the process stands. Written only by exec_once, which the host's
// import serialises for the module's name.
enum class Phase { not_loaded, loading, loaded };
// Moves from not_loaded to loading, then to loaded on success or back to not_loaded on failure.
// Nothing leaves loaded.
Phase phase = Phase::not_loaded;

}  // namespace

void release_load_state()
{
    bound_dat = nullptr;
    bound_selected_lower = nullptr;
    bound_selected_upper = nullptr;
    bound_iterate = nullptr;
    bound_is_selected_color = nullptr;
    bound_match_template = nullptr;
    bound_match_template_above = nullptr;
    // Py_CLEAR empties a slot before it drops the reference, so code run by an object's
    // destruction finds null there.
    Py_CLEAR(background_min);
    Py_CLEAR(background_max);
    Py_CLEAR(module_globals);
    for (const Kept &entry : kept) {
        Py_CLEAR(*entry.slot);
    }
}

int exec_once(PyObject *module, const char *module_name, int (*load)(PyObject *module),
              int (*made_after)(PyObject *module))
{
    switch (phase) {
    case Phase::loaded:
        // A failure here is reported for this module object only; the phase and the kept values
        // stay as they are.
        return made_after(module);
    case Phase::loading:
        // Only a caller that runs exec_module itself, outside the import
        // system's lock, gets here.
        PyErr_Format(PyExc_ImportError, "%s is already being loaded", module_name);
        // Leaves the slots alone, since the load under way is still filling them.
        return -1;
    case Phase::not_loaded:
        break;
    }
    // Set before load runs, so that a call arriving while it works is refused above and does not
    // start a second load over the same slots.
    phase = Phase::loading;
    if (load(module) < 0) {
        // The exception is set aside first, because releasing objects can run arbitrary code that
        // must not see or replace it.
        PyObject *error = PyErr_GetRaisedException();
        release_load_state();
        // Changed only after the release, so code run by the release cannot start a new load on
        // half-emptied slots.
        phase = Phase::not_loaded;
        PyErr_SetRaisedException(error);
        return -1;
    }
    phase = Phase::loaded;
    return 0;
}

}  // namespace tamrio::optera
