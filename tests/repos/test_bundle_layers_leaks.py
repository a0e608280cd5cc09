"""Repeated calls of the bundle layers leave no memory and no buffer behind.

A leaked reference on any path keeps an object of at least a kilobyte alive
per call here, so a few thousand calls show it far above the noise.
"""

import base64
import pickle

import pytest
from cryptography.fernet import Fernet

from leaks import quietly, traced_growth
from tamrio._testing_bundle_layers import fernet_decrypt, read_pickle_dict

BIG = b"x" * 1024
GOOD = pickle.dumps({"a": BIG, "b": BIG, "é": b"y" * 2000}, protocol=5)
KEY = Fernet.generate_key()
TOKEN = Fernet(KEY).encrypt(BIG * 2)
RAW = bytearray(base64.urlsafe_b64decode(TOKEN))


def tampered(position):
    raw = bytearray(RAW)
    raw[position] ^= 1
    return base64.urlsafe_b64encode(bytes(raw))


PICKLE_CASES = {
    "success": GOOD,
    "truncated": GOOD[:-3],
    "refused after values": GOOD[:-2] + b"N" + GOOD[-2:],
    "trailing data": GOOD + b"\0",
    "bad UTF-8": b"\x80\x04}\x8c\x01\xffC\x01vs.",
    "unhashable key": b"\x80\x04}}C\x01vs.",
    "missing memo": b"\x80\x04}" + b"B" + len(BIG).to_bytes(4, "little") + BIG + b"h\x07s.",
    "two objects": b"\x80\x04}" + b"B" + len(BIG).to_bytes(4, "little") + BIG + b".",
}

FERNET_CASES = {
    "success": (KEY, TOKEN),
    "bad HMAC": (KEY, tampered(-1)),
    "bad ciphertext": (KEY, tampered(30)),
    "bad base64": (KEY, TOKEN[:-1] + b"*"),
    "bad key": (KEY[:-4], TOKEN),
}


@pytest.mark.parametrize("name", PICKLE_CASES)
def test_pickle_reader_leaks_nothing(name):
    data = bytearray(PICKLE_CASES[name])
    assert traced_growth(quietly(read_pickle_dict, data)) < 256 * 1024
    data.extend(b"!")  # fails if a buffer view were still held


@pytest.mark.parametrize("name", FERNET_CASES)
def test_fernet_leaks_nothing(name):
    key, token = (bytearray(b) for b in FERNET_CASES[name])
    assert traced_growth(quietly(fernet_decrypt, key, token)) < 256 * 1024
    key.extend(b"!")
    token.extend(b"!")
