// Placeholder module until the matching utilities land.
#include "capi/ref.hpp"

namespace {
PyModuleDef utils_module = {PyModuleDef_HEAD_INIT, "utils", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
}

PyMODINIT_FUNC PyInit_utils() { return PyModule_Create(&utils_module); }
