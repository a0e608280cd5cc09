#include "capi/image_arguments.hpp"

#include "capi/image_messages.hpp"

#include <cstring>

namespace tamrio::capi {

namespace {

// One unsigned byte per sample, in any of the byte-order spellings of the
// struct module (a byte has no order). Null is the buffer protocol's default:
// plain unsigned bytes.
bool is_unsigned_byte_format(const char *format)
{
    if (format == nullptr) {
        return true;
    }
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') {
        ++format;
    }
    return std::strcmp(format, "B") == 0;
}

// The image a held 2-D or 3-D view shows.
template <typename Sample>
void describe(const Py_buffer &view, BasicImage<Sample> &image)
{
    image.data = static_cast<Sample *>(view.buf);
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
}

template <typename Sample>
int acquire_bgr(PyObject *object, const char *function, int position, Access access,
                Buffer &held, BasicImage<Sample> &image)
{
    if (acquire_samples(object, function, position, access, held) < 0) {
        return -1;
    }
    const Py_buffer &view = held.view();
    if (view.ndim != 3) {
        PyErr_Format(PyExc_ValueError, messages::bgr_dimensions, function, position, view.ndim);
        return -1;
    }
    if (view.shape[2] != 3) {
        PyErr_Format(PyExc_ValueError, messages::bgr_channels, function, position,
                     view.shape[2]);
        return -1;
    }
    describe(view, image);
    return 0;
}

}  // namespace

bool bind_positional(const char *name, int parameters, Py_ssize_t nargs)
{
    if (nargs == parameters) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, messages::wrong_argument_count, name, parameters,
                 parameters == 1 ? "" : "s", nargs);
    return false;
}

int acquire_samples(PyObject *object, const char *function, int position, Access access,
                    Buffer &held)
{
    if (!PyObject_CheckBuffer(object)) {
        PyErr_Format(PyExc_TypeError, messages::not_an_array, function, position,
                     Py_TYPE(object)->tp_name);
        return -1;
    }
    if (held.acquire(object, access == Access::write ? PyBUF_RECORDS : PyBUF_RECORDS_RO) < 0) {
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
    if (acquire_samples(object, function, position, Access::read, held) < 0) {
        return -1;
    }
    const Py_buffer &view = held.view();
    if (view.ndim != 2 && view.ndim != 3) {
        PyErr_Format(PyExc_ValueError, messages::image_dimensions, function, position, view.ndim);
        return -1;
    }
    describe(view, image);
    if (image.channels != 1 && image.channels != 3 && image.channels != 4) {
        PyErr_Format(PyExc_ValueError, messages::image_channels, function, position,
                     image.channels);
        return -1;
    }
    return 0;
}

int acquire_bgr_image(PyObject *object, const char *function, int position, Buffer &held,
                      Image &image)
{
    return acquire_bgr(object, function, position, Access::read, held, image);
}

int acquire_bgr_image(PyObject *object, const char *function, int position, Buffer &held,
                      WritableImage &image)
{
    return acquire_bgr(object, function, position, Access::write, held, image);
}

}  // namespace tamrio::capi
