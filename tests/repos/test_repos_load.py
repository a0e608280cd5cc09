"""The bundle load of tamrio.repos: _try_load over good and bad bundles."""

import json
import os
import pathlib
import pickle
import struct
import zipfile

import pytest

from tamrio import pack
from bundles import (CAPSULES, ORDERED, encrypt, png, substitute_resources_code,
                     write_resources_package)


class Hostile:
    # Under Python's own pickle this would run a command that leaves a file.
    def __reduce__(self):
        return (os.system, ("touch ran-hostile-pickle",))


OK = [["z/last-key.png", [60, 80, 3]], ["a/first-key.png", [70, 90, 4]], ["m.png", [64, 64]]]
FAILED = [False, []]


def huge_length_stream():
    # {"k": BINBYTES8 announcing 2**62 bytes}, with none of them present.
    return (b"\x80\x05" + b"}" + b"\x8c\x01k" + b"\x8e" + struct.pack("<Q", 2**62)
            + b"abc" + b"s.")


def tampered(token):
    middle = len(token) // 2
    return token[:middle] + (b"A" if token[middle:middle + 1] != b"A" else b"B") + token[middle + 1:]


# name -> (tamrio.dat content, or None for no file; expected [successful, entries]),
# entries as [key, shape] with None where the decoder answered None.
CASES = {
    "entries in payload order": (pack.pack(ORDERED), [True, OK]),
    "empty dictionary": (pack.pack({}), [True, []]),
    "undecodable value kept as None": (
        pack.pack({"good.png": png(8, 8, 3), "junk.png": b"not an image"}),
        [True, [["good.png", [8, 8, 3]], ["junk.png", None]]]),
    "very old timestamp": (encrypt(pickle.dumps(ORDERED, protocol=5), at_time=0), [True, OK]),
    "trailing line break": (pack.pack(ORDERED) + b"\n", [True, OK]),
    "protocol 3 payload": (encrypt(pickle.dumps(ORDERED, protocol=3)), [True, OK]),
    # Protocol 2 writes bytes as a call of _codecs.encode: a stream that calls.
    "protocol 2 payload": (encrypt(pickle.dumps(ORDERED, protocol=2)), FAILED),
    "missing file": (None, FAILED),
    "wrong key": (pack.pack(ORDERED, (1, 2, 3, 4)), FAILED),
    "tampered token": (tampered(pack.pack(ORDERED)), FAILED),
    "truncated token": (pack.pack(ORDERED)[:-20], FAILED),
    "not a token": (b"plain text, not a Fernet token", FAILED),
    "hostile pickle": (encrypt(pickle.dumps({"a.png": Hostile()})), FAILED),
    "huge length field": (encrypt(huge_length_stream()), FAILED),
    "text value": (encrypt(pickle.dumps({"a.png": png(8, 8, 3), "b.png": "text"})), FAILED),
    "non-text key": (encrypt(pickle.dumps({"a.png": png(8, 8, 3), 7: png(8, 8, 3)})), FAILED),
    "nested dictionary value": (encrypt(pickle.dumps({"a": {"b": png(8, 8, 3)}})), FAILED),
    "list payload": (encrypt(pickle.dumps([png(8, 8, 3)])), FAILED),
    "not a pickle": (encrypt(b"\x00\x01garbage"), FAILED),
    # Python's own pickle stops at STOP and takes the dict.
    "bytes after the stop": (encrypt(pickle.dumps(ORDERED, protocol=5) + b"junk"), FAILED),
}

REPORT_LOAD = """
import json
def report(result):
    templates, successful = result
    assert type(templates) is dict and type(successful) is bool
    return [successful, [[key, None if image is None else list(image.shape)]
                         for key, image in templates.items()]]
"""


