// The bundle load. The file is one Fernet token around a pickle stream of a
// dict {template key: encoded image bytes}; both layers are read natively
// (repos/layers), and each image is decoded by the host's cv2.
#include "repos/load.hpp"

#include <cassert>
#include <string>

#include "capi/ref.hpp"
#include "capi/with_statement.hpp"
#include "repos/bundle_key.hpp"
#include "repos/layers/bundle_content.hpp"

namespace tamrio::repos {

namespace {

// importlib.resources.files("tamrio.resources").joinpath("tamrio.dat"),
// opened "rb" and read whole in `with entry.open("rb") as file:`, so the
// file is closed in every case.
Ref read_bundle(PyObject *resources)
{
    Ref files(PyObject_CallMethod(resources, "files", "s", "tamrio.resources"));
    if (!files) {
        return Ref();
    }
    Ref entry(PyObject_CallMethod(files.get(), "joinpath", "s", "tamrio.dat"));
    if (!entry) {
        return Ref();
    }
    Ref manager(PyObject_CallMethod(entry.get(), "open", "s", "rb"));
    if (!manager) {
        return Ref();
    }
    Ref exit;
    Ref file;
    if (capi::enter_context(manager.get(), exit, file) < 0) {
        return Ref();
    }
    Ref content(PyObject_CallMethod(file.get(), "read", nullptr));
    int left = capi::exit_context(exit.get());
    if (left < 0) {
        return Ref();
    }
    if (left > 0) {
        // The statement goes on after a suppressed exception, with nothing read.
        PyErr_SetString(PyExc_RuntimeError,
                        "the bundle file's context suppressed an error while reading it");
        return Ref();
    }
    return content;
}

Ref decrypt(PyObject *content)
{
    std::string key;
    if (!bundle_key(key)) {
        return Ref();
    }
    Ref plaintext(decrypt_content(key, content));
    wipe_key(key);
    return plaintext;
}

// Decodes every entry of the payload, in its order, into a new dictionary;
// any failure drops the whole dictionary.
Ref decode_templates(PyObject *payload, PyObject *cv2, PyObject *numpy)
{
    // Fetched once per load rather than once per template.
    Ref frombuffer(PyObject_GetAttrString(numpy, "frombuffer"));
    if (!frombuffer) {
        return Ref();
    }
    Ref uint8(PyObject_GetAttrString(numpy, "uint8"));
    if (!uint8) {
        return Ref();
    }
    Ref imdecode(PyObject_GetAttrString(cv2, "imdecode"));
    if (!imdecode) {
        return Ref();
    }
    Ref unchanged(PyObject_GetAttrString(cv2, "IMREAD_UNCHANGED"));
    if (!unchanged) {
        return Ref();
    }
    Ref dtype_keyword(Py_BuildValue("(s)", "dtype"));
    if (!dtype_keyword) {
        return Ref();
    }

    Ref templates(PyDict_New());
    if (!templates) {
        return Ref();
    }
    Py_ssize_t position = 0;
    PyObject *key = nullptr;    // borrowed: the payload is ours alone
    PyObject *value = nullptr;  // borrowed
    while (PyDict_Next(payload, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "template key must be str, not %.200s",
                         Py_TYPE(key)->tp_name);
            return Ref();
        }
        if (!PyBytes_Check(value)) {
            PyErr_Format(PyExc_TypeError, "template %R must be bytes, not %.200s", key,
                         Py_TYPE(value)->tp_name);
            return Ref();
        }
        PyObject *view_args[] = {value, uint8.get()};
        Ref view(PyObject_Vectorcall(frombuffer.get(), view_args, 1, dtype_keyword.get()));
        if (!view) {
            return Ref();
        }
        PyObject *decode_args[] = {view.get(), unchanged.get()};
        Ref image(PyObject_Vectorcall(imdecode.get(), decode_args, 2, nullptr));
        if (!image) {
            return Ref();
        }
        // Stored as the decoder answered, None included.
        if (PyDict_SetItem(templates.get(), key, image.get()) < 0) {
            return Ref();
        }
    }
    return templates;
}

Ref read_templates()
{
    // Obtained at every load, so a missing package fails the load, not the import.
    Ref resources(PyImport_ImportModule("importlib.resources"));
    if (!resources) {
        return Ref();
    }
    Ref cv2(PyImport_ImportModule("cv2"));
    if (!cv2) {
        return Ref();
    }
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) {
        return Ref();
    }

    Ref content = read_bundle(resources.get());
    if (!content) {
        return Ref();
    }
    Ref plaintext = decrypt(content.get());
    content.reset();  // each layer is dropped once the next is built
    if (!plaintext) {
        return Ref();
    }
    Ref payload(read_payload(plaintext.get()));
    plaintext.reset();
    if (!payload) {
        return Ref();
    }
    return decode_templates(payload.get(), cv2.get(), numpy.get());
}

}  // namespace

PyObject *load()
{
    PyObject *templates = read_templates().release();
    assert((templates == nullptr) == (PyErr_Occurred() != nullptr));
    return templates;
}

PyObject *try_load()
{
    Ref templates(load());
    PyObject *successful = Py_True;  // borrowed
    if (!templates) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return nullptr;
        }
        // A failed load shows only as an empty repository and a false flag.
        PyErr_Clear();
        templates.reset(PyDict_New());
        if (!templates) {
            return nullptr;
        }
        successful = Py_False;
    }
    PyObject *result = PyTuple_Pack(2, templates.get(), successful);
    assert((result == nullptr) == (PyErr_Occurred() != nullptr));
    return result;
}

}  // namespace tamrio::repos
