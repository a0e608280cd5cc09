#include "optera/body.hpp"

#include "capi/module_namespace.hpp"
#include "capi/ref.hpp"
#include "optera/functions.hpp"
#include "optera/load_state.hpp"

namespace tamrio::optera {

namespace {

using capi::global_name;

// The module namespace the host sees: itertools, os, TypeAlias and Point3i
// are read by nothing here, but are names of that namespace, which hosts
// may read as module attributes; the others are the sources of what the
// load keeps and the names the annotations' texts resolve to.
int import_body_modules(PyObject *globals)
{
    using capi::import_module;
    using capi::import_names;
    // The last argument is the name to bind, so numpy is bound as np and os.path as os. The chain
    // stops at the first import that fails.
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

// globals[generic][key]: a typing alias of the name that the body's import
// bound, subscripted.
PyObject *alias(PyObject *globals, const char *generic, PyObject *key)
{
    // A failed lookup and a failed subscript both come back as null, so callers need one test.
    Ref found(global_name(globals, generic));
    return found ? PyObject_GetItem(found.get(), key) : nullptr;
}

// MapFunc = Callable[[Callable[[int], Optional[tuple[int, int]]], Iterable[int]],
//                    Iterator[Optional[tuple[int, int]]]]
int bind_map_func(PyObject *globals)
{
    PyObject *int_type = reinterpret_cast<PyObject *>(&PyLong_Type);  // borrowed
    Ref pair_key(PyTuple_Pack(2, int_type, int_type));
    if (!pair_key) {
        return -1;
    }
    Ref pair(PyObject_GetItem(reinterpret_cast<PyObject *>(&PyTuple_Type), pair_key.get()));
    if (!pair) {
        return -1;
    }
    // Optional[tuple[int, int]], used twice below: as the result of the per-slot callable and as
    // the iterator's element.
    Ref species_id(alias(globals, "Optional", pair.get()));
    if (!species_id) {
        return -1;
    }
    // Builds ([int], species_id): the inner brackets make a list, the form in which Callable
    // expects its parameter types.
    Ref per_slot_key(Py_BuildValue("([O]O)", int_type, species_id.get()));
    if (!per_slot_key) {
        return -1;
    }
    Ref per_slot(alias(globals, "Callable", per_slot_key.get()));
    if (!per_slot) {
        return -1;
    }
    Ref indices(alias(globals, "Iterable", int_type));
    if (!indices) {
        return -1;
    }
    Ref result(alias(globals, "Iterator", species_id.get()));
    if (!result) {
        return -1;
    }
    // Here the list holds two parameter types, the per-slot callable and the indices, followed by
    // the result type.
    Ref map_key(Py_BuildValue("([OO]O)", per_slot.get(), indices.get(), result.get()));
    if (!map_key) {
        return -1;
    }
    Ref map_func(alias(globals, "Callable", map_key.get()));
    if (!map_func) {
        return -1;
    }
    // The dictionary takes its own reference, so map_func can release its one on return.
    return PyDict_SetItemString(globals, "MapFunc", map_func.get());
}

}  // namespace

int run_body(PyObject *globals)
{
    // Evaluation runs left to right and stops at the first failure, so this order is the binding
    // order; bind_map_func needs the typing names that the imports bind.
    if (import_body_modules(globals) < 0 || bind_map_func(globals) < 0 ||
        keep_body_values(globals) < 0 || add_ally_functions(globals) < 0 ||
        assign_backgrounds(globals) < 0 ||
        add_opponent_functions(globals) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace tamrio::optera
