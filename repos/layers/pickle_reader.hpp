// The bundle's payload layer: a pickle stream of one dict of text keys and
// byte-string values, read by a reader that accepts only the opcodes such a
// dict needs and refuses everything that names, imports, builds or calls an
// object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace tamrio::repos {

// Reads one pickle stream restricted to the forms a dict of text keys and
// byte-string values needs; the top-level object must be a dict, and nothing
// may follow its STOP. Returns a new dict as the stream builds it (its values
// are whatever the accepted forms built: str, bytes or dict; the caller checks
// their types), or null with an exception set: ValueError naming the refused
// opcode and its offset, a truncation, a short stack, a bad memo index or a
// top level that is not a dict; TypeError for an unhashable key; MemoryError
// only when an allocation fails.
PyObject *read_pickle_dict(std::string_view stream);

}  // namespace tamrio::repos
