// tamrio.optera: the module's entry, and its load and unload.
//
// Single-phase initialisation: the module is made once per process, and its
// state (load_state.hpp) is the static storage that the published capsules
// point at. A load that fails lets go of all of that state, so the next
// import runs the whole sequence again.
#include "capi/export_table.hpp"
#include "capi/ref.hpp"
#include "optera/body.hpp"
#include "optera/load_state.hpp"

namespace tamrio::optera {

namespace {

constexpr const char registered_name[] = "tamrio.optera";

PyModuleDef optera_module = {
    PyModuleDef_HEAD_INIT, "optera", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module enters sys.modules before anything it binds can import it back;
// registered tells whether this load put it there.
int register_module(PyObject *module, bool *registered)
{
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    Ref name(PyUnicode_FromString(registered_name));
    if (!name) {
        return -1;
    }
    int present = PyDict_Contains(modules, name.get());
    if (present < 0) {
        return -1;
    }
    if (!present) {
        if (PyDict_SetItem(modules, name.get(), module) < 0) {
            return -1;
        }
        *registered = true;
    }
    return 0;
}

// The two published slots hold None until the module body assigns them.
int publish_backgrounds(PyObject *module)
{
    Py_XSETREF(background_min, Py_NewRef(Py_None));
    Py_XSETREF(background_max, Py_NewRef(Py_None));
    if (capi::publish_variable(module, "_BACKGROUND_MIN", &background_min) < 0 ||
        capi::publish_variable(module, "_BACKGROUND_MAX", &background_max) < 0) {
        return -1;
    }
    return 0;
}

// Another thread that imports the module while it loads finds it in
// sys.modules, entered there before it is complete. The host's import makes
// such a thread wait for the module's import lock, held by the loading
// thread, only when the module's __spec__ says _initializing; the import
// system sets the real ModuleSpec only after PyInit_optera returns, so a
// stand-in says it until then.
int mark_initializing(PyObject *module)
{
    Ref machinery(PyImport_ImportModule("importlib.machinery"));
    if (!machinery) {
        return -1;
    }
    Ref stand_in(PyObject_CallMethod(machinery.get(), "ModuleSpec", "sO", registered_name, Py_None));
    if (!stand_in || PyObject_SetAttrString(stand_in.get(), "_initializing", Py_True) < 0) {
        return -1;
    }
    return PyObject_SetAttrString(module, "__spec__", stand_in.get());
}

// None again, which the import system replaces with the module's own ModuleSpec.
int unmark_initializing(PyObject *module)
{
    return PyObject_SetAttrString(module, "__spec__", Py_None);
}

int load(PyObject *module, bool *registered)
{
    if (mark_initializing(module) < 0 || register_module(module, registered) < 0) {
        return -1;
    }
    module_globals = PyModule_GetDict(module);  // borrowed: the module outlives its use
    if (module_globals == nullptr || keep_builtins() < 0 || publish_backgrounds(module) < 0 ||
        bind_entries() < 0 || run_body(module_globals) < 0) {
        return -1;
    }
    return unmark_initializing(module);
}

// Undoes a failed load, keeping its exception: the import system does not
// take an extension's entry out of sys.modules when its creation fails.
void unload(PyObject *module, bool registered)
{
    PyObject *error = PyErr_GetRaisedException();
    if (registered) {
        PyObject *modules = PyImport_GetModuleDict();  // borrowed
        PyObject *entry = nullptr;
        if (PyDict_GetItemStringRef(modules, registered_name, &entry) >= 0) {
            Ref held(entry);
            if (entry == module && PyDict_DelItemString(modules, registered_name) < 0) {
                PyErr_Clear();
            }
        }
        else {
            PyErr_Clear();
        }
    }
    release_load_state();
    PyErr_SetRaisedException(error);
}

}  // namespace

}  // namespace tamrio::optera

PyMODINIT_FUNC PyInit_optera()
{
    using namespace tamrio::optera;
    // The host names the module "tamrio.optera" from its package context.
    tamrio::Ref module(PyModule_Create(&optera_module));
    if (!module) {
        return nullptr;
    }
    bool registered = false;
    if (load(module.get(), &registered) < 0) {
        unload(module.get(), registered);
        return nullptr;
    }
    return module.release();
}
