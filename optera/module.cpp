// tamrio.optera: the module's entry, its load sequence and its process-wide
// state.
//
// Single-phase initialisation: the module is made once per process, and its
// state is the static storage that the published capsules point at. A load
// that fails leaves that state as it found it, so the next import runs the
// whole sequence again.
#include "capi/export_table.hpp"
#include "capi/function_object.hpp"
#include "capi/ref.hpp"
#include "optera/arguments.hpp"
#include "optera/recognizers.hpp"
#include "optera/state.hpp"

#include <initializer_list>

namespace tamrio::optera {

PyObject **bound_dat = nullptr;
PyObject **bound_selected_lower = nullptr;
PyObject **bound_selected_upper = nullptr;
capi::ObjectFunction bound_iterate = nullptr;
capi::IntFunction bound_is_selected_color = nullptr;
capi::DoubleFunction bound_match_template = nullptr;
PyObject *background_min = nullptr;
PyObject *background_max = nullptr;
PyObject *builtin_map = nullptr;
PyObject *builtin_range = nullptr;
PyObject *builtin_max = nullptr;
PyObject *functools_partial = nullptr;
PyObject *module_globals = nullptr;

namespace {

// --- The five public functions ----------------------------------------------

constexpr const char species_id_annotation[] = "Optional[tuple[int, int]]";
constexpr const char team_annotation[] = "Iterator[Optional[tuple[int, int]]]";
constexpr const char repr_format[] = "<function %U>";

using capi::FunctionDescriptor;

constexpr FunctionDescriptor ally_pokemon_for_selection = {
    "recognize_ally_pokemon_for_selection", 2, 2,
    {"image", "index", nullptr},
    {"MatLike", "int", nullptr},
    species_id_annotation,
    bind_indexed_arguments,
    [](PyObject *const *values) {
        return recognize_ally_pokemon_for_selection_impl(values[0], values[1]);
    },
    repr_format,
};

constexpr FunctionDescriptor ally_team_for_selection = {
    "recognize_ally_team_for_selection", 2, 1,
    {"image", "map_func", nullptr},
    {"MatLike", "Optional[MapFunc]", nullptr},
    team_annotation,
    bind_arguments,
    [](PyObject *const *values) {
        return recognize_ally_team_for_selection_impl(values[0], values[1]);
    },
    repr_format,
};

constexpr FunctionDescriptor ally_pokemon_for_command = {
    "recognize_ally_pokemon_for_command", 3, 2,
    {"image", "index", "preferred_ids"},
    {"MatLike", "int", "Optional[Iterable[int]]"},
    species_id_annotation,
    bind_indexed_arguments,
    [](PyObject *const *values) {
        return recognize_ally_pokemon_for_command_impl(values[0], values[1], values[2]);
    },
    repr_format,
};

constexpr FunctionDescriptor opponent_pokemon = {
    "recognize_opponent_pokemon", 2, 2,
    {"image", "index", nullptr},
    {"MatLike", "int", nullptr},
    species_id_annotation,
    bind_indexed_arguments,
    [](PyObject *const *values) { return recognize_opponent_pokemon_impl(values[0], values[1]); },
    repr_format,
};

constexpr FunctionDescriptor opponent_team = {
    "recognize_opponent_team", 2, 1,
    {"image", "map_func", nullptr},
    {"MatLike", "Optional[MapFunc]", nullptr},
    team_annotation,
    bind_arguments,
    [](PyObject *const *values) { return recognize_opponent_team_impl(values[0], values[1]); },
    repr_format,
};

// The type of the five, made once per process and never released: every
// function object holds it.
PyObject *function_type = nullptr;

int prepare_function_type()
{
    if (function_type == nullptr) {
        function_type = capi::new_function_type("tamrio.optera.function", true);
    }
    return function_type == nullptr ? -1 : 0;
}

// --- Load steps ---------------------------------------------------------------

int take_builtin(PyObject *builtins, const char *name, PyObject **slot)
{
    PyObject *found = nullptr;
    if (PyDict_GetItemStringRef(builtins, name, &found) < 0) {
        return -1;
    }
    if (found == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
        return -1;
    }
    Py_XSETREF(*slot, found);
    return 0;
}

int take_builtins()
{
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins == nullptr) {
        return -1;
    }
    if (take_builtin(builtins, "map", &builtin_map) < 0 ||
        take_builtin(builtins, "range", &builtin_range) < 0 ||
        take_builtin(builtins, "max", &builtin_max) < 0) {
        return -1;
    }
    return 0;
}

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

int bind_entries()
{
    using capi::bind_function;
    using capi::bind_variable;
    if (bind_variable("tamrio.repos", "_DAT", &bound_dat) < 0 ||
        bind_variable("tamrio.utils", "_SELECTED_LOWER", &bound_selected_lower) < 0 ||
        bind_variable("tamrio.utils", "_SELECTED_UPPER", &bound_selected_upper) < 0 ||
        bind_function("tamrio.repos", "iterate", capi::object_function_signature,
                      &bound_iterate) < 0 ||
        bind_function("tamrio.utils", "is_selected_color", capi::int_function_signature,
                      &bound_is_selected_color) < 0 ||
        bind_function("tamrio.utils", "match_template", capi::double_function_signature,
                      &bound_match_template) < 0) {
        return -1;
    }
    return 0;
}

// The host's `import module_name` (bound as bound_as): through its import
// system, answering the top-level package for a dotted name.
int import_module(PyObject *globals, const char *module_name, const char *bound_as)
{
    Ref name(PyUnicode_FromString(module_name));
    if (!name) {
        return -1;
    }
    Ref module(PyImport_ImportModuleLevelObject(name.get(), globals, nullptr, nullptr, 0));
    if (!module) {
        return -1;
    }
    return PyDict_SetItemString(globals, bound_as, module.get());
}

// One name of `from <module> import name`, with the host's fallback to a
// submodule entered in sys.modules and its ImportError when neither exists.
PyObject *import_from(PyObject *module, PyObject *name)
{
    PyObject *found = nullptr;
    if (PyObject_GetOptionalAttr(module, name, &found) != 0) {
        return found;
    }
    PyObject *package_name = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__name__", &package_name) < 0) {
        return nullptr;
    }
    Ref package(package_name);
    if (package && PyUnicode_Check(package.get())) {
        Ref full_name(PyUnicode_FromFormat("%U.%U", package.get(), name));
        if (!full_name) {
            return nullptr;
        }
        PyObject *submodule = PyImport_GetModule(full_name.get());
        if (submodule != nullptr || PyErr_Occurred()) {
            return submodule;
        }
    }
    else {
        package.reset();
    }
    Ref shown(package ? Ref::borrow(package.get())
                      : Ref(PyUnicode_FromString("<unknown module name>")));
    if (!shown) {
        return nullptr;
    }
    Ref path;
    if (PyModule_Check(module)) {
        path.reset(PyModule_GetFilenameObject(module));
        if (!path) {
            if (!PyErr_ExceptionMatches(PyExc_SystemError)) {
                return nullptr;
            }
            PyErr_Clear();
        }
    }
    Ref message;
    if (!path || !PyUnicode_Check(path.get())) {
        path.reset();
        message.reset(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                           name, shown.get()));
    }
    else {
        bool initializing = false;
        PyObject *found_spec = nullptr;
        if (PyObject_GetOptionalAttrString(module, "__spec__", &found_spec) < 0) {
            return nullptr;
        }
        Ref module_spec(found_spec);
        if (module_spec) {
            PyObject *flag = nullptr;
            if (PyObject_GetOptionalAttrString(module_spec.get(), "_initializing", &flag) < 0) {
                return nullptr;
            }
            Ref flag_ref(flag);
            if (flag_ref) {
                int truth = PyObject_IsTrue(flag_ref.get());
                if (truth < 0) {
                    return nullptr;
                }
                initializing = truth != 0;
            }
        }
        message.reset(PyUnicode_FromFormat(
            initializing ? "cannot import name %R from partially initialized module %R "
                           "(most likely due to a circular import) (%S)"
                         : "cannot import name %R from %R (%S)",
            name, shown.get(), path.get()));
    }
    if (!message) {
        return nullptr;
    }
    Ref arguments(PyTuple_Pack(1, message.get()));
    Ref keywords(PyDict_New());
    if (!arguments || !keywords ||
        PyDict_SetItemString(keywords.get(), "name", package ? package.get() : Py_None) < 0 ||
        PyDict_SetItemString(keywords.get(), "path", path ? path.get() : Py_None) < 0 ||
        PyDict_SetItemString(keywords.get(), "name_from", name) < 0) {
        return nullptr;
    }
    Ref error(PyObject_Call(PyExc_ImportError, arguments.get(), keywords.get()));
    if (error) {
        PyErr_SetObject(PyExc_ImportError, error.get());
    }
    return nullptr;
}

