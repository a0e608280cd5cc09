// The host's with statement, done from C: a context manager entered and left
// as `with manager as value: ...` enters and leaves it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi/ref.hpp"

namespace tamrio::capi {

// Looks up __enter__ and __exit__ on manager's type, as the statement does
// (TypeError with the host's texts where either is missing), then calls
// __enter__. Returns 0 with exit and value set; -1 with an exception set, and
// then nothing is left to exit: __exit__ follows only a successful __enter__.
int enter_context(PyObject *manager, Ref &exit, Ref &value);

// Leaves the context that enter_context gave exit for, as the block's end
// does. With no exception raised: exit(None, None, None), its answer
// ignored; returns 0, or -1 with exit's exception. With one raised (the
// block's): exit(type, exception, traceback) while it is the exception being
// handled, so that an error of exit's, or of its answer's truth, has it as
// its context; returns 1 where exit's answer is true (the exception is
// dropped), otherwise -1 with the block's exception raised again or the new
// error.
int exit_context(PyObject *exit);

}  // namespace tamrio::capi
