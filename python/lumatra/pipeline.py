"""The tool's reading, correcting, reconstructing and writing of a volume.

A job is a sequence of independent bands of detector rows: read + correct
(`stages.read_band`) -> reconstruct (`stages.reconstruct_band`) -> write (an `output`
writer, which takes bands in any order and appears under its name only when
complete). `run_recon` runs them in this process, reading the next band while
the engine works on this one and writing the previous; `cluster.run_recon`
runs the same two first steps as tasks on a Dask cluster. A new correction
is a stage of `stages.CHAIN`, which `stages.read_band` walks, so both paths take it.
"""

from __future__ import annotations

import dataclasses
import queue
import signal
import threading
import time

import numpy as np

from . import correct as _correct
from ._shared import aligned_empty
from . import stages as _stages


class Terminated(KeyboardInterrupt):
    """SIGTERM, handled like Ctrl-C (clean up, exit 143)."""


def correction_threads():
    """Threads of the corrections while the engine reconstructs beside them:
    a quarter of the cores (at least 2). They cost about a seventh of the
    engine's CPU time, so they keep ahead of it; on every core they would
    take the engine's workers off their cores in the middle of a pair."""
    from .cores import usable_cores

    return max(2, usable_cores() // 4)


class _StopRun(Exception):
    """A stage saw the run stop while it waited."""


def _put(q, item, stop):
    """Puts unless the run is stopping; False then."""
    while not stop.is_set():
        try:
            q.put(item, timeout=0.1)
            return True
        except queue.Full:
            pass
    return False


def _get(q, stop):
    """The next item, or None once the run is stopping."""
    while not stop.is_set():
        try:
            return q.get(timeout=0.1)
        except queue.Empty:
            pass
    return None


class _Signals:
    """While bands are in flight, Ctrl-C and SIGTERM only set a flag and stop
    the run; the threads then finish their step and leave, and the main
    thread raises once they are gone. An exception raised by a signal
    handler in the middle of a queue or lock operation could leave that lock
    held, and the clean-up would then wait on it for ever."""

    def __init__(self, stop):
        self.stop = stop
        self.received = None
        self.old = {}

    def _handler(self, signum, frame):
        if self.received is None:
            self.received = signum
        self.stop.set()

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGINT, signal.SIGTERM):
                self.old[sig] = signal.signal(sig, self._handler)
        return self

    def __exit__(self, *exc):
        for sig, old in self.old.items():
            signal.signal(sig, old)
        if self.received == signal.SIGTERM:
            raise Terminated()
        if self.received is not None:
            raise KeyboardInterrupt()


def _split_even(first, count, parts):
    """(first, count) cut into bands of the given fractions, each even but
    the last (so the engine pairs slices as in one call)."""
    out = []
    for f in parts:
        k = int(count * f)
        k -= k % 2
        if k < 2 or k >= count:
            continue
        out.append((first, k))
        first, count = first + k, count - k
    return out + [(first, count)]


def _ramped(bands):
    """The first band cut into a quarter, a quarter and a half, and the last
    one into a half, a quarter and a quarter: the engine starts after a
    short read instead of a whole band's, and the write nothing overlaps at
    the end is a short one."""
    if len(bands) < 2:
        return bands
    head = _split_even(*bands[0], (0.25, 1 / 3))
    tail = _split_even(*bands[-1], (0.5, 0.5))
    return head + list(bands[1:-1]) + tail


