// URL-safe base64 (RFC 4648, section 5), in which Fernet writes its keys and
// tokens.
#pragma once

namespace tamrio::repos {

// The standard alphabet with "-" and "_" for "+" and "/"; "=" pads.
inline constexpr char urlsafe_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(sizeof urlsafe_alphabet == 64 + 1);

}  // namespace tamrio::repos
