// tamrio._testing_opponent_core: the scaled scoring of the opponent walk and
// nothing else, for benchmarks/bench_opponent.py to tell how much of a walk
// is the image work (cv2.resize and match_template) and how much the rest.
//
// score_all(slot, templates) makes, for each template of the list, the same
// calls a walk makes: cv2.resize(template, None, fx=r, fy=r) for r in 0.86,
// 0.69, 0.56 and match_template(slot, scaled) through the C entry of
// tamrio.utils. It answers the number of scores, or raises what they raised.
#include "capi/export_table.hpp"
#include "capi/ref.hpp"

namespace {

using tamrio::Ref;

constexpr double ratios[] = {0.86, 0.69, 0.56};

tamrio::capi::DoubleFunction match_template = nullptr;
PyObject *resize = nullptr;
PyObject *ratio_objects[3] = {};
PyObject *keywords = nullptr;

int prepare()
{
    if (match_template != nullptr) {
        return 0;
    }
    Ref cv2(PyImport_ImportModule("cv2"));
    if (!cv2) {
        return -1;
    }
    Ref function(PyObject_GetAttrString(cv2.get(), "resize"));
    if (!function) {
        return -1;
    }
    Ref names(Py_BuildValue("(ss)", "fx", "fy"));
    if (!names) {
        return -1;
    }
    Ref floats[3];
    for (int at = 0; at < 3; ++at) {
        floats[at].reset(PyFloat_FromDouble(ratios[at]));
        if (!floats[at]) {
            return -1;
        }
    }
    tamrio::capi::DoubleFunction bound = nullptr;
    if (tamrio::capi::bind_function("tamrio.utils", "match_template",
                                    tamrio::capi::double_function_signature, &bound) < 0) {
        return -1;
    }
    resize = function.release();
    keywords = names.release();
    for (int at = 0; at < 3; ++at) {
        ratio_objects[at] = floats[at].release();
    }
    match_template = bound;
    return 0;
}

PyObject *score_all(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "score_all() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    if (prepare() < 0) {
        return nullptr;
    }
    Ref templates(PySequence_Fast(args[1], "score_all() needs a sequence of templates"));
    if (!templates) {
        return nullptr;
    }
    Py_ssize_t count = PySequence_Fast_GET_SIZE(templates.get());
    PyObject **items = PySequence_Fast_ITEMS(templates.get());  // borrowed
    for (Py_ssize_t at = 0; at < count; ++at) {
        for (PyObject *ratio : ratio_objects) {
            PyObject *call[] = {items[at], Py_None, ratio, ratio};
            Ref scaled(PyObject_Vectorcall(resize, call, 2, keywords));
            if (!scaled) {
                return nullptr;
            }
            match_template(args[0], scaled.get());
            if (PyErr_Occurred()) {
                return nullptr;
            }
        }
    }
    return PyLong_FromSsize_t(count * 3);
}

PyMethodDef methods[] = {
    {"score_all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(score_all)),
     METH_FASTCALL, "score_all(slot, templates): the walk's resize and match_template calls only"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_testing_opponent_core", nullptr, -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__testing_opponent_core() { return PyModule_Create(&module); }
