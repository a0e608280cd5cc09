"""Makes the README's picture of the report page, docs/history-page.png: four
matches of the shipped bundle's world watched with tamrio watch --record,
then tamrio history --html, drawn by a headless browser (Debian's
chromium-headless-shell).

    .venv/bin/python tools/make_history_page.py
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile

import cv2
import numpy as np

import videos

ROOT = pathlib.Path(__file__).resolve().parent.parent
RATE = 4
# Indices into the shipped world's species that the recognisers answer right.
GOOD = (1, 2, 3, 4, 5, 6, 9, 11, 14, 17, 21, 23, 27, 29, 32, 35, 37, 43, 45)


def season(species) -> list[videos.Shot]:
    """Four matches: each a team preview, the selection and a command screen."""
    rng = np.random.default_rng(3)
    shots = []
    for match in range(4):
        picks = [species[GOOD[int(i)]] for i in rng.choice(len(GOOD), size=10, replace=False)]
        # One opponent met in three matches, one in two.
        opponent = [species[GOOD[0]], species[GOOD[1]] if match % 2 else picks[6]] + picks[7:7 + match % 3 + 2]
        opponent = tuple(opponent[:6]) + (None,) * (6 - len(opponent[:6]))
        if match == 3:
            opponent = (picks[8], picks[9], species[GOOD[2]]) + (None,) * 3
        mine = tuple(picks[:6])
        scene = 10 * match
        shots += [videos.Shot("moving", 1.0, scene=scene + 1),
                  videos.Shot("opponent", 1.5, opponent, scene=scene + 2),
                  videos.Shot("selection", 1.5, mine, (match % 6,), scene=scene + 3),
                  videos.Shot("command", 1.5, mine[:4] + (None, None), (0,), scene=scene + 4)]
    return shots


def main() -> int:
    browser = shutil.which("chromium-headless-shell") or shutil.which("chromium")
    if browser is None:
        print("needs a headless browser: apt-get install chromium-headless-shell", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="tamrio-page-") as folder:
        folder = pathlib.Path(folder)
        shots = season(videos.species_of(videos.SHIPPED))
        videos.write_folder(videos.frames(videos.SHIPPED, shots, RATE), folder / "frames")
        database, page, shot = folder / "season.db", folder / "season.html", folder / "page.png"
        tamrio = [sys.executable, "-m", "tamrio"]
        subprocess.run(tamrio + ["watch", str(folder / "frames"), "--record", str(database)], check=True,
                       capture_output=True)
        subprocess.run(tamrio + ["history", str(database), "--html", str(page)], check=True, capture_output=True)
        subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        f"--screenshot={shot}", "--window-size=1500,1000", page.as_uri()],
                       check=True, capture_output=True)
        image = cv2.imread(str(shot))
    # The page's own margins and the empty space below it go.
    content = np.argwhere(np.any(np.abs(image.astype(int) - image[0, 0].astype(int)) > 8, axis=2))
    (top, left), (bottom, right) = content.min(axis=0), content.max(axis=0)
    image = image[max(0, top - 16):bottom + 16, max(0, left - 16):right + 16]
    out = ROOT / "docs" / "history-page.png"
    cv2.imwrite(str(out), image, [cv2.IMWRITE_PNG_COMPRESSION, 9])
    print(f"{out.relative_to(ROOT)}: {image.shape[1]} x {image.shape[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
