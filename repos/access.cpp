#include "repos/access.hpp"

#include <cassert>

#include "capi/ref.hpp"
#include "repos/state.hpp"

namespace tamrio::repos {

namespace {

PyObject *lookup(PyObject *key)
{
    // The dictionary's own get, so a `_DAT` that is still None fails as the
    // host's attribute lookup does.
    Ref found(PyObject_CallMethodOneArg(dat, names.get, key));
    if (!found) {
        return nullptr;
    }
    if (found.get() != Py_None) {
        return found.release();
    }
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) {
        return nullptr;
    }
    Ref zeros(PyObject_GetAttrString(numpy.get(), "zeros"));
    if (!zeros) {
        return nullptr;
    }
    Ref uint8(PyObject_GetAttrString(numpy.get(), "uint8"));
    if (!uint8) {
        return nullptr;
    }
    Ref shape(Py_BuildValue("(iii)", 10, 10, 3));
    if (!shape) {
        return nullptr;
    }
    Ref keyword(Py_BuildValue("(s)", "dtype"));
    if (!keyword) {
        return nullptr;
    }
    PyObject *args[] = {shape.get(), uint8.get()};
    return PyObject_Vectorcall(zeros.get(), args, 1, keyword.get());
}

}  // namespace

PyObject *get(PyObject *key)
{
    PyObject *image = lookup(key);
    assert((image == nullptr) == (PyErr_Occurred() != nullptr));
    return image;
}

// --- The iterator of iterate -------------------------------------------------
//
// Written out as an iterator type so that it can be handed to C callers, but
// it keeps a generator's contract: the walk starts at the first advance, a
// re-entrant advance fails with "generator already executing", and after it
// finishes (or fails) it stays finished.
//
// The kept object is always a dict or None in this module, but `_DAT` is
// exported as the address of its variable, so a C caller may have stored
// another mapping there: the walk then goes through its items() as a for
// loop over `kept.items()` would, unpacking each item into (key, image).

namespace {

enum class WalkState { created, suspended, running, finished };

struct TemplateWalk {
    PyObject_HEAD
    PyObject *prefix;
    PyObject *kept;   // the object `_DAT` referred to when iterate was called
    PyObject *items;  // an iterator over kept.items() when kept is not a dict
    Py_ssize_t position;
    Py_ssize_t size;  // the dict's size when the walk began
    WalkState state;
};

TemplateWalk *as_walk(PyObject *self)
{
    return reinterpret_cast<TemplateWalk *>(self);
}

int traverse(PyObject *self, visitproc visit, void *arg)
{
    TemplateWalk *walk = as_walk(self);
    Py_VISIT(walk->prefix);
    Py_VISIT(walk->kept);
    Py_VISIT(walk->items);
    return 0;
}

int clear(PyObject *self)
{
    TemplateWalk *walk = as_walk(self);
    Py_CLEAR(walk->prefix);
    Py_CLEAR(walk->kept);
    Py_CLEAR(walk->items);
    return 0;
}

void dealloc(PyObject *self)
{
    PyObject_GC_UnTrack(self);
    clear(self);
    PyObject_GC_Del(self);
}

// A generator's body turns a StopIteration that escapes it into RuntimeError,
// so it cannot pass for the end of the walk.
void replace_stop_iteration()
{
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return;
    }
    PyObject *stop = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject *replacement = PyErr_GetRaisedException();
    PyException_SetCause(replacement, Py_NewRef(stop));
    PyException_SetContext(replacement, stop);
    PyErr_SetRaisedException(replacement);
}

// Unpacks one item of items() into exactly two objects, with the host's texts.
// The recognisers' walks answer older texts on purpose (optera/species_id.cpp).
bool unpack_pair(PyObject *item, Ref &key, Ref &value)
{
    Ref iterator(PyObject_GetIter(item));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        return false;
    }
    Ref parts[2];
    for (Py_ssize_t got = 0; got < 2; ++got) {
        parts[got].reset(PyIter_Next(iterator.get()));
        if (!parts[got]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                             got);
            }
            return false;
        }
    }
    Ref extra(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    if (PyErr_Occurred()) {
        return false;
    }
    key = std::move(parts[0]);
    value = std::move(parts[1]);
    return true;
}

