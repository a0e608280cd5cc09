// tamrio._capture: the native steps of tamrio.capture.normalize, where a
// capture's every pixel is read: finding the game picture inside bars,
// telling limited-range levels, and expanding them.
#include "capi/buffer.hpp"
#include "capi/image_arguments.hpp"
#include "capture/borders.hpp"
#include "capture/levels.hpp"
#include "capture/messages.hpp"

#include <cassert>
#include <cstdint>

namespace {

using tamrio::Buffer;
using tamrio::capi::bind_positional;
using tamrio::capi::Image;
using tamrio::capi::WritableImage;
namespace capture = tamrio::capture;
namespace messages = tamrio::capture::messages;

// Each name serves both as the method table's entry and as the function name in the error texts,
// so the two cannot drift apart.
constexpr const char find_picture_name[] = "find_picture";
constexpr const char is_limited_range_name[] = "is_limited_range";
constexpr const char expand_range_name[] = "expand_range";

// The lowest and one past the highest byte address a view reaches, as
// numbers: addresses in two objects do not compare as pointers.
struct Extent {
    std::uintptr_t low;
    std::uintptr_t high;
};

// Sums, axis by axis, how far the last index lies from the first: a negative stride moves low
// down, any other moves high up. A flipped view of 2 rows by 4 columns with data at 1000 and
// strides -12, 3 and 1 gives low 988 and high 1000 + 9 + 2 + 1 = 1012, its 24 bytes. No length may
// be 0, or its reach would be one stride in the wrong direction.
template <typename Sample>
Extent extent(const tamrio::capi::BasicImage<Sample> &image)
{
    auto low = reinterpret_cast<std::uintptr_t>(image.data);
    auto high = low;
    Py_ssize_t lengths[3] = {image.rows, image.cols, 3};
    Py_ssize_t strides[3] = {image.row_stride, image.col_stride, image.channel_stride};
    for (int axis = 0; axis < 3; ++axis) {
        Py_ssize_t reach = (lengths[axis] - 1) * strides[axis];
        if (reach < 0) {
            low -= static_cast<std::uintptr_t>(-reach);
        }
        else {
            high += static_cast<std::uintptr_t>(reach);
        }
    }
    return {low, high + 1};
}

// True when every sample of a has the same address in b. Shapes are not compared, so the caller
// must have found them equal first.
bool same_samples(const Image &a, const WritableImage &b)
{
    return a.data == b.data && a.row_stride == b.row_stride && a.col_stride == b.col_stride &&
           a.channel_stride == b.channel_stride;
}

// ---------------------------------------------------------------------------
// The functions
// ---------------------------------------------------------------------------

// The one argument of a function of one image, its buffer taken into held.
bool bind_image(const char *name, PyObject *const *args, Py_ssize_t nargs, Buffer &held,
                Image &image)
{
    // The count is checked first, as args[0] may be read only when there is one argument.
    return bind_positional(name, 1, nargs) &&
           tamrio::capi::acquire_bgr_image(args[0], name, 1, held, image) == 0;
}

PyObject *find_picture(PyObject *const *args, Py_ssize_t nargs)
{
    Buffer held;
    Image image;
    if (!bind_image(find_picture_name, args, nargs, held, image)) {
        return nullptr;
    }
    if (image.empty()) {
        PyErr_Format(PyExc_ValueError, messages::empty_image, find_picture_name, 1, image.rows,
                     image.cols);
        return nullptr;
    }
    // Declared before the macro, which opens a block of its own: the result has to outlive that
    // block.
    capture::Box box;
    // The buffer stays held, so the samples stay put while other threads run.
    Py_BEGIN_ALLOW_THREADS
    box = capture::find_picture(image);
    Py_END_ALLOW_THREADS
    return Py_BuildValue("(nnnn)", box.x, box.y, box.width, box.height);
}

PyObject *is_limited_range(PyObject *const *args, Py_ssize_t nargs)
{
    Buffer held;
    Image image;
    // No check for an empty image follows, since capture::is_limited_range answers false for fewer
    // than two rows or columns.
    if (!bind_image(is_limited_range_name, args, nargs, held, image)) {
        return nullptr;
    }
    bool limited;
    Py_BEGIN_ALLOW_THREADS
    limited = capture::is_limited_range(image);
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(limited);
}

PyObject *expand_range(PyObject *const *args, Py_ssize_t nargs)
{
    if (!bind_positional(expand_range_name, 2, nargs)) {
        return nullptr;
    }
    Buffer source_held;
    Buffer destination_held;
    Image source;
    WritableImage destination;
    // The second argument is looked at only once the first is accepted, so just one exception is
    // ever set.
    if (tamrio::capi::acquire_bgr_image(args[0], expand_range_name, 1, source_held, source) < 0 ||
        tamrio::capi::acquire_bgr_image(args[1], expand_range_name, 2, destination_held,
                                        destination) < 0) {
        return nullptr;
    }
    // Must come before the expansion, which walks source's rows and columns while writing through
    // destination's strides: a smaller destination would be written past its end.
    if (destination.rows != source.rows || destination.cols != source.cols) {
        PyErr_Format(PyExc_ValueError, messages::shapes_differ, expand_range_name, source.rows,
                     source.cols, destination.rows, destination.cols);
        return nullptr;
    }
    // Has to precede the overlap test, because extent needs at least one row and column.
    if (source.empty()) {
        Py_RETURN_NONE;
    }
    // Sample by sample in place is sound; another overlap would read samples
    // already written.
    if (!same_samples(source, destination)) {
        Extent from = extent(source);
        Extent to = extent(destination);
        // Both ranges exclude their high end, so neighbours such as 988..1012 and 1012..1036 pass.
        // Whole spans are compared, including any gaps between rows.
        if (from.low < to.high && to.low < from.high) {
            PyErr_Format(PyExc_ValueError, messages::partly_shared, expand_range_name);
            return nullptr;
        }
    }
    Py_BEGIN_ALLOW_THREADS
    capture::expand_range(source, destination);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// A function's entry for the host: an object back, or null with an
// exception set.
template <PyObject *(*function)(PyObject *const *, Py_ssize_t)>
PyObject *entry(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    PyObject *result = function(args, nargs);
    // The calling convention of the host: null goes with an exception set, and an object with
    // none.
    assert((result == nullptr) == (PyErr_Occurred() != nullptr));
    return result;
}

// The host picks the call's signature from the METH_FASTCALL flag, not from the pointer's type, so
// each table entry made here must carry that flag. The step through void (*)() keeps compilers
// from warning about a cast between unlike function types.
template <PyObject *(*function)(PyObject *const *, Py_ssize_t)>
constexpr PyCFunction fastcall()
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<function>));
}

