#include "capi/with_statement.hpp"

namespace tamrio::capi {

namespace {

// type(object).<name>, bound to object where it is a descriptor, as the host
// looks up a special method: along the type's method resolution order, never
// in the object's own dictionary. A new reference; null without an exception
// where the type has no such attribute, null with one where the lookup
// failed.
PyObject *lookup_special(PyObject *object, const char *name)
{
    PyTypeObject *type = Py_TYPE(object);  // borrowed: object holds it
    Ref order = Ref::borrow(type->tp_mro);
    Ref key(PyUnicode_InternFromString(name));
    if (!order || !key) {
        return nullptr;
    }
    for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(order.get()); ++at) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(order.get(), at));
        Ref attributes(PyType_GetDict(base));
        if (!attributes) {
            return nullptr;
        }
        PyObject *found = nullptr;
        int present = PyDict_GetItemRef(attributes.get(), key.get(), &found);
        if (present < 0) {
            return nullptr;
        }
        if (present > 0) {
            Ref held(found);
            descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
            if (bind == nullptr) {
                return held.release();
            }
            return bind(found, object, reinterpret_cast<PyObject *>(type));
        }
    }
    return nullptr;
}

// The special method name of manager, or null with the statement's
// TypeError (text) where its type has none.
PyObject *protocol_method(PyObject *manager, const char *name, const char *text)
{
    PyObject *method = lookup_special(manager, name);
    if (method == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, text, Py_TYPE(manager)->tp_name);
    }
    return method;
}

// exit's answer for the block's exception, and whether it is true, while the
// exception is the one being handled. Returns 1 or 0, or -1 with an
// exception set.
int exit_with(PyObject *exit, PyObject *exception)
{
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exception));  // borrowed
    Ref traceback(PyException_GetTraceback(exception));
    Ref answer(PyObject_CallFunctionObjArgs(exit, type, exception,
                                            traceback ? traceback.get() : Py_None, nullptr));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

}  // namespace

int enter_context(PyObject *manager, Ref &exit, Ref &value)
{
    Ref enter(protocol_method(manager, "__enter__",
                              "'%.200s' object does not support the context manager protocol"));
    if (!enter) {
        return -1;
    }
    Ref found_exit(protocol_method(
        manager, "__exit__",
        "'%.200s' object does not support the context manager protocol (missed __exit__ method)"));
    if (!found_exit) {
        return -1;
    }
    Ref entered(PyObject_CallNoArgs(enter.get()));
    if (!entered) {
        return -1;
    }
    exit = std::move(found_exit);
    value = std::move(entered);
    return 0;
}

int exit_context(PyObject *exit)
{
    if (!PyErr_Occurred()) {
        Ref answer(PyObject_CallFunctionObjArgs(exit, Py_None, Py_None, Py_None, nullptr));
        return answer ? 0 : -1;
    }
    Ref exception(PyErr_GetRaisedException());
    // The host chains an error raised while an exception is handled to it,
    // and never to itself (an exit that raises the block's exception again).
    Ref handled(PyErr_GetHandledException());
    PyErr_SetHandledException(exception.get());
    int suppressed = exit_with(exit, exception.get());
    PyErr_SetHandledException(handled.get());
    if (suppressed == 0) {
        PyErr_SetRaisedException(exception.release());
        return -1;
    }
    return suppressed < 0 ? -1 : 1;
}

}  // namespace tamrio::capi
