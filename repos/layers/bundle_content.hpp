// A bundle file's content through both layers, in order, as the load reads
// it: shared by tamrio.repos and tamrio._bundle, the packer's check, so that
// what the check passes the load takes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace tamrio::repos {

// The plaintext of content (the file's bytes, or str as cryptography's
// Fernet also takes it) under key, the 44-character key text. Returns a new
// bytes object, or null with an exception set: TypeError for content of
// another type, ValueError from the Fernet layer.
PyObject *decrypt_content(std::string_view key, PyObject *content);

// The payload of a plaintext (bytes): the dict its pickle stream builds.
// Returns a new dict, or null with the pickle layer's exception set.
PyObject *read_payload(PyObject *plaintext);

}  // namespace tamrio::repos