def test_failure_table(run_python, tmp_path):
    path = write_resources_package(tmp_path, None)
    cases = tmp_path / "cases"
    cases.mkdir()
    for index, (content, _) in enumerate(CASES.values()):
        if content is not None:
            (cases / str(index)).write_bytes(content)
    result = run_python(substitute_resources_code(path) + REPORT_LOAD + f"""
import pathlib, shutil
import tamrio.repos as repos
bundle = pathlib.Path({path!r}) / "tamrio_test_resources" / "tamrio.dat"
outcomes = []
for index in range({len(CASES)}):
    case = pathlib.Path({str(cases)!r}) / str(index)
    bundle.unlink(missing_ok=True)
    if case.exists():
        shutil.copyfile(case, bundle)
    outcomes.append(report(repos._try_load()))
sys.modules["tamrio.resources"] = None
outcomes.append(report(repos._try_load()))
print(json.dumps(outcomes))
""")
    outcomes = json.loads(result.stdout)
    expected = [case[1] for case in CASES.values()] + [FAILED]
    assert dict(zip([*CASES, "missing package"], outcomes)) == \
        dict(zip([*CASES, "missing package"], expected))
    assert not (tmp_path / "ran-hostile-pickle").exists()


@pytest.mark.parametrize("name", [name for name, (content, _) in CASES.items() if content is not None])
def test_the_packer_reads_a_bundle_as_the_load_does(name):
    """tamrio check-bundle passes only what the load takes, and --bundle
    walks what the load would have loaded."""
    content, (successful, entries) = CASES[name]
    assert successful or pack.check(content)[1]
    try:
        loaded = pack.load(content)
    except pack.BundleError:
        assert not successful
    else:
        assert successful
        assert [[key, None if image is None else list(image.shape)] for key, image in loaded.items()] == entries


@pytest.mark.parametrize("content", [pack.pack({"a.png": png(8, 8, 3)}, (1, 2, 3, 4)),
                                     encrypt(pickle.dumps({"a.png": "text"})), None],
                         ids=["wrong key", "text value", "missing file"])
def test_import_survives_a_bad_bundle(run_python, tmp_path, content):
    path = write_resources_package(tmp_path, content)
    run_python(substitute_resources_code(path) + CAPSULES + """
assert repos.successful is False
assert dat() == {}
assert get("a.png").shape == (10, 10, 3) and not get("a.png").any()
assert list(iterate("")) == [] and list(iterate("images/pokemon/ally/")) == []
""")




def test_try_load_from_the_host_is_a_new_load(run_python, tmp_path):
    path = write_resources_package(tmp_path, ORDERED)
    run_python(substitute_resources_code(path) + CAPSULES + f"""
import pathlib
assert repos.successful is True
stored = dat()
assert list(stored) == {list(ORDERED)!r}
first, again = repos._try_load(), repos._try_load()
assert first is not again and first[1] is True
assert first[0] is not stored and first[0] is not again[0] and list(first[0]) == list(stored)
assert all(first[0][key] is not stored[key] and (first[0][key] == stored[key]).all()
           for key in stored)
# A new load of a bundle that has since gone bad leaves the module's state alone.
(pathlib.Path({path!r}) / "tamrio_test_resources" / "tamrio.dat").write_bytes(b"broken")
assert repos._try_load() == ({{}}, False)
assert repos.successful is True and dat() is stored and list(stored) == {list(ORDERED)!r}
""")


def test_bundle_loads_from_a_zipped_package(run_python, tmp_path):
    # As where the host's packager leaves the data package in a zip archive:
    # importlib.resources reads it through zipimport.
    folder = pathlib.Path(write_resources_package(tmp_path / "unzipped", ORDERED))
    archive = tmp_path / "resources.zip"
    with zipfile.ZipFile(archive, "w") as zipped:
        for file in (folder / "tamrio_test_resources").iterdir():
            zipped.write(file, file.relative_to(folder).as_posix())
    run_python(substitute_resources_code(archive) + CAPSULES + f"""
assert _test_resources.__spec__.loader.__class__.__name__ == "zipimporter"
assert repos.successful is True
assert list(dat()) == {list(ORDERED)!r}
""")


