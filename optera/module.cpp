// tamrio.optera: the module's entry, and its load.
//
// Multi-phase initialisation: the import system creates the module, enters
// it in sys.modules and runs the exec slot below, which is the load
// sequence. A thread that imports the module meanwhile waits for that import
// to end, and an exec that fails takes the module out of sys.modules again.
//
// The load's state (load_state.hpp) is the process's: the published
// capsules point at it. So a load that fails lets go of all of it, and the
// next import runs the whole sequence again; once a load has succeeded it is
// final, and a module object made after it (a second import once the
// sys.modules entry is gone) takes the loaded namespace, as the host gave a
// re-imported single-phase module a copy of it: nothing is made twice.
#include "capi/export_table.hpp"
#include "capi/ref.hpp"
#include "optera/body.hpp"
#include "optera/load_state.hpp"

namespace tamrio::optera {

namespace {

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

// The load sequence after the module's creation and its entry in sys.modules,
// which are the import system's.
int load(PyObject *module)
{
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) {
        return -1;
    }
    Py_XSETREF(module_globals, Py_NewRef(globals));
    if (keep_builtins() < 0 || publish_backgrounds(module) < 0 || bind_entries() < 0 ||
        run_body(globals) < 0) {
        return -1;
    }
    return 0;
}

// A module object made after the load: the loaded namespace's entries that it
// does not hold yet (its own __name__, __spec__ and __file__ stay its own).
int share_loaded_namespace(PyObject *module)
{
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) {
        return -1;
    }
    // A copy to walk: setting an entry may run a key's own comparison.
    Ref loaded(PyDict_Copy(module_globals));
    if (!loaded) {
        return -1;
    }
    Py_ssize_t at = 0;
    PyObject *name = nullptr;   // borrowed from the copy
    PyObject *value = nullptr;  // borrowed from the copy
    while (PyDict_Next(loaded.get(), &at, &name, &value)) {
        // Not PyDict_SetDefaultRef: the host's (3.13.0) leaves the dictionary
        // damaged where an allocation fails while it grows it.
        int present = PyDict_Contains(globals, name);
        if (present < 0 || (!present && PyDict_SetItem(globals, name, value) < 0)) {
            return -1;
        }
    }
    return 0;
}

int exec_optera(PyObject *module)
{
    return exec_once(module, "tamrio.optera", load, share_loaded_namespace);
}

PyModuleDef_Slot optera_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_optera)},
    // One load per process, its state static: the main interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    // The recognisers rely on the interpreter lock.
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// No state of a module object's own: the load's is the process's.
PyModuleDef optera_module = {
    PyModuleDef_HEAD_INIT, "tamrio.optera", nullptr, 0, nullptr, optera_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tamrio::optera

PyMODINIT_FUNC PyInit_optera()
{
    return PyModuleDef_Init(&tamrio::optera::optera_module);
}
