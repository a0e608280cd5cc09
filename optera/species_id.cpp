/*
 * Turns template names into pairs of numbers and unpacks two-item iterables, both reporting a
 * wrong count through the same ValueError texts. to_id narrows the text from last path segment to
 * stem to dash-separated parts, and converts the parts only once there are exactly two.
 * unpack_pair writes its outputs only on success, so a failed call leaves its caller nothing to
 * release.
 */
#include "optera/species_id.hpp"

#include "capi/ref.hpp"

namespace tamrio::optera {

namespace {

// Older than the host's own texts (repos/access.cpp raises those): callers of
// the recognisers compare these, so the two sets stay apart.
constexpr const char too_many_values[] = "too many values to unpack (expected %zd)";
constexpr const char too_few_values[] = "need more than %zd value%.1s to unpack";

int raise_unpack_count(Py_ssize_t found)
{
    if (found > 2) {
        PyErr_Format(PyExc_ValueError, too_many_values, Py_ssize_t{2});
    }
    else {
        // Callers never pass 2, so found is 0 or 1 here: "0 values" or "1 value".
        PyErr_Format(PyExc_ValueError, too_few_values, found, found == 1 ? "" : "s");
    }
    return -1;
}

}  // namespace

int unpack_pair(PyObject *iterable, PyObject **first, PyObject **second)
{
    // Exact tuples only: a subclass may define its own iteration, which the general path below
    // honours.
    if (PyTuple_CheckExact(iterable)) {
        Py_ssize_t size = PyTuple_GET_SIZE(iterable);
        if (size != 2) {
            return raise_unpack_count(size);
        }
        *first = Py_NewRef(PyTuple_GET_ITEM(iterable, 0));
        *second = Py_NewRef(PyTuple_GET_ITEM(iterable, 1));
        return 0;
    }
    Ref iterator(PyObject_GetIter(iterable));
    if (!iterator) {
        return -1;
    }
    Ref items[3];
    Py_ssize_t found = 0;
    // Asks for at most three items: the third only proves there are too many, so even an endless
    // iterator is given up here.
    for (; found < 3; ++found) {
        items[found].reset(PyIter_Next(iterator.get()));
        if (!items[found]) {
            // Null means either exhaustion or failure; only a pending exception tells them apart.
            if (PyErr_Occurred()) {
                return -1;
            }
            break;
        }
    }
    if (found != 2) {
        return raise_unpack_count(found);
    }
    *first = items[0].release();
    *second = items[1].release();
    return 0;
}

bool check_template_key(PyObject *key)
{
    if (PyUnicode_Check(key)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "template key must be str, not %.200s", Py_TYPE(key)->tp_name);
    return false;
}

PyObject *to_id(PyObject *name)
{
    if (!check_template_key(name)) {
        return nullptr;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    Py_ssize_t slash = PyUnicode_FindChar(name, '/', 0, length, -1);
    if (slash == -2) {
        return nullptr;
    }
    // Without a slash the search gives -1, so the substring starts at 0 and keeps the whole name.
    Ref segment(PyUnicode_Substring(name, slash + 1, length));
    if (!segment) {
        return nullptr;
    }
    Py_ssize_t segment_length = PyUnicode_GET_LENGTH(segment.get());
    Py_ssize_t dot = PyUnicode_FindChar(segment.get(), '.', 0, segment_length, 1);
    if (dot == -2) {
        return nullptr;
    }
    if (dot >= 0) {
        segment.reset(PyUnicode_Substring(segment.get(), 0, dot));
        if (!segment) {
            return nullptr;
        }
    }
    Ref dash(PyUnicode_FromString("-"));
    if (!dash) {
        return nullptr;
    }
    Ref parts(PyUnicode_Split(segment.get(), dash.get(), -1));
    if (!parts) {
        return nullptr;
    }
    Py_ssize_t count = PyList_GET_SIZE(parts.get());
    if (count != 2) {
        raise_unpack_count(count);
        return nullptr;
    }
    // Base 10 accepts leading zeros: "images/pokemon/ally/0050-00.png" has become "0050" and "00"
    // by now, giving (50, 0).
    Ref national(PyLong_FromUnicodeObject(PyList_GET_ITEM(parts.get(), 0), 10));
    if (!national) {
        return nullptr;
    }
    Ref form(PyLong_FromUnicodeObject(PyList_GET_ITEM(parts.get(), 1), 10));
    if (!form) {
        return nullptr;
    }
    return PyTuple_Pack(2, national.get(), form.get());
}

}  // namespace tamrio::optera
