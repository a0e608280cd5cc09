/*
 * Turns a Python object into an Image in a fixed order: take the buffer, check sample format,
 * dimensions and channel count, and only then fill the image. The Image owns nothing; its pointer
 * leads into the buffer in held, so held must stay in place as long as the image is used.
 */
#include "capture/image.hpp"

#include "capi/byte_format.hpp"
#include "capture/messages.hpp"

namespace tamrio::capture {

int acquire_image(PyObject *object, const char *function, int position, Access access,
                  Buffer &held, Image &image)
{
    if (!PyObject_CheckBuffer(object)) {
        PyErr_Format(PyExc_TypeError, messages::not_an_array, function, position,
                     Py_TYPE(object)->tp_name);
        return -1;
    }
    // Both flag sets ask for strides and format, so view.strides can be read below without a null
    // check.
    int flags = access == Access::write ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
    if (held.acquire(object, flags) < 0) {
        return -1;
    }
    const Py_buffer &view = held.view();
    // A null format means unsigned bytes under the buffer protocol, hence the "B" in the message.
    if (view.itemsize != 1 || !capi::is_unsigned_byte_format(view.format)) {
        PyErr_Format(PyExc_TypeError, messages::wrong_format, function, position,
                     view.format != nullptr ? view.format : "B");
        return -1;
    }
    if (view.ndim != 3) {
        PyErr_Format(PyExc_ValueError, messages::wrong_dimensions, function, position, view.ndim);
        return -1;
    }
    // Only after the ndim check is shape[2] known to exist.
    if (view.shape[2] != 3) {
        PyErr_Format(PyExc_ValueError, messages::wrong_channels, function, position,
                     view.shape[2]);
        return -1;
    }
    image.data = static_cast<unsigned char *>(view.buf);
    image.rows = view.shape[0];
    image.cols = view.shape[1];
    image.row_stride = view.strides[0];
    image.col_stride = view.strides[1];
    image.channel_stride = view.strides[2];
    return 0;
}

}  // namespace tamrio::capture
