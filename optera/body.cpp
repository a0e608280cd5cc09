#include "optera/body.hpp"

#include "capi/module_namespace.hpp"
#include "capi/ref.hpp"
#include "optera/functions.hpp"
#include "optera/load_state.hpp"
#include "optera/screens.hpp"

namespace tamrio::optera {

namespace {

using capi::global_name;

int import_body_modules(PyObject *globals)
{
    using capi::import_module;
    using capi::import_names;
    if (import_module(globals, "functools", "functools") < 0 ||
        import_module(globals, "itertools", "itertools") < 0 ||
        import_module(globals, "os.path", "os") < 0 ||
        import_names(globals, "typing",
                     {"Callable", "Iterable", "Iterator", "Optional", "TypeAlias"}) < 0 ||
        import_module(globals, "cv2", "cv2") < 0 || import_module(globals, "numpy", "np") < 0 ||
        import_names(globals, "cv2.typing", {"MatLike", "Point3i"}) < 0) {
        return -1;
    }
    return 0;
}

// generic[first, second]
PyObject *subscript(PyObject *generic, PyObject *first, PyObject *second)
{
    Ref key(PyTuple_Pack(2, first, second));
    if (!key) {
        return nullptr;
    }
    return PyObject_GetItem(generic, key.get());
}

// MapFunc = Callable[[Callable[[int], Optional[tuple[int, int]]], Iterable[int]],
//                    Iterator[Optional[tuple[int, int]]]]
int bind_map_func(PyObject *globals)
{
    Ref callable(global_name(globals, "Callable"));
    if (!callable) {
        return -1;
    }
    Ref iterable(global_name(globals, "Iterable"));
    if (!iterable) {
        return -1;
    }
    Ref iterator(global_name(globals, "Iterator"));
    if (!iterator) {
        return -1;
    }
    Ref optional(global_name(globals, "Optional"));
    if (!optional) {
        return -1;
    }
    PyObject *int_type = reinterpret_cast<PyObject *>(&PyLong_Type);  // borrowed
    Ref pair(subscript(reinterpret_cast<PyObject *>(&PyTuple_Type), int_type, int_type));
    if (!pair) {
        return -1;
    }
    Ref species_id(PyObject_GetItem(optional.get(), pair.get()));
    if (!species_id) {
        return -1;
    }
    Ref index_list(Py_BuildValue("[O]", int_type));
    if (!index_list) {
        return -1;
    }
    Ref per_slot(subscript(callable.get(), index_list.get(), species_id.get()));
    if (!per_slot) {
        return -1;
    }
    Ref indices(PyObject_GetItem(iterable.get(), int_type));
    if (!indices) {
        return -1;
    }
    Ref parameter_list(Py_BuildValue("[OO]", per_slot.get(), indices.get()));
    if (!parameter_list) {
        return -1;
    }
    Ref result(PyObject_GetItem(iterator.get(), species_id.get()));
    if (!result) {
        return -1;
    }
    Ref map_func(subscript(callable.get(), parameter_list.get(), result.get()));
    if (!map_func) {
        return -1;
    }
    return PyDict_SetItemString(globals, "MapFunc", map_func.get());
}

// np.array([value, value, value]), with no dtype: numpy's default integer
// type, which inRange takes as a per-channel scalar bound.
PyObject *bound_array(PyObject *globals, long value)
{
    Ref numpy(global_name(globals, "np"));
    if (!numpy) {
        return nullptr;
    }
    Ref array(PyObject_GetAttrString(numpy.get(), "array"));
    if (!array) {
        return nullptr;
    }
    Ref list(Py_BuildValue("[lll]", value, value, value));
    if (!list) {
        return nullptr;
    }
    return PyObject_CallOneArg(array.get(), list.get());
}

// Replaces None in a published slot; C importers read the array through it.
int assign_published(PyObject *globals, PyObject **slot, long value)
{
    PyObject *array = bound_array(globals, value);
    if (array == nullptr) {
        return -1;
    }
    Py_XSETREF(*slot, array);
    return 0;
}

}  // namespace

int run_body(PyObject *globals)
{
    if (import_body_modules(globals) < 0 || bind_map_func(globals) < 0 ||
        keep_body_values(globals) < 0 || add_ally_functions(globals) < 0 ||
        assign_published(globals, &background_min, opponent::BACKGROUND_MIN) < 0 ||
        assign_published(globals, &background_max, opponent::BACKGROUND_MAX) < 0 ||
        add_opponent_functions(globals) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace tamrio::optera
