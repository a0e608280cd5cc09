// `_crop_by_mask`: an image and its mask cut down to the mask's extent.
//
// The box is found on the mask's buffer; the copies are made by the array
// library's own slicing and copy, so they are ordinary arrays of the inputs'
// element types, also in the empty case.
#include <algorithm>
#include <cstring>

#include "capi/buffer.hpp"
#include "optera/ally_core.hpp"
#include "optera/load_state.hpp"
#include "optera/regions.hpp"

namespace tamrio::optera {

namespace {

// A copy of the rectangle rows [top, bottom) x columns [left, right) of
// array, all further dimensions kept.
PyObject *copy_rectangle(PyObject *array, Py_ssize_t top, Py_ssize_t bottom, Py_ssize_t left,
                         Py_ssize_t right)
{
    Ref key(rectangle(top, bottom, left, right));
    if (!key) {
        return nullptr;
    }
    Ref view(PyObject_GetItem(array, key.get()));
    if (!view) {
        return nullptr;
    }
    return PyObject_CallMethodNoArgs(view.get(), copy_name);
}

}  // namespace

int crop_by_mask(PyObject *image, PyObject *mask, Ref &cropped_image, Ref &cropped_mask,
                 Py_ssize_t margin)
{
    Buffer mask_buffer;
    if (mask_buffer.acquire(mask, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        return -1;
    }
    const Py_buffer &mask_view = mask_buffer.view();
    // Masks come from the image library's comparisons: 8-bit, one channel.
    if (mask_view.ndim != 2 || mask_view.itemsize != 1 || mask_view.format == nullptr ||
        std::strcmp(mask_view.format, "B") != 0) {
        PyErr_SetString(PyExc_TypeError, "mask must be a two-dimensional 8-bit unsigned array");
        return -1;
    }
    Buffer image_buffer;
    if (image_buffer.acquire(image, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        return -1;
    }
    const Py_buffer &image_view = image_buffer.view();
    if (image_view.ndim < 2) {
        PyErr_SetString(PyExc_TypeError, "image must have rows and columns");
        return -1;
    }

    const Py_ssize_t mask_rows = mask_view.shape[0];
    const Py_ssize_t mask_columns = mask_view.shape[1];
    const Py_ssize_t row_stride = mask_view.strides[0];
    const Py_ssize_t column_stride = mask_view.strides[1];
    const auto *base = static_cast<const unsigned char *>(mask_view.buf);
    Py_ssize_t first_row = -1, last_row = -1;
    Py_ssize_t first_column = mask_columns, last_column = -1;
    for (Py_ssize_t row = 0; row < mask_rows; ++row) {
        const unsigned char *line = base + row * row_stride;
        Py_ssize_t left = 0;
        while (left < mask_columns && line[left * column_stride] == 0) {
            ++left;
        }
        if (left == mask_columns) {
            continue;
        }
        Py_ssize_t right = mask_columns - 1;
        while (line[right * column_stride] == 0) {
            --right;
        }
        if (first_row < 0) {
            first_row = row;
        }
        last_row = row;
        first_column = std::min(first_column, left);
        last_column = std::max(last_column, right);
    }

    Py_ssize_t top = 0, bottom = 0, left = 0, right = 0;
    if (first_row >= 0) {
        const Py_ssize_t image_rows = image_view.shape[0];
        const Py_ssize_t image_columns = image_view.shape[1];
        top = std::max(first_row - margin, Py_ssize_t{0});
        bottom = std::min(last_row + 1 + margin, image_rows);
        left = std::max(first_column - margin, Py_ssize_t{0});
        right = std::min(last_column + 1 + margin, image_columns);
    }
    // With nothing in the mask, [0:0, 0:0] of each input is the empty array
    // of its element type (0 x 0 x channels for an image).
    Ref image_copy(copy_rectangle(image, top, bottom, left, right));
    if (!image_copy) {
        return -1;
    }
    Ref mask_copy(copy_rectangle(mask, top, bottom, left, right));
    if (!mask_copy) {
        return -1;
    }
    cropped_image = std::move(image_copy);
    cropped_mask = std::move(mask_copy);
    return 0;
}

}  // namespace tamrio::optera
