// tamrio._testing_scripted_capi: export-table entries whose C functions call
// host callables, for tests that script what tamrio.utils or tamrio.repos
// answer.
//
// ctypes cannot stand in here: it swallows an exception raised inside a
// callback (printing it), so a scripted entry could never fail through its C
// pointer the way the real ones do. These trampolines call the callable and
// leave its exception pending for the C caller to find.
//
// A C function pointer cannot carry data, so each signature has a fixed pool
// of trampolines, one per slot index; a slot's callable is kept for the life
// of the process.
#include "capi/entries.hpp"
#include "capi/ref.hpp"

#include <array>
#include <climits>
#include <cstring>
#include <utility>

namespace {

using tamrio::Ref;

constexpr std::size_t pool_size = 32;

// Plain pointers on purpose: the callables live as long as the process.
PyObject *double_callables[pool_size];
PyObject *floored_callables[pool_size];
PyObject *int_callables[pool_size];
PyObject *object_callables[pool_size];
std::size_t double_used = 0;
std::size_t floored_used = 0;
std::size_t int_used = 0;
std::size_t object_used = 0;

template <std::size_t I>
double double_trampoline(PyObject *first, PyObject *second)
{
    Ref result(PyObject_CallFunctionObjArgs(double_callables[I], first, second, nullptr));
    if (!result) {
        return -1.0;
    }
    return PyFloat_AsDouble(result.get());
}

template <std::size_t I>
double floored_trampoline(PyObject *first, PyObject *second, double floor)
{
    Ref floor_object(PyFloat_FromDouble(floor));
    if (!floor_object) {
        return -1.0;
    }
    Ref result(PyObject_CallFunctionObjArgs(floored_callables[I], first, second,
                                            floor_object.get(), nullptr));
    if (!result) {
        return -1.0;
    }
    return PyFloat_AsDouble(result.get());
}

// A host int answers its own value (so a script can answer, say, -1 without
// an exception); anything else answers its truth value.
template <std::size_t I>
int int_trampoline(PyObject *argument)
{
    Ref result(PyObject_CallOneArg(int_callables[I], argument));
    if (!result) {
        return -1;
    }
    if (!PyLong_Check(result.get())) {
        return PyObject_IsTrue(result.get());
    }
    long value = PyLong_AsLong(result.get());
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "scripted int result does not fit in a C int");
        return -1;
    }
    return static_cast<int>(value);
}

template <std::size_t I>
PyObject *object_trampoline(PyObject *argument)
{
    return PyObject_CallOneArg(object_callables[I], argument);
}

template <std::size_t... I>
constexpr std::array<tamrio::capi::DoubleFunction, sizeof...(I)> double_pool_of(
    std::index_sequence<I...>)
{
    return {double_trampoline<I>...};
}
template <std::size_t... I>
constexpr std::array<tamrio::capi::FlooredFunction, sizeof...(I)> floored_pool_of(
    std::index_sequence<I...>)
{
    return {floored_trampoline<I>...};
}
template <std::size_t... I>
constexpr std::array<tamrio::capi::IntFunction, sizeof...(I)> int_pool_of(std::index_sequence<I...>)
{
    return {int_trampoline<I>...};
}
template <std::size_t... I>
constexpr std::array<tamrio::capi::ObjectFunction, sizeof...(I)> object_pool_of(
    std::index_sequence<I...>)
{
    return {object_trampoline<I>...};
}

constexpr auto double_pool = double_pool_of(std::make_index_sequence<pool_size>{});
constexpr auto floored_pool = floored_pool_of(std::make_index_sequence<pool_size>{});
constexpr auto int_pool = int_pool_of(std::make_index_sequence<pool_size>{});
constexpr auto object_pool = object_pool_of(std::make_index_sequence<pool_size>{});

// Takes the next slot of a pool for callable; returns its index, or -1 with
// an exception set.
Py_ssize_t take_slot(PyObject *callable, PyObject **callables, std::size_t *used,
                     const char *signature)
{
    if (!PyCallable_Check(callable)) {
        PyErr_Format(PyExc_TypeError, "expected a callable, got %.200s",
                     Py_TYPE(callable)->tp_name);
        return -1;
    }
    if (*used == pool_size) {
        PyErr_Format(PyExc_RuntimeError,
                     "all %zd scripted trampolines of signature \"%s\" are taken in this "
                     "process; script fewer entries or enlarge the pool",
                     static_cast<Py_ssize_t>(pool_size), signature);
        return -1;
    }
    callables[*used] = Py_NewRef(callable);
    return static_cast<Py_ssize_t>((*used)++);
}

