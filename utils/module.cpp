// tamrio.utils: image scoring and the selection-highlight test, for the
// recognisers through the C-level export table and for users from Python.
#include "capi/entries.hpp"
#include "capi/export_table.hpp"
#include "capi/image_arguments.hpp"
#include "capi/ref.hpp"
#include "utils/correlation.hpp"
#include "utils/image.hpp"
#include "utils/match_template.hpp"
#include "utils/messages.hpp"
#include "utils/selected_color.hpp"

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

using tamrio::Buffer;
using tamrio::capi::bind_positional;
using tamrio::Ref;
namespace utils = tamrio::utils;
namespace messages = tamrio::utils::messages;

// ---------------------------------------------------------------------------
// Process-wide state: the export table points at these slots. Written only
// during initialisation.
// ---------------------------------------------------------------------------

PyObject *selected_lower_array = nullptr;  // numpy uint8 array of 3, read-only
// Filled together with the lower bound by make_bounds. The export table holds the address of this
// variable, not the array, so it must stay in static storage.
PyObject *selected_upper_array = nullptr;
// A null kernel means the settings are not chosen yet, which choose_settings tests. The scoring
// calls read this without the GIL, so it must not change once the module has loaded.
utils::ScoreSettings score_settings;
const char *correlation_kernel_name = nullptr;
const char *sum_path_name = nullptr;

// ---------------------------------------------------------------------------
// The C entries
// ---------------------------------------------------------------------------

constexpr const char match_template_name[] = "match_template";
// Each entry's name serves as its Python method name, in its error texts and as its key in the
// export table, so the three cannot drift apart.
constexpr const char match_template_above_name[] = "match_template_above";
constexpr const char is_selected_color_name[] = "is_selected_color";

// An image to score: capi's image argument, within the size whose sums of
// weighted products stay exact in 64-bit integers (2**30 samples). Returns 0,
// or -1 with an exception set.
int acquire_scored(PyObject *object, const char *function, int position, Buffer &held,
                   utils::Image &image)
{
    if (tamrio::capi::acquire_image(object, function, position, held, image) < 0) {
        return -1;
    }
    // The limit is on samples, rows * cols * channels, not on pixels.
    constexpr Py_ssize_t most_samples = Py_ssize_t{1} << 30;
    // Dividing the limit avoids a product that could overflow. With 20000 columns and 3 channels,
    // 1073741824 / 20000 / 3 gives 17895, so 17895 rows pass (1073700000 samples) and 17896 do not
    // (1073760000). The test for zero columns guards the division and lets an empty image through
    // to score 0.0; the first two tests cap each side even then.
    if (image.rows > most_samples || image.cols > most_samples ||
        (image.cols != 0 && image.rows > most_samples / image.cols / image.channels)) {
        PyErr_Format(PyExc_ValueError, messages::too_large, function, position,
                     static_cast<Py_ssize_t>(held.view().len));
        return -1;
    }
    return 0;
}

// Borrows both arguments. Returns the score, or -1.0 with an exception set.
double match_template(PyObject *first, PyObject *second)
{
    Buffer first_buffer;
    Buffer second_buffer;
    utils::Image a;
    utils::Image b;
    // The second image is acquired only if the first one passed, so a single exception is set, and
    // the position numbers name the faulty argument in its text.
    if (acquire_scored(first, match_template_name, 1, first_buffer, a) < 0 ||
        acquire_scored(second, match_template_name, 2, second_buffer, b) < 0) {
        return -1.0;
    }
    double score = 0.0;
    // Declared out here because Py_BEGIN_ALLOW_THREADS opens a block that Py_END_ALLOW_THREADS
    // closes; a variable declared between them would be gone afterwards.
    utils::ScoreStatus status;
    // The buffers stay held, so their samples stay put while other threads run.
    Py_BEGIN_ALLOW_THREADS
    status = utils::score_images(a, b, score_settings, score);
    // The GIL must be back before the status is acted on, as setting an exception needs it. That
    // is why the scorer reports lack of memory as a status instead of raising.
    Py_END_ALLOW_THREADS
    if (status == utils::ScoreStatus::no_memory) {
        PyErr_NoMemory();
        // -1.0 also lies within the range of scores, so callers have to ask PyErr_Occurred whether
        // the call failed.
        return -1.0;
    }
    return score;
}

