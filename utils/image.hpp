// The scoring's image: capi's (capi/image.hpp), named in the kernels'
// namespace.
#pragma once

// Py_ssize_t, which the kernels still count in.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/image.hpp"

namespace tamrio::utils {

using capi::Image;
using capi::packed_image;

}  // namespace tamrio::utils
