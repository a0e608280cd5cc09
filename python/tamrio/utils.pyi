from typing import Any

import numpy as np
import numpy.typing as npt

_SELECTED_LOWER: npt.NDArray[np.uint8]
_SELECTED_UPPER: npt.NDArray[np.uint8]
_KERNEL: str
_PATH: str
__pyx_capi__: dict[str, Any]

def match_template(first: npt.NDArray[np.uint8], second: npt.NDArray[np.uint8], /) -> float: ...
def match_template_above(first: npt.NDArray[np.uint8], second: npt.NDArray[np.uint8], floor: float, /) -> float: ...
def is_selected_color(color: npt.NDArray[np.uint8], /) -> bool: ...
