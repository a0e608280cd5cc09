// Slot trimming and the empty-slot test of the opponent team-preview screen.
#include "optera/opponent_trim.hpp"

#include "capi/buffer.hpp"
#include "capi/ref.hpp"
#include "layout.hpp"
#include "optera/load_state.hpp"
#include "optera/regions.hpp"

namespace tamrio::optera {

PyObject *trim_opponent(PyObject *image, PyObject *index)
{
    using namespace opponent;
    return cut_slot(image, index, TOP, ITEM_HEIGHT, HEIGHT, opponent_columns);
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
    using opponent::BACKGROUND_BORDER;
    Ref shape(PyObject_GetAttr(region, shape_name));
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
    Ref smallest(PyLong_FromLong(2 * BACKGROUND_BORDER + 1));
    if (!smallest) {
        return -1;
    }
    int short_region = PyObject_RichCompareBool(height.get(), smallest.get(), Py_LT);
    if (short_region != 0) {
        return short_region < 0 ? -1 : 0;
    }
    Ref border(PyLong_FromLong(BACKGROUND_BORDER));
    if (!border) {
        return -1;
    }
    Ref band_end(PyNumber_Subtract(height.get(), border.get()));
    if (!band_end) {
        return -1;
    }
    Ref band(cut_rows(region, border.get(), band_end.get(), all_rows));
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

}  // namespace tamrio::optera
