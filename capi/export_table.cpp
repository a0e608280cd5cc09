#include "capi/export_table.hpp"

#include "capi/ref.hpp"

namespace tamrio::capi {

int publish(PyObject *module, const char *name, void *pointer, const char *signature)
{
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) {
        return -1;
    }
    Ref table;
    {
        PyObject *found = nullptr;
        // A missing key gives 0 and a null found, not an error, so only a real failure ends here
        // and the null goes on to create the dictionary.
        if (PyDict_GetItemStringRef(globals, "__pyx_capi__", &found) < 0) {
            return -1;
        }
        table.reset(found);
    }
    if (!table) {
        table.reset(PyDict_New());
        // The module takes a reference of its own, so table stays owned here for the store at the
        // end.
        if (!table || PyModule_AddObjectRef(module, "__pyx_capi__", table.get()) < 0) {
            return -1;
        }
    }
    // The signature text is a string literal, so it outlives the capsule.
    Ref capsule(PyCapsule_New(pointer, signature, nullptr));
    if (!capsule) {
        return -1;
    }
    Ref key(PyUnicode_FromString(name));
    if (!key) {
        return -1;
    }
    return PyObject_SetItem(table.get(), key.get(), capsule.get());
}

namespace {

void *bind_entry(const char *module_name, const char *name, EntryKind kind, const char *signature,
                 bool required)
{
    const char *what = kind == EntryKind::variable ? "variable" : "function";
    Ref module(PyImport_ImportModule(module_name));
    if (!module) {
        return nullptr;
    }
    Ref table(PyObject_GetAttrString(module.get(), "__pyx_capi__"));
    if (!table) {
        return nullptr;
    }
    Ref key(PyUnicode_FromString(name));
    if (!key) {
        return nullptr;
    }
    Ref capsule(PyObject_GetItem(table.get(), key.get()));
    if (!capsule) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
            return nullptr;
        }
        PyErr_Clear();
        if (!required) {
            return nullptr;
        }
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %s %.200s",
                     module_name, what, name);
        return nullptr;
    }
    if (!PyCapsule_IsValid(capsule.get(), signature)) {
        const char *found = "NULL";
        if (!PyCapsule_CheckExact(capsule.get())) {
            found = Py_TYPE(capsule.get())->tp_name;
        }
        else if (const char *capsule_name = PyCapsule_GetName(capsule.get())) {
            found = capsule_name;
        }
        PyErr_Format(PyExc_TypeError,
                     "C %s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     what, module_name, name, signature, found);
        return nullptr;
    }
    return PyCapsule_GetPointer(capsule.get(), signature);
}

}  // namespace

void *bind(const char *module_name, const char *name, EntryKind kind, const char *signature)
{
    return bind_entry(module_name, name, kind, signature, true);
}

void *bind_if_exported(const char *module_name, const char *name, EntryKind kind,
                       const char *signature)
{
    return bind_entry(module_name, name, kind, signature, false);
}

}  // namespace tamrio::capi
