// The buffer-protocol format of 8-bit unsigned samples.
#pragma once

#include <cstring>

namespace tamrio::capi {

// One unsigned byte per sample, in any of the byte-order spellings of the
// struct module (a byte has no order). Null is the buffer protocol's default:
// plain unsigned bytes.
inline bool is_unsigned_byte_format(const char *format)
{
    if (format == nullptr) {
        return true;
    }
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') {
        ++format;
    }
    return std::strcmp(format, "B") == 0;
}

}  // namespace tamrio::capi