def test_only_ordinary_exceptions_are_swallowed(run_python):
    # The load calls importlib.resources.files at its start, so patching it
    # makes the load raise what the test needs.
    run_python("""
import importlib.resources
import tamrio.repos as repos
real_files = importlib.resources.files
def raising(error):
    def files(anchor):
        raise error
    return files
for error in (OSError("unreadable"), ValueError("bad"), LookupError("no")):
    importlib.resources.files = raising(error)
    assert repos._try_load() == ({}, False), error
for error in (KeyboardInterrupt(), SystemExit(3)):
    importlib.resources.files = raising(error)
    try:
        repos._try_load()
    except BaseException as caught:
        assert caught is error
    else:
        raise AssertionError(f"{error!r} was swallowed")
importlib.resources.files = real_files
sys.modules["cv2"] = None  # a package the load needs is missing
assert repos._try_load() == ({}, False)
""")


def test_bundle_file_is_closed_in_every_case(run_python):
    run_python("""
import importlib.resources
import tamrio.repos as repos
exits = []
class File:
    def __init__(self, fail):
        self.fail = fail
    def __enter__(self):
        return self
    def __exit__(self, *info):
        exits.append(info)
    def read(self):
        if self.fail:
            raise OSError("read failed")
        return b"not a token"
class Entry:
    def __init__(self, fail):
        self.fail = fail
    def joinpath(self, name):
        assert name == "tamrio.dat"
        return self
    def open(self, mode):
        assert mode == "rb"
        return File(self.fail)
for fail in (True, False):
    importlib.resources.files = lambda anchor, fail=fail: Entry(fail)
    assert repos._try_load() == ({}, False)
(error_type, error, traceback), clean = exits
assert error_type is OSError and str(error) == "read failed" and traceback is not None
assert clean == (None, None, None)
""")


# Context managers as open() might hand the load, each run through a with
# statement of the host's and through the load: the calls made, and what
# leaves (an ordinary failure, or the BaseException with its context chain),
# must be the same. Stop is no Exception, so it leaves _try_load too.
HOSTILE_CONTEXTS = {
    "enter raises": "def __enter__(self): raise Stop('enter')",
    "enter fails ordinarily": "def __enter__(self): raise ValueError('enter')",
    "read fails, exit lets it go": "read = failing_read",
    "read fails, exit suppresses": "read = failing_read\n    answer = Truth(True)",
    "read fails, the answer's truth raises": "read = failing_read\n    answer = Truth(Stop('bool'))",
    "read fails, exit raises": "read = failing_read\n    exit_error = Stop('exit')",
    "read stops, exit raises that again": "read = stopping_read\n    exit_error = 'again'",
    "read stops, exit suppresses": "read = stopping_read\n    answer = Truth(True)",
    "clean exit's answer is not tested": "answer = Truth(Stop('bool'))",
    "clean exit raises": "exit_error = Stop('exit')",
    "enter on the instance only": "def __init__(self): self.__enter__ = lambda: self",
    "no exit": "__exit__ = None\n    del __exit__",
    "exit a callable that is no descriptor": "__exit__ = Recorder()",
    "exit a static method": "__exit__ = staticmethod(lambda *info: log.append(('exit', *shown(info))))",
}