// The host's `from module_name import names...`.
int import_names(PyObject *globals, const char *module_name,
                 std::initializer_list<const char *> names)
{
    Ref name(PyUnicode_FromString(module_name));
    Ref fromlist(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!name || !fromlist) {
        return -1;
    }
    Py_ssize_t at = 0;
    for (const char *text : names) {
        PyObject *item = PyUnicode_InternFromString(text);
        if (item == nullptr) {
            return -1;
        }
        PyTuple_SET_ITEM(fromlist.get(), at++, item);  // steals
    }
    Ref module(PyImport_ImportModuleLevelObject(name.get(), globals, nullptr, fromlist.get(), 0));
    if (!module) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
        PyObject *item = PyTuple_GET_ITEM(fromlist.get(), i);  // borrowed
        Ref value(import_from(module.get(), item));
        if (!value || PyDict_SetItem(globals, item, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int import_body_modules(PyObject *globals)
{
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

// A borrowed module global the body bound a moment ago.
PyObject *global(PyObject *globals, const char *name)
{
    PyObject *value = PyDict_GetItemString(globals, name);  // borrowed
    if (value == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
    }
    return value;
}

PyObject *subscript(PyObject *generic, PyObject *key)
{
    if (generic == nullptr || key == nullptr) {
        return nullptr;
    }
    return PyObject_GetItem(generic, key);
}

// MapFunc = Callable[[Callable[[int], Optional[tuple[int, int]]], Iterable[int]],
//                    Iterator[Optional[tuple[int, int]]]]
int bind_map_func(PyObject *globals)
{
    PyObject *callable = global(globals, "Callable");  // borrowed, as the three below
    PyObject *iterable = global(globals, "Iterable");
    PyObject *iterator = global(globals, "Iterator");
    PyObject *optional = global(globals, "Optional");
    if (callable == nullptr || iterable == nullptr || iterator == nullptr || optional == nullptr) {
        return -1;
    }
    PyObject *int_type = reinterpret_cast<PyObject *>(&PyLong_Type);  // borrowed
    Ref pair_key(PyTuple_Pack(2, int_type, int_type));
    Ref pair(subscript(reinterpret_cast<PyObject *>(&PyTuple_Type), pair_key.get()));
    Ref species_id(subscript(optional, pair.get()));
    Ref index_list(PyList_New(1));
    if (!species_id || !index_list) {
        return -1;
    }
    PyList_SET_ITEM(index_list.get(), 0, Py_NewRef(int_type));  // steals
    Ref per_slot_key(PyTuple_Pack(2, index_list.get(), species_id.get()));
    Ref per_slot(subscript(callable, per_slot_key.get()));
    Ref indices(subscript(iterable, int_type));
    if (!per_slot || !indices) {
        return -1;
    }
    Ref parameter_list(PyList_New(2));
    if (!parameter_list) {
        return -1;
    }
    PyList_SET_ITEM(parameter_list.get(), 0, per_slot.release());  // steals
    PyList_SET_ITEM(parameter_list.get(), 1, indices.release());   // steals
    Ref result(subscript(iterator, species_id.get()));
    if (!result) {
        return -1;
    }
    Ref map_key(PyTuple_Pack(2, parameter_list.get(), result.get()));
    Ref map_func(subscript(callable, map_key.get()));
    if (!map_func) {
        return -1;
    }
    return PyDict_SetItemString(globals, "MapFunc", map_func.get());
}

int add_functions(PyObject *globals, std::initializer_list<const FunctionDescriptor *> descriptors)
{
    for (const FunctionDescriptor *descriptor : descriptors) {
        Ref function(capi::new_function(function_type, *descriptor, globals));
        if (!function || PyDict_SetItemString(globals, descriptor->name, function.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// numpy.array(values) with no dtype: numpy's default integer type.
PyObject *int_array(PyObject *globals, long value)
{
    PyObject *numpy = global(globals, "np");  // borrowed
    if (numpy == nullptr) {
        return nullptr;
    }
    Ref array(PyObject_GetAttrString(numpy, "array"));
    Ref list(Py_BuildValue("[lll]", value, value, value));
    if (!array || !list) {
        return nullptr;
    }
    return PyObject_CallOneArg(array.get(), list.get());
}

int run_body(PyObject *globals)
{
    if (import_body_modules(globals) < 0) {
        return -1;
    }
    PyObject *functools = global(globals, "functools");  // borrowed
    if (functools == nullptr) {
        return -1;
    }
    Ref partial(PyObject_GetAttrString(functools, "partial"));
    if (!partial) {
        return -1;
    }
    Py_XSETREF(functools_partial, partial.release());
    if (bind_map_func(globals) < 0 || prepare_function_type() < 0) {
        return -1;
    }
    if (prepare_ally() < 0 ||
        add_functions(globals, {&ally_pokemon_for_selection, &ally_team_for_selection,
                                &ally_pokemon_for_command}) < 0) {
        return -1;
    }
    // Replacing None in the published slots, which C importers read through.
    Ref lower(int_array(globals, 208));
    if (!lower) {
        return -1;
    }
    Py_SETREF(background_min, lower.release());
    Ref upper(int_array(globals, 240));
    if (!upper) {
        return -1;
    }
    Py_SETREF(background_max, upper.release());
    if (prepare_opponent() < 0 ||
        add_functions(globals, {&opponent_pokemon, &opponent_team}) < 0) {
        return -1;
    }
    return 0;
}

// Back to "not loaded": the next import starts again from the beginning.
void reset_state()
{
    bound_dat = nullptr;
    bound_selected_lower = nullptr;
    bound_selected_upper = nullptr;
    bound_iterate = nullptr;
    bound_is_selected_color = nullptr;
    bound_match_template = nullptr;
    Py_CLEAR(background_min);
    Py_CLEAR(background_max);
    Py_CLEAR(builtin_map);
    Py_CLEAR(builtin_range);
    Py_CLEAR(builtin_max);
    Py_CLEAR(functools_partial);
    module_globals = nullptr;
}

constexpr const char registered_name[] = "tamrio.optera";

PyModuleDef optera_module = {
    PyModuleDef_HEAD_INIT, "optera", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Another thread that imports the module while it loads finds it in
// sys.modules, entered there before it is complete. The host's import makes
// such a thread wait for the module's import lock, held by the loading
// thread, only when the module's __spec__ says _initializing; the import
// system sets the real spec only after PyInit_optera returns, so a stand-in
// says it until then.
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

// None again, which the import system replaces with the module's own spec.
int unmark_initializing(PyObject *module)
{
    return PyObject_SetAttrString(module, "__spec__", Py_None);
}

// Steps 2 to 6 of the load, on the created module. registered tells whether
// this load entered the module in sys.modules.
int load(PyObject *module, bool *registered)
{
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    Ref name(PyUnicode_FromString(registered_name));
    if (!name || mark_initializing(module) < 0) {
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
    module_globals = PyModule_GetDict(module);  // borrowed: the module outlives its use
    if (module_globals == nullptr || take_builtins() < 0 || publish_backgrounds(module) < 0 ||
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
    reset_state();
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
