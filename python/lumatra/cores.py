"""How many processors this process may use, what LUMATRA_THREADS asks for,
and the row loops that share Python-side work over those processors.

"Every core" is the processors of the process's affinity mask (a batch
system's allocation, taskset), bounded by a cgroup CPU quota when one is set
(a container given two CPUs of a large machine), never the machine's count.
The engine counts them (`lumatra_usable_cores`, what threads=0 means there);
this module hands that count to where Python decides first, e.g. how many
engine threads each worker of a local Dask cluster gets.
"""

from __future__ import annotations

import concurrent.futures
import os

import numpy as np

from . import _lib

#: The environment variable naming the engine's threads of a process; the
#: same meaning in every face: a whole number, 0 = every usable core.
THREADS_ENV = "LUMATRA_THREADS"
MAX_THREADS = 4096


def usable_cores() -> int:
    """Processors this process may run on: its affinity mask, bounded by the
    cgroup CPU quota (the engine's count, the one threads=0 means)."""
    return max(1, int(_lib.lib.lumatra_usable_cores()))


def threads_from_environment(environ=None):
    """LUMATRA_THREADS as a number of threads: None when unset or empty, 0
    resolved to usable_cores(). Raises ValueError for anything but a whole
    number from 0 to 4096, in the words every face uses."""
    text = (os.environ if environ is None else environ).get(THREADS_ENV, "").strip()
    if not text:
        return None
    try:
        n = int(text, 10)
    except ValueError:
        n = -1
    if not 0 <= n <= MAX_THREADS:
        raise ValueError(f"{THREADS_ENV} must be a whole number from 0 (every core) to "
                         f"{MAX_THREADS} (got \"{text}\")")
    return usable_cores() if n == 0 else n


class SharedPool:
    """A pool of `threads()` threads made at its first use and kept for the
    process (one set for every writer of a run, and for every band of a
    cluster worker): ``pool()`` is the executor. A forked child, whose copy
    of the pool has no threads, makes its own."""

    def __init__(self, threads, name):
        self._threads = threads
        self._name = name
        self._pool = None
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=self._forget)

    def __call__(self):
        if self._pool is None:
            self._pool = concurrent.futures.ThreadPoolExecutor(
                self._threads(), thread_name_prefix=self._name)
        return self._pool

    def _forget(self):
        self._pool = None


def for_each_band(n, fn, threads=None, min_band=1):
    """Calls fn(start, stop) over contiguous bands of range(n) on `threads`
    threads (default every usable core) and returns the results in order:
    the row loops of the corrections, whose numpy work runs without the GIL."""
    threads = usable_cores() if threads is None else max(1, int(threads))
    k = max(1, min(threads, n // max(1, min_band)))
    edges = np.linspace(0, n, k + 1).round().astype(int)
    bands = [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:]) if b > a]
    if len(bands) <= 1:
        return [fn(a, b) for a, b in bands]
    with concurrent.futures.ThreadPoolExecutor(len(bands),
                                               thread_name_prefix="lumatra-correct") as ex:
        return list(ex.map(lambda ab: fn(*ab), bands))
