# The template repository. Templates are reached from C through the module's
# export table (__pyx_capi__: _DAT, get, iterate); from Python only these show.
from types import CapsuleType
from typing import Iterator as Iterator

from cv2.typing import MatLike as MatLike

successful: bool
__pyx_capi__: dict[str, CapsuleType]

def _try_load() -> tuple[dict[str, MatLike], bool]: ...
