"""The packer: builds, checks and reads template bundles (``tamrio.dat``).

A bundle is a Fernet token around a pickle of a dict {template key: encoded
image bytes}. Its key is made from four key numbers written zero-padded to
their widths, exactly as ``tamrio.repos`` makes it at each load; by default
the numbers this build was made with.

A bundle is read (``check``, ``load``) by the load's own native layers
(tamrio._bundle), so that what they pass the library loads. Packing needs
``cryptography``: ``pip install 'tamrio[pack]'``.
"""

from __future__ import annotations

import base64
import os
import pathlib
import pickle

from tamrio import _bundle, _bundle_key, templates

PICKLE_PROTOCOL = 5
WIDTHS = _bundle_key.WIDTHS


def check_key_numbers(key_numbers) -> tuple[int, ...]:
    """The four key numbers as a tuple; ValueError if one does not fit its width."""
    numbers = tuple(key_numbers)
    if len(numbers) != len(WIDTHS) or not all(type(n) is int for n in numbers):
        raise ValueError(f"expected four integer key numbers, got {key_numbers!r}")
    for index, (number, width) in enumerate(zip(numbers, WIDTHS), 1):
        if len(format(number, f"0{width}d")) != width:
            raise ValueError(
                f"key number {index} = {number} does not fit in {width} characters: "
                "the key would not be 32 bytes and no build could load the bundle")
    return numbers


def default_key_numbers() -> tuple[int, ...]:
    """The key numbers of this build of tamrio.repos."""
    return check_key_numbers(_bundle_key.NUMBERS)


def bundle_key(key_numbers=None) -> bytes:
    """The 44-byte Fernet key: each number zero-padded to its width,
    concatenated, URL-safe base64."""
    numbers = default_key_numbers() if key_numbers is None else check_key_numbers(key_numbers)
    text = "".join(format(number, f"0{width}d") for number, width in zip(numbers, WIDTHS))
    return base64.urlsafe_b64encode(text.encode("ascii"))


def _fernet(key_numbers):
    try:
        from cryptography.fernet import Fernet
    except ImportError:
        raise ImportError("the packer needs the 'cryptography' package: "
                          "pip install 'tamrio[pack]' (or pip install cryptography)") from None
    return Fernet(bundle_key(key_numbers))


# ---------------------------------------------------------------------------
# Building

def pack(entries, key_numbers=None) -> bytes:
    """The bundle (token bytes) for entries {key: encoded image bytes}, in their order."""
    for key, value in entries.items():
        if not isinstance(key, str):
            raise TypeError(f"template key {key!r} is {type(key).__name__}, not str")
        if not isinstance(value, bytes):
            raise TypeError(f"template {key!r} is {type(value).__name__}, not bytes")
    payload = pickle.dumps(dict(entries), protocol=PICKLE_PROTOCOL)
    return _fernet(key_numbers).encrypt(payload)


def build(folder, manifest=None) -> dict[str, bytes]:
    """The entries {key: file bytes} for the files under folder.

    Keys are paths relative to folder with "/" separators, in sorted order,
    or in the order of manifest (an iterable of keys). A manifest packs only
    the files it lists; a key it lists that has no file is an error, and so
    is a key under the recognisers' prefixes that does not parse.
    """
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        raise FileNotFoundError(f"no folder {str(folder)!r}")
    files = {path.relative_to(folder).as_posix(): path
             for path in folder.rglob("*") if path.is_file()}
    if manifest is None:
        keys = sorted(files)
    else:
        keys = list(manifest)
        missing = [key for key in keys if key not in files]
        if missing:
            raise ValueError(f"manifest lists {len(missing)} key(s) with no file under "
                             f"{str(folder)!r}: {', '.join(missing[:5])}")
        if len(set(keys)) != len(keys):
            raise ValueError("manifest lists a key more than once")
    for key in keys:
        templates.check_key(key)
    return {key: files[key].read_bytes() for key in keys}


def read_manifest(path) -> list[str]:
    """The keys of a manifest file, in order (blank lines and lines starting
    with "#" are skipped)."""
    lines = pathlib.Path(path).read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]


def write_bundle(path, bundle_bytes: bytes) -> None:
    """Writes a bundle so that path always holds a whole one: the bytes go to a
    temporary file in the same folder, reach the disk, and only then take the
    old file's place in one rename. A packer stopped half-way, or whose write
    fails, leaves the old bundle as it was."""
    path = pathlib.Path(path)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        with open(temporary, "wb") as file:
            file.write(bundle_bytes)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


# ---------------------------------------------------------------------------
# Reading

class BundleError(ValueError):
    """A bundle that the repository would not load."""


def _payload(bundle_bytes: bytes, key_numbers) -> dict:
    """The payload dict, read by the load's own layers; BundleError where the
    load would fail."""
    key = None if key_numbers is None else bundle_key(key_numbers)
    try:
        plaintext = _bundle.decrypt(bundle_bytes, key)
    except ValueError:
        raise BundleError("the bundle does not decrypt under this key "
                          "(other key numbers, or an altered or truncated file)") from None
    try:
        return _bundle.read_payload(plaintext)
    except (ValueError, TypeError) as error:  # what the restricted reader refuses
        raise BundleError(f"the payload is not a pickle of a dict: {error}") from None


def _decode(value: bytes):
    import cv2
    import numpy

    return cv2.imdecode(numpy.frombuffer(value, dtype=numpy.uint8), cv2.IMREAD_UNCHANGED)


def check(bundle_bytes: bytes, key_numbers=None) -> tuple[list, list[str]]:
    """(keys, problems): the bundle's keys in order, and what is wrong with it.

    An empty problems list means the repository would load it, every image
    decodes and every key under the recognisers' prefixes parses.
    """
    try:
        payload = _payload(bundle_bytes, key_numbers)
    except BundleError as error:
        return [], [str(error)]
    problems = []
    for key, value in payload.items():
        if not isinstance(key, str):
            problems.append(f"key {key!r} is {type(key).__name__}, not str")
            continue
        if not isinstance(value, bytes):
            problems.append(f"{key}: the value is {type(value).__name__}, not bytes")
        elif _decode(value) is None:
            problems.append(f"{key}: cv2 cannot decode the image")
        try:
            templates.check_key(key)
        except ValueError as error:
            problems.append(str(error))
    return list(payload), problems


def load(bundle_bytes: bytes, key_numbers=None) -> dict:
    """The template dictionary that tamrio.repos would load from the bundle:
    {key: decoded image}, in the bundle's order. Raises BundleError where the
    repository's load would fail."""
    payload = _payload(bundle_bytes, key_numbers)
    loaded = {}
    for key, value in payload.items():
        if not isinstance(key, str):
            raise BundleError(f"key {key!r} is {type(key).__name__}, not str")
        if not isinstance(value, bytes):
            raise BundleError(f"{key!r}: the value is {type(value).__name__}, not bytes")
        loaded[key] = _decode(value)
    return loaded
