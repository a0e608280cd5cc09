// tamrio._testing_bundle_layers: the bundle's Fernet and pickle layers called
// straight from tests, which the release modules never expose.
#include "capi/buffer.hpp"
#include "capi/ref.hpp"
#include "repos/layers/fernet.hpp"
#include "repos/layers/pickle_reader.hpp"

#include <string_view>

namespace {

// The bytes of a held buffer.
std::string_view text(const tamrio::Buffer &buffer) noexcept
{
    const Py_buffer &view = buffer.view();
    // The length travels with the pointer, so zero bytes inside a key, token or pickle do not cut
    // it short. Nothing is copied: the view is good only while the buffer is held.
    return {static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len)};
}

PyObject *fernet_decrypt(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "fernet_decrypt() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    // Both buffers stay in scope until the call below has returned, because the views passed to it
    // point into their memory.
    tamrio::Buffer key;
    tamrio::Buffer token;
    // The key is acquired first, and when that fails the token is not touched.
    if (key.acquire(args[0], PyBUF_SIMPLE) < 0 || token.acquire(args[1], PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    return tamrio::repos::fernet_decrypt(text(key), text(token));
}

PyObject *read_pickle_dict(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "read_pickle_dict() takes 1 argument (%zd given)", nargs);
        return nullptr;
    }
    tamrio::Buffer stream;
    if (stream.acquire(args[0], PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    return tamrio::repos::read_pickle_dict(text(stream));
}

// METH_FASTCALL functions take an argument array and a count, which PyCFunction's type does not
// describe. The flag tells the interpreter the real signature, so cast and flag must change
// together.
PyMethodDef methods[] = {
    {"fernet_decrypt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fernet_decrypt)),
     METH_FASTCALL, "fernet_decrypt(key, token) -> bytes"},
    {"read_pickle_dict",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_pickle_dict)), METH_FASTCALL,
     "read_pickle_dict(data) -> dict"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tamrio._testing_bundle_layers", nullptr, -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The import system looks this symbol up as PyInit_ plus the last part of the module's dotted
// name.
PyMODINIT_FUNC PyInit__testing_bundle_layers()
{
    return PyModule_Create(&module_def);
}
