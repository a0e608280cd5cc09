#include "repos/bundle_key.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <new>
#include <string_view>

#include "key_numbers.hpp"
#include "repos/layers/base64url.hpp"

namespace tamrio::repos {

namespace {

// Room for one number's text: its width (the widths add up to 32) or, where
// the number is longer, the longest text of a long long, with the NUL.
constexpr std::size_t field_size = 40;
constexpr std::size_t text_capacity = 4 * field_size;

// base64.urlsafe_b64encode of bytes, appended to out, which has room for it.
void urlsafe_b64encode(std::string_view bytes, std::string &out) noexcept
{
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += urlsafe_alphabet[n >> 18 & 63];
        out += urlsafe_alphabet[n >> 12 & 63];
        out += urlsafe_alphabet[n >> 6 & 63];
        out += urlsafe_alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += urlsafe_alphabet[n >> 18 & 63];
        out += urlsafe_alphabet[n >> 12 & 63];
        out += rest == 2 ? urlsafe_alphabet[n >> 6 & 63] : '=';
        out += '=';
    }
}

}  // namespace

bool bundle_key(std::string &key) noexcept
{
    // Both buffers are taken before any key material is written, so nothing
    // after this allocates, and no reallocation leaves a copy behind.
    std::string text;
    try {
        text.reserve(text_capacity);
        key.clear();
        key.reserve((text_capacity + 2) / 3 * 4);
    }
    catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    // Each number zero-padded to its width, a minus sign ahead of the zeros
    // (printf's %0*lld writes them exactly as Python's format(n, "0<width>d")).
    for (std::size_t i = 0; i < 4; ++i) {
        char field[field_size];
        int length = std::snprintf(field, sizeof field, "%0*lld", key_widths[i], key_numbers[i]);
        text.append(field, static_cast<std::size_t>(length));
        OPENSSL_cleanse(field, sizeof field);
    }
    urlsafe_b64encode(text, key);
    wipe_key(text);
    return true;
}

void wipe_key(std::string &key) noexcept
{
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
}

}  // namespace tamrio::repos
