// Placeholder module until the template repository lands.
#include "capi/ref.hpp"

namespace {
PyModuleDef repos_module = {PyModuleDef_HEAD_INIT, "repos", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
}

PyMODINIT_FUNC PyInit_repos() { return PyModule_Create(&repos_module); }