// The walk's start, at the first advance. Returns false with an exception set.
bool start(TemplateWalk *walk)
{
    if (walk->kept == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
        return false;
    }
    if (PyDict_Check(walk->kept)) {
        walk->size = PyDict_GET_SIZE(walk->kept);
        walk->position = 0;
        return true;
    }
    Ref items(PyObject_CallMethodNoArgs(walk->kept, names.items));
    if (!items) {
        return false;
    }
    walk->items = PyObject_GetIter(items.get());
    return walk->items != nullptr;
}

// The next entry of the walk into key and value (new references). Returns 1,
// 0 at the end, -1 with an exception set.
int next_entry(TemplateWalk *walk, Ref &key, Ref &value)
{
    if (walk->items == nullptr) {
        if (PyDict_GET_SIZE(walk->kept) != walk->size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        PyObject *found_key = nullptr;    // borrowed
        PyObject *found_value = nullptr;  // borrowed
        if (!PyDict_Next(walk->kept, &walk->position, &found_key, &found_value)) {
            return 0;
        }
        // Held while startswith runs, which may change the dictionary.
        key = Ref::borrow(found_key);
        value = Ref::borrow(found_value);
        return 1;
    }
    Ref item(PyIter_Next(walk->items));
    if (!item) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return unpack_pair(item.get(), key, value) ? 1 : -1;
}

// The walk up to its next matching entry: a new (key, image) tuple, or null at
// the end (no exception) or on failure.
PyObject *advance(TemplateWalk *walk, bool first)
{
    if (first && !start(walk)) {
        return nullptr;
    }
    for (;;) {
        Ref key;
        Ref value;
        int found = next_entry(walk, key, value);
        if (found <= 0) {
            return nullptr;
        }
        Ref answer(PyObject_CallMethodOneArg(key.get(), names.startswith, walk->prefix));
        if (!answer) {
            return nullptr;
        }
        int matches = PyObject_IsTrue(answer.get());
        if (matches < 0) {
            return nullptr;
        }
        if (matches) {
            return PyTuple_Pack(2, key.get(), value.get());
        }
    }
}

PyObject *iternext(PyObject *self)
{
    TemplateWalk *walk = as_walk(self);
    switch (walk->state) {
    case WalkState::finished:
        return nullptr;
    case WalkState::running:
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    case WalkState::created:
    case WalkState::suspended:
        break;
    }
    bool first = walk->state == WalkState::created;
    walk->state = WalkState::running;
    Ref pair(advance(walk, first));
    if (pair) {
        walk->state = WalkState::suspended;
        return pair.release();
    }
    // Finished or failed: like a finished generator, it lets go of what it
    // walked and yields nothing more.
    replace_stop_iteration();
    walk->state = WalkState::finished;
    PyObject *error = PyErr_GetRaisedException();
    clear(self);
    PyErr_SetRaisedException(error);
    return nullptr;
}

PyTypeObject template_walk_type = [] {
    PyTypeObject type{};
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = "tamrio.repos.template_walk";
    type.tp_basicsize = sizeof(TemplateWalk);
    type.tp_dealloc = dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = traverse;
    type.tp_clear = clear;
    type.tp_iter = PyObject_SelfIter;
    type.tp_iternext = iternext;
    return type;
}();

PyObject *new_walk(PyObject *prefix)
{
    if (PyType_Ready(&template_walk_type) < 0) {
        return nullptr;
    }
    TemplateWalk *walk = PyObject_GC_New(TemplateWalk, &template_walk_type);
    if (walk == nullptr) {
        return nullptr;
    }
    walk->prefix = Py_NewRef(prefix);
    walk->kept = Py_NewRef(dat);
    walk->items = nullptr;
    walk->position = 0;
    walk->size = 0;
    walk->state = WalkState::created;
    PyObject_GC_Track(walk);
    return reinterpret_cast<PyObject *>(walk);
}

}  // namespace

PyObject *iterate(PyObject *prefix)
{
    PyObject *walk = new_walk(prefix);
    assert((walk == nullptr) == (PyErr_Occurred() != nullptr));
    return walk;
}

}  // namespace tamrio::repos
