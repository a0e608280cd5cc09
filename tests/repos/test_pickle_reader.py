"""The restricted pickle reader, against Python's own pickle."""

import pickle
import pickletools
import random
import struct

import pytest

from tamrio._testing_bundle_layers import read_pickle_dict

PROTOCOLS = [3, 4, 5]
OPCODES = {o.name: o.code.encode("latin-1") for o in pickletools.opcodes}
ACCEPTED = {
    "PROTO", "FRAME", "EMPTY_DICT", "MARK", "SETITEM", "SETITEMS", "MEMOIZE", "BINPUT",
    "LONG_BINPUT", "BINGET", "LONG_BINGET", "SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8",
    "SHORT_BINBYTES", "BINBYTES", "BINBYTES8", "STOP",
}
REFUSED = sorted(set(OPCODES) - ACCEPTED)


def op(name, *arguments):
    """An opcode by its pickletools name, followed by its argument bytes."""
    return OPCODES[name] + b"".join(arguments)


def u8(n):
    return struct.pack("<B", n)


def u32(n):
    return struct.pack("<I", n)


def u64(n):
    return struct.pack("<Q", n)


def text(value, name="SHORT_BINUNICODE"):
    data = value.encode("utf-8", "surrogatepass")
    size = {"SHORT_BINUNICODE": u8, "BINUNICODE": u32, "BINUNICODE8": u64}[name]
    return op(name, size(len(data)), data)


def data(value, name="SHORT_BINBYTES"):
    size = {"SHORT_BINBYTES": u8, "BINBYTES": u32, "BINBYTES8": u64}[name]
    return op(name, size(len(value)), value)


def stream(*parts, protocol=4):
    return op("PROTO", u8(protocol)) + b"".join(parts) + op("STOP")


def one_item(key, value):
    return stream(op("EMPTY_DICT"), key, value, op("SETITEM"))


ONE = one_item(text("k"), data(b"v"))

TEXT_DICTS = {
    "empty": {},
    "one": {"a": "b"},
    "several": {"images/pokemon/ally/0050-00.png": "x", "b": "", "é✓": "\U0001f600"},
}

SHARED = b"shared"
BYTES_DICTS = {
    "empty": {},
    "one": {"a": b"\x89PNG"},
    "empty value": {"": b""},
    "several": {f"images/pokemon/opponent/{i:04d}": bytes([i % 256]) * i for i in range(50)},
    "non-ascii keys": {"ポケモン": b"1", "ñ/é": b"2", "\ud800": b"lone surrogate"},
    "length classes": {"k" * 300: b"v" * 70000, "short": b"s" * 255, "edge": b"e" * 256},
    "unsorted": {"z": b"1", "a": b"2", "m": b"3"},
    "many": {f"key{i}": str(i).encode() for i in range(2500)},
    # Shared values first memoized past index 255 come back by LONG_BINGET.
    "late sharing": {f"key{i}": SHARED if i >= 200 else str(i).encode() for i in range(400)},
}


def ops_of(pickled):
    return {o.name for o, _, _ in pickletools.genops(pickled)}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", BYTES_DICTS)
def test_same_as_pickle(name, protocol):
    value = BYTES_DICTS[name]
    pickled = pickle.dumps(value, protocol=protocol)
    result = read_pickle_dict(pickled)
    assert result == pickle.loads(pickled) == value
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


def test_every_accepted_opcode_is_exercised():
    # Hand-made streams cover the 8-byte length forms, which pickle writes
    # only for payloads of 4 GiB and more.
    seen = set()
    for protocol in PROTOCOLS:
        for value in BYTES_DICTS.values():
            seen |= ops_of(pickle.dumps(value, protocol=protocol))
    seen |= ops_of(pickle.dumps(BYTES_DICTS["several"], protocol=2)) - {"GLOBAL", "REDUCE"}
    seen |= {"BINUNICODE8", "BINBYTES8"}
    assert seen >= ACCEPTED


