/*
 * Turns one vectorcall into a flat array with a slot per parameter: positionals are copied in
 * first, keywords are matched to the remaining slots by name, then the counts are checked and
 * omitted optionals become None. Throughout, a null slot means "not filled yet", which is how
 * duplicates and missing arguments are found. The indexed variant runs the plain binder first and
 * then checks the type of the second value. On failure the array may be left partly filled.
 */
#include "optera/arguments.hpp"

#include <algorithm>

namespace tamrio::optera {

namespace {

// Every text the binder raises, each a TypeError.
struct Messages {
    const char *multiple_values;
    const char *keyword_not_text;
    const char *unexpected_keyword;
    const char *positional_count;
    const char *incorrect_type;
};
// Strings pair with the fields by position, so both lists must keep the same order. %U takes a str
// object and %s a C string, so the arguments at each raise must match.
constexpr Messages messages = {
    "%s() got multiple values for keyword argument '%U'",
    "%.200s() keywords must be strings",
    "%s() got an unexpected keyword argument '%U'",
    "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
};

// The parameter a keyword names, or -1 (with no exception: both sides are
// text, so comparing them cannot fail).
Py_ssize_t find_parameter(PyObject *const *names, Py_ssize_t count, PyObject *keyword)
{
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (names[i] == keyword) {
            return i;
        }
    }
    // Equal text, compared as text: a str subclass's own __eq__ is not asked.
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Comparing lengths first spares the text comparison for names that cannot match.
        if (PyUnicode_GET_LENGTH(names[i]) == PyUnicode_GET_LENGTH(keyword) &&
            PyUnicode_Compare(names[i], keyword) == 0) {
            return i;
        }
    }
    return -1;
}

int raise_count(const capi::FunctionDescriptor &descriptor, bool too_many, Py_ssize_t given)
{
    // With two required parameters out of three, four positionals give "takes at most 3 positional
    // arguments (4 given)" and one gives "takes at least 2 positional arguments (1 given)".
    Py_ssize_t expected = too_many ? descriptor.count : descriptor.required;
    const char *bound = descriptor.required == descriptor.count ? "exactly"
                        : too_many                              ? "at most"
                                                                : "at least";
    PyErr_Format(PyExc_TypeError, messages.positional_count, descriptor.name, bound, expected,
                 expected == 1 ? "" : "s", given);
    return -1;
}

}  // namespace

int bind_arguments(const capi::FunctionDescriptor &descriptor, PyObject *const *names,
                   PyObject *const *args, size_t nargsf, PyObject *kwnames, PyObject **values)
{
    const Py_ssize_t count = descriptor.count;
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    std::fill(values, values + count, nullptr);
    // Surplus positionals are not copied, since values has room for count entries only; the count
    // error comes after the keywords, so a bad keyword is reported first.
    std::copy(args, args + std::min(given, count), values);

    if (kwnames != nullptr) {
        // A vectorcall puts keyword values straight after the positionals, in kwnames order, so
        // the offset is the full given, not the clipped number.
        PyObject *const *keyword_values = args + given;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);  // borrowed
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, messages.keyword_not_text, descriptor.name);
                return -1;
            }
            Py_ssize_t at = find_parameter(names, count, keyword);
            if (at < 0) {
                PyErr_Format(PyExc_TypeError, messages.unexpected_keyword, descriptor.name,
                             keyword);
                return -1;
            }
            // Filled by position, or named twice by a C caller's kwnames.
            if (values[at] != nullptr) {
                PyErr_Format(PyExc_TypeError, messages.multiple_values, descriptor.name,
                             keyword);
                return -1;
            }
            values[at] = keyword_values[k];
        }
    }

    if (given > count) {
        return raise_count(descriptor, true, given);
    }
    // A required parameter missing from the keywords reports how many were
    // filled before it, as if the call had stopped there.
    for (Py_ssize_t i = 0; i < descriptor.required; ++i) {
        if (values[i] == nullptr) {
            return raise_count(descriptor, false, i);
        }
    }
    for (Py_ssize_t i = descriptor.required; i < count; ++i) {
        if (values[i] == nullptr) {
            values[i] = Py_None;
        }
    }

    return 0;
}

int bind_indexed_arguments(const capi::FunctionDescriptor &descriptor, PyObject *const *names,
                           PyObject *const *args, size_t nargsf, PyObject *kwnames,
                           PyObject **values)
{
    if (bind_arguments(descriptor, names, args, nargsf, kwnames, values) < 0) {
        return -1;
    }
    // The exact check also turns away subclasses: True fails with "expected int, got bool".
    // Reading values[1] requires a descriptor with at least two parameters.
    if (!PyLong_CheckExact(values[1])) {
        PyErr_Format(PyExc_TypeError, messages.incorrect_type, "index", PyLong_Type.tp_name,
                     Py_TYPE(values[1])->tp_name);
        return -1;
    }
    return 0;
}

}  // namespace tamrio::optera
