// The module tamrio.repos: its process-wide state and its initialisation.
#include "capi/export_table.hpp"
#include "capi/function_object.hpp"
#include "capi/module_namespace.hpp"
#include "capi/ref.hpp"
#include "repos/access.hpp"
#include "repos/arguments.hpp"
#include "repos/load.hpp"
#include "repos/state.hpp"

namespace tamrio::repos {

// Starts as None without a reference of its own; once run_load stores the load's dictionary, this
// pointer owns one reference to it. PyInit_repos relies on that difference when it resets the
// pointer.
PyObject *dat = Py_None;
Names names = {};

namespace {

// The size of -1 tells Python that the module keeps its state in C globals, here dat, names and
// function_type, so it cannot be set up separately for each subinterpreter.
PyModuleDef repos_module = {
    PyModuleDef_HEAD_INIT, "repos", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr capi::FunctionDescriptor try_load_descriptor = {
    "_try_load", 0, 0, {}, {},
    "tuple[dict[str, MatLike], bool]",
    bind_no_arguments,
    [](PyObject *const *) { return try_load(); },
    "<built-in function %U>",
};

// The type of `_try_load`, made once per process and never released: the
// function holds it, and a retried import makes the function again.
PyObject *function_type = nullptr;

bool intern_names()
{
    struct Entry {
        PyObject **slot;
        const char *text;
    };
    for (Entry entry : {Entry{&names.get, "get"}, Entry{&names.items, "items"},
                        Entry{&names.startswith, "startswith"}}) {
        // A slot filled by an earlier failed import is kept, so a retry neither interns the name
        // again nor leaks the reference already held.
        if (*entry.slot == nullptr) {
            *entry.slot = PyUnicode_InternFromString(entry.text);
            if (*entry.slot == nullptr) {
                return false;
            }
        }
    }
    return true;
}

// `_DAT, successful = _try_load()`.
bool run_load(PyObject *module, PyObject *try_load_function)
{
    Ref result(PyObject_CallNoArgs(try_load_function));
    // An ordinary load failure does not end here: it arrives as an empty dictionary with False,
    // and the import succeeds. Null means an exception that try_load let through, such as
    // KeyboardInterrupt.
    if (!result) {
        return false;
    }
    if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) {
        PyErr_SetString(PyExc_ValueError, "_try_load() must return exactly two items");
        return false;
    }
    // Done before dat is assigned, so a failure here leaves dat at None.
    if (PyModule_AddObjectRef(module, "successful", PyTuple_GET_ITEM(result.get(), 1)) < 0) {
        return false;
    }
    // The tuple's items are borrowed and result drops the tuple on return, so dat needs its own
    // reference.
    dat = Py_NewRef(PyTuple_GET_ITEM(result.get(), 0));
    return true;
}

PyObject *initialise()
{
    if (!intern_names()) {
        return nullptr;
    }
    Ref module(PyModule_Create(&repos_module));
    if (!module) {
        return nullptr;
    }
    // Set before the address is published; the later store in run_load is then seen through that
    // same address.
    dat = Py_None;
    if (capi::publish_variable(module.get(), "_DAT", &dat) < 0 ||
        capi::publish(module.get(), "get", reinterpret_cast<void *>(&get),
                      capi::object_function_signature) < 0 ||
        capi::publish(module.get(), "iterate", reinterpret_cast<void *>(&iterate),
                      capi::object_function_signature) < 0) {
        return nullptr;
    }
    PyObject *globals = PyModule_GetDict(module.get());  // borrowed
    // Unlike an error inside the load, a failure here makes the whole import fail.
    if (capi::import_names(globals, "typing", {"Iterator"}) < 0 ||
        capi::import_names(globals, "cv2.typing", {"MatLike"}) < 0) {
        return nullptr;
    }
    if (function_type == nullptr) {
        function_type = capi::new_function_type("tamrio.repos.annotated_function", false);
        if (function_type == nullptr) {
            return nullptr;
        }
    }
    Ref try_load_function(
        capi::new_function(function_type, try_load_descriptor, globals));
    if (!try_load_function ||
        PyModule_AddObjectRef(module.get(), "_try_load", try_load_function.get()) < 0) {
        return nullptr;
    }
    // Runs last because it fills dat: no step after it can fail and leave a loaded dictionary
    // behind.
    if (!run_load(module.get(), try_load_function.get())) {
        return nullptr;
    }
    return module.release();
}

}  // namespace

}  // namespace tamrio::repos

PyMODINIT_FUNC PyInit_repos()
{
    PyObject *module = tamrio::repos::initialise();
    if (module == nullptr) {
        // A failed import may be retried: start again from None.
        PyObject *previous = tamrio::repos::dat;
        // Cleared before the release, so code run while the old object is destroyed cannot reach
        // it through dat.
        tamrio::repos::dat = Py_None;
        if (previous != Py_None) {
            Py_DECREF(previous);
        }
    }
    return module;
}
