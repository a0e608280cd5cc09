"""Builds and checks template bundles (``tamrio.dat``).

A bundle is a Fernet token around a pickle of a dict {template key: encoded
image bytes}. The key is made from four key numbers and their widths (the
build's defaults are in ``bundle-key.toml``), exactly as ``tamrio.repos``
makes it at each load.

    python tools/pack.py build FOLDER -o OUT [--manifest FILE] [--key-numbers A B C D]
    python tools/pack.py check BUNDLE [--key-numbers A B C D]

``build`` keys each file by its path relative to FOLDER, with "/" separators,
in sorted order, or in the order of a manifest (one key a line; blank lines
and lines starting with "#" are skipped). ``check`` decrypts a bundle, lists
its keys and decodes every image, and exits nonzero when something is wrong.
Needs ``cryptography`` (``pip install ".[pack]"``) and, for check, ``cv2``.
"""

import argparse
import base64
import io
import os
import pathlib
import pickle
import sys
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent
PICKLE_PROTOCOL = 5


def _bundle_key_settings():
    """bundle-key.toml at the checkout root: the build's default key numbers
    and the widths they are written in."""
    with open(ROOT / "bundle-key.toml", "rb") as file:
        return tomllib.load(file)


WIDTHS = tuple(_bundle_key_settings()["widths"])


def check_key_numbers(key_numbers):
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


def default_key_numbers():
    """The build's default key numbers, from bundle-key.toml."""
    return check_key_numbers(_bundle_key_settings()["numbers"])


def bundle_key(key_numbers=None):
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
                          "pip install '.[pack]' (or pip install cryptography)") from None
    return Fernet(bundle_key(key_numbers))


def pack(entries, key_numbers=None):
    """The bundle (token bytes) for entries {key: encoded image bytes}, in their order."""
    for key, value in entries.items():
        if not isinstance(key, str):
            raise TypeError(f"template key {key!r} is {type(key).__name__}, not str")
        if not isinstance(value, bytes):
            raise TypeError(f"template {key!r} is {type(value).__name__}, not bytes")
    payload = pickle.dumps(dict(entries), protocol=PICKLE_PROTOCOL)
    return _fernet(key_numbers).encrypt(payload)


def build(folder, manifest=None):
    """The entries {key: file bytes} for the files under folder.

    Keys are paths relative to folder with "/" separators, in sorted order,
    or in the order of manifest (an iterable of keys). A manifest packs only
    the files it lists; a key it lists that has no file is an error.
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
    return {key: files[key].read_bytes() for key in keys}


def write_bundle(path, bundle_bytes):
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


def read_manifest(path):
    """The keys of a manifest file, in order."""
    lines = pathlib.Path(path).read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]


class _RefusingUnpickler(pickle.Unpickler):
    # A bundle holds only a dict of str and bytes; nothing in it may name an object.
    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"the payload names an object ({module}.{name})")


def check(bundle_bytes, key_numbers=None):
    """(keys, problems): the bundle's keys in order, and what is wrong with it.

    An empty problems list means the repository would load it and every
    image decodes.
    """
    fernet = _fernet(key_numbers)
    from cryptography.fernet import InvalidToken

    try:
        plaintext = fernet.decrypt(bundle_bytes)
    except InvalidToken:
        return [], ["the bundle does not decrypt under this key "
                    "(other key numbers, or an altered or truncated file)"]
    try:
        payload = _RefusingUnpickler(io.BytesIO(plaintext)).load()
    except Exception as error:  # any malformed stream is a finding, not a crash
        return [], [f"the payload is not a pickle of a dict: {error}"]
    if not isinstance(payload, dict):
        return [], [f"the payload is a {type(payload).__name__}, not a dict"]

    import cv2
    import numpy

    problems = []
    for key, value in payload.items():
        if not isinstance(key, str):
            problems.append(f"key {key!r} is {type(key).__name__}, not str")
        elif not isinstance(value, bytes):
            problems.append(f"{key}: the value is {type(value).__name__}, not bytes")
        elif cv2.imdecode(numpy.frombuffer(value, dtype=numpy.uint8), cv2.IMREAD_UNCHANGED) is None:
            problems.append(f"{key}: cv2 cannot decode the image")
    return list(payload), problems


def _key_numbers_argument(parser, values):
    if values is None:
        return None
    try:
        return check_key_numbers(values)
    except ValueError as error:
        parser.error(str(error))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python tools/pack.py",
                                     description="Build or check a template bundle.")
    commands = parser.add_subparsers(dest="command", required=True)
    build_parser = commands.add_parser("build", help="pack a folder of image files")
    build_parser.add_argument("folder")
    build_parser.add_argument("-o", "--output", required=True, help="bundle file to write")
    build_parser.add_argument("--manifest", help="file listing the keys to pack, in order")
    check_parser = commands.add_parser("check", help="decrypt a bundle and decode its images")
    check_parser.add_argument("bundle")
    for sub in (build_parser, check_parser):
        sub.add_argument("--key-numbers", type=int, nargs=4, metavar=("A", "B", "C", "D"),
                         help="key numbers of the build (default: bundle-key.toml)")
    args = parser.parse_args(argv)
    key_numbers = _key_numbers_argument(parser, args.key_numbers)

    if args.command == "build":
        try:
            manifest = None if args.manifest is None else read_manifest(args.manifest)
            entries = build(args.folder, manifest)
        except (OSError, ValueError) as error:
            print(f"pack: {error}", file=sys.stderr)
            return 1
        try:
            write_bundle(args.output, pack(entries, key_numbers))
        except OSError as error:
            print(f"pack: cannot write {args.output}: {error}", file=sys.stderr)
            return 1
        print(f"packed {len(entries)} templates into {args.output}")
        return 0

    try:
        bundle_bytes = pathlib.Path(args.bundle).read_bytes()
    except OSError as error:
        print(f"pack: {error}", file=sys.stderr)
        return 1
    keys, problems = check(bundle_bytes, key_numbers)
    for key in keys:
        print(key)
    for problem in problems:
        print(f"problem: {problem}", file=sys.stderr)
    print(f"{len(keys)} templates, {len(problems)} problem(s)", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
