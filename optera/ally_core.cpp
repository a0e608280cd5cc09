// `_recognize_ally_one`: background removal, crop, whitening and the two
// template passes of an ally slot.
#include <cstring>
#include <utility>

#include "capi/buffer.hpp"
#include "layout.hpp"
#include "optera/ally_core.hpp"
#include "optera/load_state.hpp"
#include "optera/species_id.hpp"
#include "optera/template_walk.hpp"

namespace tamrio::optera {

namespace {

PyObject *call2(PyObject *callable, PyObject *first, PyObject *second)
{
    PyObject *args[] = {first, second};
    return PyObject_Vectorcall(callable, args, 2, nullptr);
}

PyObject *call3(PyObject *callable, PyObject *first, PyObject *second, PyObject *third)
{
    PyObject *args[] = {first, second, third};
    return PyObject_Vectorcall(callable, args, 3, nullptr);
}

// The background bounds, saturated at 0 and 255: a wrapped bound would turn
// that channel's range upside down and leave the whole region foreground.
// Computed by the array library on the sample itself, so a sample of another
// shape fails there as any arithmetic with the three deltas would.
int background_bounds(PyObject *color, PyObject *lower_delta, PyObject *upper_delta, Ref &lower,
                      Ref &upper)
{
    // lower = color - min(color, lower delta)
    Ref lower_step(call2(np_minimum, color, lower_delta));
    if (!lower_step) {
        return -1;
    }
    Ref lower_bound(call2(np_subtract, color, lower_step.get()));
    if (!lower_bound) {
        return -1;
    }
    // upper = color + min(255 - color, upper delta)
    Ref headroom(call2(np_subtract, channel_max, color));
    if (!headroom) {
        return -1;
    }
    Ref upper_step(call2(np_minimum, headroom.get(), upper_delta));
    if (!upper_step) {
        return -1;
    }
    Ref upper_bound(call2(np_add, color, upper_step.get()));
    if (!upper_bound) {
        return -1;
    }
    lower = std::move(lower_bound);
    upper = std::move(upper_bound);
    return 0;
}

// Paints every pixel of crop whose mask value is 0 white, in all channels.
// Both are fresh C-contiguous copies (crop_by_mask), written in place; any
// other element type goes through the array library's masked assignment.
int whiten_background(PyObject *crop, PyObject *crop_mask)
{
    {
        // Held only for the native pass; the fallback below gets the crop
        // back with no view of it outstanding.
        Buffer crop_buffer;
        if (crop_buffer.acquire(crop, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) < 0) {
            return -1;
        }
        Buffer mask_buffer;
        if (mask_buffer.acquire(crop_mask, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
            return -1;
        }
        const Py_buffer &crop_view = crop_buffer.view();
        const Py_buffer &mask_view = mask_buffer.view();
        const bool native = crop_view.ndim >= 2 && crop_view.itemsize == 1 &&
                            crop_view.format != nullptr &&
                            std::strcmp(crop_view.format, "B") == 0 && mask_view.ndim == 2 &&
                            mask_view.itemsize == 1 && mask_view.shape[0] == crop_view.shape[0] &&
                            mask_view.shape[1] == crop_view.shape[1];
        if (native) {
            Py_ssize_t pixel = 1;
            for (int dimension = 2; dimension < crop_view.ndim; ++dimension) {
                pixel *= crop_view.shape[dimension];
            }
            const Py_ssize_t pixels = mask_view.shape[0] * mask_view.shape[1];
            auto *out = static_cast<unsigned char *>(crop_view.buf);
            const auto *mask = static_cast<const unsigned char *>(mask_view.buf);
            for (Py_ssize_t at = 0; at < pixels; ++at) {
                if (mask[at] == 0) {
                    std::memset(out + at * pixel, 255, static_cast<size_t>(pixel));
                }
            }
            return 0;
        }
    }
    Ref zero(PyLong_FromLong(0));
    if (!zero) {
        return -1;
    }
    Ref background(PyObject_RichCompare(crop_mask, zero.get(), Py_EQ));
    if (!background) {
        return -1;
    }
    return PyObject_SetItem(crop, background.get(), channel_max);
}

// The ally templates are scored as the repository holds them, first, against
// the cleaned icon; with the floor where tamrio.utils takes one.
bool score_template(PyObject *cleaned, PyObject *template_image, double floor, double *score)
{
    *score = bound_match_template_above != nullptr
                 ? bound_match_template_above(template_image, cleaned, floor)
                 : bound_match_template(template_image, cleaned);
    return !PyErr_Occurred();
}

// The ally walks take every template's score: no rate ends them early.
constexpr WalkRules ally_rules = {score_template, nullptr};

// The preferred pass: one walk per national number, each formatted by the
// host only when the walk before it is done.
int walk_preferred(PyObject *preferred_ids, PyObject *cleaned, WalkResult &walk)
{
    Ref numbers(PyObject_GetIter(preferred_ids));
    if (!numbers) {
        return -1;
    }
    while (Ref number{PyIter_Next(numbers.get())}) {
        Ref digits(PyObject_Format(number.get(), number_format));
        if (!digits) {
            return -1;
        }
        Ref prefix(PyUnicode_FromFormat("%U%U-", ally_prefix, digits.get()));
        if (!prefix) {
            return -1;
        }
        if (walk_templates(prefix.get(), cleaned, ally_rules, walk) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int clean_icon(PyObject *image, PyObject *color, Ref &cleaned)
{
    // The int answer says nothing about failure; a pending exception does.
    int selected = bound_is_selected_color(color);
    if (PyErr_Occurred()) {
        return -1;
    }
    PyObject *lower_delta = selected ? selected_lower_delta : normal_lower_delta;
    PyObject *upper_delta = selected ? selected_upper_delta : normal_upper_delta;
    Ref lower, upper;
    if (background_bounds(color, lower_delta, upper_delta, lower, upper) < 0) {
        return -1;
    }
    // Masks on a copy: the region is a view of the caller's screenshot.
    Ref copy(PyObject_CallMethodNoArgs(image, copy_name));
    if (!copy) {
        return -1;
    }
    Ref background(call3(cv2_in_range, copy.get(), lower.get(), upper.get()));
    if (!background) {
        return -1;
    }
    PyObject *not_args[] = {background.get()};
    Ref foreground(PyObject_Vectorcall(cv2_bitwise_not, not_args, 1, nullptr));
    if (!foreground) {
        return -1;
    }
    Ref crop, crop_mask;
    if (crop_by_mask(copy.get(), foreground.get(), crop, crop_mask) < 0) {
        return -1;
    }
    if (whiten_background(crop.get(), crop_mask.get()) < 0) {
        return -1;
    }
    cleaned = std::move(crop);
    return 0;
}

int walk_ally(PyObject *cleaned, PyObject *preferred_ids, WalkResult &walk)
{
    int prefer = PyObject_IsTrue(preferred_ids);
    if (prefer < 0) {
        return -1;
    }
    if (prefer) {
        if (walk_preferred(preferred_ids, cleaned, walk) < 0) {
            return -1;
        }
        if (walk.key && walk.score > ally::ACCEPTANCE) {
            walk.stopped = true;
            return 0;
        }
    }
    // The full pass carries on from what the preferred pass left.
    return walk_templates(ally_prefix, cleaned, ally_rules, walk);
}

int score_ally_templates(PyObject *cleaned, PyObject *scores)
{
    return score_templates(ally_prefix, cleaned, ally_rules, scores);
}

PyObject *ally_answer(const WalkResult &walk)
{
    if (walk.key) {
        return to_id(walk.key.get());
    }
    Py_RETURN_NONE;
}

PyObject *recognize_ally_one(PyObject *image, PyObject *color, PyObject *preferred_ids)
{
    Ref cleaned;
    if (clean_icon(image, color, cleaned) < 0) {
        return nullptr;
    }
    WalkResult walk;
    if (walk_ally(cleaned.get(), preferred_ids, walk) < 0) {
        return nullptr;
    }
    return ally_answer(walk);
}

}  // namespace tamrio::optera
