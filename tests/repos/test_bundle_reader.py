"""tamrio._bundle, the packer's reader: the load's own layers and key, called
from Python, refusing what they refuse and keeping nothing."""

import pickle

import pytest

from bundles import png
from leaks import quietly, traced_growth
from tamrio import _bundle, pack

ENTRIES = {"a.png": png(8, 8, 3), "b.png": png(20, 20, 4)}
OTHER = (123456789, 0, -12345678, 99999)


def test_it_reads_under_the_builds_key_or_a_given_one():
    payload = _bundle.read_payload(_bundle.decrypt(pack.pack(ENTRIES)))
    assert list(payload.items()) == list(ENTRIES.items())
    token = pack.pack(ENTRIES, OTHER).decode()  # text, as the load also takes it
    assert _bundle.read_payload(_bundle.decrypt(token, pack.bundle_key(OTHER))) == ENTRIES
    with pytest.raises(ValueError):
        _bundle.decrypt(token)


@pytest.mark.parametrize("call, error, message", [
    (lambda: _bundle.decrypt(), TypeError, "decrypt() takes 1 or 2 positional arguments (0 given)"),
    (lambda: _bundle.decrypt(b"", None, None), TypeError, "decrypt() takes 1 or 2 positional arguments (3 given)"),
    (lambda: _bundle.decrypt(7), TypeError, "token must be bytes or str"),
    (lambda: _bundle.decrypt(b"x", 7), TypeError, "a bytes-like object is required"),
    (lambda: _bundle.decrypt(pack.pack(ENTRIES), b"short"), ValueError, ""),
    (lambda: _bundle.read_payload("text"), TypeError, "Expected bytes, got str"),
    (lambda: _bundle.read_payload(pickle.dumps(ENTRIES) + b"!"), ValueError, "1 bytes follow the end"),
])
def test_bad_calls_are_refused(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)


@pytest.mark.parametrize("name, call", [
    ("default key", lambda token, key: _bundle.decrypt(token)),
    ("given key", lambda token, key: _bundle.decrypt(token, key)),
    ("wrong key", lambda token, key: _bundle.decrypt(token, bytes(key[:-1]) + b"A")),
    ("payload", lambda token, key: _bundle.read_payload(pickle.dumps(ENTRIES))),
    ("refused payload", lambda token, key: _bundle.read_payload(pickle.dumps([b"x" * 1024]))),
])
def test_it_keeps_nothing(name, call):
    token, key = pack.pack(ENTRIES), bytearray(pack.bundle_key())
    assert traced_growth(quietly(call, token, key), times=2000) < 256 * 1024
    key.extend(b"!")  # fails if a buffer view were still held
