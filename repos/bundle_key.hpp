// The bundle key, derived from the build's four key numbers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace tamrio::repos {

// Writes into key the 44-character URL-safe base64 key that the bundle is
// encrypted under. Built afresh at each load, so the key itself is stored
// nowhere; the caller wipes it when done (see wipe_key). Returns false with
// MemoryError set when the key's buffers cannot be had.
bool bundle_key(std::string &key) noexcept;

void wipe_key(std::string &key) noexcept;

}  // namespace tamrio::repos