@pytest.mark.parametrize("key, value, expected", [
    (text("é", "BINUNICODE8"), data(b"x", "BINBYTES8"), {"é": b"x"}),
    (text("k", "BINUNICODE"), data(b"", "BINBYTES"), {"k": b""}),
    (text("", "BINUNICODE8"), data(b"\0" * 300, "BINBYTES8"), {"": b"\0" * 300}),
    (data(b"k"), text("v"), {b"k": "v"}),
])
def test_hand_made_length_forms(key, value, expected):
    pickled = one_item(key, value)
    assert read_pickle_dict(pickled) == pickle.loads(pickled) == expected


def test_shared_values_through_memo():
    shared = b"shared bytes"
    value = {"a": shared, "b": shared, "c": shared}
    for protocol in PROTOCOLS:
        pickled = pickle.dumps(value, protocol=protocol)
        assert ops_of(pickled) & {"BINGET", "LONG_BINGET"}
        result = read_pickle_dict(pickled)
        assert result == value
        assert result["a"] is result["b"] is result["c"]


@pytest.mark.parametrize("pickled, expected", [
    # Duplicate keys: the last value wins, in the first key's place.
    (stream(op("EMPTY_DICT"), op("MARK"), text("a"), data(b"1"), text("b"), data(b"2"),
            text("a"), data(b"3"), op("SETITEMS")), {"a": b"3", "b": b"2"}),
    # Nested marks and a dict value, as pickle writes them for nested dicts.
    (pickle.dumps({"a": {"b": b"c"}, "d": b"e"}, protocol=5), {"a": {"b": b"c"}, "d": b"e"}),
    # No PROTO at all.
    (op("EMPTY_DICT") + op("STOP"), {}),
], ids=["duplicate keys", "nested", "no PROTO"])
def test_other_accepted_streams(pickled, expected):
    assert read_pickle_dict(pickled) == pickle.loads(pickled) == expected


def test_huge_memo_index_costs_no_memory():
    # Python's own unpickler sizes its memo by the index and runs out of
    # memory here; the reader's memo follows what was stored.
    pickled = stream(op("EMPTY_DICT"), text("a"), data(b"v"), op("LONG_BINPUT", u32(0xFFFFFFFF)),
                     op("SETITEM"), text("b"), op("LONG_BINGET", u32(0xFFFFFFFF)), op("SETITEM"))
    result = read_pickle_dict(pickled)
    assert result == {"a": b"v", "b": b"v"}
    assert result["a"] is result["b"]


def test_a_dict_may_hold_itself():
    # The memo can hand back the dict being filled, as pickle's does.
    pickled = stream(op("EMPTY_DICT"), op("MEMOIZE"), text("self"), op("BINGET", u8(0)), op("SETITEM"))
    result = read_pickle_dict(pickled)
    assert list(result) == ["self"] and result["self"] is result
    expected = pickle.loads(pickled)
    assert expected["self"] is expected


def test_memo_puts_in_any_order_match_pickle():
    # Out-of-order BINPUT/LONG_BINPUT mixed with MEMOIZE (which stores under
    # the count of entries) and gets of whatever was stored last.
    rng = random.Random(99)
    for _ in range(300):
        parts, stored = [op("EMPTY_DICT")], set()
        for item in range(rng.randint(1, 12)):
            parts.append(text(f"k{item}"))
            if stored and rng.random() < 0.3:
                index = rng.choice(sorted(stored))
                parts.append(op("BINGET", u8(index)) if rng.random() < 0.5
                             else op("LONG_BINGET", u32(index)))
            else:
                parts.append(data(bytes([item])))
                choice = rng.randrange(3)
                if choice == 0:
                    parts.append(op("MEMOIZE"))
                    stored.add(len(stored))
                else:
                    index = rng.randrange(12)
                    parts.append(op("BINPUT", u8(index)) if choice == 1
                                 else op("LONG_BINPUT", u32(index)))
                    stored.add(index)
            parts.append(op("SETITEM"))
        pickled = stream(*parts)
        assert read_pickle_dict(pickled) == pickle.loads(pickled), pickletools.dis(pickled)


