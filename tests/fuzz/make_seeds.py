"""Writes the seed corpora of the fuzz harnesses: real packer output and the
published Fernet vectors, in each harness's input form (see the comment at
the top of each harness).

    python tests/fuzz/make_seeds.py OUT_DIR

writes OUT_DIR/fernet, OUT_DIR/pickle_reader and OUT_DIR/score_images.
"""

import base64
import json
import pathlib
import pickle
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import samples  # noqa: E402
from tamrio import pack  # noqa: E402

VECTORS = json.loads((ROOT / "tests" / "data" / "fernet.json").read_text())

# The fernet harness's modes: the first byte of an input.
VECTOR_TOKEN, BUNDLE_TOKEN, KEY_TEXT, SIGNED_BODY = range(4)


def small_bundles():
    """Bundles as the packer writes them for a few small templates: the
    species' own templates shrunk to a few pixels, so that the seeds stay
    within libFuzzer's default input length."""
    species = samples.species_set(4, 1, seed=3)
    files = samples.template_files(species, seed=3)
    shrunk = {}
    for key, data in files.items():
        image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
        small = cv2.resize(image, (6, 5), interpolation=cv2.INTER_AREA)
        shrunk[key] = cv2.imencode(".png", small)[1].tobytes()
    keys = list(shrunk)
    return {
        "empty": {},
        "one-ally": {keys[0]: shrunk[keys[0]]},
        "ally-and-opponent": {keys[0]: shrunk[keys[0]], keys[-1]: shrunk[keys[-1]]},
        "all": shrunk,
    }


def fernet_seeds(bundles):
    seeds = {}
    for i, vector in enumerate(VECTORS["valid"] + VECTORS["invalid"]):
        seeds[f"vector-{i}"] = bytes([VECTOR_TOKEN]) + vector["token"].encode()
    seeds["key-vectors"] = bytes([KEY_TEXT]) + VECTORS["secret"].encode()
    seeds["key-bundle"] = bytes([KEY_TEXT]) + pack.bundle_key()
    for name, entries in bundles.items():
        token = pack.pack(entries)
        seeds[f"bundle-{name}"] = bytes([BUNDLE_TOKEN]) + token
        raw = base64.urlsafe_b64decode(token)
        seeds[f"signed-{name}"] = bytes([SIGNED_BODY]) + raw[1:-32]
    return seeds


def pickle_seeds(bundles):
    seeds = {}
    for name, entries in bundles.items():
        # What the packer writes, and the other protocols the reader knows.
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            seeds[f"{name}-protocol-{protocol}"] = pickle.dumps(entries, protocol=protocol)
    # A shared value makes the memo carry a GET.
    shared = b"\x89PNG"
    seeds["memo"] = pickle.dumps({"a": shared, "b": shared, "é": "text"}, protocol=5)
    return seeds


def size_byte(size):
    """The harness's size encoding: up to 31 as it is, then even sizes to 158."""
    if size < 32:
        return size
    assert size % 2 == 0 and size <= 158
    return 192 + (size - 32) // 2


def score_seed(settings, first, second):
    """Two images in numpy's own layout (layout byte 0), samples after."""
    header = bytes([settings])
    for image in (first, second):
        channels = 1 if image.ndim == 2 else image.shape[2]
        header += bytes([size_byte(image.shape[0]), size_byte(image.shape[1]),
                         {1: 0, 3: 1, 4: 2}[channels], 0])
    return header + first.tobytes() + second.tobytes()


def score_images_seeds():
    sid = samples.species_set(2, 0, seed=5)[0]
    ally = samples.ally_template(sid, seed=5)
    opponent = samples.opponent_template(sid, seed=5)
    icon = cv2.resize(ally, (30, 12), interpolation=cv2.INTER_AREA)
    sprite = cv2.resize(opponent, (20, 20), interpolation=cv2.INTER_AREA)
    large = cv2.resize(opponent, (36, 36), interpolation=cv2.INTER_AREA)
    seeds = {}
    for path, name in enumerate(("auto", "direct", "spectral")):
        seeds[f"icon-in-itself-{name}"] = score_seed(path, icon, icon[2:9, 4:20])
        seeds[f"sprite-alpha-{name}"] = score_seed(path | 4, sprite, sprite[3:15, 3:15, :3])
        seeds[f"large-gray-{name}"] = score_seed(path, cv2.cvtColor(large[:, :, :3], cv2.COLOR_BGR2GRAY),
                                                 sprite)
    return seeds


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    out = pathlib.Path(argv[0])
    bundles = small_bundles()
    corpora = {"fernet": fernet_seeds(bundles), "pickle_reader": pickle_seeds(bundles),
               "score_images": score_images_seeds()}
    for harness, seeds in corpora.items():
        folder = out / harness
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        print(f"{folder}: {len(seeds)} seeds, the largest {max(map(len, seeds.values()))} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