// Borrows both arguments. Returns the score where it lies above floor (a
// floor that is not a number asks for the score itself), otherwise floor
// (1.0 where floor is higher); or -1.0 with an exception set.
double match_template_above(PyObject *first, PyObject *second, double floor)
{
    Buffer first_buffer;
    Buffer second_buffer;
    utils::Image a;
    utils::Image b;
    if (acquire_scored(first, match_template_above_name, 1, first_buffer, a) < 0 ||
        acquire_scored(second, match_template_above_name, 2, second_buffer, b) < 0) {
        return -1.0;
    }
    double score = 0.0;
    utils::ScoreStatus status;
    Py_BEGIN_ALLOW_THREADS
    status = utils::score_images_above(a, b, score_settings, floor, score);
    Py_END_ALLOW_THREADS
    if (status == utils::ScoreStatus::no_memory) {
        PyErr_NoMemory();
        return -1.0;
    }
    // With a floor of 0.8, a score of 0.9 comes back as 0.9 and one of 0.6 as 0.8; a floor of 1.2
    // gives 1.0. A caller therefore learns of a better match only from a result strictly above its
    // floor.
    return score;
}

// Borrows the sample. Returns 1 or 0, or -1 with an exception set.
int is_selected_color(PyObject *color)
{
    Buffer buffer;
    if (tamrio::capi::acquire_samples(color, is_selected_color_name, 1,
                                      tamrio::capi::Access::read, buffer) < 0) {
        return -1;
    }
    const Py_buffer &view = buffer.view();
    // Only the total length is checked here, and it has to be exactly 3 before the copy below,
    // which fills a three-byte array.
    if (view.len != 3) {
        PyErr_Format(PyExc_ValueError, messages::wrong_color_size, is_selected_color_name, 1,
                     view.len);
        return -1;
    }
    unsigned char sample[3];
    // Copies in logical order, so a view with strides, such as a reversed slice, yields its values
    // as Python would index them and not as they lie in memory.
    if (PyBuffer_ToContiguous(sample, &view, 3, 'C') < 0) {
        return -1;
    }
    return utils::is_selected(sample) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The host-visible functions: the same entries behind an argument check
// ---------------------------------------------------------------------------

struct Signature {
    const char *name;
    int parameters;
};

// The count here must match the highest args index its method reads: bind is the only check made
// before args is indexed.
constexpr Signature match_template_signature{match_template_name, 2};
constexpr Signature match_template_above_signature{match_template_above_name, 3};
constexpr Signature is_selected_color_signature{is_selected_color_name, 1};

// Has to come first in every method, since args holds only nargs entries. On false the exception
// is set and the method returns null.
bool bind(const Signature &signature, Py_ssize_t nargs)
{
    return bind_positional(signature.name, signature.parameters, nargs);
}

PyObject *match_template_method(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (!bind(match_template_signature, nargs)) {
        return nullptr;
    }
    double score = match_template(args[0], args[1]);
    // The value cannot tell failure from a score of -1.0, so the exception state decides.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return PyFloat_FromDouble(score);
}

PyObject *match_template_above_method(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (!bind(match_template_above_signature, nargs)) {
        return nullptr;
    }
    // Converted before either image is acquired, so a floor that is no number object raises first.
    // A NaN converts without error and asks for the plain score.
    double floor = PyFloat_AsDouble(args[2]);
    // -1.0 is both a valid floor and the error value of PyFloat_AsDouble; the exception check
    // separates the two.
    if (floor == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    double score = match_template_above(args[0], args[1], floor);
    // A floor of -1.0 can rightly come back as the result, so here too only the exception state
    // shows a failure.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return PyFloat_FromDouble(score);
}

PyObject *is_selected_color_method(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (!bind(is_selected_color_signature, nargs)) {
        return nullptr;
    }
    int selected = is_selected_color(args[0]);
    // Unlike the scores, this entry's -1 lies outside its valid results, so the value alone shows
    // a failure.
    if (selected < 0) {
        return nullptr;
    }
    return PyBool_FromLong(selected);
}

// METH_FASTCALL tells the interpreter to call with an argument array and a count, so flag and
// function type must change together; the detour through void (*)() only quiets the compiler about
// the differing types. The text before the "--" line becomes the function's signature for
// inspection.
PyMethodDef utils_methods[] = {
    {match_template_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(match_template_method)),
     METH_FASTCALL,
     "match_template(first, second, /)\n--\n\n"
     "How alike two 8-bit images are, from -1.0 to 1.0: the smaller image at\n"
     "its best position inside the larger, brightness and colour features\n"
     "correlated, the lowest of their coefficients squared with its sign.\n"
     "A four-channel image (a sprite) is drawn over the panel the other\n"
     "shows at its border. Of two three-channel images, the second stands\n"
     "on its panel: six columns of the colour its border shows are laid on\n"
     "either side, so that the first may overhang its sides. In colour (unless\n"
     "both are sprites), the quarters of the best position are correlated\n"
     "too, so that a recoloured region costs score."},
    {match_template_above_name,
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(match_template_above_method)),
     METH_FASTCALL,
     "match_template_above(first, second, floor, /)\n--\n\n"
     "match_template(first, second) where that lies above floor; otherwise\n"
     "floor itself (1.0 where floor is higher: no score is), found without\n"
     "the whole search once bounds of the score show that it cannot rise\n"
     "above floor. A floor that is not a number asks for the score itself.\n"
     "For walks that need a template's score only where it could beat the\n"
     "best so far or clear a rate."},
    {is_selected_color_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(is_selected_color_method)),
     METH_FASTCALL,
     "is_selected_color(color, /)\n--\n\n"
     "Whether a BGR sample of three 8-bit values shows the highlight of a\n"
     "selected slot: every channel within _SELECTED_LOWER.._SELECTED_UPPER."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 declares that the module keeps its state in globals, as the slots above do, and
// does not support being set up separately per sub-interpreter.
PyModuleDef utils_module = {
    PyModuleDef_HEAD_INIT,
    "tamrio.utils",
    "Image scoring and the selection-highlight test of tamrio's recognisers.",
    -1,
    utils_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

// A read-only numpy uint8 array of the three values (an array over bytes
// cannot be written, so the exported bounds always match the test's own).
PyObject *bounds_array(PyObject *frombuffer, const unsigned char values[3])
{
    // Calls frombuffer(bytes, "uint8"). The "y#" format copies the values into a new bytes object,
    // and its length must be passed as a Py_ssize_t because variadic arguments are not converted
    // to the expected type.
    return PyObject_CallFunction(frombuffer, "y#s", reinterpret_cast<const char *>(values),
                                 Py_ssize_t{3}, "uint8");
}

int make_bounds()
{
    // A repeated initialisation keeps the first arrays, so whoever has already read the slots goes
    // on sharing the same objects.
    if (selected_lower_array != nullptr && selected_upper_array != nullptr) {
        return 0;
    }
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) {
        return -1;
    }
    Ref frombuffer(PyObject_GetAttrString(numpy.get(), "frombuffer"));
    if (!frombuffer) {
        return -1;
    }
    Ref lower(bounds_array(frombuffer.get(), utils::selected_lower));
    if (!lower) {
        return -1;
    }
    Ref upper(bounds_array(frombuffer.get(), utils::selected_upper));
    if (!upper) {
        return -1;
    }
    // The slots are written only after both arrays exist, so a failure above leaves them untouched
    // and a later attempt starts afresh. Their references pass to the globals, and nothing here
    // drops them.
    selected_lower_array = lower.release();
    selected_upper_array = upper.release();
    return 0;
}

// The kernel and the path of the sums, from TAMRIO_UTILS_KERNEL (scalar,
// avx2 or auto) and TAMRIO_UTILS_PATH (direct, spectral or auto): test
// switches, read once at load.
int choose_settings()
{
    // The kernel is assigned last, so a non-null one means that a whole earlier run succeeded.
    if (score_settings.kernel != nullptr) {
        return 0;
    }
    const char *requested = std::getenv("TAMRIO_UTILS_KERNEL");
    utils::CorrelationKernel kernel = utils::choose_kernel(requested, &correlation_kernel_name);
    if (kernel == nullptr) {
        PyErr_Format(PyExc_ImportError,
                     "TAMRIO_UTILS_KERNEL=%.100s names no correlation kernel this processor runs "
                     "(scalar, avx2 or auto)",
                     requested);
        return -1;
    }
    const char *path = std::getenv("TAMRIO_UTILS_PATH");
    utils::SumPath sum_path = utils::SumPath::automatic;
    sum_path_name = "auto";
    // Unset, empty and "auto" all leave the automatic choice; any other unknown word fails the
    // import instead of being ignored.
    if (path != nullptr && *path != '\0' && std::strcmp(path, "auto") != 0) {
        if (std::strcmp(path, "direct") == 0) {
            sum_path = utils::SumPath::direct;
        }
        else if (std::strcmp(path, "spectral") == 0) {
            sum_path = utils::SumPath::spectral;
        }
        else {
            PyErr_Format(PyExc_ImportError,
                         "TAMRIO_UTILS_PATH=%.100s names no way of summing (direct, spectral "
                         "or auto)",
                         path);
            return -1;
        }
        sum_path_name = path;
    }
    score_settings.path = sum_path;
    // Follows the kernel actually chosen, so asking for scalar also turns off the AVX2 copies of
    // the FFT and the features.
    score_settings.vectorised = std::strcmp(correlation_kernel_name, "avx2") == 0;
    score_settings.kernel = kernel;
    return 0;
}

int init_module(PyObject *module)
{
    namespace capi = tamrio::capi;
    // Must precede everything below: the constants and the table entries are made from the names
    // and arrays these two set.
    if (choose_settings() < 0 || make_bounds() < 0) {
        return -1;
    }
    // PyModule_AddObjectRef takes a reference of its own, so the slots keep theirs. _KERNEL and
    // _PATH let tests see which settings are in force.
    if (PyModule_AddObjectRef(module, "_SELECTED_LOWER", selected_lower_array) < 0 ||
        PyModule_AddObjectRef(module, "_SELECTED_UPPER", selected_upper_array) < 0 ||
        PyModule_AddStringConstant(module, "_KERNEL", correlation_kernel_name) < 0 ||
        PyModule_AddStringConstant(module, "_PATH", sum_path_name) < 0) {
        return -1;
    }
    // The bounds go out as addresses of the slots, the functions as the C entries themselves, not
    // the Python methods. Importers thus skip the argument count check and must follow each
    // entry's own error convention.
    if (capi::publish_variable(module, "_SELECTED_LOWER", &selected_lower_array) < 0 ||
        capi::publish_variable(module, "_SELECTED_UPPER", &selected_upper_array) < 0 ||
        capi::publish(module, is_selected_color_name,
                      reinterpret_cast<void *>(&is_selected_color),
                      capi::int_function_signature) < 0 ||
        capi::publish(module, match_template_name, reinterpret_cast<void *>(&match_template),
                      capi::double_function_signature) < 0 ||
        capi::publish(module, match_template_above_name,
                      reinterpret_cast<void *>(&match_template_above),
                      capi::floored_function_signature) < 0) {
        return -1;
    }
    return 0;
}

// The entries must keep the types the importers bind them as.
static_assert(std::is_same_v<decltype(&is_selected_color), tamrio::capi::IntFunction>);
// The casts to void * when publishing hide the entry's type from the compiler, so a changed
// parameter would otherwise build and then be called wrongly through the table.
static_assert(std::is_same_v<decltype(&match_template), tamrio::capi::DoubleFunction>);
static_assert(std::is_same_v<decltype(&match_template_above), tamrio::capi::FlooredFunction>);

}  // namespace

PyMODINIT_FUNC PyInit_utils()
{
    Ref module(PyModule_Create(&utils_module));
    // Null with an exception set makes the import fail; on success, release hands the module's
    // reference to the interpreter.
    if (!module || init_module(module.get()) < 0) {
        return nullptr;
    }
    return module.release();
}
