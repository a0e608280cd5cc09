// Fernet token verification and decryption with libcrypto.
//
// The HMAC is checked, in constant time, before a single block is decrypted:
// nothing about an unauthenticated ciphertext (its padding above all) may
// leak through the errors or their timing.
#include "repos/layers/fernet.hpp"

#include "capi/ref.hpp"
#include "repos/layers/base64url.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace tamrio::repos {
namespace {

constexpr unsigned char version_byte = 0x80;
constexpr std::size_t timestamp_size = 8;
constexpr std::size_t iv_size = 16;
constexpr std::size_t block_size = 16;
constexpr std::size_t tag_size = 32;
constexpr std::size_t header_size = 1 + timestamp_size + iv_size;
constexpr std::size_t key_half = 16;

// --- URL-safe base64 -------------------------------------------------------

constexpr signed char invalid = -1;

constexpr std::array<signed char, 256> make_alphabet()
{
    std::array<signed char, 256> table{};
    for (auto &entry : table) {
        entry = invalid;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(urlsafe_alphabet[i])] = static_cast<signed char>(i);
    }
    return table;
}

constexpr std::array<signed char, 256> alphabet = make_alphabet();

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view strip_ascii_space(std::string_view text)
{
    while (!text.empty() && is_ascii_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ascii_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Decodes padded URL-safe base64 into out. Bits left over in the last
// character are ignored, as Python's base64 module does. Returns false with
// ValueError set (naming what) on any character outside the alphabet, a
// length that is not a multiple of four, or misplaced padding.
bool decode_base64(std::string_view text, const char *what, std::vector<unsigned char> &out)
{
    if (text.size() % 4 != 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s is not valid base64: its length %zu is not a multiple of 4",
                     what, text.size());
        return false;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    const auto *begin = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *in = begin;
    std::size_t data_chars = text.size() - padding;
    std::size_t whole = data_chars / 4;
    std::size_t tail = data_chars % 4;
    // With two '=' the last quantum holds two characters, with one three; a
    // quantum of a single character cannot carry a byte.
    if ((padding != 0 && tail != 4 - padding) || tail == 1) {
        PyErr_Format(PyExc_ValueError, "%s is not valid base64: misplaced padding", what);
        return false;
    }
    out.resize(whole * 3 + (tail == 0 ? 0 : tail - 1));
    unsigned char *write = out.data();
    // An invalid character has its sign bit set, so OR-ing a quantum's values
    // tells at once whether any of them is invalid.
    for (std::size_t q = 0; q < whole; ++q, in += 4, write += 3) {
        int a = alphabet[in[0]], b = alphabet[in[1]], c = alphabet[in[2]], d = alphabet[in[3]];
        if ((a | b | c | d) < 0) {
            break;
        }
        std::uint32_t bits = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                             (std::uint32_t(c) << 6) | std::uint32_t(d);
        write[0] = static_cast<unsigned char>(bits >> 16);
        write[1] = static_cast<unsigned char>(bits >> 8);
        write[2] = static_cast<unsigned char>(bits);
    }
    auto done = static_cast<std::size_t>(in - begin);
    std::uint32_t bits = 0;
    for (std::size_t i = done; i < data_chars; ++i) {
        signed char value = alphabet[static_cast<unsigned char>(text[i])];
        if (value == invalid) {
            PyErr_Format(PyExc_ValueError,
                         "%s is not valid base64: character 0x%02x at offset %zu is outside "
                         "the URL-safe alphabet",
                         what, static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
            return false;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    // Only the short last quantum is left here.
    if (tail == 2) {
        write[0] = static_cast<unsigned char>(bits >> 4);
    }
    else if (tail == 3) {
        write[0] = static_cast<unsigned char>(bits >> 10);
        write[1] = static_cast<unsigned char>(bits >> 2);
    }
    return true;
}

// --- Ciphers ---------------------------------------------------------------

// A failing libcrypto call leaves its reasons in the thread's error queue;
// they are dropped so that no later caller of libcrypto (cryptography, say)
// finds them and takes them for its own.
bool crypto_failure(const char *message)
{
    ERR_clear_error();
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX *context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

bool verify_tag(const unsigned char *signing_key, const unsigned char *signed_data,
                std::size_t signed_size, const unsigned char *tag)
{
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computed_size = 0;
    if (HMAC(EVP_sha256(), signing_key, static_cast<int>(key_half), signed_data, signed_size,
             computed, &computed_size) == nullptr ||
        computed_size != tag_size) {
        return crypto_failure("Fernet token: HMAC-SHA256 could not be computed");
    }
    bool equal = CRYPTO_memcmp(computed, tag, tag_size) == 0;
    OPENSSL_cleanse(computed, sizeof computed);
    if (!equal) {
        PyErr_SetString(PyExc_ValueError,
                        "Fernet token: HMAC check failed (wrong key or altered token)");
        return false;
    }
    return true;
}

// Decrypts size bytes (a multiple of the block size) of AES-128-CBC
// ciphertext into out, without touching the padding. EVP counts in int, so
// long inputs go through in pieces.
bool decrypt_blocks(const unsigned char *encryption_key, const unsigned char *iv,
                    const unsigned char *ciphertext, std::size_t size, unsigned char *out)
{
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, encryption_key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
        return crypto_failure("Fernet token: AES-128-CBC could not be set up");
    }
    constexpr std::size_t piece = std::size_t{1} << 30;
    std::size_t done = 0;
    while (done < size) {
        std::size_t now = size - done < piece ? size - done : piece;
        int written = 0;
        if (EVP_DecryptUpdate(context.get(), out + done, &written, ciphertext + done,
                              static_cast<int>(now)) != 1 ||
            static_cast<std::size_t>(written) != now) {
            return crypto_failure("Fernet token: AES-128-CBC decryption failed");
        }
        done += now;
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(context.get(), out + done, &tail) != 1 || tail != 0) {
        return crypto_failure("Fernet token: AES-128-CBC decryption failed");
    }
    return true;
}

// PKCS7: the last byte n is 1 to 16 and the last n bytes all equal n.
// Returns the padding's length, or 0 when it is malformed.
std::size_t pkcs7_padding(const unsigned char *plain, std::size_t size)
{
    unsigned char n = plain[size - 1];
    if (n == 0 || n > block_size) {
        return 0;
    }
    for (std::size_t i = size - n; i < size; ++i) {
        if (plain[i] != n) {
            return 0;
        }
    }
    return n;
}

PyObject *decrypt(std::string_view key, std::string_view token)
{
    std::vector<unsigned char> key_bytes;
    // The key bytes are wiped on every way out.
    struct Wipe {
        std::vector<unsigned char> &bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{key_bytes};
    if (!decode_base64(key, "Fernet key", key_bytes)) {
        return nullptr;
    }
    if (key_bytes.size() != 2 * key_half) {
        PyErr_Format(PyExc_ValueError,
                     "Fernet key must be 32 url-safe base64-encoded bytes, got %zu",
                     key_bytes.size());
        return nullptr;
    }
    const unsigned char *signing_key = key_bytes.data();
    const unsigned char *encryption_key = key_bytes.data() + key_half;

    std::vector<unsigned char> raw;
    if (!decode_base64(strip_ascii_space(token), "Fernet token", raw)) {
        return nullptr;
    }
    if (raw.empty()) {
        PyErr_SetString(PyExc_ValueError, "Fernet token is empty");
        return nullptr;
    }
    if (raw[0] != version_byte) {
        PyErr_Format(PyExc_ValueError, "Fernet token: version byte is 0x%02x, not 0x80",
                     static_cast<unsigned>(raw[0]));
        return nullptr;
    }
    if (raw.size() < header_size + block_size + tag_size) {
        PyErr_Format(PyExc_ValueError,
                     "Fernet token too short: %zu bytes, at least %zu needed", raw.size(),
                     header_size + block_size + tag_size);
        return nullptr;
    }
    std::size_t ciphertext_size = raw.size() - header_size - tag_size;
    if (ciphertext_size % block_size != 0) {
        PyErr_Format(PyExc_ValueError,
                     "Fernet token: ciphertext of %zu bytes is not a whole number of "
                     "16-byte blocks",
                     ciphertext_size);
        return nullptr;
    }
    const unsigned char *iv = raw.data() + 1 + timestamp_size;
    const unsigned char *ciphertext = raw.data() + header_size;
    const unsigned char *tag = ciphertext + ciphertext_size;
    if (!verify_tag(signing_key, raw.data(), header_size + ciphertext_size, tag)) {
        return nullptr;
    }

    Ref plaintext(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(ciphertext_size)));
    if (!plaintext) {
        return nullptr;
    }
    auto *plain = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(plaintext.get()));
    if (!decrypt_blocks(encryption_key, iv, ciphertext, ciphertext_size, plain)) {
        return nullptr;
    }
    std::size_t padding = pkcs7_padding(plain, ciphertext_size);
    if (padding == 0) {
        PyErr_SetString(PyExc_ValueError, "Fernet token: bad PKCS7 padding");
        return nullptr;
    }
    PyObject *resized = plaintext.release();
    if (_PyBytes_Resize(&resized, static_cast<Py_ssize_t>(ciphertext_size - padding)) < 0) {
        return nullptr;  // _PyBytes_Resize has released it.
    }
    return resized;
}

}  // namespace

PyObject *fernet_decrypt(std::string_view key, std::string_view token)
{
    PyObject *result;
    try {
        result = decrypt(key, token);
    }
    catch (const std::bad_alloc &) {
        result = PyErr_NoMemory();
    }
    assert((result == nullptr) == (PyErr_Occurred() != nullptr));
    return result;
}

}  // namespace tamrio::repos
