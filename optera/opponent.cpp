// Opponent recognition: one slot of the team-preview screen, and the whole
// team down to its last filled slot.
#include "capi/ref.hpp"
#include "layout.hpp"
#include "optera/load_state.hpp"
#include "optera/opponent_trim.hpp"
#include "optera/recognizers.hpp"
#include "optera/species_id.hpp"
#include "optera/template_walk.hpp"

#include <algorithm>

namespace tamrio::optera {

namespace {

// The template name: the key's last segment after "/" or "\", without its
// extension, where dots that open the segment begin no extension (so
// ".hidden" stays whole and "..a.png" gives "..a").
// Not to_id's cut of a key (species_id.hpp), nor the packer's: layout.toml's
// [keys] says why the three stay apart.
PyObject *template_name(PyObject *key)
{
    if (!check_template_key(key)) {
        return nullptr;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(key);
    int kind = PyUnicode_KIND(key);
    const void *data = PyUnicode_DATA(key);
    Py_ssize_t start = length;
    while (start > 0) {
        Py_UCS4 before = PyUnicode_READ(kind, data, start - 1);
        if (before == '/' || before == '\\') {
            break;
        }
        --start;
    }
    Py_ssize_t end = length;
    Py_ssize_t dot = length;
    while (dot > start && PyUnicode_READ(kind, data, dot - 1) != '.') {
        --dot;
    }
    if (dot > start) {
        Py_ssize_t last_dot = dot - 1;
        for (Py_ssize_t at = start; at < last_dot; ++at) {
            if (PyUnicode_READ(kind, data, at) != '.') {
                end = last_dot;
                break;
            }
        }
    }
    return PyUnicode_Substring(key, start, end);
}

// The best of the template's scaled scores against the slot: the first
// score, then any strictly greater one. All of them are always scored; with
// the floor where tamrio.utils takes one, each scale's needed only above the
// floor and the best scale before it.
bool score_template(PyObject *trimmed, PyObject *template_image, double floor, double *best)
{
    for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(resize_ratios); ++at) {
        PyObject *ratio = PyTuple_GET_ITEM(resize_ratios, at);  // borrowed
        PyObject *arguments[] = {template_image, Py_None, ratio, ratio};
        Ref scaled(PyObject_Vectorcall(cv2_resize, arguments, 2, resize_keywords));
        if (!scaled) {
            return false;
        }
        double score = bound_match_template_above != nullptr
                           ? bound_match_template_above(trimmed, scaled.get(),
                                                        at == 0 ? floor : std::max(floor, *best))
                           : bound_match_template(trimmed, scaled.get());
        if (PyErr_Occurred()) {
            return false;
        }
        if (at == 0 || score > *best) {
            *best = score;
        }
    }
    return true;
}

constexpr WalkRules opponent_rules = {score_template, match_rate};

}  // namespace

bool match_rate(PyObject *key, double *rate)
{
    Ref name(template_name(key));
    if (!name) {
        return false;
    }
    *rate = opponent::MATCH_RATE_DEFAULT;
    for (const opponent::SpecialRate &special : opponent::MATCH_RATE_SPECIAL) {
        if (PyUnicode_EqualToUTF8(name.get(), special.name)) {
            *rate = special.rate;
            break;
        }
    }
    return true;
}

int walk_opponent(PyObject *trimmed, WalkResult &walk)
{
    for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(opponent_prefixes); ++at) {
        PyObject *prefix = PyTuple_GET_ITEM(opponent_prefixes, at);  // borrowed
        if (walk_templates(prefix, trimmed, opponent_rules, walk) < 0) {
            return -1;
        }
        if (walk.stopped) {
            break;  // later categories are never asked for
        }
    }
    return 0;
}

int score_opponent_templates(PyObject *trimmed, PyObject *scores)
{
    for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(opponent_prefixes); ++at) {
        PyObject *prefix = PyTuple_GET_ITEM(opponent_prefixes, at);  // borrowed
        if (score_templates(prefix, trimmed, opponent_rules, scores) < 0) {
            return -1;
        }
    }
    return 0;
}

PyObject *opponent_answer(const WalkResult &walk)
{
    if (!walk.key) {
        Py_RETURN_NONE;
    }
    Ref name(template_name(walk.key.get()));
    if (!name) {
        return nullptr;
    }
    // A best template named "" is no answer, unless it cleared its rate.
    if (!walk.stopped && PyUnicode_GET_LENGTH(name.get()) == 0) {
        Py_RETURN_NONE;
    }
    return to_id(name.get());
}

int count_filled(PyObject *image, Py_ssize_t *count)
{
    // Only trailing empty slots are dropped: the scan stops at the first
    // filled slot from the bottom.
    Py_ssize_t filled = SLOTS;
    while (filled > 0) {
        Ref region(trim_opponent(image, filled - 1));
        if (!region) {
            return -1;
        }
        int background = is_background(region.get());
        if (background < 0) {
            return -1;
        }
        if (!background) {
            break;
        }
        --filled;
    }
    *count = filled;
    return 0;
}

PyObject *recognize_opponent_pokemon_impl(PyObject *image, PyObject *index)
{
    Ref trimmed(trim_opponent(image, index));
    if (!trimmed) {
        return nullptr;
    }
    WalkResult walk;
    if (walk_opponent(trimmed.get(), walk) < 0) {
        return nullptr;
    }
    return opponent_answer(walk);
}

PyObject *recognize_opponent_team_impl(PyObject *image, PyObject *map_func)
{
    Py_ssize_t count = 0;
    if (count_filled(image, &count) < 0) {
        return nullptr;
    }
    return map_slots("recognize_opponent_pokemon", image, map_func, count);
}

}  // namespace tamrio::optera
