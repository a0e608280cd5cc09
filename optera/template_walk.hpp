// The template walk that every recogniser runs: the templates under one key
// prefix, in the repository's order, each scored against the slot.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/ref.hpp"

namespace tamrio::optera {

// Where a walk stands, carried from one prefix's walk to the next. Only a
// strictly greater score replaces the best, so among equal scores the first
// template walked stays, and a score that is not a number never wins.
struct WalkResult {
    Ref key;             // the best template's key; none while nothing beat `score`
    double score = 0.0;  // the score to beat, then the best one
    bool stopped = false;  // a template scored above its rate: `key` is it
};

// What a walk scores and when it stops.
struct WalkRules {
    // The template's score against the slot where it lies above floor, the
    // most it can score without mattering to the walk; otherwise any value
    // not above floor. Returns false with an exception set.
    bool (*score)(PyObject *slot, PyObject *template_image, double floor, double *score);
    // The rate above which the template of this key ends the walk at once,
    // asked before the template is scored; null for a walk that never stops
    // early. Returns false with an exception set.
    bool (*rate)(PyObject *key, double *rate);
};

// Walks the templates of iterate(prefix), updating `walk`, and returns as
// soon as one clears its rate; callers test `walk.stopped` before walking
// another prefix. Returns 0, or -1 with an exception set: the repository's,
// the scorer's or the rate's, or the unpacking error of an element that is
// not a (key, template) pair.
int walk_templates(PyObject *prefix, PyObject *slot, const WalkRules &rules, WalkResult &walk);

// Scores every template of iterate(prefix) against the slot, as a walk
// would but without its early stop, and appends (key, score, rate) for each
// to the list `scores`, in the repository's order; the rate is None where
// the rules have none. Returns 0, or -1 with an exception set, as
// walk_templates does.
int score_templates(PyObject *prefix, PyObject *slot, const WalkRules &rules, PyObject *scores);

}  // namespace tamrio::optera
