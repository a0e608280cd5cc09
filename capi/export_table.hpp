// Publishing and binding entries of the C-level export table `__pyx_capi__`.
//
// An exporter stores, under each entry name, a capsule whose name is the
// entry's C signature text and whose pointer is the function, or the address
// of the variable's PyObject * slot. An importer checks the signature text
// before it takes the pointer, so two modules built apart cannot disagree on
// a type silently.
#pragma once

#include "capi/entries.hpp"

namespace tamrio::capi {

// Stores a capsule (signature, pointer) under name in the module's
// __pyx_capi__, creating that dictionary first if the module has none.
// Returns 0, or -1 with an exception set.
int publish(PyObject *module, const char *name, void *pointer, const char *signature);

inline int publish_variable(PyObject *module, const char *name, PyObject **slot)
{
    return publish(module, name, slot, variable_signature);
}

enum class EntryKind { variable, function };

// Imports module_name, looks name up in its __pyx_capi__ and returns the
// capsule's pointer, or null with an exception set: the import's or the
// attribute lookup's own, ImportError for a missing entry, TypeError for a
// capsule named other than signature.
void *bind(const char *module_name, const char *name, EntryKind kind, const char *signature);

inline int bind_variable(const char *module_name, const char *name, PyObject ***slot)
{
    void *pointer = bind(module_name, name, EntryKind::variable, variable_signature);
    if (pointer == nullptr) {
        return -1;
    }
    *slot = static_cast<PyObject **>(pointer);
    return 0;
}

template <typename Function>
int bind_function(const char *module_name, const char *name, const char *signature,
                  Function *slot)
{
    void *pointer = bind(module_name, name, EntryKind::function, signature);
    if (pointer == nullptr) {
        return -1;
    }
    *slot = reinterpret_cast<Function>(pointer);
    return 0;
}

// As bind, for an entry the importer can do without: null with no
// exception set where __pyx_capi__ lacks it. A capsule of another name still
// fails, with the same TypeError.
void *bind_if_exported(const char *module_name, const char *name, EntryKind kind,
                       const char *signature);

// Binds a function the importer can do without: *slot is null where the
// exporter lacks it. Returns 0, or -1 with an exception set, as bind_function.
template <typename Function>
int bind_function_if_exported(const char *module_name, const char *name, const char *signature,
                              Function *slot)
{
    void *pointer = bind_if_exported(module_name, name, EntryKind::function, signature);
    if (pointer == nullptr && PyErr_Occurred()) {
        return -1;
    }
    *slot = reinterpret_cast<Function>(pointer);
    return 0;
}

}  // namespace tamrio::capi
