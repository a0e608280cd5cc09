// A held view of a host object's buffer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tamrio {

// Holds the buffer of a successful acquire() until it goes out of scope, so
// the view's memory stays valid meanwhile (also while the GIL is let go).
// Release calls back into the exporter: the GIL must be held when it dies.
class Buffer {
public:
    Buffer() noexcept = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { release(); }

    // Takes object's buffer with the request flags, after letting go of any
    // buffer held before. Returns 0, or -1 with the exporter's exception set.
    int acquire(PyObject *object, int flags)
    {
        release();
        if (PyObject_GetBuffer(object, &view_, flags) < 0) {
            return -1;
        }
        held_ = true;
        return 0;
    }

    const Py_buffer &view() const noexcept { return view_; }

private:
    void release() noexcept
    {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&view_);
        }
    }

    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace tamrio
