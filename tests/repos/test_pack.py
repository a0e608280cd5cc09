"""The packer tamrio.pack (tamrio pack, tamrio check-bundle) and the bundle key numbers."""

import base64
import pickle
import resource
import shutil
import signal
import subprocess
import sys

import pytest
from cryptography.fernet import Fernet

from checkout import ROOT
from tamrio import pack
from bundles import encrypt, png

FILES = {
    "images/pokemon/opponent/normal/0050-00.png": png(60, 60, 3),
    "images/pokemon/ally/0025-00.png": png(66, 80, 4),
    "images/pokemon/ally/0001-00.png": png(66, 80, 4),
    "readme.txt": b"a file that is not an image",
}


@pytest.fixture
def folder(tmp_path):
    root = tmp_path / "templates"
    for key, data in FILES.items():
        (root / key).parent.mkdir(parents=True, exist_ok=True)
        (root / key).write_bytes(data)
    return root


def test_build_keys_nested_files_in_sorted_order(folder):
    assert list(pack.build(folder).items()) == sorted(FILES.items())


def test_build_follows_a_manifest(folder):
    order = ["images/pokemon/ally/0025-00.png", "images/pokemon/ally/0001-00.png"]
    assert list(pack.build(folder, order)) == order
    with pytest.raises(ValueError, match="images/absent.png"):
        pack.build(folder, order + ["images/absent.png"])
    with pytest.raises(ValueError, match="more than once"):
        pack.build(folder, order + order[:1])


def test_pack_round_trip(folder):
    entries = pack.build(folder, list(FILES))
    bundle = pack.pack(entries)
    payload = pickle.loads(Fernet(pack.bundle_key()).decrypt(bundle))
    assert list(payload.items()) == list(FILES.items())
    assert pack.check(bundle) == (list(FILES), ["readme.txt: cv2 cannot decode the image"])
    other = (123456789, 0, -12345678, 99999)
    assert pack.check(pack.pack(entries, other), other)[0] == list(FILES)


@pytest.mark.parametrize("bundle, problem", [
    (pack.pack({"a.png": png(8, 8, 3)}, (1, 2, 3, 4)), "does not decrypt under this key"),
    (pack.pack({"a.png": png(8, 8, 3)})[:-8], "does not decrypt under this key"),
    (encrypt(b"not a pickle"), "not a pickle of a dict"),
    (encrypt(pickle.dumps({"a": pack.check})), "not a pickle of a dict: pickle stream: STACK_GLOBAL (0x93)"),
    (encrypt(pickle.dumps([b"x"])), "not a pickle of a dict: pickle stream: EMPTY_LIST (0x5d)"),
    (encrypt(pickle.dumps({"a.png": "text"})), "a.png: the value is str, not bytes"),
    (encrypt(pickle.dumps({5: png(8, 8, 3)})), "not a pickle of a dict: pickle stream: BININT1 (0x4b)"),
    # Python's pickle stops at STOP and takes what follows; the load refuses it.
    (encrypt(pickle.dumps({"a.png": png(8, 8, 3)}) + b"junk"), "not a pickle of a dict: pickle stream: "),
])
def test_check_reports_problems(bundle, problem):
    problems = pack.check(bundle)[1]
    assert len(problems) == 1 and problem in problems[0]


def test_bundle_key():
    assert pack.default_key_numbers() == (271828182, 314159265, 141421356, 17320)
    assert pack.bundle_key() == base64.urlsafe_b64encode(b"271828182314159265141421356" b"17320")
    # A minus sign goes ahead of the zeros, within the width.
    assert base64.urlsafe_b64decode(pack.bundle_key((-1, 20, 300, -4000))) == \
        b"-00000001" b"000000020" b"000000300" b"-4000"
    for numbers in [(1000000000, 0, 0, 0), (0, 0, -100000000, 0), (0, 0, 0, 123456),
                    (0, 0, 0), (0, 0, 0, 1.5)]:
        with pytest.raises(ValueError):
            pack.bundle_key(numbers)


def run_packer(*args, cwd):
    return subprocess.run([sys.executable, "-m", "tamrio", *map(str, args)],
                          cwd=cwd, capture_output=True, text=True, timeout=120)


