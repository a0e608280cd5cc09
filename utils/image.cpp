#include "utils/image.hpp"

#include "utils/messages.hpp"

#include <cstring>

namespace tamrio::utils {

namespace {

// One unsigned byte per sample, in any of the byte-order spellings of the
// struct module (a byte has no order).
bool is_unsigned_byte_format(const char *format)
{
    if (format == nullptr) {
        return true;  // the buffer protocol's default: plain unsigned bytes
    }
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') {
        ++format;
    }
    return std::strcmp(format, "B") == 0;
}

// The refused value's type, in the words a Python user knows.
const char *type_name(PyObject *object)
{
    return Py_TYPE(object)->tp_name;
}

}  // namespace

int acquire_samples(PyObject *object, const char *function, int position, Buffer &held)
{
    if (!PyObject_CheckBuffer(object)) {
        PyErr_Format(PyExc_TypeError, messages::not_an_array, function, position,
                     type_name(object));
        return -1;
    }
    if (held.acquire(object, PyBUF_RECORDS_RO) < 0) {
        return -1;
    }
    const Py_buffer &view = held.view();
    if (view.itemsize != 1 || !is_unsigned_byte_format(view.format)) {
        PyErr_Format(PyExc_TypeError, messages::wrong_format, function, position,
                     view.format != nullptr ? view.format : "B");
        return -1;
    }
    return 0;
}

int acquire_image(PyObject *object, const char *function, int position, Buffer &held,
                  Image &image)
{
    if (acquire_samples(object, function, position, held) < 0) {
        return -1;
    }
    const Py_buffer &view = held.view();
    if (view.ndim != 2 && view.ndim != 3) {
        PyErr_Format(PyExc_ValueError, messages::wrong_dimensions, function, position, view.ndim);
        return -1;
    }
    image.data = static_cast<const unsigned char *>(view.buf);
    image.rows = view.shape[0];
    image.cols = view.shape[1];
    image.row_stride = view.strides[0];
    image.col_stride = view.strides[1];
    if (view.ndim == 3) {
        image.channels = view.shape[2];
        image.channel_stride = view.strides[2];
    }
    else {
        image.channels = 1;
        image.channel_stride = 0;
    }
    if (image.channels != 1 && image.channels != 3 && image.channels != 4) {
        PyErr_Format(PyExc_ValueError, messages::wrong_channels, function, position,
                     image.channels);
        return -1;
    }
    // Sums of weighted products stay exact in 64-bit integers up to 2**30 samples.
    constexpr Py_ssize_t most_samples = Py_ssize_t{1} << 30;
    if (image.rows > most_samples || image.cols > most_samples ||
        (image.cols != 0 && image.rows > most_samples / image.cols / image.channels)) {
        PyErr_Format(PyExc_ValueError, messages::too_large, function, position,
                     static_cast<Py_ssize_t>(view.len));
        return -1;
    }
    return 0;
}

}  // namespace tamrio::utils
