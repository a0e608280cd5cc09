#include "inspect/walks.hpp"

#include "capi/ref.hpp"
#include "layout.hpp"
#include "optera/ally_core.hpp"
#include "optera/opponent_trim.hpp"
#include "optera/recognizers.hpp"
#include "optera/template_walk.hpp"

#include <cstring>

namespace tamrio::inspect {

namespace {

using optera::WalkResult;

enum class Screen { selection, command, opponent };

// The screen named as the command line names it. Returns false with
// ValueError set for another name.
bool screen_named(const char *name, Screen *screen)
{
    static constexpr struct {
        const char *name;
        Screen screen = Screen::selection;
    } screens[] = {
        {"selection", Screen::selection},
        {"command", Screen::command},
        {"opponent", Screen::opponent},
    };
    for (const auto &known : screens) {
        if (std::strcmp(name, known.name) == 0) {
            *screen = known.screen;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "no screen named '%s' (selection, command or opponent)", name);
    return false;
}

// The recognisers' own binders let only an exact int through as `index`.
bool check_index(PyObject *index)
{
    if (!PyLong_CheckExact(index)) {
        PyErr_Format(PyExc_TypeError, "index must be an int, not %.200s", Py_TYPE(index)->tp_name);
        return false;
    }
    return true;
}

// What the walk of slot `index` scores: the cleaned icon of an ally slot, the
// cut slot (a view) of an opponent one. Returns a new reference, or null
// with an exception set.
PyObject *walked_image(Screen screen, PyObject *image, PyObject *index)
{
    if (screen == Screen::opponent) {
        return optera::trim_opponent(image, index);
    }
    Ref icon, sample;
    int cut = screen == Screen::selection ? optera::selection_parts(image, index, icon, sample)
                                          : optera::command_parts(image, index, icon, sample);
    if (cut < 0) {
        return nullptr;
    }
    Ref cleaned;
    if (optera::clean_icon(icon.get(), sample.get(), cleaned) < 0) {
        return nullptr;
    }
    return cleaned.release();
}

// The rate that an answer of this screen's walk is held to: the opponent
// template's match rate, or the ally walk's one threshold, the preferred
// pass's acceptance. Returns a new reference (None when the walk found no
// template), or null with an exception set.
PyObject *rate_of(Screen screen, const WalkResult &walk)
{
    if (!walk.key) {
        Py_RETURN_NONE;
    }
    if (screen != Screen::opponent) {
        return PyFloat_FromDouble(optera::ally::ACCEPTANCE);
    }
    double rate = 0.0;
    if (!optera::match_rate(walk.key.get(), &rate)) {
        return nullptr;
    }
    return PyFloat_FromDouble(rate);
}

// A dictionary of three regions: two (top, bottom, left, right) boxes and a
// (row, column) point, or, with point_name null, two boxes only.
PyObject *region_dict(const char *slot_name, const long (&slot)[4], const char *part_name,
                      const long (&part)[4], const char *point_name = nullptr,
                      const long (&point)[2] = {0, 0})
{
    Ref slot_box(Py_BuildValue("(llll)", slot[0], slot[1], slot[2], slot[3]));
    if (!slot_box) {
        return nullptr;
    }
    Ref part_box(Py_BuildValue("(llll)", part[0], part[1], part[2], part[3]));
    if (!part_box) {
        return nullptr;
    }
    if (point_name == nullptr) {
        return Py_BuildValue("{sOsO}", slot_name, slot_box.get(), part_name, part_box.get());
    }
    Ref at(Py_BuildValue("(ll)", point[0], point[1]));
    if (!at) {
        return nullptr;
    }
    return Py_BuildValue("{sOsOsO}", slot_name, slot_box.get(), part_name, part_box.get(),
                         point_name, at.get());
}

// The regions of slot `index`, in screen pixels, as (top, bottom, left,
// right) boxes with exclusive ends and a (row, column) point.
PyObject *regions_of(Screen screen, long index)
{
    switch (screen) {
    case Screen::selection: {
        using namespace optera::selection;
        const long top = TOP + ITEM_HEIGHT * index;
        return region_dict("slot", {top, top + HEIGHT, LEFT, LEFT + WIDTH}, "icon",
                           {top + TEMPLATE_TOP, top + TEMPLATE_BOTTOM, LEFT + TEMPLATE_LEFT,
                            LEFT + TEMPLATE_RIGHT},
                           "sample", {top + BG_COLOR_Y, LEFT + BG_COLOR_X});
    }
    case Screen::command: {
        using namespace optera::command;
        const long top = TOP + ITEM_HEIGHT * index;
        // The slot as far as the recogniser reads it: from its left edge to
        // the icon region's right one.
        return region_dict("slot", {top, top + HEIGHT, LEFT, TEMPLATE_RIGHT}, "icon",
                           {top + TEMPLATE_TOP, top + TEMPLATE_BOTTOM, TEMPLATE_LEFT,
                            TEMPLATE_RIGHT},
                           "sample", {top + BG_COLOR_Y, BG_COLOR_X});
    }
    case Screen::opponent: {
        using namespace optera::opponent;
        const long top = TOP + ITEM_HEIGHT * index;
        return region_dict("slot", {top, top + HEIGHT, LEFT, LEFT + WIDTH}, "band",
                           {top + BACKGROUND_BORDER, top + HEIGHT - BACKGROUND_BORDER, LEFT,
                            LEFT + WIDTH});
    }
    }
    Py_UNREACHABLE();
}

}  // namespace

PyObject *slot(PyObject *, PyObject *args)
{
    const char *name = nullptr;
    PyObject *image = nullptr;
    PyObject *index = nullptr;
    PyObject *preferred_ids = Py_None;
    Screen screen = Screen::selection;
    if (!PyArg_ParseTuple(args, "sOO|O:slot", &name, &image, &index, &preferred_ids) ||
        !screen_named(name, &screen) || !check_index(index)) {
        return nullptr;
    }
    WalkResult walk;
    Ref answer;
    if (screen == Screen::opponent) {
        Ref trimmed(optera::trim_opponent(image, index));
        if (!trimmed || optera::walk_opponent(trimmed.get(), walk) < 0) {
            return nullptr;
        }
        answer.reset(optera::opponent_answer(walk));
    }
    else {
        Ref cleaned(walked_image(screen, image, index));
        if (!cleaned || optera::walk_ally(cleaned.get(), preferred_ids, walk) < 0) {
            return nullptr;
        }
        answer.reset(optera::ally_answer(walk));
    }
    if (!answer) {
        return nullptr;
    }
    Ref rate(rate_of(screen, walk));
    if (!rate) {
        return nullptr;
    }
    Ref score(walk.key ? PyFloat_FromDouble(walk.score) : Py_NewRef(Py_None));
    if (!score) {
        return nullptr;
    }
    PyObject *key = walk.key ? walk.key.get() : Py_None;  // borrowed
    return Py_BuildValue("(OOOOO)", answer.get(), key, score.get(), rate.get(),
                         walk.stopped ? Py_True : Py_False);
}

PyObject *filled(PyObject *, PyObject *args)
{
    PyObject *image = nullptr;
    if (!PyArg_ParseTuple(args, "O:filled", &image)) {
        return nullptr;
    }
    Py_ssize_t count = 0;
    if (optera::count_filled(image, &count) < 0) {
        return nullptr;
    }
    return PyLong_FromSsize_t(count);
}

PyObject *slot_image(PyObject *, PyObject *args)
{
    const char *name = nullptr;
    PyObject *image = nullptr;
    PyObject *index = nullptr;
    Screen screen = Screen::selection;
    if (!PyArg_ParseTuple(args, "sOO:slot_image", &name, &image, &index) ||
        !screen_named(name, &screen) || !check_index(index)) {
        return nullptr;
    }
    return walked_image(screen, image, index);
}

PyObject *scores(PyObject *, PyObject *args)
{
    const char *name = nullptr;
    PyObject *walked = nullptr;
    Screen screen = Screen::selection;
    if (!PyArg_ParseTuple(args, "sO:scores", &name, &walked) || !screen_named(name, &screen)) {
        return nullptr;
    }
    Ref list(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    int scored = screen == Screen::opponent
                     ? optera::score_opponent_templates(walked, list.get())
                     : optera::score_ally_templates(walked, list.get());
    return scored < 0 ? nullptr : list.release();
}

PyObject *regions(PyObject *, PyObject *args)
{
    const char *name = nullptr;
    int index = 0;
    Screen screen = Screen::selection;
    if (!PyArg_ParseTuple(args, "si:regions", &name, &index) || !screen_named(name, &screen)) {
        return nullptr;
    }
    return regions_of(screen, index);
}

}  // namespace tamrio::inspect