def test_command_line(folder, tmp_path):
    images = [key for key in FILES if key.endswith(".png")]
    manifest = tmp_path / "manifest.txt"
    manifest.write_text("# packed in this order\n" + "\n".join(images) + "\n\n")
    out = tmp_path / "tamrio.dat"
    built = run_packer("pack", folder, "-o", out, "--manifest", manifest,
                       "--key-numbers", 1, 2, 3, 4, cwd=tmp_path)
    assert built.returncode == 0, built.stderr
    checked = run_packer("check-bundle", out, "--key-numbers", 1, 2, 3, 4, cwd=tmp_path)
    assert (checked.returncode, checked.stdout.split()) == (0, images)
    wrong = run_packer("check-bundle", out, cwd=tmp_path)
    assert wrong.returncode == 1 and "does not decrypt under this key" in wrong.stderr
    unfit = run_packer("pack", folder, "-o", out, "--key-numbers", 1, 2, 3, 123456, cwd=tmp_path)
    assert unfit.returncode == 2 and "key number 4 = 123456 does not fit in 5 characters" in unfit.stderr
    missing = run_packer("pack", tmp_path / "absent", "-o", out, cwd=tmp_path)
    assert missing.returncode == 1 and "no folder" in missing.stderr


@pytest.mark.parametrize("key, complaint", [
    ("images/pokemon/ally/0025.png", "expected images/pokemon/ally/NNNN-FF.png"),
    ("images/pokemon/ally/0050-00.v2.png", "expected images/pokemon/ally/NNNN-FF.png"),
    ("images/pokemon/ally/forms/0025-01.png", "expected images/pokemon/ally/NNNN-FF.png"),
    ("images/pokemon/opponent/rare/0025-00.png", "'rare' is not a template category"),
    ("images/pokemon/opponent/normal/pikachu.png", "expected images/pokemon/opponent/CATEGORY/NNNN-FF.png"),
])
def test_a_key_the_recognisers_cannot_answer_from_is_refused(folder, tmp_path, key, complaint):
    (folder / key).parent.mkdir(parents=True, exist_ok=True)
    (folder / key).write_bytes(png(8, 8, 3))
    with pytest.raises(ValueError, match=complaint):
        pack.build(folder)
    result = run_packer("pack", folder, "-o", tmp_path / "tamrio.dat", cwd=tmp_path)
    assert result.returncode == 1 and complaint in result.stderr
    assert not (tmp_path / "tamrio.dat").exists()
    bundle = pack.pack({key: png(8, 8, 3)})
    assert complaint in " ".join(pack.check(bundle)[1])


@pytest.mark.parametrize("key, warning", [
    ("images/pokemon/ally/25-0.png", "is not written as 0025-00.png: the preferred pass of the command "
                                     "screen will not try it"),
    ("images/pokemon/opponent/normal/0050-0.png", "is not written as 0050-00.png: a match rate kept for its "
                                                  "species' name would not apply to it"),
])
def test_a_key_not_written_as_the_formats_write_it_is_packed_with_a_warning(tmp_path, key, warning):
    folder = tmp_path / "templates"
    (folder / key).parent.mkdir(parents=True)
    (folder / key).write_bytes(png(8, 8, 3))
    assert list(pack.build(folder)) == [key]
    out = tmp_path / "tamrio.dat"
    result = run_packer("pack", folder, "-o", out, cwd=tmp_path)
    assert result.returncode == 0 and f"tamrio: warning: template key {key!r} {warning}" in result.stderr
    checked = run_packer("check-bundle", out, cwd=tmp_path)
    assert checked.returncode == 0 and warning in checked.stderr and "0 problem(s)" in checked.stderr


# A configuration the build refuses: a define, or a bundle-key.toml line
# replaced, and what the configure step says.
CONFIGURE_REFUSALS = [
    pytest.param(["-DTAMRIO_KEY_NUMBER_4=123456"], None,
                 "TAMRIO_KEY_NUMBER_4 = 123456 does not fit in 5 characters", id="number too long"),
    pytest.param([], ("widths = [9, 9, 9, 5]", "widths = [9, 9, 9, 4]"),
                 "bundle-key.toml's widths add up to 31: a Fernet key needs 32 bytes",
                 id="widths not 32"),
    pytest.param([], ("widths = [9, 9, 9, 5]", "widths = [9, 9, 14]"),
                 "bundle-key.toml must list exactly four widths, found 3", id="three widths"),
]