// The host splits each text at the "--" line: what stands before it becomes the signature shown by
// inspect, where "/" marks the arguments as positional only. The null entry ends the table.
PyMethodDef capture_methods[] = {
    {find_picture_name, fastcall<find_picture>(), METH_FASTCALL,
     "find_picture(image, /)\n--\n\n"
     "The game picture's box (x, y, width, height) in a BGR capture: what is\n"
     "left when the uniform near-black lines along its edges are cut; where\n"
     "they were cut unevenly or leave no 16:9 box (a dark scene touched an\n"
     "edge), the smallest 16:9 box in the middle of the capture around it."},
    {is_limited_range_name, fastcall<is_limited_range>(), METH_FASTCALL,
     "is_limited_range(image, /)\n--\n\n"
     "Whether a BGR picture shows limited-range levels (black at 16, white at\n"
     "235): hardly a 2 x 2 mean outside 10..241, and some piled near both ends."},
    {expand_range_name, fastcall<expand_range>(), METH_FASTCALL,
     "expand_range(source, destination, /)\n--\n\n"
     "Writes source's samples stretched from 16..235 to 0..255 into\n"
     "destination: an array of source's shape, source itself or apart from it."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps no per-module state. The null after the methods stands
// for no slots, which PyModule_Create requires.
PyModuleDef capture_module = {
    PyModuleDef_HEAD_INIT,
    "tamrio._capture",
    "The native steps of tamrio.capture.normalize.",
    -1,
    capture_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The import system finds this function by name: PyInit_ followed by the last part of the module's
// dotted name, here _capture.
PyMODINIT_FUNC PyInit__capture()
{
    return PyModule_Create(&capture_module);
}
