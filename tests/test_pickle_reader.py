"""The restricted pickle reader, against Python's own pickle."""

import os
import pickle
import pickletools
import random
import struct

import pytest

from tamrio._testing_bundle_layers import read_pickle_dict

PROTOCOLS = [3, 4, 5]


OPCODES = {o.name: o.code.encode("latin-1") for o in pickletools.opcodes}


def op(name):
    """The byte of a pickle opcode, by its pickletools name."""
    return OPCODES[name]


def short_unicode(text):
    data = text.encode("utf-8", "surrogatepass")
    return op("SHORT_BINUNICODE") + bytes([len(data)]) + data


def short_bytes(data):
    return op("SHORT_BINBYTES") + bytes([len(data)]) + data


def one_item(key, value):
    """A protocol 4 stream of {key: value} from the given opcode texts."""
    return b"\x80\x04" + op("EMPTY_DICT") + key + value + op("SETITEM") + op("STOP")


TEXT_DICTS = {
    "empty": {},
    "one": {"a": "b"},
    "several": {"images/pokemon/ally/0050-00.png": "x", "b": "", "é✓": "\U0001f600"},
}

BYTES_DICTS = {
    "empty": {},
    "one": {"a": b"\x89PNG"},
    "empty value": {"": b""},
    "several": {f"images/pokemon/opponent/{i:04d}": bytes([i % 256]) * i for i in range(50)},
    "non-ascii keys": {"ポケモン": b"1", "ñ/é": b"2", "\ud800": b"surrogate"},
    "long": {"k" * 300: b"v" * 70000, "short": b"s" * 255, "edge": b"e" * 256},
    "many": {f"key{i}": str(i).encode() for i in range(2500)},
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", BYTES_DICTS)
def test_same_as_pickle(name, protocol):
    value = BYTES_DICTS[name]
    stream = pickle.dumps(value, protocol=protocol)
    result = read_pickle_dict(stream)
    assert result == pickle.loads(stream) == value
    assert list(result) == list(value)
    assert all(type(v) is bytes for v in result.values())


@pytest.mark.parametrize("name", TEXT_DICTS)
def test_protocol_2_text(name):
    value = TEXT_DICTS[name]
    assert read_pickle_dict(pickle.dumps(value, protocol=2)) == value


def test_protocol_2_bytes_refused():
    # Protocol 2 has no byte-string opcode: pickle writes a call of
    # _codecs.encode, which is refused like every call.
    with pytest.raises(ValueError, match="GLOBAL"):
        read_pickle_dict(pickle.dumps({"a": b"x"}, protocol=2))


def test_shared_values_through_memo():
    shared = b"shared bytes"
    value = {"a": shared, "b": shared, "c": shared}
    for protocol in PROTOCOLS:
        stream = pickle.dumps(value, protocol=protocol)
        assert any(o.name in ("BINGET", "LONG_BINGET") for o, _, _ in pickletools.genops(stream))
        result = read_pickle_dict(stream)
        assert result == value
        assert result["a"] is result["b"] is result["c"]


@pytest.mark.parametrize("stream, name", [
    (b"cos\nsystem\n(S'echo hi'\ntR.", "GLOBAL"),
    (b"\x80\x04}" + short_unicode("a") + b"K\x01s.", "BININT1"),
    (b"\x80\x04]" + b".", "EMPTY_LIST"),
])
def test_refused(stream, name):
    with pytest.raises(ValueError, match=name):
        read_pickle_dict(stream)
