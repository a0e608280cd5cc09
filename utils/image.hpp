// Host arrays read through the buffer protocol.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/buffer.hpp"

#include <cstddef>

namespace tamrio::utils {

// A read-only view of an 8-bit image: rows x cols x channels samples at any
// strides (in bytes). A 2-D array is one channel.
struct Image {
    const unsigned char *data = nullptr;
    Py_ssize_t rows = 0;
    Py_ssize_t cols = 0;
    Py_ssize_t channels = 1;
    Py_ssize_t row_stride = 0;
    Py_ssize_t col_stride = 0;
    Py_ssize_t channel_stride = 0;

    bool empty() const { return rows == 0 || cols == 0; }
    unsigned char at(Py_ssize_t row, Py_ssize_t col, Py_ssize_t channel) const
    {
        return data[row * row_stride + col * col_stride + channel * channel_stride];
    }
};

// An image over packed samples: rows x cols x channels. In the header, as
// the scoring is built without the host's buffer code (the fuzzers).
inline Image packed_image(const unsigned char *samples, Py_ssize_t rows, Py_ssize_t cols,
                          Py_ssize_t channels)
{
    Image image;
    image.data = samples;
    image.rows = rows;
    image.cols = cols;
    image.channels = channels;
    image.channel_stride = 1;
    image.col_stride = channels;
    image.row_stride = cols * channels;
    return image;
}

// Takes the buffer of object into held, refusing anything but 8-bit unsigned
// samples. Returns 0, or -1 with TypeError set; function and position name
// the argument in the message.
int acquire_samples(PyObject *object, const char *function, int position, Buffer &held);

// Reads an image of 1, 3 or 4 channels from object into image, holding its
// buffer in held. Returns 0, or -1 with TypeError or ValueError set.
int acquire_image(PyObject *object, const char *function, int position, Buffer &held,
                  Image &image);

}  // namespace tamrio::utils
