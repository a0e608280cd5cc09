"""How the watch follows a screen's appearance from frame to frame: when it
settles and is read, when a change is read again and reported as a
correction, and when the appearance ends. Frames here are small flat
images whose one slot region is a single level."""

import numpy as np
import pytest

from tamrio import watch

BOXES = {kind: [(0, 4, 0, 4)] for kind in ("selection", "command", "opponent")}


def frames(kind, level, count, team="A"):
    return [(kind, level, team)] * count


# Each row: the frames (kind or None, the slot region's level, the team a
# recognition of that frame would answer), and what came of them: (frame,
# appearance, correction) for each frame that was recognised, correction
# None when the team read was the one already reported.
CASES = [
    pytest.param(frames("selection", 100, 5), [(2, 1, False)], id="settles on its third frame"),
    pytest.param(frames("selection", 100, 2) + frames("selection", 104, 1) + frames("selection", 96, 1),
                 [(2, 1, False)], id="capture noise within the difference settles"),
    pytest.param([("opponent", level, "A") for level in (0, 40, 80, 120, 120, 120)], [(5, 1, False)],
                 id="a fade settles only once it ends"),
    pytest.param(frames("command", 100, 2) + [(None, 0, None)] + frames("command", 100, 2), [],
                 id="never three frames in a row: never read"),
    pytest.param(frames("selection", 100, 4) + frames("selection", 160, 3), [(2, 1, False), (6, 1, None)],
                 id="a change is read again, the same team no event"),
    pytest.param(frames("selection", 100, 4) + frames("selection", 160, 3, team="B"),
                 [(2, 1, False), (6, 1, True)], id="a change read differently corrects the appearance"),
    pytest.param(frames("selection", 100, 3) + frames("selection", 160, 2, team="B") + frames("selection", 100, 3),
                 [(2, 1, False)], id="a change that goes back before it settles is not read"),
    pytest.param(frames("opponent", 100, 3) + [(None, 0, None)] + frames("opponent", 100, 3, team="B"),
                 [(2, 1, False)], id="one frame without the screen keeps the appearance"),
    pytest.param(frames("opponent", 100, 3) + [(None, 0, None)] + frames("opponent", 160, 3, team="B"),
                 [(2, 1, False), (6, 1, True)], id="a change across one missing frame is a correction"),
    pytest.param(frames("opponent", 100, 3) + [(None, 0, None)] * 2 + frames("opponent", 100, 3),
                 [(2, 1, False), (7, 2, False)], id="two frames without the screen end the appearance"),
    pytest.param(frames("selection", 100, 3) + frames("command", 100, 3), [(2, 1, False), (5, 2, False)],
                 id="another screen ends it at once"),
]


@pytest.mark.parametrize("steps, expected", CASES)
def test_tracking(steps, expected):
    tracker = watch.Tracker(BOXES)
    seen = []
    for at, (kind, level, team) in enumerate(steps):
        if tracker.see(kind, np.full((8, 8, 3), level, np.uint8), None):
            seen.append((at, tracker.appearance.number, tracker.read(team)))
    assert seen == expected
