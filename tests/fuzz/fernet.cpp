// libFuzzer harness for the bundle's Fernet layer (repos/layers/fernet.*),
// run in a bare embedded interpreter (the layer returns a bytes object).
//
// The first byte of an input says what the rest is:
//   0  a token, under the secret of the published test vectors;
//   1  a token, under the bundle key of this build's key numbers (the
//      packer's output);
//   2  a key text, for one fixed token;
//   3  the signed part of a token after its version byte (timestamp, IV,
//      ciphertext), which the harness signs under the bundle key. Random
//      bytes never pass the HMAC check; these reach the decryption and the
//      padding check, and the layer must answer what OpenSSL's own PKCS7
//      check answers for the same ciphertext.
// Every answer must be a bytes object or a ValueError (MemoryError only when
// an allocation fails), never both, never neither.
#include "capi/ref.hpp"
#include "repos/bundle_key.hpp"
#include "repos/layers/fernet.hpp"
#include "tests/fuzz/fault.hpp"
#include "tests/fuzz/interpreter.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tamrio::Ref;
using tamrio::fuzz::check_outcome;
using tamrio::fuzz::fault;

// The secret of tests/data/fernet.json.
constexpr std::string_view vector_secret = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// A token under vector_secret (the vectors' valid one), for the key mode.
constexpr std::string_view vector_token =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

std::string key;  // the bundle key, made once
std::vector<unsigned char> signing_key, encryption_key;

std::string base64url(const unsigned char *bytes, std::size_t size)
{
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes,
                                 static_cast<int>(size));
    text.resize(static_cast<std::size_t>(length));
    for (char &c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

std::vector<unsigned char> key_bytes(std::string text)
{
    for (char &c : text) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    std::vector<unsigned char> bytes(text.size());
    int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                 static_cast<int>(text.size()));
    if (length != 33) {  // 32 bytes and the padding's zero byte
        fault("the bundle key is not 32 bytes of base64");
    }
    bytes.resize(32);
    return bytes;
}

// The plaintext OpenSSL makes of the ciphertext with its own PKCS7 check,
// or false where that check refuses it.
bool openssl_decrypt(const unsigned char *iv, const unsigned char *ciphertext, std::size_t size,
                     std::string &plaintext)
{
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    plaintext.assign(size + 16, '\0');
    auto *out = reinterpret_cast<unsigned char *>(plaintext.data());
    int written = 0, tail = 0;
    bool ok = context != nullptr &&
              EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, encryption_key.data(), iv) == 1 &&
              EVP_DecryptUpdate(context, out, &written, ciphertext, static_cast<int>(size)) == 1 &&
              EVP_DecryptFinal_ex(context, out + written, &tail) == 1;
    EVP_CIPHER_CTX_free(context);
    plaintext.resize(ok ? static_cast<std::size_t>(written + tail) : 0);
    return ok;
}

PyObject *decrypt(std::string_view key_text, std::string_view token)
{
    PyObject *result = tamrio::repos::fernet_decrypt(key_text, token);
    check_outcome(result, {PyExc_ValueError, PyExc_MemoryError});
    return result;
}

void signed_token(const std::uint8_t *body_after_version, std::size_t size)
{
    std::vector<unsigned char> raw(1 + size + 32);
    raw[0] = 0x80;
    std::copy(body_after_version, body_after_version + size, raw.begin() + 1);
    unsigned int tag_size = 0;
    if (HMAC(EVP_sha256(), signing_key.data(), 16, raw.data(), 1 + size, raw.data() + 1 + size,
             &tag_size) == nullptr) {
        fault("HMAC-SHA256 failed in the harness");
    }
    Ref result(decrypt(key, base64url(raw.data(), raw.size())));

    constexpr std::size_t timestamp_and_iv = 8 + 16;
    std::size_t ciphertext_size = size < timestamp_and_iv ? 0 : size - timestamp_and_iv;
    std::string expected;
    bool decrypts = ciphertext_size >= 16 && ciphertext_size % 16 == 0 &&
                    openssl_decrypt(body_after_version + 8, body_after_version + timestamp_and_iv,
                                    ciphertext_size, expected);
    if (decrypts != static_cast<bool>(result)) {
        fault(decrypts ? "refused a signed token that OpenSSL decrypts"
                       : "decrypted a signed token that OpenSSL refuses");
    }
    if (result && std::string_view(PyBytes_AS_STRING(result.get()),
                                   static_cast<std::size_t>(PyBytes_GET_SIZE(result.get()))) !=
                      expected) {
        fault("a plaintext other than OpenSSL's");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tamrio::fuzz::start_interpreter();
    if (!tamrio::repos::bundle_key(key)) {
        fault("no memory for the bundle key");
    }
    std::vector<unsigned char> bytes = key_bytes(key);
    signing_key.assign(bytes.begin(), bytes.begin() + 16);
    encryption_key.assign(bytes.begin() + 16, bytes.end());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: Py_XDECREF(decrypt(vector_secret, rest)); break;
    case 1: Py_XDECREF(decrypt(key, rest)); break;
    case 2: Py_XDECREF(decrypt(rest, vector_token)); break;
    case 3: signed_token(data + 1, size - 1); break;
    }
    return 0;
}
