"""Import time and peak memory of tamrio.repos on a bundle of realistic size.

Packs about 2,600 generated templates (icons 60-120 pixels a side, PNG, a
third with alpha), substitutes it for tamrio.resources, and times, each in
fresh interpreters:

- the import of tamrio.repos (the whole native load), and, in interpreters
  of their own, its pieces: reading the file, the native Fernet decryption
  and the native pickle reader (through the test-only module
  tamrio._testing_bundle_layers) and the decoding by cv2.imdecode; "other"
  is the import minus the pieces (loading the extension, its set-up);
- the same load done in plain Python: cryptography's Fernet, pickle.loads and
  cv2.imdecode.

Peak memory is the growth of the interpreter's peak resident set (VmHWM)
over the load.

    .venv/bin/python -m benchmarks.bench_bundle_load [--templates 2600] [--runs 5]
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile

import cv2
import numpy

import benchmarks
from bundles import substitute_resources_code, write_resources_package
from tamrio import pack

CATEGORIES = ("very-major", "major", "legend", "normal", "evolving", "not-evolved")


def icon(rng, alpha):
    """A sprite-like icon: a few shaded, outlined shapes on a flat background
    (3 channels) or a transparent one (4), a little grain on the shapes."""
    height, width = (int(n) for n in rng.integers(60, 121, size=2))
    channels = 4 if alpha else 3
    image = numpy.zeros((height, width, channels), numpy.uint8)
    if not alpha:
        image[:] = rng.integers(0, 256, size=3)
    for _ in range(int(rng.integers(3, 8))):
        colour = [int(c) for c in rng.integers(0, 256, size=3)] + [255]
        centre = (int(rng.integers(0, width)), int(rng.integers(0, height)))
        size = (int(rng.integers(5, width // 2)), int(rng.integers(5, height // 2)))
        cv2.ellipse(image, centre, size, float(rng.integers(0, 180)), 0, 360,
                    colour[:channels], -1, cv2.LINE_AA)
        cv2.ellipse(image, centre, size, 0, 0, 360, (20, 20, 20, 255)[:channels], 2)
    # Shading and grain, about as much as the game's own sprites carry.
    shade = numpy.linspace(-25, 25, height)[:, None, None]
    drawn = image[..., :3].astype(int) + shade.astype(int)
    image[..., :3] = numpy.clip(drawn, 0, 255).astype(numpy.uint8)
    return cv2.imencode(".png", image)[1].tobytes()


def templates(count):
    rng = numpy.random.default_rng(2026)
    entries = {}
    for index in range(count):
        number, form = index // 2 + 1, index % 2
        if index % 2 == 0:
            key = f"images/pokemon/ally/{number:04d}-{form:02d}.png"
        else:
            key = f"images/pokemon/opponent/{CATEGORIES[index % 6]}/{number:04d}-{form:02d}.png"
        entries[key] = icon(rng, alpha=index % 3 == 0)
    return entries


# The peak resident set of this interpreter (VmHWM, in KiB); unlike
# ru_maxrss it does not carry over the peak of the process that started it.
PEAK_RSS = """
def peak_rss():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
"""

# The modules the load uses are imported before the clock starts, here as
# for the plain Python load.
NATIVE = PEAK_RSS + """
import time
import importlib.resources, cv2, numpy
before = peak_rss()
start = time.perf_counter()
import tamrio.repos
import_seconds = time.perf_counter() - start
peak = peak_rss() - before
assert tamrio.repos.successful
print(json.dumps({"total": import_seconds, "rss_kib": peak,
                  "count": len(tamrio.repos._try_load()[0])}))
"""

# The native layers one by one, through the test-only module, in an
# interpreter of their own so that each runs as cold as in the import.
NATIVE_PIECES = """
import time
import importlib.resources, cv2, numpy
from tamrio import pack
from tamrio._testing_bundle_layers import fernet_decrypt, read_pickle_dict
start = time.perf_counter()
with importlib.resources.files("tamrio.resources").joinpath("tamrio.dat").open("rb") as file:
    token = file.read()
