// An owned reference to a host object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tamrio {

// Takes ownership of the reference it is given (a new reference, or null) and
// releases it when it goes out of scope; release() hands ownership back, for
// returning it or giving it to an API that steals it.
//
// Never give a Ref static storage duration: its destructor would run after
// the interpreter has gone. Process-wide state holds plain PyObject * instead.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject *owned) noexcept : object_(owned) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : object_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // A new owned reference to a borrowed object.
    static Ref borrow(PyObject *borrowed) noexcept { return Ref(Py_XNewRef(borrowed)); }

    PyObject *get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    [[nodiscard]] PyObject *release() noexcept { return std::exchange(object_, nullptr); }
    void reset(PyObject *owned = nullptr) noexcept
    {
        PyObject *old = std::exchange(object_, owned);
        Py_XDECREF(old);
    }

private:
    PyObject *object_ = nullptr;
};

}  // namespace tamrio
