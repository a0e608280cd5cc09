#include "repos/bundle_key.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>

#include "key_numbers.hpp"

namespace tamrio::repos {

namespace {

constexpr std::array<int, 4> widths = {9, 9, 9, 5};

// base64.urlsafe_b64encode: the standard alphabet with "-" and "_" for "+"
// and "/", padded with "=".
std::string urlsafe_b64encode(const std::string &bytes)
{
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += rest == 2 ? alphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

std::string bundle_key()
{
    // Each number zero-padded to its width, a minus sign ahead of the zeros
    // (printf's %0*lld writes them exactly as Python's format(n, "09d")).
    std::string text;
    text.reserve(64);  // one buffer, so wiping it leaves no copy behind
    for (std::size_t i = 0; i < widths.size(); ++i) {
        char field[32];
        int length = std::snprintf(field, sizeof field, "%0*lld", widths[i], key_numbers[i]);
        text.append(field, static_cast<std::size_t>(length));
        OPENSSL_cleanse(field, sizeof field);
    }
    std::string key = urlsafe_b64encode(text);
    wipe_key(text);
    return key;
}

void wipe_key(std::string &key) noexcept
{
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
}

}  // namespace tamrio::repos
