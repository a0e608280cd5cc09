// tamrio._testing_bundle_layers: the bundle's Fernet and pickle layers called
// straight from tests, which the release modules never expose.
#include "capi/ref.hpp"
#include "repos/layers/fernet.hpp"
#include "repos/layers/pickle_reader.hpp"

#include <string_view>

namespace {

// Holds a buffer view for the length of a call.
class Buffer {
public:
    Buffer() noexcept = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer()
    {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    bool get(PyObject *object)
    {
        held_ = PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) == 0;
        return held_;
    }
    std::string_view text() const noexcept
    {
        return {static_cast<const char *>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

PyObject *fernet_decrypt(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "fernet_decrypt() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    Buffer key;
    Buffer token;
    if (!key.get(args[0]) || !token.get(args[1])) {
        return nullptr;
    }
    return tamrio::repos::fernet_decrypt(key.text(), token.text());
}

PyObject *read_pickle_dict(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "read_pickle_dict() takes 1 argument (%zd given)", nargs);
        return nullptr;
    }
    Buffer stream;
    if (!stream.get(args[0])) {
        return nullptr;
    }
    return tamrio::repos::read_pickle_dict(stream.text());
}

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

PyMODINIT_FUNC PyInit__testing_bundle_layers()
{
    return PyModule_Create(&module_def);
}