HOSTILE_CONTEXT_RUN = """
import importlib.resources
import tamrio.repos as repos

class Stop(BaseException):
    pass

log = []

def shown(info):
    kind, value, traceback = info
    return (kind and kind.__name__, value and str(value), traceback is not None)

class Truth:
    def __init__(self, answer):
        self.answer = answer
    def __bool__(self):
        log.append("bool")
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

class Recorder:
    def __call__(self, *info):
        log.append(("exit", *shown(info)))

def failing_read(self):
    log.append("read")
    raise OSError("read")

def stopping_read(self):
    log.append("read")
    raise Stop("read")

class Base:
    answer = None
    exit_error = None
    def __enter__(self):
        log.append("enter")
        return self
    def read(self):
        log.append("read")
        return b"not a token"
    def __exit__(self, *info):
        log.append(("exit", *shown(info)))
        if self.exit_error == "again":
            raise info[1]
        if self.exit_error is not None:
            raise self.exit_error
        return self.answer

class Manager(Base):
    {body}

def chain(error):
    seen = []
    while error is not None and len(seen) < 4:
        seen.append([type(error).__name__, str(error)])
        error = error.__context__
    return seen

def outcome(run):
    del log[:]
    try:
        result = run()
    except Exception:
        result = "failed"
    except BaseException as error:
        result = chain(error)
    if result == ({{}}, False):
        result = "failed"
    elif result == b"not a token":
        result = "failed"  # read whole: the load fails at its token
    return [list(log), result]

def statement():
    with Manager() as file:
        content = file.read()
    return content

class Entry:
    def joinpath(self, name):
        return self
    def open(self, mode):
        return Manager()

importlib.resources.files = lambda anchor: Entry()
print(json.dumps([outcome(statement), outcome(repos._try_load)]))
"""


@pytest.mark.parametrize("body", HOSTILE_CONTEXTS.values(), ids=HOSTILE_CONTEXTS)
def test_the_bundle_file_is_opened_as_a_with_statement_opens_it(run_python, body):
    result = run_python("import json\n" + HOSTILE_CONTEXT_RUN.format(body=body))
    statements, loads = json.loads(result.stdout.splitlines()[-1])
    assert loads == statements


def test_fuzzed_payloads_load_or_fail_cleanly(run_python, tmp_path):
    """Mutated plaintexts, encrypted with the right key so that they reach the
    pickle reader: every load must end in a dictionary or an ordinary failure."""
    path = write_resources_package(tmp_path, {})
    result = run_python(substitute_resources_code(path) + f"""
import io, pathlib, pickle, random
from cryptography.fernet import Fernet
from tamrio import pack
import tamrio.repos as repos

class Refusing(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError("refused")

def python_keys(plaintext):
    try:
        payload = Refusing(io.BytesIO(plaintext)).load()
    except Exception:
        return None
    return list(payload) if isinstance(payload, dict) else None

seed = {{"images/pokemon/ally/0025-00.png": b"\\x89PNG\\r\\n" + bytes(range(40)),
         "k" * 300: b"v" * 300, "b": b"?", "é": b"x"}}
bases = [pickle.dumps(seed, protocol=p) for p in (3, 4, 5)]
fernet = Fernet(pack.bundle_key())
bundle = pathlib.Path({path!r}) / "tamrio_test_resources" / "tamrio.dat"
rng = random.Random(20261222)
accepted = 0
for round in range(3000):
    data = bytearray(rng.choice(bases))
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(5)
        if not data:
            break
        at = rng.randrange(len(data))
        if kind == 0:
            data[at] = rng.randrange(256)
        elif kind == 1:
            del data[at:at + rng.randint(1, 8)]
        elif kind == 2:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif kind == 3:
            data[at:at + 8] = rng.choice([b"\\xff" * 8, b"\\x7f\\xff\\xff\\xff", b"\\x00" * 8])
        else:
            del data[at:]
    plaintext = bytes(data)
    bundle.write_bytes(fernet.encrypt(plaintext))
    templates, successful = repos._try_load()
    assert type(templates) is dict and type(successful) is bool
    if successful:
        accepted += 1
        # What the reader accepts, Python's own pickle reads as the same keys.
        assert list(templates) == python_keys(plaintext), plaintext
    else:
        assert templates == {{}}
print(accepted)
""")
    # Some mutations (in string contents, say) still make valid streams.
    assert 0 < int(result.stdout) < 3000, result.stdout
