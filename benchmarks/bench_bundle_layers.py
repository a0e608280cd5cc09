"""Throughput of the native Fernet layer and pickle reader beside the Python way.

Needs a build with the test-only modules (bash tools/run-tests builds one):
    .venv/bin/python -m benchmarks.bench_bundle_layers [--size-mb 5] [--entries 2600]
"""

import argparse
import os
import pickle
import time

from cryptography.fernet import Fernet

from tamrio._testing_bundle_layers import fernet_decrypt, read_pickle_dict


def best_of(function, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=5.0, help="plaintext size")
    parser.add_argument("--entries", type=int, default=2600, help="dict entries")
    parser.add_argument("--repeat", type=int, default=7)
    arguments = parser.parse_args()

    value_size = int(arguments.size_mb * 1e6 / arguments.entries)
    payload = {f"images/pokemon/ally/{i:04d}-00.png": os.urandom(value_size)
               for i in range(arguments.entries)}
    plaintext = pickle.dumps(payload, protocol=5)
    key = Fernet.generate_key()
    fernet = Fernet(key)
    token = fernet.encrypt(plaintext)
    assert fernet_decrypt(key, token) == plaintext
    assert read_pickle_dict(plaintext) == payload

    megabytes = len(plaintext) / 1e6
    print(f"plaintext {megabytes:.2f} MB, {arguments.entries} entries of {value_size} bytes, "
          f"token {len(token) / 1e6:.2f} MB; best of {arguments.repeat}")
    rows = [
        ("decrypt", "native", lambda: fernet_decrypt(key, token)),
        ("decrypt", "cryptography", lambda: fernet.decrypt(token)),
        ("parse", "native", lambda: read_pickle_dict(plaintext)),
        ("parse", "pickle.loads", lambda: pickle.loads(plaintext)),
    ]
    for step, way, function in rows:
        seconds = best_of(function, arguments.repeat)
        print(f"{step:8} {way:13} {seconds * 1e3:8.2f} ms  {megabytes / seconds:8.0f} MB/s")


if __name__ == "__main__":
    main()
