"""get and iterate of tamrio.repos, called through the export table as C callers do."""

import json

import pytest

from bundles import CAPSULES, substitute_resources_code, write_resources_package
from bundles import png

ALLY = "images/pokemon/ally/"
ENTRIES = {
    ALLY + "0025-00.png": png(66, 80, 4),
    "images/pokemon/opponent/normal/0050-00.png": png(60, 60, 3),
    ALLY + "0001-00.png": png(66, 80, 4),
    "images/pokemon/allyx/0002-00.png": png(10, 10, 3),
    "images/broken.png": b"not an image",
}
KEYS = list(ENTRIES)

# Writes another object into the _DAT slot, as a test-only way to reach the
# states the module passes through (None before the load).
SET_DAT = """
def set_dat(value):
    _slot[0] = value
"""


@pytest.fixture
def repos_code(tmp_path):
    """Code that loads ENTRIES and binds get, iterate and dat()."""
    path = write_resources_package(tmp_path, ENTRIES)
    return substitute_resources_code(path) + CAPSULES + SET_DAT


def test_get(run_python, repos_code):
    run_python(repos_code + f"""
key = {KEYS[0]!r}
stored = dat()[key]
assert get(key) is stored and get(key) is stored
misses = [get("images/absent.png"), get("images/absent.png"), get("images/broken.png")]
assert len({{id(image) for image in misses}}) == 3  # new at each call
for image in misses:
    assert image.shape == (10, 10, 3) and image.dtype.name == "uint8" and not image.any()
try:
    get([])
except TypeError as error:
    assert str(error) == "unhashable type: 'list'"
else:
    raise AssertionError("get([]) answered")
set_dat(None)
try:
    get(key)
except AttributeError as error:
    assert str(error) == "'NoneType' object has no attribute 'get'"
else:
    raise AssertionError("get on None answered")
""")


PREFIXES = {
    "": KEYS,
    ALLY: [KEYS[0], KEYS[2]],
    "images/pokemon/ally": [KEYS[0], KEYS[2], KEYS[3]],  # also the sibling folder
    "Images/pokemon/": [],  # case-sensitive
    "images/pokemon/ally/0025-00.png": [KEYS[0]],
    "images/nothing/": [],
}


def test_iterate_walks_matching_keys_in_order(run_python, repos_code):
    result = run_python(repos_code + f"""
import json
walks = {{}}
stored = dat()
for prefix in {list(PREFIXES)!r}:
    pairs = list(iterate(prefix))
    assert all(type(pair) is tuple and len(pair) == 2 and pair[1] is stored[pair[0]]
               for pair in pairs)
    walks[prefix] = [key for key, _ in pairs]
first, again = next(iterate("")), next(iterate(""))
assert first is not again and first[1] is again[1]
print(json.dumps(walks))
""")
    assert json.loads(result.stdout) == PREFIXES


def test_iterate_is_a_lazy_generator(run_python, repos_code):
    run_python(repos_code + """
def fails(walk, error_type, message):
    try:
        next(walk)
    except error_type as error:
        assert str(error) == message, str(error)
    else:
        raise AssertionError(f"no {error_type.__name__}: {message}")
    assert list(walk) == []  # a generator that failed stays finished

class Key(str):
    def startswith(self, prefix):
        return action(self, prefix)

templates = dat()
# Nothing happens at the call: a key whose startswith raises, a prefix that
# startswith refuses and a _DAT that is None fail only when advanced.
def refuse(key, prefix):
    raise LookupError("refused by startswith")
templates[Key("hostile")] = 0
action = refuse
walk = iterate("nothing/")
fails(walk, LookupError, "refused by startswith")
del templates["hostile"]
fails(iterate(5), TypeError, "startswith first arg must be str or a tuple of str, not int")

# The walk keeps the object _DAT referred to at the call.
before = iterate("")
set_dat(None)
none_walk = iterate("")
set_dat(templates)
fails(none_walk, AttributeError, "'NoneType' object has no attribute 'items'")
assert len(list(before)) == len(templates)

# No match: finished at the first advance; and finished stays finished.
empty = iterate("nothing")
assert list(empty) == [] and list(empty) == []

walk = iterate("")
next(walk)
templates["images/added.png"] = None
fails(walk, RuntimeError, "dictionary changed size during iteration")
del templates["images/added.png"]

# Advancing a walk from inside its own advance.
def reenter(key, prefix):
    return next(reentrant)
templates[Key("re-entrant")] = 0
action = reenter
reentrant = iterate("nothing/")
fails(reentrant, ValueError, "generator already executing")

# A StopIteration escaping startswith is a failure, as in a generator.
def stop(key, prefix):
    raise StopIteration
action = stop
fails(iterate("nothing/"), RuntimeError, "generator raised StopIteration")
""")


def test_iterate_over_a_mapping_that_is_not_a_dict(run_python, repos_code):
    # _DAT is always a dict or None; another mapping is walked through items().
    run_python(repos_code + """
import collections
set_dat(collections.OrderedDict([("b/1", 1), ("a/2", 2), ("b/3", 3)]))
assert list(iterate("b/")) == [("b/1", 1), ("b/3", 3)]
class Odd:
    def items(self):
        return [("k", 1, 2)]
set_dat(Odd())
try:
    next(iterate(""))
except ValueError as error:
    assert str(error) == "too many values to unpack (expected 2)"
else:
    raise AssertionError("unpacked three values into two")
""")


def test_references_are_balanced(run_python, repos_code):
    run_python(repos_code + f"""
import gc
key, prefix = {KEYS[0]!r}, "images/"
image = dat()[key]
counts = sys.getrefcount(image), sys.getrefcount(prefix), sys.getrefcount(dat())
for _ in range(1000):
    get(key)
    get("absent")
    list(iterate(prefix))
    next(iterate(prefix))
    try:
        list(iterate(5))
    except TypeError:
        pass
assert (sys.getrefcount(image), sys.getrefcount(prefix), sys.getrefcount(dat())) == counts

# A walk caught in a reference cycle through its prefix is collected.
collected = []
class Prefix(str):
    def __del__(self):
        collected.append(True)
gc.collect()
gc.disable()
prefix = Prefix("images/")
prefix.walk = iterate(prefix)
next(prefix.walk)
del prefix
gc.collect()
assert collected == [True]
""")
