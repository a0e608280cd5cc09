#include "repos/layers/bundle_content.hpp"

#include "capi/ref.hpp"
#include "repos/layers/fernet.hpp"
#include "repos/layers/pickle_reader.hpp"

namespace tamrio::repos {

namespace {

// The token's text inside the file content: bytes, or str as cryptography's
// Fernet also takes it.
bool token_view(PyObject *content, std::string_view &token)
{
    if (PyBytes_Check(content)) {
        token = std::string_view(PyBytes_AS_STRING(content),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(content)));
        return true;
    }
    if (PyUnicode_Check(content)) {
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(content, &size);
        if (text == nullptr) {
            return false;
        }
        token = std::string_view(text, static_cast<std::size_t>(size));
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "token must be bytes or str");
    return false;
}

// Refuses a layer's answer of any other type than type, as "Expected bytes,
// got int". Returns false with TypeError set.
bool expect_type(PyObject *answer, PyTypeObject *type)
{
    if (PyObject_TypeCheck(answer, type)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name,
                 Py_TYPE(answer)->tp_name);
    return false;
}

}  // namespace

PyObject *decrypt_content(std::string_view key, PyObject *content)
{
    std::string_view token;
    if (!token_view(content, token)) {
        return nullptr;
    }
    Ref plaintext(fernet_decrypt(key, token));
    if (!plaintext || !expect_type(plaintext.get(), &PyBytes_Type)) {
        return nullptr;
    }
    return plaintext.release();
}

PyObject *read_payload(PyObject *plaintext)
{
    if (!expect_type(plaintext, &PyBytes_Type)) {
        return nullptr;
    }
    std::string_view stream(PyBytes_AS_STRING(plaintext),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(plaintext)));
    Ref payload(read_pickle_dict(stream));
    if (!payload || !expect_type(payload.get(), &PyDict_Type)) {
        return nullptr;
    }
    return payload.release();
}

}  // namespace tamrio::repos
