/*
 * Builds slices and (rows, columns) keys as host objects, so that the array's own subscript does
 * the cutting. A slot goes from its index to a top row, then to a bottom row, and then through
 * cut_rows to the array. Each helper returns null as soon as one host call fails, leaving that
 * call's exception set.
 */
#include "optera/regions.hpp"

#include "capi/ref.hpp"

namespace tamrio::optera {

PyObject *slice_of(Py_ssize_t start, Py_ssize_t stop)
{
    Ref first(PyLong_FromSsize_t(start));
    if (!first) {
        return nullptr;
    }
    Ref last(PyLong_FromSsize_t(stop));
    if (!last) {
        return nullptr;
    }
    return PySlice_New(first.get(), last.get(), nullptr);
}

PyObject *rectangle(Py_ssize_t top, Py_ssize_t bottom, Py_ssize_t left, Py_ssize_t right)
{
    Ref rows(slice_of(top, bottom));
    if (!rows) {
        return nullptr;
    }
    Ref columns(slice_of(left, right));
    if (!columns) {
        return nullptr;
    }
    return PyTuple_Pack(2, rows.get(), columns.get());
}

PyObject *slot_row(long first, long step, PyObject *index)
{
    Ref step_number(PyLong_FromLong(step));
    if (!step_number) {
        return nullptr;
    }
    // Multiplied as host integers, so a huge index cannot overflow a C long. With first 147 and
    // step 116, index 2 gives 147 + 232 = 379.
    Ref offset(PyNumber_Multiply(step_number.get(), index));
    if (!offset) {
        return nullptr;
    }
    Ref first_number(PyLong_FromLong(first));
    if (!first_number) {
        return nullptr;
    }
    return PyNumber_Add(first_number.get(), offset.get());
}

PyObject *cut_rows(PyObject *array, PyObject *first, PyObject *last, PyObject *columns)
{
    Ref rows(PySlice_New(first, last, nullptr));
    if (!rows) {
        return nullptr;
    }
    Ref key(PyTuple_Pack(2, rows.get(), columns));
    if (!key) {
        return nullptr;
    }
    return PyObject_GetItem(array, key.get());
}

PyObject *cut_slot(PyObject *image, PyObject *index, long first, long step, long height,
                   PyObject *columns)
{
    Ref top(slot_row(first, step, index));
    if (!top) {
        return nullptr;
    }
    Ref rows(PyLong_FromLong(height));
    if (!rows) {
        return nullptr;
    }
    // The end row is exclusive: top 379 and height 108 cut rows 379 to 486.
    Ref bottom(PyNumber_Add(top.get(), rows.get()));
    if (!bottom) {
        return nullptr;
    }
    return cut_rows(image, top.get(), bottom.get(), columns);
}

}  // namespace tamrio::optera
