// Captures read (and written) through the buffer protocol.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/buffer.hpp"

namespace tamrio::capture {

// A BGR image: rows x cols pixels of three 8-bit samples at any strides (in
// bytes, negative for a flipped view).
struct Image {
    unsigned char *data = nullptr;
    Py_ssize_t rows = 0;
    Py_ssize_t cols = 0;
    Py_ssize_t row_stride = 0;
    Py_ssize_t col_stride = 0;
    Py_ssize_t channel_stride = 0;

    const unsigned char *pixel(Py_ssize_t row, Py_ssize_t col) const
    {
        return data + row * row_stride + col * col_stride;
    }
    unsigned char *pixel(Py_ssize_t row, Py_ssize_t col)
    {
        return data + row * row_stride + col * col_stride;
    }
};

enum class Access { read, write };

// Takes object's buffer into held and describes it in image, refusing
// anything but a rows x cols x 3 array of 8-bit unsigned samples (any rows
// and cols, also 0). Access::write also asks for a writable buffer. Returns
// 0, or -1 with an exception set; function and position name the argument.
int acquire_image(PyObject *object, const char *function, int position, Access access,
                  Buffer &held, Image &image);

}  // namespace tamrio::capture
