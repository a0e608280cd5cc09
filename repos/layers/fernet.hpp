// The bundle's file layer: a Fernet token (URL-safe base64 text of version
// byte 0x80, 8-byte timestamp, 16-byte IV, AES-128-CBC ciphertext, 32-byte
// HMAC-SHA256 tag), verified and decrypted with libcrypto.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace tamrio::repos {

// Verifies and decrypts a Fernet token under key, the 44-character URL-safe
// base64 key text. Leading and trailing ASCII white space around the token
// text is tolerated, nothing else outside the alphabet. The timestamp is
// never compared with a time-to-live.
// Returns a new bytes object with the plaintext, or null with ValueError set
// saying what is wrong (key length, base64, version, length, HMAC, padding).
PyObject *fernet_decrypt(std::string_view key, std::string_view token);

}  // namespace tamrio::repos