read = time.perf_counter()
plaintext = fernet_decrypt(pack.bundle_key(), token)
del token
decrypted = time.perf_counter()
payload = read_pickle_dict(plaintext)
del plaintext
parsed = time.perf_counter()
frombuffer, uint8, imdecode, unchanged = numpy.frombuffer, numpy.uint8, cv2.imdecode, cv2.IMREAD_UNCHANGED
templates = {key: imdecode(frombuffer(value, dtype=uint8), unchanged) for key, value in payload.items()}
decoded = time.perf_counter()
print(json.dumps({"read": read - start, "decrypt": decrypted - read, "parse": parsed - decrypted,
                  "decode": decoded - parsed, "count": len(templates)}))
"""

# The modules are imported before the clock starts, as cv2 and numpy are for
# the native import.
PYTHON = PEAK_RSS + """
import time
import cv2, numpy
import base64, importlib.resources, pickle
from cryptography.fernet import Fernet
from tamrio import pack
before = peak_rss()
start = time.perf_counter()
with importlib.resources.files("tamrio.resources").joinpath("tamrio.dat").open("rb") as file:
    token = file.read()
read = time.perf_counter()
plaintext = Fernet(pack.bundle_key()).decrypt(token)
decrypted = time.perf_counter()
payload = pickle.loads(plaintext)
parsed = time.perf_counter()
templates = {key: cv2.imdecode(numpy.frombuffer(value, dtype=numpy.uint8), cv2.IMREAD_UNCHANGED)
             for key, value in payload.items()}
decoded = time.perf_counter()
peak = peak_rss() - before
print(json.dumps({"total": decoded - start, "read": read - start, "decrypt": decrypted - read,
                  "parse": parsed - decrypted, "decode": decoded - parsed,
                  "rss_kib": peak, "count": len(templates)}))
"""


def run(code, path):
    prelude = "import json, sys\n" + substitute_resources_code(path)
    result = subprocess.run([sys.executable, "-c", prelude + code], cwd=tempfile.gettempdir(),
                            capture_output=True, text=True, check=True,
                            env=benchmarks.child_environment())
    return json.loads(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--templates", type=int, default=2600)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    entries = templates(args.templates)
    bundle = pack.pack(entries)
    sizes = [len(value) for value in entries.values()]
    print(f"{len(entries)} templates, PNG {min(sizes)}-{max(sizes)} bytes "
          f"(mean {statistics.mean(sizes):.0f}); bundle {len(bundle) / 2**20:.1f} MiB")

    with tempfile.TemporaryDirectory() as folder:
        path = write_resources_package(folder, bundle)
        results = {"native": [], "python": []}
        for _ in range(args.runs):  # alternated, so both see the same machine load
            native = run(NATIVE, path)
            native.update(run(NATIVE_PIECES, path))
            native["other"] = native["total"] - sum(
                native[k] for k in ("read", "decrypt", "parse", "decode"))
            results["native"].append(native)
            results["python"].append(run(PYTHON, path) | {"other": 0.0})

    print(f"median of {args.runs} fresh interpreters, milliseconds:")
    print(f"{'':8}{'total':>9}{'read':>8}{'decrypt':>9}{'parse':>8}{'decode':>9}{'other':>8}"
          f"{'peak RSS':>11}")
    for name, runs in results.items():
        assert all(r["count"] == len(entries) for r in runs)
        ms = {k: statistics.median(r[k] for r in runs) * 1000
              for k in ("total", "read", "decrypt", "parse", "decode", "other")}
        rss = statistics.median(r["rss_kib"] for r in runs) / 1024
        print(f"{name:8}{ms['total']:9.1f}{ms['read']:8.2f}{ms['decrypt']:9.2f}{ms['parse']:8.2f}"
              f"{ms['decode']:9.1f}{ms['other']:8.1f}{rss:8.1f} MiB")
        if name == "native":
            share = (ms["decrypt"] + ms["parse"]) / ms["total"]
            print(f"{'':8}native decrypt + parse: {share:.1%} of the import")
    native = statistics.median(r["total"] for r in results["native"])
    python = statistics.median(r["total"] for r in results["python"])
    print(f"native import / Python load: {native / python:.2f}")


if __name__ == "__main__":
    main()
