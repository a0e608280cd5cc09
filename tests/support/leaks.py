"""What repeated calls leave behind, for the leak tests: the growth of the
memory that tracemalloc traces (numpy's arrays included)."""

import gc
import tracemalloc


def traced_growth(call, times=3000, warm_up=100):
    """Bytes still allocated after `times` calls of call(), once `warm_up`
    calls have filled the caches."""
    for _ in range(warm_up):
        call()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(times):
            call()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def quietly(function, *arguments):
    """A call of function(*arguments) that lets ordinary exceptions pass."""
    def call():
        try:
            function(*arguments)
        except Exception:
            pass
    return call
