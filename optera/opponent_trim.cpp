// Slot trimming and the empty-slot test of the opponent team-preview screen.
#include "optera/opponent_trim.hpp"

#include "capi/buffer.hpp"
#include "capi/ref.hpp"
#include "optera/state.hpp"

namespace tamrio::optera {

namespace {

// The six slots stand in one column; nothing on this screen is scaled.
constexpr long top = 236;          // first row of slot 0
constexpr long item_height = 90;   // rows of one slot
constexpr long item_gap = 12;      // rows between two slots
constexpr long left = 1240;        // first column of every slot
constexpr long item_width = 102;   // columns of one slot
// The panel's frame touches the first and last rows of a slot; the empty
// test looks only at the rows between.
constexpr long background_border = 3;

// Built once at load (prepare_opponent_trim); plain pointers, never released.
PyObject *top_object = nullptr;          // 236
PyObject *pitch_object = nullptr;        // 90 + 12
PyObject *height_object = nullptr;       // 90
PyObject *border_object = nullptr;       // 3
PyObject *smallest_band_height = nullptr;  // 2 × 3 + 1
PyObject *columns_slice = nullptr;       // 1240:1342
PyObject *all_slice = nullptr;           // :
PyObject *shape_text = nullptr;
PyObject *cv2_in_range = nullptr;

// image[rows, columns] through the image's own item lookup.
PyObject *get_item(PyObject *image, PyObject *rows, PyObject *columns)
{
    Ref key(PyTuple_Pack(2, rows, columns));
    if (!key) {
        return nullptr;
    }
    return PyObject_GetItem(image, key.get());
}

// Replaces *slot by owned, releasing what it held before (a retried load).
void store(PyObject **slot, Ref &owned) { Py_XSETREF(*slot, owned.release()); }

}  // namespace

PyObject *trim_opponent(PyObject *image, PyObject *index)
{
    // Host integers all the way: an index of any size gives what the
    // image's slicing makes of it.
    Ref offset(PyNumber_Multiply(pitch_object, index));
    if (!offset) {
        return nullptr;
    }
    Ref first(PyNumber_Add(top_object, offset.get()));
    if (!first) {
        return nullptr;
    }
    Ref last(PyNumber_Add(first.get(), height_object));
    if (!last) {
        return nullptr;
    }
    Ref rows(PySlice_New(first.get(), last.get(), nullptr));
    if (!rows) {
        return nullptr;
    }
    return get_item(image, rows.get(), columns_slice);
}

PyObject *trim_opponent(PyObject *image, Py_ssize_t index)
{
    Ref number(PyLong_FromSsize_t(index));
    if (!number) {
        return nullptr;
    }
    return trim_opponent(image, number.get());
}

int is_background(PyObject *region)
{
    Ref shape(PyObject_GetAttr(region, shape_text));
    if (!shape) {
        return -1;
    }
    Ref height(PySequence_GetItem(shape.get(), 0));
    if (!height) {
        return -1;
    }
    // A region too short to have a band between its borders cannot be
    // judged; calling it filled lets its slot be recognised rather than
    // dropped from the team unseen.
    int short_region = PyObject_RichCompareBool(height.get(), smallest_band_height, Py_LT);
    if (short_region != 0) {
        return short_region < 0 ? -1 : 0;
    }
    Ref band_end(PyNumber_Subtract(height.get(), border_object));
    if (!band_end) {
        return -1;
    }
    Ref band_rows(PySlice_New(border_object, band_end.get(), nullptr));
    if (!band_rows) {
        return -1;
    }
    Ref band(get_item(region, band_rows.get(), all_slice));
    if (!band) {
        return -1;
    }
    PyObject *arguments[] = {band.get(), background_min, background_max};  // borrowed
    Ref mask(PyObject_Vectorcall(cv2_in_range, arguments, 3, nullptr));
    if (!mask) {
        return -1;
    }
    // inRange answers a fresh, contiguous 8-bit mask: 255 where a pixel
    // lies within the bounds in every channel.
    Buffer held;
    if (held.acquire(mask.get(), PyBUF_SIMPLE) < 0) {
        return -1;
    }
    const auto *pixels = static_cast<const unsigned char *>(held.view().buf);
    for (Py_ssize_t at = 0; at < held.view().len; ++at) {
        if (pixels[at] != 255) {
            return 0;
        }
    }
    return 1;
}

int prepare_opponent_trim()
{
    Ref cv2(PyImport_ImportModule("cv2"));
    if (!cv2) {
        return -1;
    }
    Ref in_range(PyObject_GetAttrString(cv2.get(), "inRange"));
    Ref top_number(PyLong_FromLong(top));
    Ref pitch(PyLong_FromLong(item_height + item_gap));
    Ref height(PyLong_FromLong(item_height));
    Ref border(PyLong_FromLong(background_border));
    Ref smallest(PyLong_FromLong(2 * background_border + 1));
    Ref first_column(PyLong_FromLong(left));
    Ref last_column(PyLong_FromLong(left + item_width));
    if (!in_range || !top_number || !pitch || !height || !border || !smallest || !first_column
        || !last_column) {
        return -1;
    }
    Ref columns(PySlice_New(first_column.get(), last_column.get(), nullptr));
    Ref all(PySlice_New(nullptr, nullptr, nullptr));
    Ref shape(PyUnicode_InternFromString("shape"));
    if (!columns || !all || !shape) {
        return -1;
    }
    store(&cv2_in_range, in_range);
    store(&top_object, top_number);
    store(&pitch_object, pitch);
    store(&height_object, height);
    store(&border_object, border);
    store(&smallest_band_height, smallest);
    store(&columns_slice, columns);
    store(&all_slice, all);
    store(&shape_text, shape);
    return 0;
}

}  // namespace tamrio::optera
