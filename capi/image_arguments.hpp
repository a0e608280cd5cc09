// The arguments of tamrio.utils's and tamrio._capture's functions: how many
// a positional-only function takes, and images read (or written) through the
// buffer protocol. The texts are capi/image_messages.hpp's.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/buffer.hpp"
#include "capi/image.hpp"

namespace tamrio::capi {

// Whether a positional-only function of `parameters` parameters was given
// as many (METH_FASTCALL already refuses keywords). False with TypeError set.
bool bind_positional(const char *name, int parameters, Py_ssize_t nargs);

enum class Access { read, write };

// Takes the buffer of object into held, refusing anything but 8-bit unsigned
// samples; Access::write also asks for a writable buffer. Returns 0, or -1
// with an exception set; function and position name the argument.
int acquire_samples(PyObject *object, const char *function, int position, Access access,
                    Buffer &held);

// An image that tamrio.utils scores: 2-D, or 3-D of 1, 3 or 4 channels, read
// only. Returns 0 with image set over held, or -1 with an exception set.
int acquire_image(PyObject *object, const char *function, int position, Buffer &held,
                  Image &image);

// A BGR capture: rows x cols x 3 (any rows and cols, also 0). Returns 0 with
// image set over held, or -1 with an exception set.
int acquire_bgr_image(PyObject *object, const char *function, int position, Buffer &held,
                      Image &image);
int acquire_bgr_image(PyObject *object, const char *function, int position, Buffer &held,
                      WritableImage &image);

}  // namespace tamrio::capi
