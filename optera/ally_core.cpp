// `_recognize_ally_one`: background removal, crop, whitening and the two
// template passes of an ally slot.
#include <cstring>
#include <utility>

#include "capi/buffer.hpp"
#include "optera/ally_core.hpp"
#include "optera/species_id.hpp"
#include "optera/state.hpp"

namespace tamrio::optera {

namespace {

// Fetched once at load (prepare_ally_core); read-only afterwards.
PyObject *cv2_in_range = nullptr;
PyObject *cv2_bitwise_not = nullptr;
PyObject *np_minimum = nullptr;
PyObject *np_subtract = nullptr;
PyObject *np_add = nullptr;
PyObject *channel_max = nullptr;  // 255
PyObject *copy_name = nullptr;
PyObject *number_format = nullptr;  // "04d"
PyObject *ally_prefix = nullptr;    // "images/pokemon/ally/"

// Background tolerance per channel (blue, green, red): the highlight of a
// selected slot is a gradient, so its band is wider and lopsided.
struct Tolerance {
    unsigned char lower[3];
    unsigned char upper[3];
};
constexpr Tolerance selected_tolerance = {{10, 15, 45}, {55, 15, 10}};
constexpr Tolerance normal_tolerance = {{10, 10, 10}, {20, 10, 10}};

// The deltas as 8-bit arrays of three, so the array library's arithmetic
// keeps the sample's element type.
PyObject *selected_lower_delta = nullptr;
PyObject *selected_upper_delta = nullptr;
PyObject *normal_lower_delta = nullptr;
PyObject *normal_upper_delta = nullptr;

constexpr double acceptance = 0.5;

int replace(PyObject *&slot, PyObject *fresh)
{
    if (fresh == nullptr) {
        return -1;
    }
    Py_XSETREF(slot, fresh);
    return 0;
}

PyObject *delta_array(PyObject *numpy, const unsigned char (&values)[3])
{
    Ref list(Py_BuildValue("[iii]", values[0], values[1], values[2]));
    if (!list) {
        return nullptr;
    }
    Ref array(PyObject_GetAttrString(numpy, "array"));
    Ref uint8(PyObject_GetAttrString(numpy, "uint8"));
    if (!array || !uint8) {
        return nullptr;
    }
    Ref args(PyTuple_Pack(1, list.get()));
    Ref kwargs(Py_BuildValue("{sO}", "dtype", uint8.get()));
    if (!args || !kwargs) {
        return nullptr;
    }
    return PyObject_Call(array.get(), args.get(), kwargs.get());
}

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

// The running best of the template passes: strictly greater scores replace
// it, so among equal scores the first one walked stays, and NaN never wins.
struct Best {
    Ref key;
    double score = 0.0;
};

// Scores every (key, template) pair of one walk against the cleaned icon.
int score_walk(PyObject *prefix, PyObject *cleaned, Best &best)
{
    Ref walk(bound_iterate(prefix));
    if (!walk) {
        return -1;
    }
    Ref iterator(PyObject_GetIter(walk.get()));
    if (!iterator) {
        return -1;
    }
    while (Ref item{PyIter_Next(iterator.get())}) {
        PyObject *key_object;
        PyObject *template_object;
        if (unpack_pair(item.get(), &key_object, &template_object) < 0) {
            return -1;
        }
        Ref key(key_object);
        Ref template_image(template_object);
        double score = bound_match_template(template_image.get(), cleaned);
        if (PyErr_Occurred()) {
            return -1;
        }
        if (score > best.score) {
            best.score = score;
            best.key = std::move(key);
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// The preferred pass: one walk per national number, each formatted by the
// host as "04d" only when the walk before it is done.
int score_preferred(PyObject *preferred_ids, PyObject *cleaned, Best &best)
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
        if (score_walk(prefix.get(), cleaned, best) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int prepare_ally_core()
{
    Ref cv2(PyImport_ImportModule("cv2"));
    if (!cv2) {
        return -1;
    }
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) {
        return -1;
    }
    if (replace(cv2_in_range, PyObject_GetAttrString(cv2.get(), "inRange")) < 0 ||
        replace(cv2_bitwise_not, PyObject_GetAttrString(cv2.get(), "bitwise_not")) < 0 ||
        replace(np_minimum, PyObject_GetAttrString(numpy.get(), "minimum")) < 0 ||
        replace(np_subtract, PyObject_GetAttrString(numpy.get(), "subtract")) < 0 ||
        replace(np_add, PyObject_GetAttrString(numpy.get(), "add")) < 0 ||
        replace(channel_max, PyLong_FromLong(255)) < 0 ||
        replace(copy_name, PyUnicode_InternFromString("copy")) < 0 ||
        replace(number_format, PyUnicode_InternFromString("04d")) < 0 ||
        replace(ally_prefix, PyUnicode_InternFromString("images/pokemon/ally/")) < 0 ||
        replace(selected_lower_delta, delta_array(numpy.get(), selected_tolerance.lower)) < 0 ||
        replace(selected_upper_delta, delta_array(numpy.get(), selected_tolerance.upper)) < 0 ||
        replace(normal_lower_delta, delta_array(numpy.get(), normal_tolerance.lower)) < 0 ||
        replace(normal_upper_delta, delta_array(numpy.get(), normal_tolerance.upper)) < 0) {
        return -1;
    }
    return 0;
}

PyObject *recognize_ally_one(PyObject *image, PyObject *color, PyObject *preferred_ids)
{
    // 1. The selected state picks the tolerance; the int answer says nothing
    // about failure, a pending exception does.
    int selected = bound_is_selected_color(color);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    PyObject *lower_delta = selected ? selected_lower_delta : normal_lower_delta;
    PyObject *upper_delta = selected ? selected_upper_delta : normal_upper_delta;

    // 2. Bounds.
    Ref lower, upper;
    if (background_bounds(color, lower_delta, upper_delta, lower, upper) < 0) {
        return nullptr;
    }

    // 3. Masks, on a copy: the region is a view of the caller's screenshot.
    Ref copy(PyObject_CallMethodNoArgs(image, copy_name));
    if (!copy) {
        return nullptr;
    }
    Ref background(call3(cv2_in_range, copy.get(), lower.get(), upper.get()));
    if (!background) {
        return nullptr;
    }
    PyObject *not_args[] = {background.get()};
    Ref foreground(PyObject_Vectorcall(cv2_bitwise_not, not_args, 1, nullptr));
    if (!foreground) {
        return nullptr;
    }

    // 4, 5. Crop to the foreground and whiten the background inside it.
    Ref cleaned, cleaned_mask;
    if (crop_by_mask(copy.get(), foreground.get(), cleaned, cleaned_mask) < 0) {
        return nullptr;
    }
    if (whiten_background(cleaned.get(), cleaned_mask.get()) < 0) {
        return nullptr;
    }

    // 6, 7. The preferred pass, accepted only above the acceptance score.
    Best best;
    int prefer = PyObject_IsTrue(preferred_ids);
    if (prefer < 0) {
        return nullptr;
    }
    if (prefer) {
        if (score_preferred(preferred_ids, cleaned.get(), best) < 0) {
            return nullptr;
        }
        if (best.key && best.score > acceptance) {
            return to_id(best.key.get());
        }
    }

    // 8, 9. The full pass carries on from what the preferred pass left.
    if (score_walk(ally_prefix, cleaned.get(), best) < 0) {
        return nullptr;
    }
    if (best.key) {
        return to_id(best.key.get());
    }
    Py_RETURN_NONE;
}

}  // namespace tamrio::optera
