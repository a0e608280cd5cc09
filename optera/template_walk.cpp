#include "optera/template_walk.hpp"

#include "optera/load_state.hpp"
#include "optera/species_id.hpp"

#include <utility>

namespace tamrio::optera {

int walk_templates(PyObject *prefix, PyObject *slot, const WalkRules &rules, WalkResult &walk)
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
        if (!rules.score(slot, template_image.get(), &score)) {
            return -1;
        }
        if (rules.rate != nullptr && score > rate) {
            walk.key = std::move(key);
            walk.score = score;
            walk.stopped = true;
            return 0;
        }
        if (score > walk.score) {
            walk.key = std::move(key);
            walk.score = score;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace tamrio::optera
