// Placeholder until the whole-team convention lands with the frame.
#include "optera/recognizers.hpp"

namespace tamrio::optera {
PyObject *map_slots(const char *, PyObject *, PyObject *, Py_ssize_t)
{
    PyErr_SetString(PyExc_NotImplementedError, "not implemented yet");
    return nullptr;
}
}  // namespace tamrio::optera