class Hostile:
    def __reduce__(self):
        import os
        return (os.system, ("touch hostile-ran",))


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_hostile_pickle_refused(protocol, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pickled = pickle.dumps({"a": Hostile()}, protocol=protocol)
    with pytest.raises(ValueError, match="GLOBAL|STACK_GLOBAL") as error:
        read_pickle_dict(pickled)
    assert "refused" in str(error.value)
    assert not (tmp_path / "hostile-ran").exists()


@pytest.mark.parametrize("value", [
    {"a": [b"x"]}, {"a": (b"x",)}, {"a": 1}, {"a": 2**70}, {"a": 1.5}, {"a": None},
    {"a": True}, {"a": {b"x"}}, {"a": frozenset()}, {"a": bytearray(b"x")},
    {1: b"x"}, [b"x"], (b"x",), "text", b"bytes", None,
], ids=repr)
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_other_values_refused(value, protocol):
    pickled = pickle.dumps(value, protocol=protocol)
    if not ops_of(pickled) - ACCEPTED:
        # Made of accepted opcodes only: refused for its top-level type.
        with pytest.raises(ValueError, match="top-level object is a (str|bytes)"):
            read_pickle_dict(pickled)
    else:
        with pytest.raises(ValueError, match="refused"):
            read_pickle_dict(pickled)


def test_out_of_band_buffer_refused():
    pickled = pickle.dumps({"a": pickle.PickleBuffer(b"x")}, protocol=5,
                           buffer_callback=lambda buffer: False)
    with pytest.raises(ValueError, match="NEXT_BUFFER"):
        read_pickle_dict(pickled)


@pytest.mark.parametrize("name", REFUSED)
def test_each_refused_opcode_named(name):
    code = OPCODES[name]
    pickled = op("PROTO", u8(4)) + op("EMPTY_DICT") + code + b"\0" * 16 + op("STOP")
    message = rf"{name} \(0x{code[0]:02x}\) at offset 3: refused"
    with pytest.raises(ValueError, match=message):
        read_pickle_dict(pickled)


def test_unknown_bytes_refused():
    for code in sorted(set(range(256)) - {c[0] for c in OPCODES.values()}):
        message = rf"\(0x{code:02x}\) at offset 1: not a pickle opcode"
        with pytest.raises(ValueError, match=message):
            read_pickle_dict(op("EMPTY_DICT") + bytes([code]) + op("STOP"))


BAD_STREAMS = {
    "empty": (b"", "without STOP"),
    "no STOP": (op("EMPTY_DICT"), "without STOP"),
    "protocol 0": (op("PROTO", u8(0)) + op("EMPTY_DICT") + op("STOP"), "protocol 0"),
    "protocol 6": (op("PROTO", u8(6)) + op("EMPTY_DICT") + op("STOP"), "protocol 6"),
    "STOP on empty stack": (op("STOP"), "0 objects"),
    "two objects left": (stream(op("EMPTY_DICT"), op("EMPTY_DICT")), "2 objects"),
    "mark left open": (stream(op("EMPTY_DICT"), op("MARK")), "MARK"),
    "top-level str": (stream(text("a")), "top-level object is a str"),
    "top-level bytes": (stream(data(b"a")), "top-level object is a bytes"),
    "SETITEM short": (stream(op("EMPTY_DICT"), text("a"), op("SETITEM")), "underflow"),
    "SETITEM on nothing": (stream(text("a"), data(b"b"), op("SETITEM")), "underflow"),
    "SETITEM across a mark": (
        stream(op("EMPTY_DICT"), op("MARK"), text("a"), data(b"b"), op("SETITEM")), "underflow"),
    "SETITEM on text": (stream(text("x"), text("a"), data(b"b"), op("SETITEM")), "not a dict"),
    "SETITEMS without MARK": (stream(op("EMPTY_DICT"), op("SETITEMS")), "no MARK"),
    "SETITEMS with no dict": (stream(op("MARK"), text("a"), data(b"b"), op("SETITEMS")),
                              "underflow"),
    "SETITEMS odd": (stream(op("EMPTY_DICT"), op("MARK"), text("a"), op("SETITEMS")), "odd"),
    "SETITEMS on bytes": (stream(data(b"x"), op("MARK"), op("SETITEMS")), "not a dict"),
    "BINPUT on empty stack": (stream(op("BINPUT", u8(0)), op("EMPTY_DICT")), "underflow"),
    "MEMOIZE after a mark": (stream(op("EMPTY_DICT"), op("MARK"), op("MEMOIZE")), "underflow"),
    "BINGET unknown": (stream(op("EMPTY_DICT"), op("BINPUT", u8(0)), op("BINGET", u8(1))),
                       "memo index 1 was never stored"),
    "LONG_BINGET unknown": (stream(op("EMPTY_DICT"), op("LONG_BINGET", u32(70000))),
                            "memo index 70000"),
    "trailing data": (ONE + b"\0", "1 bytes follow"),
    "second stream": (ONE + ONE, "follow"),
    "bad UTF-8": (one_item(op("SHORT_BINUNICODE", u8(1), b"\xff"), data(b"v")), "UTF-8"),
    "truncated UTF-8": (one_item(op("SHORT_BINUNICODE", u8(2), b"\xc3\xa9"[:1] + b"\x00"),
                                 data(b"v")), "UTF-8"),
}


@pytest.mark.parametrize("name", BAD_STREAMS)
def test_bad_streams(name):
    pickled, message = BAD_STREAMS[name]
    with pytest.raises(ValueError, match=message):
        read_pickle_dict(pickled)


def test_unhashable_key():
    with pytest.raises(TypeError):
        read_pickle_dict(stream(op("EMPTY_DICT"), op("EMPTY_DICT"), data(b"v"), op("SETITEM")))


@pytest.mark.parametrize("opcode, size", [
    ("BINUNICODE", u32(0xFFFFFFFF)), ("BINBYTES", u32(0xFFFFFFFF)), ("BINBYTES", u32(6)),
    ("BINUNICODE8", u64(2**63)), ("BINBYTES8", u64(2**63)), ("BINBYTES8", u64(2**64 - 1)),
    ("SHORT_BINBYTES", u8(255)), ("FRAME", u64(2**63)), ("FRAME", u64(5)),
])
def test_huge_lengths_fail_cleanly(opcode, size):
    pickled = op("PROTO", u8(4)) + op("EMPTY_DICT") + op(opcode, size) + b"abcd"
    with pytest.raises(ValueError, match=f"{opcode} .*(truncated|only 4 remain)"):
        read_pickle_dict(pickled)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_every_truncation_refused(protocol):
    pickled = pickle.dumps({"a": b"x" * 300, "é": b"", "b": b"y"}, protocol=protocol)
    for end in range(len(pickled)):
        with pytest.raises(ValueError):
            read_pickle_dict(pickled[:end])


def test_mutations_never_crash():
    seeds = [pickle.dumps(BYTES_DICTS[name], protocol=p)
             for name in ("one", "several", "non-ascii keys", "unsorted") for p in PROTOCOLS]
    seeds.append(pickle.dumps({"a": {"b": b"c"}}, protocol=5))
    rng = random.Random(1234)
    outcomes = {"dict": 0, "error": 0}
    for _ in range(20000):
        mutated = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 4)):
            where = rng.randrange(len(mutated))
            kind = rng.randrange(4)
            if kind == 0:
                mutated[where] ^= 1 << rng.randrange(8)
            elif kind == 1:
                mutated.insert(where, rng.randrange(256))
            elif kind == 2 and len(mutated) > 1:
                del mutated[where]
            else:
                mutated[where] = rng.randrange(256)
        try:
            result = read_pickle_dict(bytes(mutated))
        except Exception:
            outcomes["error"] += 1
        else:
            assert type(result) is dict
            outcomes["dict"] += 1
    assert outcomes["dict"] and outcomes["error"]