def run_recon(scan, options, rows, writer, plan, bands, progress=None, previews=None,
              overlap=True):
    """Reads, reconstructs and writes every band. `rows` is the range of
    selected detector rows, `bands` from band_plan; `progress(n)` is told
    each finished slice. Returns the summed correction Stats (with the time
    each stage was busy in `.busy`). The writer is not committed here.

    Three threads, one per stage, joined by queues of one band each: the
    next band is read and corrected while the engine works on this one, and
    the last one is written meanwhile. Any failure or signal stops all three
    at their next step."""
    if overlap:
        bands = _ramped(bands)
    stats = _correct.Stats()
    side = plan.image_shape[0]
    stop = threading.Event()
    busy = stats.busy = {"read": 0.0, "reconstruct": 0.0, "write": 0.0}
    # A tilted axis: rows moved by whole elements as read, the rest by the engine.
    engine_tilt = _stages.engine_takes_tilt(scan, options)

    def read(band):
        t = time.monotonic()
        first, count = band
        sel = rows[first:first + count]
        checksum = getattr(writer, "read_checksum", None)
        threads = correction_threads() if overlap else None
        if checksum is None:
            res = _stages.read_band(scan, options, sel.start, sel.stop, sel.step, threads=threads,
                                    whole_moves=engine_tilt)
        else:
            # What the band was made from, for a run that continues the output.
            res, crc = checksum.take(_stages.read_band, scan, options, sel.start, sel.stop, sel.step,
                                     threads=threads, whole_moves=engine_tilt)
            writer.inputs_read(first, count, crc)
        busy["read"] += time.monotonic() - t
        return res

    # Output buffers go round (reconstructed into, queued, written, free
    # again) instead of being allocated for every band: fresh pages cost the
    # kernel's zeroing each time. Three are in flight at most.
    longest = max(c for _, c in bands)
    free = queue.Queue()
    made = [0]

    def take_buffer(count):
        if made[0] < 3 and free.empty():
            made[0] += 1
            # Page-aligned, so float32 slices go from here to the disk
            # without a copy where the writer can write directly.
            return aligned_empty((longest, side, side), np.float32)
        buf = _get(free, stop)
        if buf is None:
            raise _StopRun()
        return buf

    def write(band, slices, buf):
        t = time.monotonic()
        writer.write(band[0], slices)
        if previews is not None:
            previews.add(band[0], slices)
        busy["write"] += time.monotonic() - t
        free.put(buf)

    def recon(band, sino_stats):
        sino, st = sino_stats
        stats.add(st)
        buf = take_buffer(band[1])
        out = buf[:band[1]]
        base = [0]

        def cb(done, total):
            if progress is not None:
                progress(done - base[0])
                base[0] = done
            return stop.is_set()

        t = time.monotonic()
        sel = rows[band[0]:band[0] + band[1]]
        shifts = (_stages.tilt_axis_shifts(options, sel.start, sel.stop, sel.step)
                  if engine_tilt else None)
        _stages.reconstruct_band(plan, sino, out=out, progress=cb, options=options,
                                 axis_shifts=shifts)
        busy["reconstruct"] += time.monotonic() - t
        return out, buf

    if not overlap:
        for band in bands:
            write(band, *recon(band, read(band)))
        return stats

    failures = []
    read_q = queue.Queue(maxsize=1)
    write_q = queue.Queue(maxsize=1)

    def stage(body):
        def run():
            try:
                body()
            except BaseException as e:  # noqa: B902 - handed to the main thread
                if not stop.is_set():
                    failures.append(e)
                stop.set()
        return run

    def reader():
        for band in bands:
            if not _put(read_q, (band, read(band)), stop):
                return
        _put(read_q, None, stop)

    def reconstructor():
        while True:
            item = _get(read_q, stop)
            if item is None:
                break
            band, res = item
            if not _put(write_q, (band, *recon(band, res)), stop):
                return
        _put(write_q, None, stop)

    def writer_loop():
        while True:
            item = _get(write_q, stop)
            if item is None:
                return
            write(*item)

    threads = [threading.Thread(target=stage(f), name=f"lumatra-{n}", daemon=True)
               for n, f in (("read", reader), ("reconstruct", reconstructor),
                            ("write", writer_loop))]
    with _Signals(stop):
        for t in threads:
            t.start()
        # The writer ends last on success; on a stop every stage leaves at
        # its next step (the engine at its next slice).
        for t in threads[::-1]:
            while t.is_alive():
                t.join(timeout=0.1)
    if failures:
        raise failures[0]
    return stats
