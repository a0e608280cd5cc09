#include "repos/arguments.hpp"

namespace tamrio::repos {

int bind_no_arguments(const capi::FunctionDescriptor &descriptor, PyObject *const *,
                      PyObject *const *, size_t nargsf, PyObject *kwnames, PyObject **)
{
    // The texts and the order of the checks of a no-argument builtin.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", descriptor.name);
        return -1;
    }
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (given != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)",
                     descriptor.name, given);
        return -1;
    }
    return 0;
}

}  // namespace tamrio::repos
