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

// The cleaned icon that the ally walks score: the copy of the icon region
// `image` without the slot background (the colour of `color` within the
// tolerance its selected state picks), cropped to what is left, with the
// removed pixels inside the crop painted white. Returns 0 with `cleaned`
// set, or -1 with an exception set.
int clean_icon(PyObject *image, PyObject *color, Ref &cleaned);

// The two passes of the core over a cleaned icon, into `walk`: the
// preferred pass when `preferred_ids` is true, whose best is taken above
// the acceptance score (then `walk.stopped`), else the full pass over every
// ally template, carrying on from the preferred pass's best. Returns 0, or
// -1 with an exception set.
int walk_ally(PyObject *cleaned, PyObject *preferred_ids, WalkResult &walk);

// The answer of an ally walk: the species id of its best key, or None.
// Returns a new reference, or null with an exception set.
PyObject *ally_answer(const WalkResult &walk);

// Every ally template's score against a cleaned icon, in the full pass's
// order, appended to the list `scores` as (key, score, None): the ally walks
// have no rate of their own. Returns 0, or -1 with an exception set.
int score_ally_templates(PyObject *cleaned, PyObject *scores);

// `_crop_by_mask`: new copies of the box of `image` (rows x columns x ...)
// and of `mask` (rows x columns, 8-bit) that holds every nonzero element of
// the mask, widened by `margin` and cut at the edges; 0 x 0 arrays of the
// inputs' element types when the mask is all zero. Returns 0 with both
// outputs set, or -1 with an exception set.
int crop_by_mask(PyObject *image, PyObject *mask, Ref &cropped_image, Ref &cropped_mask,
                 Py_ssize_t margin = 0);

}  // namespace tamrio::optera