@pytest.fixture
def old_bundle(tmp_path):
    """A folder holding a good bundle, tamrio.dat, that a new build will replace."""
    target = tmp_path / "resources"
    target.mkdir()
    (target / "tamrio.dat").write_bytes(pack.pack({"images/old.png": png(8, 8, 3)}))
    return target


def test_build_replaces_the_bundle_in_one_rename(folder, old_bundle):
    assert run_packer("pack", folder, "-o", "tamrio.dat", cwd=old_bundle).returncode == 0
    assert [path.name for path in old_bundle.iterdir()] == ["tamrio.dat"]
    assert pack.check((old_bundle / "tamrio.dat").read_bytes())[0] == sorted(FILES)


# The packer is stopped at its worst moment: the new bundle is all in the
# temporary file and about to reach the disk, the rename not yet done.
KILLED_BEFORE_RENAME = """
import os, signal
from tamrio import cli, pack
pack.os.fsync = lambda descriptor: os.kill(os.getpid(), signal.SIGKILL)
cli.main(["pack", {folder!r}, "-o", "tamrio.dat"])
"""


def test_killed_packer_leaves_the_old_bundle(folder, old_bundle):
    old = (old_bundle / "tamrio.dat").read_bytes()
    code = KILLED_BEFORE_RENAME.format(folder=str(folder))
    killed = subprocess.run([sys.executable, "-c", code], cwd=old_bundle,
                            capture_output=True, timeout=120)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert (old_bundle / "tamrio.dat").read_bytes() == old
    assert pack.check(old) == (["images/old.png"], [])
    # What the killed packer wrote is only its temporary file.
    leftovers = [path for path in old_bundle.iterdir() if path.name != "tamrio.dat"]
    assert [path.name[:11] for path in leftovers] == [".tamrio.dat"]


def test_failed_write_leaves_the_old_bundle(folder, old_bundle):
    old = (old_bundle / "tamrio.dat").read_bytes()

    def small_files():
        # Writes past 16 bytes fail with EFBIG (the interpreter ignores SIGXFSZ).
        resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))

    failed = subprocess.run([sys.executable, "-m", "tamrio", "pack", str(folder), "-o", "tamrio.dat"],
                            cwd=old_bundle, capture_output=True, text=True, timeout=120,
                            preexec_fn=small_files)
    assert failed.returncode == 1 and "tamrio: error: cannot write tamrio.dat" in failed.stderr
    # The temporary file is gone too.
    assert [path.name for path in old_bundle.iterdir()] == ["tamrio.dat"]
    assert (old_bundle / "tamrio.dat").read_bytes() == old


@pytest.mark.skipif(shutil.which("cmake") is None and not (ROOT / ".venv/bin/cmake").exists(),
                    reason="cmake is not available")
@pytest.mark.parametrize("defines, replace, message", CONFIGURE_REFUSALS)
def test_configure_refuses_a_key_that_would_not_be_32_bytes(tmp_path, defines, replace, message):
    cmake = shutil.which("cmake") or str(ROOT / ".venv/bin/cmake")
    source = ROOT
    if replace is not None:
        # The refusal comes before any source file is needed.
        source = tmp_path / "source"
        source.mkdir()
        shutil.copy(ROOT / "CMakeLists.txt", source)
        toml = (ROOT / "bundle-key.toml").read_text()
        assert replace[0] in toml
        (source / "bundle-key.toml").write_text(toml.replace(*replace))
    result = subprocess.run(
        [cmake, "-S", str(source), "-B", str(tmp_path / "build"), *defines,
         f"-DPython_EXECUTABLE={sys.executable}"],
        capture_output=True, text=True, timeout=300)
    assert result.returncode != 0
    assert message in " ".join(result.stderr.split())


def test_missing_cryptography_is_explained(run_python):
    """Packing needs it; reading a bundle is the library's own layers' work."""
    bundle = pack.pack({"a.png": png(8, 8, 3)})
    run_python(f"""
sys.modules["cryptography"] = None
from tamrio import pack
try:
    pack.pack({{}})
except ImportError as error:
    assert "needs the 'cryptography' package" in str(error), error
else:
    raise AssertionError("packed without cryptography")
assert pack.check({bundle!r}) == (["a.png"], [])
""")
