// The whole-team convention: map_(partial(<single-slot function>, image),
// range(count)).
#include "capi/ref.hpp"
#include "optera/recognizers.hpp"
#include "optera/state.hpp"

namespace tamrio::optera {

PyObject *map_slots(const char *single_slot_name, PyObject *image, PyObject *map_func,
                    Py_ssize_t count)
{
    int chosen = PyObject_IsTrue(map_func);
    if (chosen < 0) {
        return nullptr;
    }
    PyObject *map_ = chosen ? map_func : builtin_map;  // borrowed
    // Looked up at each call, like a global name, so rebinding the module's
    // attribute changes what the team functions call.
    PyObject *found = nullptr;
    if (PyDict_GetItemStringRef(module_globals, single_slot_name, &found) < 0) {
        return nullptr;
    }
    Ref single_slot(found);
    if (!single_slot) {
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", single_slot_name);
        return nullptr;
    }
    Ref per_slot(PyObject_CallFunctionObjArgs(functools_partial, single_slot.get(), image, nullptr));
    if (!per_slot) {
        return nullptr;
    }
    Ref slots(PyObject_CallFunction(builtin_range, "n", count));
    if (!slots) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(map_, per_slot.get(), slots.get(), nullptr);
}

}  // namespace tamrio::optera
