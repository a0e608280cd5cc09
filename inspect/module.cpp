// tamrio._inspect: the recognisers' walks as the command line shows them.
//
// Built from the same code as tamrio.optera (the optera core library), with
// a load state of its own that its load binds the same way: the entries of
// tamrio.repos and tamrio.utils, the builtins, and what the walks keep from
// functools, cv2 and numpy. Nothing of tamrio.optera changes by it.
//
// Multi-phase initialisation, with tamrio.optera's rules: the exec slot runs
// the load once per process (its state is static, like tamrio.optera's), a
// failed load lets go of it for the next import to run again, and a module
// object made after it only binds its names.
#include "capi/module_namespace.hpp"
#include "capi/ref.hpp"
#include "inspect/template_source.hpp"
#include "inspect/walks.hpp"
#include "optera/load_state.hpp"

namespace tamrio::inspect {

namespace {

PyMethodDef methods[] = {
    {"slot", slot, METH_VARARGS,
     "slot(screen, image, index, preferred_ids=None) -> (species id or None, key or None, "
     "score or None, rate or None, stopped)\n\n"
     "Recognises one slot as tamrio.optera does, and says what its walk found: the\n"
     "answering template's key and score, the rate that answer is held to, and\n"
     "whether a template ended the walk early."},
    {"filled", filled, METH_VARARGS,
     "filled(image) -> int\n\n"
     "How many opponent slots recognize_opponent_team recognises."},
    {"slot_image", slot_image, METH_VARARGS,
     "slot_image(screen, image, index) -> image\n\n"
     "What the walk of a slot scores the templates against: the cleaned icon of an\n"
     "ally slot, the cut slot of an opponent one."},
    {"scores", scores, METH_VARARGS,
     "scores(screen, walked) -> [(key, score, rate or None), ...]\n\n"
     "Every template of the screen's walk scored against slot_image's answer, in\n"
     "walking order, without the early stop."},
    {"regions", regions, METH_VARARGS,
     "regions(screen, index) -> dict\n\n"
     "Where the recogniser reads slot `index`: (top, bottom, left, right) boxes with\n"
     "exclusive ends and (row, column) points, in screen pixels."},
    {"use_templates", use_templates, METH_VARARGS,
     "use_templates(templates)\n\n"
     "Walks the given template dictionary from now on instead of the repository's\n"
     "(None: the repository again). Call it before any walk starts."},
    {nullptr, nullptr, 0, nullptr},
};

// The names that keep_body_values reads, bound as tamrio.optera's body
// binds them.
int import_kept_sources(PyObject *globals)
{
    using capi::import_module;
    if (import_module(globals, "functools", "functools") < 0 ||
        import_module(globals, "cv2", "cv2") < 0 || import_module(globals, "numpy", "np") < 0) {
        return -1;
    }
    return 0;
}

int load(PyObject *module)
{
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr || optera::keep_builtins() < 0 || optera::bind_entries() < 0 ||
        import_kept_sources(globals) < 0 || optera::keep_body_values(globals) < 0 ||
        optera::assign_backgrounds(globals) < 0) {
        return -1;
    }
    return 0;
}

// A module object made after the load binds the names the load bound.
int bind_kept_sources(PyObject *module)
{
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    return globals == nullptr ? -1 : import_kept_sources(globals);
}

int exec_inspect(PyObject *module)
{
    return optera::exec_once(module, "tamrio._inspect", load, bind_kept_sources);
}

PyModuleDef_Slot inspect_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_inspect)},
    // One load per process, its state static: the main interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// No state of a module object's own: what the walks read is the process's.
PyModuleDef inspect_module = {
    PyModuleDef_HEAD_INIT, "tamrio._inspect", nullptr, 0, methods, inspect_slots,
    nullptr,               nullptr,           nullptr,
};

}  // namespace

}  // namespace tamrio::inspect

PyMODINIT_FUNC PyInit__inspect()
{
    return PyModuleDef_Init(&tamrio::inspect::inspect_module);
}
