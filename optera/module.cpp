// Placeholder module until the load sequence lands.
#include "capi/ref.hpp"
#include "optera/state.hpp"

namespace tamrio::optera {
PyObject **bound_dat = nullptr;
PyObject **bound_selected_lower = nullptr;
PyObject **bound_selected_upper = nullptr;
capi::ObjectFunction bound_iterate = nullptr;
capi::IntFunction bound_is_selected_color = nullptr;
capi::DoubleFunction bound_match_template = nullptr;
PyObject *background_min = nullptr;
PyObject *background_max = nullptr;
PyObject *builtin_map = nullptr;
PyObject *builtin_range = nullptr;
PyObject *builtin_max = nullptr;
PyObject *module_globals = nullptr;
}  // namespace tamrio::optera

namespace {
PyModuleDef optera_module = {PyModuleDef_HEAD_INIT, "optera", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
}

PyMODINIT_FUNC PyInit_optera() { return PyModule_Create(&optera_module); }
