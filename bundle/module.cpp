// tamrio._bundle: a bundle file's two layers read exactly as tamrio.repos's
// load reads them, for the packer's check and load (tamrio check-bundle, and
// the command's --bundle), so that a bundle they pass is one the library
// loads. Private: the packer is its only caller.
#include "capi/buffer.hpp"
#include "repos/bundle_key.hpp"
#include "repos/layers/bundle_content.hpp"

#include <cassert>
#include <string>
#include <string_view>

namespace {

// decrypt(content, key=None, /): the plaintext of a bundle file's content
// (bytes or str) under key, the 44-byte key text, or under this build's own
// key, built as the load builds it.
PyObject *decrypt(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "decrypt() takes 1 or 2 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject *plaintext = nullptr;
    if (nargs == 1 || args[1] == Py_None) {
        std::string key;
        if (tamrio::repos::bundle_key(key)) {
            plaintext = tamrio::repos::decrypt_content(key, args[0]);
            tamrio::repos::wipe_key(key);
        }
    }
    else {
        tamrio::Buffer key;
        if (key.acquire(args[1], PyBUF_SIMPLE) == 0) {
            const Py_buffer &view = key.view();
            plaintext = tamrio::repos::decrypt_content(
                std::string_view(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len)),
                args[0]);
        }
    }
    assert((plaintext == nullptr) == (PyErr_Occurred() != nullptr));
    return plaintext;
}

// read_payload(plaintext, /): the dict that the plaintext's pickle stream
// builds, read by the load's restricted reader.
PyObject *read_payload(PyObject *, PyObject *plaintext)
{
    PyObject *payload = tamrio::repos::read_payload(plaintext);
    assert((payload == nullptr) == (PyErr_Occurred() != nullptr));
    return payload;
}

PyMethodDef methods[] = {
    {"decrypt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decrypt)), METH_FASTCALL,
     "decrypt(content, key=None, /) -> bytes"},
    {"read_payload", read_payload, METH_O, "read_payload(plaintext, /) -> dict"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tamrio._bundle", nullptr, 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__bundle()
{
    return PyModuleDef_Init(&module_def);
}
