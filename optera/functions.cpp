#include "optera/functions.hpp"

#include "capi/function_object.hpp"
#include "capi/ref.hpp"
#include "optera/arguments.hpp"
#include "optera/recognizers.hpp"

#include <initializer_list>

namespace tamrio::optera {

namespace {

using capi::FunctionDescriptor;

constexpr const char species_id_annotation[] = "Optional[tuple[int, int]]";
constexpr const char team_annotation[] = "Iterator[Optional[tuple[int, int]]]";
constexpr const char repr_format[] = "<function %U>";

// A single-slot recogniser: (image, index), index exactly a host int.
constexpr FunctionDescriptor single_slot(const char *name, capi::Body body)
{
    // The counts are the parameters and, of those, the required ones: 2, 2 makes both image and
    // index mandatory. The unused third place in each array is null.
    return {
        name, 2, 2,
        {"image", "index", nullptr},
        {"MatLike", "int", nullptr},
        species_id_annotation,
        bind_indexed_arguments,
        body,
        repr_format,
    };
}

// A whole-team recogniser: (image, map_func=None).
constexpr FunctionDescriptor whole_team(const char *name, capi::Body body)
{
    // Here 2, 1 lets a caller leave out map_func, and with no index among the parameters the plain
    // binder is enough.
    return {
        name, 2, 1,
        {"image", "map_func", nullptr},
        {"MatLike", "Optional[MapFunc]", nullptr},
        team_annotation,
        bind_arguments,
        body,
        repr_format,
    };
}

// A descriptor's body: the bound values handed to impl in parameter order.
template <PyObject *(*Impl)(PyObject *, PyObject *)>
PyObject *body_of(PyObject *const *values)
{
    return Impl(values[0], values[1]);
}

// The signature of Impl decides which of the two templates applies, so a descriptor names only its
// recogniser. This one reads three values, so its descriptor must declare three parameters.
template <PyObject *(*Impl)(PyObject *, PyObject *, PyObject *)>
PyObject *body_of(PyObject *const *values)
{
    return Impl(values[0], values[1], values[2]);
}

constexpr FunctionDescriptor ally_pokemon_for_selection =
    single_slot("recognize_ally_pokemon_for_selection",
                body_of<recognize_ally_pokemon_for_selection_impl>);

constexpr FunctionDescriptor ally_team_for_selection = whole_team(
    "recognize_ally_team_for_selection", body_of<recognize_ally_team_for_selection_impl>);

// Written out because neither helper fits: 3, 2 keeps image and index required and preferred_ids
// optional.
constexpr FunctionDescriptor ally_pokemon_for_command = {
    "recognize_ally_pokemon_for_command", 3, 2,
    {"image", "index", "preferred_ids"},
    {"MatLike", "int", "Optional[Iterable[int]]"},
    species_id_annotation,
    bind_indexed_arguments,
    body_of<recognize_ally_pokemon_for_command_impl>,
    repr_format,
};

constexpr FunctionDescriptor opponent_pokemon =
    single_slot("recognize_opponent_pokemon", body_of<recognize_opponent_pokemon_impl>);

constexpr FunctionDescriptor opponent_team =
    whole_team("recognize_opponent_team", body_of<recognize_opponent_team_impl>);

// The type of the five, made once per process and never released: every
// function object holds it, and a retried load makes the functions again.
// Not a module object's own, made again by each retried load: where an
// allocation fails while the host (3.13.0) makes a type, it can leave the
// type's dictionary damaged.
PyObject *function_type = nullptr;

int add_functions(PyObject *globals, std::initializer_list<const FunctionDescriptor *> descriptors)
{
    if (function_type == nullptr) {
        function_type = capi::new_function_type("tamrio.optera.function", true);
        if (function_type == nullptr) {
            return -1;
        }
    }
    for (const FunctionDescriptor *descriptor : descriptors) {
        // The dictionary takes its own reference, so the one held here is dropped at the end of
        // each pass. A failure part way leaves the functions already bound in globals.
        Ref function(capi::new_function(function_type, *descriptor, globals));
        if (!function || PyDict_SetItemString(globals, descriptor->name, function.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

int add_ally_functions(PyObject *globals)
{
    return add_functions(globals, {&ally_pokemon_for_selection, &ally_team_for_selection,
                                   &ally_pokemon_for_command});
}

int add_opponent_functions(PyObject *globals)
{
    return add_functions(globals, {&opponent_pokemon, &opponent_team});
}

}  // namespace tamrio::optera
