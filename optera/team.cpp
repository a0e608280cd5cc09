// The whole-team convention: map_(partial(<single-slot function>, image),
// range(count)).
#include "capi/module_namespace.hpp"
#include "capi/ref.hpp"
#include "optera/load_state.hpp"
#include "optera/recognizers.hpp"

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
    Ref single_slot(capi::global_name(module_globals, single_slot_name));
    if (!single_slot) {
        return nullptr;
    }
    PyObject *partial_arguments[] = {single_slot.get(), image};  // borrowed
    Ref per_slot(PyObject_Vectorcall(functools_partial, partial_arguments, 2, nullptr));
    if (!per_slot) {
        return nullptr;
    }
    Ref stop(PyLong_FromSsize_t(count));
    if (!stop) {
        return nullptr;
    }
    Ref slots(PyObject_CallOneArg(builtin_range, stop.get()));
    if (!slots) {
        return nullptr;
    }
    PyObject *map_arguments[] = {per_slot.get(), slots.get()};  // borrowed
    return PyObject_Vectorcall(map_, map_arguments, 2, nullptr);
}

}  // namespace tamrio::optera
