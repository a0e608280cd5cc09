"""Captures of the game as users have them, made into the screenshots that
the recognisers of ``tamrio.optera`` read: 1920 x 1080, full-range colour.

Capture cards and streaming tools record at 1280 x 720, 2560 x 1440 or
3840 x 2160; a window capture may carry black bars (letterbox, pillarbox) or
a few pixels of border; many capture cards deliver limited-range video
(levels 16 to 235). ``normalize`` undoes all three::

    screen, report = capture.normalize(cv2.imread("capture.png"))
    team = list(optera.recognize_opponent_team(screen))
"""

from typing import NamedTuple

import cv2
import numpy as np

from tamrio import _capture, _layout

SCREEN_SIZE = _layout.SCREEN_SIZE

# A crop this close to 16:9 (1366 x 768, a pixel lost to a soft bar edge) is
# taken as 16:9.
_ASPECT_TOLERANCE = 0.01

# What normalize() refuses, in its own name. tamrio._capture checks the same
# again, in its functions' names: it is also callable by itself.
_NOT_AN_ARRAY = "normalize() argument must be a numpy array (a BGR image), not {}"
_WRONG_TYPE = "normalize() argument must hold 8-bit unsigned samples (uint8), not {}"
_NOT_BGR = "normalize() argument must be a BGR image (rows x columns x 3), not of shape {}"
_EMPTY = "normalize() argument is an empty image ({} x {})"


class Normalization(NamedTuple):
    """What ``normalize`` did to a capture.

    source_size: (width, height) of the capture.
    crop: (x, y, width, height) of the game picture in the capture; the whole
        capture when it has no bars.
    scale: (horizontal, vertical) factors from the crop to 1920 x 1080.
    range_expanded: whether limited-range levels (16 to 235) were stretched
        to full range.
    is_16_9: whether the crop is 16:9; when it is not, the picture was
        stretched to 1920 x 1080 and answers may be wrong.
    """

    source_size: tuple[int, int]
    crop: tuple[int, int, int, int]
    scale: tuple[float, float]
    range_expanded: bool
    is_16_9: bool


def _check(image):
    if not isinstance(image, np.ndarray):
        raise TypeError(_NOT_AN_ARRAY.format(type(image).__name__))
    if image.dtype != np.uint8:
        raise TypeError(_WRONG_TYPE.format(image.dtype))
    if image.ndim != 3 or image.shape[2] != 3:
        raise ValueError(_NOT_BGR.format(image.shape))
    if image.size == 0:
        raise ValueError(_EMPTY.format(*image.shape[:2]))


def normalize(image: np.ndarray) -> tuple[np.ndarray, Normalization]:
    """The 1920 x 1080 full-range screenshot in a BGR capture, and what was done.

    The game picture is what is left when the uniform black or near-black
    lines along the capture's edges are cut. Where they were cut unevenly or
    leave no 16:9 picture, a dark scene touching an edge went with them; the
    picture is then the smallest 16:9 box in the middle of the capture around
    what is left, as bars are even. It is scaled to 1920 x 1080, with area
    interpolation when shrinking and bicubic when enlarging. Levels 16 to 235
    (hardly a sample below about 16 or above about 235, with some piled near
    both ends) are stretched to 0 to 255.

    A 1920 x 1080 full-range capture without bars comes back as the same
    object; one that only needed cropping comes back as a view into it.
    Anything else is a new array. The capture itself is never written.
    """
    _check(image)
    x, y, width, height = _capture.find_picture(image)
    rows, cols = image.shape[:2]
    picture = image if (width, height) == (cols, rows) else image[y:y + height, x:x + width]
    screen_width, screen_height = SCREEN_SIZE
    if (width, height) != SCREEN_SIZE and width >= screen_width and height >= screen_height:
        # Shrink first: area interpolation keeps every level within the
        # picture's own ends and averages noise away, and what is left to
        # read and expand is screenshot-sized.
        screenshot = cv2.resize(picture, SCREEN_SIZE, interpolation=cv2.INTER_AREA)
        expanded = _capture.is_limited_range(screenshot)
        if expanded:
            _capture.expand_range(screenshot, screenshot)
    else:
        # Levels before enlarging: bicubic overshoot at sharp edges would put
        # samples past both ends.
        expanded = _capture.is_limited_range(picture)
        if expanded:
            full = np.empty(picture.shape, np.uint8)
            _capture.expand_range(picture, full)
            picture = full
        screenshot = picture
        if (width, height) != SCREEN_SIZE:
            screenshot = cv2.resize(picture, SCREEN_SIZE, interpolation=cv2.INTER_CUBIC)
    report = Normalization(
        source_size=(cols, rows),
        crop=(x, y, width, height),
        scale=(screen_width / width, screen_height / height),
        range_expanded=expanded,
        is_16_9=abs(width * 9 / (height * 16) - 1) <= _ASPECT_TOLERANCE,
    )
    return screenshot, report