PyObject *double_function(PyObject *, PyObject *callable)
{
    Py_ssize_t slot = take_slot(callable, double_callables, &double_used,
                                tamrio::capi::double_function_signature);
    if (slot < 0) {
        return nullptr;
    }
    return PyCapsule_New(reinterpret_cast<void *>(double_pool[slot]),
                         tamrio::capi::double_function_signature, nullptr);
}

PyObject *floored_function(PyObject *, PyObject *callable)
{
    Py_ssize_t slot = take_slot(callable, floored_callables, &floored_used,
                                tamrio::capi::floored_function_signature);
    if (slot < 0) {
        return nullptr;
    }
    return PyCapsule_New(reinterpret_cast<void *>(floored_pool[slot]),
                         tamrio::capi::floored_function_signature, nullptr);
}

PyObject *int_function(PyObject *, PyObject *callable)
{
    Py_ssize_t slot =
        take_slot(callable, int_callables, &int_used, tamrio::capi::int_function_signature);
    if (slot < 0) {
        return nullptr;
    }
    return PyCapsule_New(reinterpret_cast<void *>(int_pool[slot]),
                         tamrio::capi::int_function_signature, nullptr);
}

PyObject *object_function(PyObject *, PyObject *callable)
{
    Py_ssize_t slot = take_slot(callable, object_callables, &object_used,
                                tamrio::capi::object_function_signature);
    if (slot < 0) {
        return nullptr;
    }
    return PyCapsule_New(reinterpret_cast<void *>(object_pool[slot]),
                         tamrio::capi::object_function_signature, nullptr);
}

// A variable slot holding a new reference to obj, like an exporter's static
// PyObject *; never freed.
PyObject *variable(PyObject *, PyObject *object)
{
    auto slot = static_cast<PyObject **>(PyMem_RawMalloc(sizeof(PyObject *)));
    if (slot == nullptr) {
        return PyErr_NoMemory();
    }
    *slot = Py_NewRef(object);
    return PyCapsule_New(slot, tamrio::capi::variable_signature, nullptr);
}

void free_capsule_name(PyObject *capsule)
{
    PyMem_Free(const_cast<char *>(PyCapsule_GetName(capsule)));
}

// capsule(pointer, name): any nonzero address under any name (None for a
// capsule without a name), for entries that must not match.
PyObject *capsule(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "capsule() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    void *pointer = PyLong_AsVoidPtr(args[0]);
    if (pointer == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "a capsule cannot hold a null pointer");
        }
        return nullptr;
    }
    if (args[1] == Py_None) {
        return PyCapsule_New(pointer, nullptr, nullptr);
    }
    Py_ssize_t length = 0;
    const char *text = PyUnicode_AsUTF8AndSize(args[1], &length);
    if (text == nullptr) {
        return nullptr;
    }
    auto name = static_cast<char *>(PyMem_Malloc(length + 1));
    if (name == nullptr) {
        return PyErr_NoMemory();
    }
    std::memcpy(name, text, length + 1);
    PyObject *result = PyCapsule_New(pointer, name, free_capsule_name);
    if (result == nullptr) {
        PyMem_Free(name);
    }
    return result;
}

PyMethodDef methods[] = {
    {"double_function", double_function, METH_O,
     "double_function(callable): capsule \"double (PyObject *, PyObject *)\" calling "
     "callable(a, b); answers float(result), or -1.0 with the exception pending."},
    {"floored_function", floored_function, METH_O,
     "floored_function(callable): capsule \"double (PyObject *, PyObject *, double)\" calling "
     "callable(a, b, floor); answers float(result), or -1.0 with the exception pending."},
    {"int_function", int_function, METH_O,
     "int_function(callable): capsule \"int (PyObject *)\" calling callable(a); answers an "
     "int result's value, any other result's truth value, or -1 with the exception pending."},
    {"object_function", object_function, METH_O,
     "object_function(callable): capsule \"PyObject *(PyObject *)\" calling callable(a)."},
    {"variable", variable, METH_O,
     "variable(obj): capsule \"PyObject *\" pointing at a slot holding obj."},
    {"capsule", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(capsule)),
     METH_FASTCALL, "capsule(pointer, name): a capsule of any address and name (or None)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef scripted_capi_module = {
    PyModuleDef_HEAD_INIT, "_testing_scripted_capi", nullptr, -1, methods,
    nullptr,               nullptr,                  nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__testing_scripted_capi() { return PyModule_Create(&scripted_capi_module); }
