// The ally matching core, shared by the selection and the command screen,
// and the mask crop it uses.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/ref.hpp"
#include "optera/template_walk.hpp"

namespace tamrio::optera {

// `_recognize_ally_one`: removes the slot background (the colour of `color`
// within the tolerance its selected state picks) from the icon region
// `image`, crops to what is left, paints the removed pixels inside the crop
// white and scores the result against the ally templates, the templates of
// the national numbers in `preferred_ids` first. Returns a new species id,
// a new reference to None, or null with an exception set. Never writes to
// `image` or `color`.
PyObject *recognize_ally_one(PyObject *image, PyObject *color, PyObject *preferred_ids);

// The two passes of the core over a cleaned icon, into `walk`: the
// preferred pass when `preferred_ids` is true, whose best is taken above
// the acceptance score (then `walk.stopped`), else the full pass over every
// ally template, carrying on from the preferred pass's best. Returns 0, or
// -1 with an exception set.
int walk_ally(PyObject *cleaned, PyObject *preferred_ids, WalkResult &walk);

// `_crop_by_mask`: new copies of the box of `image` (rows x columns x ...)
// and of `mask` (rows x columns, 8-bit) that holds every nonzero element of
// the mask, widened by `margin` and cut at the edges; 0 x 0 arrays of the
// inputs' element types when the mask is all zero. Returns 0 with both
// outputs set, or -1 with an exception set.
int crop_by_mask(PyObject *image, PyObject *mask, Ref &cropped_image, Ref &cropped_mask,
                 Py_ssize_t margin = 0);

}  // namespace tamrio::optera
