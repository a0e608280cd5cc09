"""The native Fernet layer, against the published vectors and cryptography."""

import base64
import json
import os
import struct

import pytest
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from checkout import ROOT
from tamrio._testing_bundle_layers import fernet_decrypt

# The Fernet project's published test vectors (its generate.json, verify.json
# and invalid.json): one valid token and the ones to refuse, all under one
# secret.
VECTORS = json.loads((ROOT / "tests" / "data" / "fernet.json").read_text())
SECRET = VECTORS["secret"].encode()

KEY = base64.urlsafe_b64encode(bytes(range(32)))


def make_token(plaintext, *, key=KEY, version=0x80, timestamp=0, iv=bytes(16),
               pad=True, signed=None):
    """Builds a token by hand, so that each field can be wrong on its own."""
    raw = base64.urlsafe_b64decode(key)
    signing, encryption = raw[:16], raw[16:]
    if pad:
        n = 16 - len(plaintext) % 16
        plaintext = plaintext + bytes([n]) * n
    encryptor = Cipher(algorithms.AES(encryption), modes.CBC(iv)).encryptor()
    ciphertext = encryptor.update(plaintext) + encryptor.finalize()
    body = bytes([version]) + struct.pack(">Q", timestamp) + iv + ciphertext
    mac = hmac.HMAC(signing, hashes.SHA256())
    mac.update(body if signed is None else signed)
    return base64.urlsafe_b64encode(body + mac.finalize())


@pytest.mark.parametrize("vector", VECTORS["valid"], ids=lambda v: v["desc"])
def test_valid_vector(vector):
    assert fernet_decrypt(SECRET, vector["token"].encode()) == vector["plaintext"].encode()


@pytest.mark.parametrize("vector", VECTORS["invalid"], ids=lambda v: v["desc"])
def test_invalid_vector(vector):
    with pytest.raises(ValueError):
        fernet_decrypt(SECRET, vector["token"].encode())


@pytest.mark.parametrize("size", [0, 1, 15, 16, 17, 1000, 70000])
def test_cryptography_tokens_decrypt(size):
    key = Fernet.generate_key()
    plaintext = os.urandom(size)
    assert fernet_decrypt(key, Fernet(key).encrypt(plaintext)) == plaintext


def test_very_old_timestamp_accepted():
    key = Fernet.generate_key()
    token = Fernet(key).encrypt_at_time(b"old", 1)
    assert fernet_decrypt(key, token) == b"old"
    assert fernet_decrypt(KEY, make_token(b"zero", timestamp=0)) == b"zero"


def test_hand_made_token_matches_cryptography():
    token = make_token(b"hand made", timestamp=12345)
    assert Fernet(KEY).decrypt(token) == b"hand made"
    assert fernet_decrypt(KEY, token) == b"hand made"


# Each field of a well-formed token, by its byte range in the decoded token.
FIELDS = {
    "version": [0],
    "timestamp": [1, 8],
    "iv": [9, 24],
    "ciphertext": [25, 40, 56],
    "hmac": [-32, -1],
}


@pytest.mark.parametrize("field", FIELDS)
def test_tampered_bytes_refused_like_cryptography(field):
    key = Fernet.generate_key()
    token = Fernet(key).encrypt(b"x" * 40)
    raw = bytearray(base64.urlsafe_b64decode(token))
    for position in FIELDS[field]:
        for flip in (0x01, 0x80):
            tampered = bytearray(raw)
            tampered[position] ^= flip
            text = base64.urlsafe_b64encode(bytes(tampered))
            with pytest.raises(Exception):
                Fernet(key).decrypt(text)
            with pytest.raises(ValueError):
                fernet_decrypt(key, text)


@pytest.mark.parametrize("key", [
    Fernet.generate_key(),
    base64.urlsafe_b64encode(bytes(range(32))[::-1]),
], ids=["other", "reversed"])
def test_other_key_refused(key):
    with pytest.raises(ValueError, match="HMAC"):
        fernet_decrypt(key, make_token(b"secret"))


@pytest.mark.parametrize("token, message", [
    (make_token(b"x", version=0x81), "version"),
    (b"", "empty"),
    # Header and tag with no ciphertext block.
    (base64.urlsafe_b64encode(b"\x80" + bytes(8 + 16 + 32)), "too short"),
    # Ciphertext of 17 bytes.
    (base64.urlsafe_b64encode(b"\x80" + bytes(8 + 16 + 17 + 32)), "16-byte blocks"),
    # A correctly signed ciphertext with no valid padding: refused after the HMAC.
    (make_token(b"a" * 16, pad=False), "padding"),
    (make_token(b"a" * 15 + b"\x00", pad=False), "padding"),
    (make_token(b"a" * 15 + b"\x11", pad=False), "padding"),
    (make_token(b"a" * 14 + b"\x01\x02", pad=False), "padding"),
    (make_token(b"x", signed=b"something else"), "HMAC"),
], ids=["version", "empty", "no block", "partial block", "no padding", "zero padding",
        "padding over a block", "uneven padding", "hmac"])
def test_malformed_tokens(token, message):
    with pytest.raises(ValueError, match=message):
        fernet_decrypt(KEY, token)
    with pytest.raises(Exception):
        Fernet(KEY).decrypt(token)


def test_padding_of_a_full_block():
    assert fernet_decrypt(KEY, make_token(b"b" * 16 + b"\x10" * 16, pad=False)) == b"b" * 16


@pytest.mark.parametrize("before, after", [
    (b" ", b""), (b"", b"\n"), (b"\t \r\n", b"\r\n\t "), (b"\x0b\x0c", b"\x0c\x0b"),
])
def test_outer_white_space_tolerated(before, after):
    assert fernet_decrypt(KEY, before + make_token(b"padded") + after) == b"padded"


@pytest.mark.parametrize("change", [
    lambda t: t[:20] + b" " + t[20:],
    lambda t: t[:20] + b"\n" + t[20:],
    lambda t: t + b"\x00",
    lambda t: b"." + t,
    lambda t: t.replace(b"-", b"+").replace(b"_", b"/") + b"+/",  # standard alphabet
    lambda t: t.rstrip(b"="),
    lambda t: t[:-2] + b"=" + t[-1:],
    lambda t: t + b"====",
    lambda t: t + b"\xc2\xa0",  # non-ASCII space
], ids=["inner space", "inner newline", "nul", "dot", "standard alphabet", "no padding",
        "inner padding", "extra padding", "nbsp"])
def test_other_characters_refused(change):
    token = change(make_token(b"x" * 20))
    with pytest.raises(ValueError):
        fernet_decrypt(KEY, token)


@pytest.mark.parametrize("key", [
    b"",
    base64.urlsafe_b64encode(bytes(31)),
    base64.urlsafe_b64encode(bytes(33)),
    base64.urlsafe_b64encode(bytes(48)),
    KEY[:-1],
    KEY + b" ",
    KEY.replace(b"A", b"*", 1),
])
def test_bad_keys_refused(key):
    with pytest.raises(ValueError, match="Fernet key"):
        fernet_decrypt(key, make_token(b"x"))
