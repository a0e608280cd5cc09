#include "optera/template_walk.hpp"

#include "optera/load_state.hpp"
#include "optera/species_id.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace tamrio::optera {

namespace {

// Scores each template of iterate(prefix) against the slot, in the
// repository's order, and hands visit(key, score, rate) each one; visit
// answers 1 to end the walk there, 0 to go on, -1 on error. The rate is 0.0
// when the rules have none. A score need be exact only above floor_of(rate),
// where visit would act on it. Returns 0, or -1 with an exception set.
template <typename Visit, typename FloorOf>
int score_each(PyObject *prefix, PyObject *slot, const WalkRules &rules, Visit visit,
               FloorOf floor_of)
{
    Ref pairs(bound_iterate(prefix));
    if (!pairs) {
        return -1;
    }
    Ref iterator(PyObject_GetIter(pairs.get()));
    if (!iterator) {
        return -1;
    }
    while (Ref pair{PyIter_Next(iterator.get())}) {
        PyObject *key_object = nullptr;
        PyObject *template_object = nullptr;
        if (unpack_pair(pair.get(), &key_object, &template_object) < 0) {
            return -1;
        }
        Ref key(key_object);
        Ref template_image(template_object);
        double rate = 0.0;
        if (rules.rate != nullptr && !rules.rate(key.get(), &rate)) {
            return -1;
        }
        double score = 0.0;
        if (!rules.score(slot, template_image.get(), floor_of(rate), &score)) {
            return -1;
        }
        int done = visit(std::move(key), score, rate);
        if (done != 0) {
            return done < 0 ? -1 : 0;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int walk_templates(PyObject *prefix, PyObject *slot, const WalkRules &rules, WalkResult &walk)
{
    const bool rated = rules.rate != nullptr;
    return score_each(prefix, slot, rules, [&](Ref key, double score, double rate) {
        if (rated && score > rate) {
            walk.key = std::move(key);
            walk.score = score;
            walk.stopped = true;
            return 1;
        }
        if (score > walk.score) {
            walk.key = std::move(key);
            walk.score = score;
        }
        return 0;
    }, [&](double rate) {
        // Nothing happens to a score at or below both the rate and the best.
        return rated ? std::min(rate, walk.score) : walk.score;
    });
}

int score_templates(PyObject *prefix, PyObject *slot, const WalkRules &rules, PyObject *scores)
{
    const bool rated = rules.rate != nullptr;
    return score_each(prefix, slot, rules, [&](Ref key, double score, double rate) {
        Ref entry(rated ? Py_BuildValue("(Odd)", key.get(), score, rate)
                        : Py_BuildValue("(OdO)", key.get(), score, Py_None));
        if (!entry || PyList_Append(scores, entry.get()) < 0) {
            return -1;
        }
        return 0;
    }, [](double) { return -std::numeric_limits<double>::infinity(); });
}

}  // namespace tamrio::optera
