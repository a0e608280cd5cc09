#include "inspect/template_source.hpp"

#include "capi/ref.hpp"
#include "optera/load_state.hpp"

namespace tamrio::inspect {

namespace {

// The dictionary given to use_templates, and the repository's iterate that
// it stands in for. Written only by use_templates, which the command line
// calls before any walk starts.
PyObject *given = nullptr;
capi::ObjectFunction repository_iterate = nullptr;

// iterate(prefix) over the given dictionary: a list of new (key, template)
// pairs for the keys whose startswith answers true for prefix, as the
// repository's generator yields them.
PyObject *iterate_given(PyObject *prefix)
{
    Ref pairs(PyList_New(0));
    if (!pairs) {
        return nullptr;
    }
    Py_ssize_t at = 0;
    PyObject *key = nullptr;       // borrowed
    PyObject *template_ = nullptr;  // borrowed
    while (PyDict_Next(given, &at, &key, &template_)) {
        Ref held_key = Ref::borrow(key);
        Ref held_template = Ref::borrow(template_);
        Ref starts(PyObject_CallMethod(key, "startswith", "O", prefix));
        if (!starts) {
            return nullptr;
        }
        int match = PyObject_IsTrue(starts.get());
        if (match < 0) {
            return nullptr;
        }
        if (match) {
            Ref pair(PyTuple_Pack(2, key, template_));
            if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) {
                return nullptr;
            }
        }
    }
    return pairs.release();
}

}  // namespace

PyObject *use_templates(PyObject *, PyObject *args)
{
    PyObject *templates = nullptr;
    if (!PyArg_ParseTuple(args, "O:use_templates", &templates)) {
        return nullptr;
    }
    if (templates != Py_None && !PyDict_CheckExact(templates)) {
        PyErr_Format(PyExc_TypeError, "templates must be a dict or None, not %.200s",
                     Py_TYPE(templates)->tp_name);
        return nullptr;
    }
    if (repository_iterate == nullptr) {
        repository_iterate = optera::bound_iterate;
    }
    if (templates == Py_None) {
        Py_CLEAR(given);
        optera::bound_iterate = repository_iterate;
    }
    else {
        // A copy: the walks must see the dictionary as it was given.
        PyObject *copy = PyDict_Copy(templates);
        if (copy == nullptr) {
            return nullptr;
        }
        Py_XSETREF(given, copy);
        optera::bound_iterate = iterate_given;
    }
    Py_RETURN_NONE;
}

}  // namespace tamrio::inspect
