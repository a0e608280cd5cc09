/*
 * Carries out import statements and global lookups against a namespace dictionary, with the
 * results and errors that Python code would get. import_module binds one module, while
 * import_names imports with a list of names and passes each through import_from, which tries the
 * attribute, then sys.modules, and last raises through raise_cannot_import. global_name reads a
 * value back, and global_attribute builds on it.
 */
#include "capi/module_namespace.hpp"

#include "capi/ref.hpp"

namespace tamrio::capi {

namespace {

// The ImportError of `from <module> import name` when neither the attribute
// nor a submodule exists, with the host's text, name, path and name_from.
// Always returns null with the exception set.
PyObject *raise_cannot_import(PyObject *module, PyObject *name, PyObject *package)
{
    // package is null when the module has no usable name. The placeholder then appears only in the
    // message, and the error's `name` becomes None.
    Ref shown(package ? Ref::borrow(package)
                      : Ref(PyUnicode_FromString("<unknown module name>")));
    if (!shown) {
        return nullptr;
    }
    Ref path;
    // An entry of sys.modules can be any object, and only a real module can be asked for its file
    // name.
    if (PyModule_Check(module)) {
        path.reset(PyModule_GetFilenameObject(module));
        if (!path) {
            // SystemError is how a module without a file name reports it, which here just means an
            // unknown location. Other errors are passed on.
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
        // True only while the module's spec says that its import is still running; a missing
        // __spec__ or flag counts as finished.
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
    if (!arguments) {
        return nullptr;
    }
    Ref keywords(PyDict_New());
    if (!keywords ||
        PyDict_SetItemString(keywords.get(), "name", package ? package : Py_None) < 0 ||
        PyDict_SetItemString(keywords.get(), "path", path ? path.get() : Py_None) < 0 ||
        PyDict_SetItemString(keywords.get(), "name_from", name) < 0) {
        return nullptr;
    }
    // The exception is built by a call because PyErr_Format could not set its keyword attributes.
    // If the call fails, its own exception stays set.
    Ref error(PyObject_Call(PyExc_ImportError, arguments.get(), keywords.get()));
    if (error) {
        PyErr_SetObject(PyExc_ImportError, error.get());
    }
    return nullptr;
}

// One name of `from <module> import name`: the attribute, else a submodule
// of that name entered in sys.modules. Returns a new reference, or null with
// an exception set.
PyObject *import_from(PyObject *module, PyObject *name)
{
    PyObject *found = nullptr;
    // 1 means found and -1 failed with found null, so both can return found as it is. Only 0, a
    // missing attribute without an exception, goes on to the submodule.
    if (PyObject_GetOptionalAttr(module, name, &found) != 0) {
        return found;
    }
    PyObject *package_name = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__name__", &package_name) < 0) {
        return nullptr;
    }
    Ref package(package_name);
    if (!package || !PyUnicode_Check(package.get())) {
        return raise_cannot_import(module, name, nullptr);
    }
    // For the name `b` in package `a` the key looked up in sys.modules is `a.b`. This finds a
    // submodule that is loaded but not yet set as an attribute of its package, as happens in
    // circular imports.
    Ref full_name(PyUnicode_FromFormat("%U.%U", package.get(), name));
    if (!full_name) {
        return nullptr;
    }
    PyObject *submodule = PyImport_GetModule(full_name.get());
    // A null submodule can mean absent or failed, and only the error indicator tells them apart.
    if (submodule != nullptr || PyErr_Occurred()) {
        return submodule;
    }
    return raise_cannot_import(module, name, package.get());
}

}  // namespace

int import_module(PyObject *globals, const char *module_name, const char *bound_as)
{
    Ref name(PyUnicode_FromString(module_name));
    if (!name) {
        return -1;
    }
    // Without a list of names the import returns the top-level package, so `a.b` yields `a`. Level
    // 0 makes the import absolute.
    Ref module(PyImport_ImportModuleLevelObject(name.get(), globals, nullptr, nullptr, 0));
    if (!module) {
        return -1;
    }
    return PyDict_SetItemString(globals, bound_as, module.get());
}

int import_names(PyObject *globals, const char *module_name,
                 std::initializer_list<const char *> names)
{
    Ref name(PyUnicode_FromString(module_name));
    if (!name) {
        return -1;
    }
    // A non-empty list makes the import return the named module itself, `a.b` and not `a`, and
    // lets a package load listed submodules that are not yet attributes.
    Ref fromlist(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) {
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
    // Names are bound one by one in the given order, so those before a failing one stay bound, as
    // with the Python statement.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
        PyObject *item = PyTuple_GET_ITEM(fromlist.get(), i);  // borrowed
        Ref value(import_from(module.get(), item));
        if (!value || PyDict_SetItem(globals, item, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

PyObject *global_name(PyObject *globals, const char *name)
{
    PyObject *value = nullptr;
    // 0 means the key is absent and needs a NameError. On -1 the dictionary's own error is already
    // set, and value is null in both cases.
    if (PyDict_GetItemStringRef(globals, name, &value) == 0) {
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
    }
    return value;
}

PyObject *global_attribute(PyObject *globals, const char *name, const char *attribute)
{
    Ref found(global_name(globals, name));
    // found keeps the object alive during the attribute lookup, which can run host code that
    // rebinds the global.
    return found ? PyObject_GetAttrString(found.get(), attribute) : nullptr;
}

}  // namespace tamrio::capi
