// Opponent recognition: one slot of the team-preview screen, and the whole
// team down to its last filled slot.
#include "capi/ref.hpp"
#include "optera/opponent_trim.hpp"
#include "optera/recognizers.hpp"
#include "optera/species_id.hpp"
#include "optera/state.hpp"

#include <array>

namespace tamrio::optera {

namespace {

// _RESIZE_RATIOS: the opponent screen shows a species smaller than its
// template, by one of these factors; each template is tried at all three.
constexpr std::array<double, 3> resize_ratios = {0.86, 0.69, 0.56};

// _MATCH_RATE_DEFAULT: a template scoring strictly above its rate ends the
// walk at once.
constexpr double match_rate_default = 0.8;

// _MATCH_RATE_SPECIAL: species that look too much like others to be taken
// at the default rate, by exact template name.
struct SpecialRate {
    const char *name;
    double rate;
};
constexpr std::array<SpecialRate, 5> match_rate_special = {{
    {"0050-00", 0.85},
    {"0128-00", 0.85},
    {"0211-00", 0.9},
    {"1017-00", 0.85},
    {"1017-02", 0.85},
}};

// Template categories in search order: the likelier a species is to be met,
// the earlier its category, so the early stop comes sooner.
constexpr std::array<const char *, 6> categories = {
    "images/pokemon/opponent/very-major/", "images/pokemon/opponent/major/",
    "images/pokemon/opponent/legend/",     "images/pokemon/opponent/normal/",
    "images/pokemon/opponent/evolving/",   "images/pokemon/opponent/not-evolved/",
};

// Fetched and built once at load (prepare_opponent); never released.
PyObject *cv2_resize = nullptr;
PyObject *category_prefixes[categories.size()] = {};
PyObject *ratio_objects[resize_ratios.size()] = {};
PyObject *resize_keywords = nullptr;  // ("fx", "fy")

double match_rate(PyObject *name)
{
    for (const SpecialRate &special : match_rate_special) {
        if (PyUnicode_EqualToUTF8(name, special.name)) {
            return special.rate;
        }
    }
    return match_rate_default;
}

// The template name: the key's last segment after "/" or "\", without its
// extension, where dots that open the segment begin no extension (so
// ".hidden" stays whole and "..a.png" gives "..a").
PyObject *template_name(PyObject *key)
{
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "template key must be str, not %.200s",
                     Py_TYPE(key)->tp_name);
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

// The best of the template's three scaled scores against the slot: the
// first score, then any strictly greater one. All three are always scored.
// Returns false with an exception set when resize or match_template fails.
bool score_template(PyObject *trimmed, PyObject *template_image, double *best)
{
    for (std::size_t at = 0; at < resize_ratios.size(); ++at) {
        PyObject *arguments[] = {template_image, Py_None, ratio_objects[at], ratio_objects[at]};
        Ref scaled(PyObject_Vectorcall(cv2_resize, arguments, 2, resize_keywords));
        if (!scaled) {
            return false;
        }
        double score = bound_match_template(trimmed, scaled.get());
        if (PyErr_Occurred()) {
            return false;
        }
        if (at == 0 || score > *best) {
            *best = score;
        }
    }
    return true;
}

// Replaces *slot by owned, releasing what it held before (a retried load).
void store(PyObject **slot, Ref &owned) { Py_XSETREF(*slot, owned.release()); }

}  // namespace

int prepare_opponent()
{
    if (prepare_opponent_trim() < 0) {
        return -1;
    }
    Ref cv2(PyImport_ImportModule("cv2"));
    if (!cv2) {
        return -1;
    }
    Ref resize(PyObject_GetAttrString(cv2.get(), "resize"));
    if (!resize) {
        return -1;
    }
    Ref prefixes[categories.size()];
    for (std::size_t at = 0; at < categories.size(); ++at) {
        prefixes[at].reset(PyUnicode_InternFromString(categories[at]));
        if (!prefixes[at]) {
            return -1;
        }
    }
    Ref ratios[resize_ratios.size()];
    for (std::size_t at = 0; at < resize_ratios.size(); ++at) {
        ratios[at].reset(PyFloat_FromDouble(resize_ratios[at]));
        if (!ratios[at]) {
            return -1;
        }
    }
    Ref fx(PyUnicode_InternFromString("fx"));
    Ref fy(PyUnicode_InternFromString("fy"));
    if (!fx || !fy) {
        return -1;
    }
    Ref keywords(PyTuple_Pack(2, fx.get(), fy.get()));
    if (!keywords) {
        return -1;
    }
    store(&cv2_resize, resize);
    for (std::size_t at = 0; at < categories.size(); ++at) {
        store(&category_prefixes[at], prefixes[at]);
    }
    for (std::size_t at = 0; at < resize_ratios.size(); ++at) {
        store(&ratio_objects[at], ratios[at]);
    }
    store(&resize_keywords, keywords);
    return 0;
}

PyObject *recognize_opponent_pokemon_impl(PyObject *image, PyObject *index)
{
    Ref trimmed(trim_opponent(image, index));
    if (!trimmed) {
        return nullptr;
    }
    Ref candidate;
    double current_score = 0.0;
    for (PyObject *prefix : category_prefixes) {
        Ref pairs(bound_iterate(prefix));
        if (!pairs) {
            return nullptr;
        }
        Ref iterator(PyObject_GetIter(pairs.get()));
        if (!iterator) {
            return nullptr;
        }
        while (Ref pair{PyIter_Next(iterator.get())}) {
            PyObject *key_object = nullptr;
            PyObject *template_object = nullptr;
            if (unpack_pair(pair.get(), &key_object, &template_object) < 0) {
                return nullptr;
            }
            Ref key(key_object);
            Ref template_image(template_object);
            Ref name(template_name(key.get()));
            if (!name) {
                return nullptr;
            }
            double score = 0.0;
            if (!score_template(trimmed.get(), template_image.get(), &score)) {
                return nullptr;
            }
            if (score > match_rate(name.get())) {
                return to_id(name.get());
            }
            if (score > current_score) {
                current_score = score;
                candidate = std::move(name);
            }
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    if (candidate && PyUnicode_GET_LENGTH(candidate.get()) > 0) {
        return to_id(candidate.get());
    }
    Py_RETURN_NONE;
}

PyObject *recognize_opponent_team_impl(PyObject *image, PyObject *map_func)
{
    // Only trailing empty slots are dropped: the scan stops at the first
    // filled slot from the bottom.
    Py_ssize_t count = 6;
    while (count > 0) {
        Ref region(trim_opponent(image, count - 1));
        if (!region) {
            return nullptr;
        }
        int background = is_background(region.get());
        if (background < 0) {
            return nullptr;
        }
        if (!background) {
            break;
        }
        --count;
    }
    return map_slots("recognize_opponent_pokemon", image, map_func, count);
}

}  // namespace tamrio::optera
