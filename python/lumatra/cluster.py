"""Reconstruction on a Dask cluster.

Slices are independent, so a volume spreads over machines by bands of
detector rows. Dask's distributed scheduler does the scheduling, the
transport and the recovery from lost workers; this module only says what one
task is and keeps the engine's plans alive in each worker between tasks.

- ``reconstruct_dask(data, ...)``: a Dask array of projections
  ``(n_angles, n_rows, n_det)`` (or sinograms) in, a lazy Dask array of
  slices ``(n_rows, N, N)`` out, one task per band of rows.
- ``run_recon(...)``: the command-line tool's bands on a cluster. Each task
  opens the scan file itself (it must be on a file system every worker sees)
  and returns its slices; the client writes them through the same writers as
  the single-machine tool, so the output appears whole or not at all.
- ``connect(...)``: a Client for a scheduler address or scheduler file, or a
  local cluster of N worker processes, with every wait bounded.

A worker process keeps one plan per geometry (a small cache under a lock) and
runs one reconstruction at a time on ``worker_threads()`` engine threads, so
workers are meant to have two task slots (``dask worker --nthreads 2``: one
task reads, corrects and stores its band while the other's band is in the
engine) and give the engine their cores through LUMATRA_THREADS (unset or
0: the cores the process may use).

Bit-identity: the engine pairs slices (0, 1), (2, 3), ... within a call, so
every band but the last holds an even number of rows counted from the first
reconstructed row, as in ``stages.band_plan``. The bands then give the bits of
one whole call on any worker, with any number of threads, as long as every
process makes the same FFT plans. A measured plan is chosen by timing, which
may pick another algorithm (other last bits) in another process; so the
client plans once and ships its FFTW wisdom with every task, and each worker
imports it before planning: the cluster gives the client's own bits at every
planning level.
"""

from __future__ import annotations

import collections
import concurrent.futures
import dataclasses
import hashlib
import logging
import math
import os
import threading
import time

import numpy as np

from . import correct as _correct
from . import scan as _scan
from ._core import (LumatraError, Plan, add_wisdom, borrowed_plan, estimate, library_version,
                    plan_cache_counts, wisdom_bytes)
from .cores import THREADS_ENV, threads_from_environment, usable_cores
from .options import geometry, make_plan
from .stages import band_plan, engine_takes_tilt, read_band, reconstruct_band, tilt_axis_shifts

__all__ = ["reconstruct_dask", "connect", "run_recon", "worker_threads", "worker_stats",
           "ChunkError", "ClusterError", "THREADS_ENV", "DEFAULT_CHUNK_ROWS"]

#: Rows per task when nothing else decides it (see docs/performance.md, "On a
#: Dask cluster": at 1024 x 720 the distributed path then costs under 5%).
DEFAULT_CHUNK_ROWS = 32


class ClusterError(RuntimeError):
    """The scheduler could not be reached, has no workers, or lost them all."""


class ChunkError(LumatraError):
    """A band of rows failed on a worker. ``rows`` is (first, stop) of the
    band in the result, ``code`` the library's status."""

    def __init__(self, message, code=LumatraError.ARGUMENT, rows=None):
        super().__init__(message, code)
        self.rows = rows

    def __reduce__(self):
        # Exceptions cross to the client pickled; keep the code and rows.
        return (ChunkError, (self.args[0], self.code, self.rows))


# ---------------------------------------------------------------- in the worker

def worker_threads(threads=None):
    """Engine threads for a call in this process: `threads` when positive,
    else LUMATRA_THREADS (0: every usable core), else the cores this process
    may use (its affinity mask within its cgroup's CPU quota), not every
    core of the machine."""
    if threads:
        return int(threads)
    try:
        n = threads_from_environment()
    except ValueError as e:
        raise LumatraError(str(e)) from None
    return usable_cores() if n is None else n


# One lock for the plans and the engine: a worker process runs one
# reconstruction at a time, on all the threads it was given, and a plan is
# never closed under a running call. Another for the open scans and their
# reading, so a worker with two task slots reads one band while the engine
# works on another.
_lock = threading.Lock()
_read_lock = threading.Lock()
_KEEP = 2  # scans kept open per process
_scans = collections.OrderedDict()
_stats = {"scans_opened": 0, "tasks": 0, "pid": None}
_wisdom_taken = []  # digests of the clients' wisdom imported, in order


def worker_stats():
    """What this process has done: plans made, scans opened, tasks run,
    wisdom imported (for checking that plans are reused across tasks and
    made from the client's wisdom)."""
    made, kept = plan_cache_counts()
    return dict(_stats, pid=os.getpid(), plans_made=made, plans_cached=kept,
                wisdom=list(_wisdom_taken))


def _wisdom_digest(wisdom):
    return hashlib.sha1(wisdom).hexdigest() if wisdom else None


def _take_wisdom(wisdom):
    """Imports the client's wisdom once per process (under _lock, before any
    planning that should follow it); its digest keys the plans made after."""
    digest = _wisdom_digest(wisdom)
    if digest is not None and digest not in _wisdom_taken:
        add_wisdom(wisdom)
        _wisdom_taken.append(digest)
    return digest


def client_wisdom(n_ang, n_det, theta=None, center=None, **options):
    """The wisdom the workers should plan with: this process's, after making
    (once, on one thread: the FFT plans do not depend on it) the plan of
    these options here. None for estimate planning, which times nothing."""
    if str(options.get("planning", "measure")).lower() == "estimate":
        return None
    with Plan(n_ang, n_det, theta, center, **dict(options, threads=1)):
        pass
    return wisdom_bytes()


def _cached(cache, key, make, close):
    hit = cache.get(key)
    if hit is None:
        hit = make()
        cache[key] = hit
        while len(cache) > _KEEP:
            _, old = cache.popitem(last=False)
            close(old)
    else:
        cache.move_to_end(key)
    return hit


def _reconstruct_with_cached_plan(sino, n_ang, n_det, theta, center, options, digest,
                                  options_record=None, axis_shifts=None):
    """sino reconstructed on the process's plan of these parameters: the
    package's one plan cache (the one `reconstruct` keeps), keyed by them and
    by the digest of the wisdom imported."""
    with borrowed_plan("reconstruct", n_ang, n_det, theta, center, options,
                       salt=(digest,)) as plan:
        if options_record is None:
            return plan.reconstruct(sino)
        return reconstruct_band(plan, sino, options=options_record, axis_shifts=axis_shifts)


def _recon_block(block, n_ang, n_det, theta, center, options, threads, wisdom,
                 block_info=None):
    """One task of reconstruct_dask: sinograms (k, n_ang, n_det) -> slices."""
    rows = None
    if block_info is not None and None in block_info:
        rows = tuple(block_info[None]["array-location"][0])
    sino = np.ascontiguousarray(block, dtype=np.float32)
    opts = dict(options, threads=worker_threads(threads))
    try:
        with _lock:
            _stats["tasks"] += 1
            digest = _take_wisdom(wisdom)
            return _reconstruct_with_cached_plan(sino, n_ang, n_det, theta, center, opts,
                                                 digest)
    except LumatraError as e:
        where = f"rows {rows[0]}..{rows[1] - 1}" if rows else "a chunk"
        raise ChunkError(f"{where}: {e}", e.code, rows) from None


@dataclasses.dataclass(frozen=True)
class _StoredRows:
    """An HDF5 dataset or a Zarr array on a file system the workers see:
    each task opens it and reads its own rows, so the graph has a task per
    band and the scan crosses the network no more than once."""

    kind: str         # "hdf5" or "zarr"
    path: str
    name: str
    shape: tuple
    dtype: str
    sinograms: bool

    @classmethod
    def of(cls, data, sinograms):
        try:
            import h5py

            if isinstance(data, h5py.Dataset):
                return cls("hdf5", os.path.abspath(data.file.filename), data.name,
                           tuple(data.shape), data.dtype.str, sinograms)
        except ImportError:
            pass
        try:
            import zarr

            if isinstance(data, zarr.Array) and isinstance(data.store, zarr.DirectoryStore):
                return cls("zarr", os.path.abspath(data.store.path), data.path,
                           tuple(data.shape), data.dtype.str, sinograms)
        except ImportError:
            pass
        return None

    def sinogram_rows(self, r0, r1):
        """Rows r0..r1 as sinograms (rows, angles, columns), float32."""
        if self.kind == "hdf5":
            f = _scan.open_h5_for_bands(self.path)
            try:
                d = f[self.name]
                block = d[r0:r1] if self.sinograms else d[:, r0:r1, :]
            finally:
                f.close()
        else:
            import zarr

            d = zarr.open_array(zarr.DirectoryStore(self.path), path=self.name, mode="r")
            block = d[r0:r1] if self.sinograms else d[:, r0:r1, :]
        block = np.asarray(block, dtype=np.float32)
        return block if self.sinograms else np.ascontiguousarray(block.transpose(1, 0, 2))


def _recon_stored(stored, r0, r1, n_ang, n_det, theta, center, options, threads, wisdom):
    """One task of reconstruct_dask on a stored array: reads rows r0..r1."""
    try:
        sino = stored.sinogram_rows(r0, r1)
    except (OSError, KeyError, ValueError) as e:
        raise ChunkError(f"rows {r0}..{r1 - 1}: cannot read {stored.path}: {e}",
                         LumatraError.ARGUMENT, (r0, r1)) from None
    return _recon_block(sino, n_ang, n_det, theta, center, options, threads, wisdom,
                        block_info={None: {"array-location": [(r0, r1)]}})


def _graph_setup(n_ang, n_det, theta, center, chunk_rows, options):
    """(theta as float64, the slices' side, the client's wisdom, rows per
    task) of a lazy reconstruction. The options are checked here, before
    any task runs."""
    if theta is not None:
        theta = np.ascontiguousarray(theta, dtype=np.float64)
    side = estimate(n_ang, n_det, theta, center, **dict(options, threads=1))["image_side"]
    wisdom = client_wisdom(n_ang, n_det, theta, center, **options)
    k = DEFAULT_CHUNK_ROWS if chunk_rows is None else int(chunk_rows)
    return theta, side, wisdom, max(2, k - k % 2)


def _reconstruct_stored(stored, theta, center, chunk_rows, threads, options):
    import dask
    import dask.array as da

    shape = stored.shape
    n_rows, n_ang, n_det = (shape[0], shape[1], shape[2]) if stored.sinograms else \
        (shape[1], shape[0], shape[2])
    theta, side, wisdom, k = _graph_setup(n_ang, n_det, theta, center, chunk_rows, options)
    blocks = []
    for r0 in range(0, n_rows, k):
        r1 = min(r0 + k, n_rows)
        task = dask.delayed(_recon_stored, pure=True)(stored, r0, r1, n_ang, n_det, theta,
                                                     center, dict(options), threads, wisdom)
        blocks.append(da.from_delayed(task, shape=(r1 - r0, side, side), dtype=np.float32))
    return da.concatenate(blocks, axis=0)


def _as_dask(data):
    import dask.array as da

    return data if isinstance(data, da.Array) else da.asarray(data)


def reconstruct_dask(data, theta=None, center=None, *, sinograms=False, chunk_rows=None,
                     threads=None, **options):
    """A lazy Dask array of slices from a Dask array of projections.

    ``data`` is ``(n_angles, n_rows, n_det)`` projections, or with
    ``sinograms=True`` ``(n_rows, n_angles, n_det)`` sinograms (a numpy array
    is wrapped). The result is ``(n_rows, N, N)`` float32 in chunks of
    ``chunk_rows`` rows (rounded down to an even number, at least 2; default
    DEFAULT_CHUNK_ROWS), each reconstructed by one task. A worker process
    makes one plan per geometry and reuses it for all its tasks.

    An HDF5 dataset (``h5py.Dataset``) or a Zarr array in a folder store may
    be given as it is: each task then opens it on its worker (it must be on
    a file system every worker sees) and reads only its rows, so the graph
    has one task per band and no data cross between workers. A Dask array
    is rechunked to whole angles per band, which for projections stored
    one angle per chunk costs a task for every (angle chunk, band) pair and
    a transpose across the cluster.

    ``theta``, ``center`` and the other keywords are those of
    ``lumatra.reconstruct``. ``threads`` is the engine's threads in each
    worker; None: the worker's LUMATRA_THREADS, else its cores. The result
    equals this process's ``lumatra.reconstruct`` with the same options bit
    for bit: unless planning is "estimate", the plan is made here once and
    its FFTW wisdom goes with the tasks. A band that fails raises
    ``ChunkError`` (a LumatraError) naming its rows.
    """
    import dask.array as da
    from dask.base import tokenize

    for bad in ("progress", "out"):
        if bad in options:
            raise LumatraError(f"{bad}= has no meaning for a lazy array (use dask's own "
                               "progress bars and compute into your own storage)")
    stored = _StoredRows.of(data, sinograms)
    if stored is not None and len(stored.shape) == 3 and np.dtype(stored.dtype).kind in "biuf":
        return _reconstruct_stored(stored, theta, center, chunk_rows, threads, options)
    arr = _as_dask(data)
    if sinograms and arr.ndim == 2:
        arr = arr[None]
    if arr.ndim != 3:
        raise LumatraError("data have shape {}; expected {}".format(
            arr.shape, "(n_rows, n_angles, n_det)" if sinograms else "(n_angles, n_rows, n_det)"))
    if any(np.isnan(s) for s in arr.shape):
        raise LumatraError("data of unknown shape (compute the chunk sizes first)")
    if arr.dtype.kind not in "biuf":
        raise LumatraError(f"data must hold real numbers, not {arr.dtype}")
    sino = arr if sinograms else arr.transpose(1, 0, 2)
    n_rows, n_ang, n_det = (int(s) for s in sino.shape)
    theta, side, wisdom, k = _graph_setup(n_ang, n_det, theta, center, chunk_rows, options)
    sino = sino.rechunk({0: k, 1: -1, 2: -1})
    return da.map_blocks(
        _recon_block, sino, n_ang, n_det, theta, center, dict(options), threads, wisdom,
        dtype=np.float32, chunks=(sino.chunks[0], (side,), (side,)),
        meta=np.empty((0, 0, 0), np.float32),
        name="lumatra-recon-" + tokenize(sino.name, n_ang, n_det, theta, center,
                                          sorted(options.items(), key=str), threads, k,
                                          _wisdom_digest(wisdom)))


# ---------------------------------------------------------------- the tool's bands

def _file_identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_mtime_ns, st.st_size)


def _rows_text(r0, r1, step):
    last = r0 + ((r1 - 1 - r0) // step) * step
    return f"rows {r0}..{last}" + (f" step {step}" if step != 1 else "")


def _band_task(source, options, r0, r1, step, expect, wisdom=None, sink=None, first=None,
               mid=None, resliced=None):
    """One band of the tool from picklable arguments: reads its rows from the
    scan file, corrects them, reconstructs them with this process's plan
    (made from the client's `wisdom`). Returns (slices, correction Stats),
    or, given a `sink` (output/band_sinks.py), stores the slices as slices
    `first`.. of the unfinished output itself and returns (its Receipt,
    Stats): the volume then never passes through the client. With
    `resliced` (a Reslice), the projections are read from its copy of the
    scan in sinogram order instead of from the file."""
    options = dataclasses.replace(options, threads=worker_threads(options.threads))
    # A file rewritten under the same name is a new scan, not the cached one.
    key = (source, _file_identity(source.path))

    def open_it():
        _stats["scans_opened"] += 1
        return _scan.open_scan(source)

    with _read_lock:
        scan = _cached(_scans, key, open_it, lambda s: s.close())
        seen = (scan.n_angles, scan.n_rows, scan.n_det)
        if expect is not None and seen != tuple(expect):
            raise _scan.InputError(
                f"the worker on {os.uname().nodename} sees {source.path} as {seen[0]} angles x "
                f"{seen[1]} rows x {seen[2]} elements, the client {expect[0]} x {expect[1]} x "
                f"{expect[2]}: the scan must be the same file on a file system every worker sees")
        crc = None
        # A tilted axis as the single-machine tool moves it: whole elements
        # as read, the rest by the engine (stages.engine_takes_tilt).
        engine_tilt = resliced is None and engine_takes_tilt(scan, options)
        if resliced is not None:
            sino, stats = read_band(resliced.scan_view(scan), options, r0, r1, step)
        else:
            # The checksum of the raw data the band is made from, as the
            # single-machine tool notes it for a run that continues the output.
            from .record import ReadChecksum

            checksum = getattr(scan, "_read_checksum", None)
            if checksum is None:
                checksum = scan._read_checksum = ReadChecksum(scan)
            (sino, stats), crc = checksum.take(read_band, scan, options, r0, r1, step,
                                               whole_moves=engine_tilt)
        stats.read_crc = crc
    try:
        with _lock:
            _stats["tasks"] += 1
            digest = _take_wisdom(wisdom)
            g = geometry(scan, options)
            shifts = tilt_axis_shifts(options, r0, r1, step) if engine_tilt else None
            slices = _reconstruct_with_cached_plan(sino, g.n_angles, g.n_det, g.theta, g.center,
                                                   options.plan_options(), digest,
                                                   options_record=options, axis_shifts=shifts)
    except LumatraError as e:
        raise ChunkError(f"{_rows_text(r0, r1, step)}: {e}", e.code, (r0, r1)) from None
    if sink is None:
        return slices, stats
    del sino
    return sink.write(first, slices, mid), stats


@dataclasses.dataclass(frozen=True)
class Reslice:
    """A copy of a scan's raw projections in sinogram order (rows, angles,
    columns), on a file system every worker sees: made once by tasks that
    each read whole compressed chunks of a range of projections (each chunk
    decompressed once), then read by the band tasks row by row. For scans
    whose compressed chunks span many more detector rows than a task's band,
    which every band would otherwise decompress again."""

    path: str
    shape: tuple          # the file's (angles, rows, columns)
    dtype: str
    dataset: str
    scan_path: str

    @property
    def nbytes(self):
        return int(np.prod(self.shape, dtype=np.int64)) * np.dtype(self.dtype).itemsize

    def create(self):
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            os.ftruncate(fd, self.nbytes)
        finally:
            os.close(fd)

    def remove(self):
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def pieces(self, rows, chunks, workers=1, block_bytes=128 * 2**20):
        """(a0, a1, r0, r1): whole chunks of projections a0..a1 and detector
        rows r0..r1 (the chunk rows that `rows`, detector rows, touch), at
        most `block_bytes` each and at least two for each of `workers`."""
        n_ang, n_rows, n_det = self.shape
        ca, cr = int(chunks[0]), int(chunks[1])
        per_angle = cr * n_det * np.dtype(self.dtype).itemsize
        n_row_ranges = -(-(rows.stop - (rows.start - rows.start % cr)) // cr)
        share = n_ang * per_angle * n_row_ranges // max(1, 2 * workers)
        block = max(per_angle * ca, min(block_bytes, share))
        g = max(ca, block // max(1, per_angle) // ca * ca)
        first, stop = rows.start - rows.start % cr, rows.stop
        return [(a, min(a + g, n_ang), r, min(r + cr, n_rows))
                for r in range(first, stop, cr) for a in range(0, n_ang, g)]

    def copy(self, a0, a1, r0, r1):
        """Projections a0..a1 of detector rows r0..r1 from the file into the
        copy (done on a worker)."""
        f = _scan.open_h5_for_bands(self.scan_path)
        try:
            block = np.ascontiguousarray(f[self.dataset][a0:a1, r0:r1, :])
        finally:
            f.close()
        n_ang, _, n_det = self.shape
        item = np.dtype(self.dtype).itemsize
        from .output.commit import pwrite_all

        fd = os.open(self.path, os.O_WRONLY)
        try:
            for k, r in enumerate(range(r0, r1)):
                pwrite_all(fd, block[:, k, :], ((r * n_ang) + a0) * n_det * item)
        finally:
            os.close(fd)
        return block.nbytes

    def scan_view(self, scan):
        """The scan with its projections read from the copy."""
        n_ang, n_rows, n_det = self.shape
        return scan.reading_sinograms_from(np.memmap(self.path, np.dtype(self.dtype), "r",
                                                     shape=(n_rows, n_ang, n_det)))


def _reslice_task(resliced, a0, a1, r0, r1):
    return resliced.copy(a0, a1, r0, r1)


def plan_reslice(source, rows, k, bin_rows, folder, log=None):
    """A Reslice for a scan whose compressed chunks span more than 1.25x a
    task's detector rows, when the copy fits beside the output (else None,
    with a warning: every band then decompresses its chunks again)."""
    import shutil

    try:
        with _scan.open_scan(source) as scan:
            d = getattr(scan._data, "d", None)
            if d is None or d.chunks is None or scan._sino_order or \
                    not isinstance(scan._frames, slice):
                return None
            if not (d.compression or d._filters) or d.chunks[1] <= 1.25 * k * bin_rows:
                return None
            shape, dtype, dataset = tuple(d.shape), d.dtype.str, d.name
            chunks = tuple(d.chunks)
    except Exception:
        return None
    name = os.path.join(folder, f".lumatra-reslice-{os.getpid()}-{time.time_ns()}.raw")
    r = Reslice(name, shape, dtype, dataset, os.path.abspath(source.path))
    free = shutil.disk_usage(folder).free
    if free < r.nbytes * 1.05:
        if log is not None:
            log.warning(f"the scan's compressed chunks span {chunks[1]} detector rows, but its "
                        f"copy in sinogram order ({_size_text(r.nbytes)}) does not fit in "
                        f"{folder} ({_size_text(free)} free): every task decompresses its chunks")
        return None
    return r, chunks


def _reduce_task(sink, level, z0, z1):
    """One piece of an OME-Zarr pyramid level, made on a worker."""
    return sink.reduce(level, z0, z1)


def _probe(paths, outputs=()):
    """Runs on each worker before a job: can it import the package and load
    the library, does it see the input files, can it write the unfinished
    output, how many threads will it use."""
    out = {"host": os.uname().nodename}
    try:
        # The worker has imported the package to unpickle this function.
        from ._version import __version__

        out["version"] = __version__
        out["library"] = library_version()
        out["threads"] = worker_threads()
    except BaseException as e:  # noqa: B902 - reported to the client
        out["error"] = f"{type(e).__name__}: {e}"
        return out
    out["missing"] = [p for p in paths if not os.path.exists(p)]
    out["unwritable"] = [p for p in outputs if not os.access(p, os.W_OK)]
    return out


class Session:
    """A Client, and the local cluster behind it when one was started. Use as
    a context manager; closing takes bounded time."""

    def __init__(self, client, cluster=None, address="", config=None):
        self.client = client
        self.cluster = cluster
        self.address = address
        self._config = config

    def n_workers(self):
        return len(self.client.scheduler_info().get("workers", {}))

    def n_slots(self):
        """Task slots of all workers (a worker's --nthreads)."""
        workers = self.client.scheduler_info().get("workers", {})
        return sum(max(1, int(w.get("nthreads", 1))) for w in workers.values())

    def close(self):
        try:
            self.client.close(timeout=10)
        except Exception:
            pass
        if self.cluster is not None:
            try:
                self.cluster.close(timeout=20)
            except Exception:
                pass
        config, self._config = self._config, None
        if config is not None:
            config.__exit__(None, None, None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def link_settings(seconds):
    """Dask settings under which a connection that stops answering (a cut
    link, a host that hangs) fails after `seconds` instead of TCP's own
    timeouts (Dask's 30 s, the kernel's minutes), and a worker that stops
    sending heartbeats is given up after a few of them."""
    s = max(1.0, float(seconds))
    # Dask's TCP keep-alive needs at least 11 s (ten probes a second apart);
    # the scheduler's heartbeat deadline notices a silent worker sooner.
    return {"distributed.comm.timeouts.connect": f"{s:g}s",
            "distributed.comm.timeouts.tcp": f"{max(11.0, s):g}s",
            "distributed.scheduler.worker-ttl": f"{max(3.0, 2 * s):g}s",
            "distributed.worker.heartbeat-interval": f"{min(1.0, s / 4):g}s"}


def _settings_env(settings):
    """The same settings as environment variables, for worker processes."""
    return {"DASK_" + k.upper().replace(".", "__").replace("-", "_"): v
            for k, v in settings.items()}


def connect(scheduler=None, workers=None, *, threads=None, timeout=10.0, wait_workers=60.0,
            quiet=True, link_timeout=None):
    """Connects to a cluster and returns a Session (a context manager).

    ``scheduler``: an address (``tcp://host:8786``, ``host:8786``, ``host``)
    or the path of a scheduler file (``dask scheduler --scheduler-file``).
    ``workers``: instead, start a local cluster of that many worker processes
    on 127.0.0.1, each with two task slots and ``threads`` engine threads
    (default: this machine's cores shared out). Raises ClusterError when the
    scheduler does not answer within ``timeout`` seconds or has no worker
    within ``wait_workers``. ``link_timeout`` (default ``timeout``) bounds
    how long a connection may stay silent before it counts as lost, in this
    process and in the workers of a local cluster (see link_settings; the
    scheduler and workers of a cluster started by hand take the same
    settings from their own Dask configuration, docs/cluster.md).
    """
    import dask
    import distributed

    settings = link_settings(timeout if link_timeout is None else link_timeout)
    config = dask.config.set(settings)
    try:
        session = _connect(scheduler, workers, threads, timeout, wait_workers, quiet, settings)
    except BaseException:
        config.__exit__(None, None, None)
        raise
    session._config = config
    return session


def _connect(scheduler, workers, threads, timeout, wait_workers, quiet, settings):
    import distributed

    if (scheduler is None) == (workers is None):
        raise ValueError("give a scheduler address or a number of workers, not both or neither")
    if workers is not None:
        n = int(workers)
        if n < 1:
            raise ClusterError(f"--workers must be at least 1, not {n}")
        per = int(threads) if threads else max(1, worker_threads() // n)
        try:
            cluster = distributed.LocalCluster(
                n_workers=n, threads_per_worker=2, processes=True, host="127.0.0.1",
                # no dashboard; the scheduler's own HTTP routes on a free loopback port
                dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                silence_logs=logging.ERROR if quiet else logging.WARNING,
                env={THREADS_ENV: str(per), **_settings_env(settings)})
        except Exception as e:
            raise ClusterError(f"could not start a local cluster of {n} workers: {e}") from None
        try:
            client = distributed.Client(cluster, timeout=timeout)
            client.wait_for_workers(n, timeout=wait_workers)
        except Exception as e:
            cluster.close(timeout=20)
            raise ClusterError(f"the local cluster of {n} workers did not start: {e}") from None
        return Session(client, cluster, cluster.scheduler_address)

    target = str(scheduler)
    looks_like_file = os.sep in target and "://" not in target or target.endswith(".json")
    try:
        if looks_like_file:
            if not os.path.isfile(target):
                raise ClusterError(f"the scheduler file {target} does not exist")
            client = distributed.Client(scheduler_file=target, timeout=timeout)
        else:
            if "://" not in target and ":" not in target:
                target += ":8786"
            client = distributed.Client(target, timeout=timeout)
    except ClusterError:
        raise
    except Exception as e:  # OSError on timeout; ValueError, TypeError for bad addresses
        raise ClusterError(f"cannot reach the Dask scheduler at {scheduler} within "
                           f"{timeout:g} s: {e}") from None
    session = Session(client, None, target)
    try:
        client.wait_for_workers(1, timeout=wait_workers)
    except Exception:
        session.close()
        raise ClusterError(f"the Dask scheduler at {scheduler} has no workers (waited "
                           f"{wait_workers:g} s); start some with `dask worker {target}`") from None
    return session


def _absolute_source(source):
    """The source with every path the client sees made absolute, so workers
    started in other folders find the same files."""
    change = {}
    for name in ("path", "flats", "darks", "theta"):
        v = getattr(source, name)
        if v and os.path.exists(v) and not os.path.isabs(v):
            change[name] = os.path.abspath(v)
    return dataclasses.replace(source, **change)


def check_workers(session, paths, log, outputs=()):
    """Asks every worker (_probe) whether it can run the job. A worker that
    does not answer (its host hangs, its link is down) is left out with a
    warning, as the scheduler will leave it out once its heartbeats stop;
    one that answers that it cannot run the job ends the run."""
    try:
        found = session.client.run(_probe, paths, list(outputs), callback_timeout=60,
                                   on_error="return")
    except Exception as e:
        # The probe is this package's own function: a worker without the
        # package cannot even unpickle it (its error comes back as text).
        if isinstance(e, ImportError) or "No module named" in str(e):
            raise ClusterError(f"a worker cannot run lumatra: {e} (docs/cluster.md says what "
                               "workers need)") from None
        raise ClusterError(f"the workers did not answer: {e}") from None
    silent = {addr: e for addr, e in found.items() if isinstance(e, BaseException)}
    for addr, e in sorted(silent.items(), key=lambda kv: kv[0]):
        if isinstance(e, ImportError) or "No module named" in str(e):
            raise ClusterError(f"worker {addr} cannot run lumatra: {e} (docs/cluster.md says "
                               "what workers need)")
    found = {addr: info for addr, info in found.items() if addr not in silent}
    if not found:
        first = next(iter(silent.values()), None)
        raise ClusterError(f"the workers did not answer: {first}")
    if silent and log is not None:
        log.warning(f"{len(silent)} worker(s) did not answer ({', '.join(sorted(silent))}): "
                    "the job runs on the others")
    for addr, info in sorted(found.items()):
        if "error" in info:
            raise ClusterError(f"worker {addr} ({info['host']}) cannot run lumatra: "
                               f"{info['error']} (docs/cluster.md says what workers need)")
        if info["missing"]:
            raise ClusterError(f"worker {addr} ({info['host']}) does not see "
                               f"{', '.join(info['missing'])}: the scan must be on a file "
                               "system every worker sees, under the same name")
        if info["library"] != library_version() and log is not None:
            log.warning(f"worker {addr} has library {info['library']}, this process "
                        f"{library_version()}")
    return found


def default_band_rows(n_selected, n_workers, threads, max_rows=None):
    """Rows per task: at least DEFAULT_CHUNK_ROWS (the distributed path's
    overhead is then under 5%) and two per engine thread (each thread one
    pair), fewer when the volume would give a worker less than two tasks; even."""
    k = max(DEFAULT_CHUNK_ROWS, 2 * max(1, threads))
    per_worker = -(-n_selected // max(1, 2 * n_workers))
    k = min(k, max(2, per_worker))
    if max_rows:
        k = min(k, max_rows)
    return max(2, k - k % 2)


def _wrap_failure(exc, r0, r1, step):
    """The exception to raise on the client for a band that failed."""
    from distributed.scheduler import KilledWorker

    from .output import OutputError

    where = _rows_text(r0, r1, step)
    if isinstance(exc, ChunkError):
        return exc
    if isinstance(exc, _scan.InputError):
        return _scan.InputError(f"{where}: {exc}", exc.missing)
    if isinstance(exc, OutputError):
        # A worker could not store its band (its message names its host):
        # the output's problem, as on one machine, not the cluster's.
        return OutputError(f"{where}: {exc}")
    if isinstance(exc, KilledWorker):
        return ClusterError(f"{where}: the workers running this band died repeatedly "
                            f"({exc}); look at the workers' logs (memory limits?)")
    if isinstance(exc, MemoryError):
        return MemoryError(f"{where}: a worker ran out of memory ({exc}); give smaller "
                           "--chunk-rows")
    if isinstance(exc, LumatraError):
        return ChunkError(f"{where}: {exc}", exc.code, (r0, r1))
    return ClusterError(f"{where} failed on a worker: {type(exc).__name__}: {exc}")


def _lost_scheduler(session, exc):
    # A cancelled future's text is only the task keys: say what happened.
    why = "its connection closed and did not come back"
    if not isinstance(exc, concurrent.futures.CancelledError) and str(exc):
        why += f": {exc}"
    return ClusterError(f"lost the Dask scheduler at {session.address} during the run ({why})")


def run_bands(session, source, options, rows, bands, expect, on_band, *, in_flight=None,
              lost_timeout=120.0, poll=0.5, wisdom=None, sink=None, mid=None, resliced=None):
    """Runs the bands (first, count) over `rows` as tasks and calls
    on_band(first, count, slices, stats) in the client as each finishes (any
    order). A failed band cancels the rest and raises; so does a cluster
    without any worker for `lost_timeout` seconds, and a scheduler that goes
    away (ClusterError). `wisdom` (see client_wisdom) goes with every task.
    With a `sink`, each task stores its band itself and on_band receives
    its Receipt in place of the slices."""
    from distributed.comm.core import CommClosedError

    try:
        _run_bands(session, source, options, rows, bands, expect, on_band, in_flight,
                   lost_timeout, poll, wisdom, sink, mid, resliced)
    except (concurrent.futures.CancelledError, CommClosedError) as e:
        # The client's link to the scheduler broke (a task's own failure
        # arrives as ChunkError or ClusterError).
        raise _lost_scheduler(session, e) from None
    except OSError as e:
        if session.client.status == "running":
            raise
        raise _lost_scheduler(session, e) from None


def _run_bands(session, source, options, rows, bands, expect, on_band, in_flight, lost_timeout,
               poll, wisdom, sink=None, mid=None, resliced=None):
    import distributed
    from dask.base import tokenize

    client = session.client
    token = tokenize(source, options, rows.start, rows.stop, rows.step, time.time_ns())
    todo = collections.deque(bands)
    pending = {}
    # A task for every slot of the cluster and, when the workers store their
    # bands (a receipt is all that comes back), one more waiting behind
    # each: a slot that frees takes it from the scheduler at once instead of
    # idling for a round trip through this process.
    slots = session.n_slots()
    limit = in_flight or max(4, slots * (2 if sink is not None else 1))
    no_workers_since = None
    try:
        while todo or pending:
            while todo and len(pending) < limit:
                first, count = todo.popleft()
                sel = rows[first:first + count]
                fut = client.submit(_band_task, source, options, sel.start, sel.stop, sel.step,
                                    expect, wisdom, sink, first, mid, resliced,
                                    key=f"lumatra-rows-{sel.start}-{token}", pure=False)
                pending[fut] = (first, count, sel)
            try:
                done, _ = distributed.wait(list(pending), timeout=poll,
                                           return_when="FIRST_COMPLETED")
            except TimeoutError:
                done = ()
            for fut in done:
                first, count, sel = pending[fut]
                if fut.status == "error":
                    raise _wrap_failure(fut.exception(timeout=30), sel.start, sel.stop, sel.step)
                if fut.status == "cancelled":
                    if client.status != "running":
                        raise _lost_scheduler(session, ConnectionError("connection closed"))
                    raise ClusterError(f"{_rows_text(sel.start, sel.stop, sel.step)}: the task "
                                       "was cancelled on the cluster")
                try:
                    slices, stats = fut.result(timeout=60)
                except TimeoutError:
                    continue  # its worker died after finishing it: it is being recomputed
                del pending[fut]
                fut.release()
                on_band(first, count, slices, stats)
            if not done:
                if session.n_workers() == 0:
                    no_workers_since = no_workers_since or time.monotonic()
                    if time.monotonic() - no_workers_since > lost_timeout:
                        raise ClusterError(f"the cluster has had no workers for "
                                           f"{lost_timeout:g} s; {len(pending) + len(todo)} "
                                           "bands were not done")
                else:
                    no_workers_since = None
    finally:
        if pending:
            try:
                client.cancel(list(pending), force=True)
            except Exception:
                pass


def _output_paths(writer):
    """What a worker must be able to write to store bands itself."""
    tmp = getattr(writer, "tmp", None)
    return [tmp] if tmp and os.path.exists(tmp) else []


def _use_sinks(writer, found, log):
    """The writer's band sink when every worker can write the unfinished
    output (a shared file system), else None: the slices then come back to
    the client, which writes them."""
    from .output import band_sinks

    sink = band_sinks.sink_for(writer)
    if sink is None:
        return None
    blind = sorted(f"{addr} ({info['host']})" for addr, info in found.items()
                   if info.get("unwritable"))
    if blind:
        if log is not None:
            log.warning(f"worker(s) {', '.join(blind)} cannot write {writer.tmp}: the slices "
                        "go through this process, which writes them (put the output on a file "
                        "system every worker sees to let the workers write their own bands)")
        return None
    return sink


def input_chunk_rows(source):
    """(detector rows per chunk, filtered) of an HDF5 scan's projections,
    or None when they are not chunked (or not HDF5)."""
    try:
        with _scan.open_scan(source) as scan:
            d = getattr(scan._data, "d", None)
            if d is None or d.chunks is None:
                return None
            return int(d.chunks[1]), bool(d.compression or d._filters)
    except Exception:
        return None


def band_rows_for(k, sink, input_rows=None, bin_rows=1, threads=None):
    """Rows per task (at most `k`, which the memory allows) rounded so a
    worker's band fills whole chunk rows of the output (OME-Zarr) and whole
    slice pairs (even) and, where such a band still fits in `k`, whole
    compressed input chunks, each then decompressed by one task. (Taller
    compressed chunks are the business of `plan_reslice`.)"""
    unit = 2
    if sink is not None and hasattr(sink, "chunks"):
        cz = int(sink.chunks[0][0])
        unit = cz * 2 // math.gcd(cz, 2)
        # Bands that fill whole chunk rows of more pyramid levels store
        # those levels themselves, leaving less to the reduction at the end:
        # the most levels for which the band loses at most half its rows.
        for level in range(len(sink.chunks) - 1, 0, -1):
            u = int(sink.chunks[level][0]) * 2 ** level
            u = u * unit // math.gcd(u, unit)
            if u <= k and k - k % u >= k / 2:
                unit = u
                break
    if input_rows:
        per, filtered = input_rows
        # a task's band is rows of the slices, each `bin_rows` detector rows
        per = per // math.gcd(per, bin_rows)
        aligned = unit * per // math.gcd(unit, per)
        if filtered and per > 1 and aligned <= k:
            unit = aligned
    if threads:
        # Whole rounds of pairs for the worker's engine threads (8 rows on 3
        # threads leave a third of them idle in the second round).
        rounds = unit * (2 * threads) // math.gcd(unit, 2 * threads)
        if rounds <= k and k - k % rounds >= k / 2:
            unit = rounds
    if unit > k:
        return unit
    return k - k % unit


def run_recon(source, options, rows, writer, *, scheduler=None, workers=None, chunk_rows=None,
              max_rows=None, connect_timeout=10.0, progress=None, previews=None, log=None,
              expect=None, wisdom=None, todo=None, client_writes=False, reslice=True):
    """The command's reconstruction on a cluster: the bands of `rows` as
    tasks (only those within the (first, count) runs of `todo`, when given).
    Each worker stores its own band in `writer`'s unfinished output when
    every worker can write it (the output on a shared file system) and
    `client_writes` is false; else the slices come back and are written
    here. `writer` is not committed here. Returns the summed correction
    Stats, with `.sinks` telling whether the workers wrote.

    The workers plan with `wisdom` (bytes of FFTW wisdom): by default this
    process's, after it made the job's plan, so the volume has the bits that
    `pipeline.run_recon` gives here."""
    from .output import band_sinks

    source = _absolute_source(source)
    if wisdom is None and options.planning != "estimate":
        with _scan.open_scan(source) as scan, make_plan(scan, options, threads=1):
            pass
        wisdom = wisdom_bytes()
    total = _correct.Stats()
    # The tool's verbose log shows where the client's time went.
    busy = total.busy = {"connect": 0.0, "waiting for tasks": 0.0, "write": 0.0}
    t_start = time.monotonic()
    with connect(scheduler, workers, threads=options.threads or None,
                 timeout=connect_timeout) as session:
        paths = [p for p in (source.path, source.flats, source.darks, source.theta)
                 if p and os.path.isabs(p) and os.path.exists(p)]
        found = check_workers(session, paths, log, [] if client_writes else
                               _output_paths(writer))
        busy["connect"] = time.monotonic() - t_start
        sink = None if client_writes else _use_sinks(writer, found, log)
        total.sinks = sink is not None
        threads = min(info["threads"] for info in found.values())
        if options.threads:
            threads = options.threads
        k = chunk_rows or default_band_rows(len(rows), len(found), threads, max_rows)
        layout = input_chunk_rows(source) if rows.step == 1 else None
        k = band_rows_for(max(2, k - k % 2), sink, layout, options.correction.bin_rows, threads)

        if todo is None:
            bands = band_plan(len(rows), k)
        else:
            bands = [(first + f, c) for first, count in todo for f, c in band_plan(count, k)]
        if log is not None:
            where = "local" if workers else session.address
            log.info(f"cluster: {where}, {len(found)} workers, {len(bands)} tasks of up to "
                     f"{bands[0][1]} rows, engine threads {threads} per worker, "
                     + ("each worker writes its own bands" if sink is not None
                        else "the slices written by this process"))
        resliced = None
        out_path = getattr(writer, "path", None)
        if reslice and rows.step == 1 and out_path:
            # The copy goes beside the output: a file system every worker sees.
            folder = os.path.dirname(os.path.abspath(out_path)) or "."
            b = options.correction.bin_rows
            made = plan_reslice(source, range(rows.start * b, rows.stop * b), k, b, folder, log)
            if made is not None:
                resliced, chunks = made
                t_re = time.monotonic()
                _run_reslice(session, resliced, chunks, range(rows.start * b, rows.stop * b))
                busy["reslice"] = time.monotonic() - t_re
                if log is not None:
                    log.info(f"cluster: the scan copied in sinogram order "
                             f"({_size_text(resliced.nbytes)}, each compressed chunk read "
                             f"once) in {busy['reslice']:.1f} s")
        lowest = [len(getattr(sink, "levels", ())) - 1]
        if getattr(writer, "resumed", 0):
            lowest[0] = 0  # kept bands' upper levels are made again from level 0

        def on_band(first, count, result, stats):
            t = time.monotonic()
            total.add(stats)
            crc = getattr(stats, "read_crc", None)
            if crc is not None and getattr(writer, "read_checksum", None) is not None:
                writer.inputs_read(first, count, crc)
            if sink is None:
                writer.write(first, result)
                if previews is not None:
                    previews.add(first, result)
            else:
                band_sinks.accept(writer, result, previews)
                lowest[0] = min(lowest[0], result.levels - 1)
            if progress is not None:
                progress(count)
            busy["write"] += time.monotonic() - t

        t_run = time.monotonic()
        try:
            run_bands(session, source, options, rows, bands, expect, on_band, wisdom=wisdom,
                      sink=sink, mid=getattr(previews, "mid", None), resliced=resliced)
        finally:
            if resliced is not None:
                resliced.remove()
        if sink is not None and hasattr(sink, "reduce"):
            t_reduce = time.monotonic()
            _run_reduction(session, sink, lowest[0])
            busy["pyramid"] = time.monotonic() - t_reduce
        busy["waiting for tasks"] = time.monotonic() - t_run - busy["write"] - busy.get(
            "pyramid", 0.0) - busy.get("reslice", 0.0)
    return total


def _run_pieces(session, task, obj, pieces, rows_of):
    """Runs task(obj, *piece) on the workers for every piece and waits for
    all; a piece that fails raises, named by its rows (`rows_of(piece)`)."""
    import distributed

    futs = [session.client.submit(task, obj, *p, pure=False) for p in pieces]
    try:
        distributed.wait(futs)
        for f, p in zip(futs, pieces):
            if f.status == "error":
                raise _wrap_failure(f.exception(timeout=30), *rows_of(p), 1)
    finally:
        for f in futs:
            f.release()


def _run_reslice(session, resliced, chunks, rows):
    """The scan's copy in sinogram order, made by tasks on the workers."""
    resliced.create()
    try:
        _run_pieces(session, _reslice_task, resliced,
                    resliced.pieces(rows, chunks, session.n_workers()), lambda p: p[2:4])
    except BaseException:
        resliced.remove()
        raise


def _run_reduction(session, sink, lowest):
    """The OME-Zarr levels above `lowest` made on the workers, level by level."""
    from .output import band_sinks

    for pieces in band_sinks.zarr_reduction_tasks(sink, lowest, workers=session.n_workers()):
        _run_pieces(session, _reduce_task, sink, pieces, lambda p: p[1:3])


# ---------------------------------------------------------------- the plan of a dry run

def _measure_write_rate(folder, nbytes=128 * 2**20):
    """Bytes per second this machine writes (and syncs) into `folder`."""
    import tempfile

    block = np.zeros(8 * 2**20, np.uint8)
    fd, name = tempfile.mkstemp(prefix=".lumatra-rate-", dir=folder)
    try:
        t = time.perf_counter()
        for _ in range(max(1, nbytes // block.nbytes)):
            os.write(fd, block)
        os.fsync(fd)
        return max(1, nbytes // block.nbytes) * block.nbytes / (time.perf_counter() - t)
    except OSError:
        return None
    finally:
        os.close(fd)
        os.unlink(name)


def _measure_slices_per_second(scan, options, threads):
    """(slices per second, seconds, note) of this machine's engine on
    `threads` threads (one pair each) for the job's geometry, on a plan of
    its own (estimate planning); `seconds` is what a fresh worker spends
    before its first band runs at that rate: making the plan, and the first
    call's touching of the plan's memory. When that plan and its pairs would
    take more than half the memory here, both are measured on the geometry
    halved (m times) in angles and elements and scaled by 4**m, the cost's
    growth with both (spreading grows with angles x elements, the grid's
    transform a little faster than elements squared), and the note says so.
    (None, None, reason) when nothing could be measured."""
    from ._core import Plan, memory_room

    room = memory_room().bytes
    n_ang, n_det = scan.n_angles, scan.n_det
    b = options.correction.bin_columns if options.correction is not None else 1
    n_det //= max(1, b)
    for m in range(0, 5):
        na, nd = max(8, n_ang >> m), max(16, n_det >> m)
        try:
            t0 = time.perf_counter()
            with Plan(na, nd, mode=options.mode, filter=options.filter, planning="estimate",
                      threads=threads) as plan:
                need = plan.info["reconstruct_bytes"] + 2 * threads * na * nd * 4
                if plan.info["plan_bytes"] + need > room / 2:
                    continue
                # a pair for every thread; the first call touches the memory
                # of all of them
                sino = np.zeros((2 * threads, na, nd), np.float32)
                plan.reconstruct(sino)
                first = time.perf_counter() - t0
                # the median of at least three calls and of a second's
                # worth: the machine may be shared, its load changing
                again, t_end = [], time.perf_counter() + 1.0
                while len(again) < 3 or (len(again) < 15 and time.perf_counter() < t_end):
                    t = time.perf_counter()
                    plan.reconstruct(sino)
                    again.append(time.perf_counter() - t)
                again = sorted(again)[len(again) // 2]
                rate = len(sino) / again / 4 ** m
                # the plan and the first call, less what the call costs again
                start = max(0.0, first - again) * 4 ** m
                note = "" if m == 0 else f", scaled from {na} x {nd}"
                return rate, start, note
        except (LumatraError, MemoryError):
            continue
    return None, None, "the plan does not fit here"


def _measure_start_seconds():
    """Seconds a fresh client process takes to start and import what a run
    needs (the package's tool, Dask's client, the HDF5 reader), timed in a
    child interpreter as the tool's own process pays them before its first
    task; None when that fails."""
    import subprocess
    import sys

    t = time.perf_counter()
    try:
        done = subprocess.run([sys.executable, "-c",
                               "import lumatra.cli, lumatra.cluster, distributed, h5py"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    except (OSError, subprocess.SubprocessError):
        return None
    return time.perf_counter() - t if done.returncode == 0 else None


def measure_task_seconds(session):
    """The median of a few round trips of an empty task through the
    scheduler to a worker and back: what each band's scheduling costs."""
    import distributed

    times = []
    for i in range(5):
        t = time.perf_counter()
        fut = session.client.submit(_nothing, i, pure=False)
        distributed.wait([fut], timeout=30)
        fut.release()
        times.append(time.perf_counter() - t)
    return sorted(times)[len(times) // 2]


def _nothing(i):
    return i


def _measure_read_seconds_per_row(scan, options, rows):
    """Seconds this machine takes to read and correct one row of the job (a
    band of up to four rows from the middle of the selection; the least of
    three reads after a first, so from the page cache, as a shared machine's
    other work would otherwise count in), or None."""
    try:
        mid = rows[len(rows) // 2 - (len(rows) // 2) % 2]
        stop = min(rows.stop, mid + 4 * rows.step)
        read_band(scan, options, mid, stop, rows.step)
        best = None
        for _ in range(3):
            t = time.perf_counter()
            read_band(scan, options, mid, stop, rows.step)
            dt = time.perf_counter() - t
            best = dt if best is None else min(best, dt)
        return best / max(1, len(range(mid, stop, rows.step)))
    except Exception:
        return None


def plan_lines(scan, options, rows, shape, fmt, itemsize, out_bytes, per_row, fixed, nodes,
               node_threads, band_rows=None, output_folder=".", measure=True,
               task_seconds=None, connect_seconds=None):
    """What a run on `nodes` workers of `node_threads` engine threads will
    take: tasks, memory, bytes read and written per node, and the time at
    the rates measured here (this machine's engine per thread, this
    machine's disk, a fresh client's start, planning, and, when a cluster
    was reached, `connect_seconds` to connect and ask its workers and
    `task_seconds`, a task's round trip), for `lumatra recon
    --dry-run` with --workers or --scheduler. Returns printable lines."""
    n = max(1, int(nodes))
    k = band_rows or default_band_rows(len(rows), n, node_threads)
    layout = input_chunk_rows(scan.source) if rows.step == 1 else None
    k = band_rows_for(max(2, k - k % 2), None, layout, options.correction.bin_rows,
                      node_threads)
    bands = band_plan(len(rows), k)
    b = options.correction.bin_rows
    raw_row = scan.n_angles * scan.n_det * np.dtype(scan.dtype).itemsize * b
    per_node_tasks = -(-len(bands) // n)
    per_node_rows = min(len(rows), per_node_tasks * k)
    read_node = raw_row * per_node_rows
    out_node = out_bytes * per_node_rows / max(1, len(rows))
    mem_node = fixed + 2 * per_row * k   # two task slots, a band each
    reads = f"reads {_size_text(read_node)} of the scan"
    copy_node = 0
    if layout and layout[1] and layout[0] > 1.25 * k * b:
        copy_node = read_node
        # plan_reslice's copy: the file read once, the copy written and read once
        total = raw_row * len(rows)
        reads = (f"reads {_size_text(read_node)} of the scan (compressed chunks of {layout[0]} "
                 f"rows: copied once in sinogram order beside the output, "
                 f"{_size_text(total)} there while the run lasts) and as much of the copy, "
                 f"writes {_size_text(read_node)} of the copy")
    busy_threads = min(node_threads, max(1, k // 2))
    lines = [f"cluster: {n} worker(s) of {node_threads} engine thread(s); {len(bands)} tasks of "
             f"up to {k} rows, up to {per_node_tasks} a worker"
             + (f" (a band of {k} rows keeps {busy_threads} of the {node_threads} threads "
                "busy: the memory allows no longer band)" if busy_threads < node_threads else ""),
             f"cluster: per worker about {_size_text(mem_node)} of memory, {reads}, "
             f"writes {_size_text(out_node)} of the output ({fmt}) itself; the client "
             "writes only metadata and the record"]
    if measure:
        lines.append("cluster: " + _time_line(scan, options, rows, k, per_node_tasks,
                                              per_node_rows, out_node, node_threads,
                                              output_folder, task_seconds, shape, out_bytes,
                                              copy_node, connect_seconds))
    return lines


def _measure_encode_seconds_per_row(shape, value_bytes):
    """Seconds this machine takes to encode one slice of `shape` (rows,
    N, N) for storing as values of `value_bytes` (2: uint16 with a scale and
    offset; 4: float32, stored as computed, 0)."""
    if value_bytes >= 4:
        return 0.0
    from .output.encoding import Encoding

    block = np.random.default_rng(0).random((1, *shape[1:]), np.float32)
    enc = Encoding(dtype="uint16", scale=1.0 / 60000, offset=0.0)
    best = None
    for _ in range(3):
        t = time.perf_counter()
        enc.encode(block)
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best


def _time_line(scan, options, rows, k, tasks, node_rows, out_node, node_threads, folder,
               task_seconds=None, shape=None, out_bytes=0, copy_node=0,
               connect_seconds=None):
    """The expected time of the busiest worker's share, from rates measured
    here, as the run spends it: the client's start (a fresh interpreter's
    imports, and connecting when a cluster was reached), a task's
    scheduling, a fresh worker's planning, then `tasks` bands, each the
    engine's time plus the reading, correcting and encoding
    beside it (on a node whose cores all run the engine these take cores
    from it: measured, a worker's second task slot hides little of them),
    or the disk's writing of the band when that is longer. A scan copied
    into sinogram order first (`copy_node` bytes a worker) adds the copy's
    writing at the disk's rate (its decompression is not measured here)."""
    start_s = (_measure_start_seconds() or 0.0) + (connect_seconds or 0.0)
    t_here = min(usable_cores(), max(1, node_threads), 4)
    rate, plan_s, why = _measure_slices_per_second(scan, options, t_here)
    disk = _measure_write_rate(folder)
    read_row = _measure_read_seconds_per_row(scan, options, rows)
    encode_row = 0.0
    if shape is not None and out_bytes:
        value_bytes = out_bytes / max(1, int(np.prod(shape, dtype=np.int64)))
        encode_row = _measure_encode_seconds_per_row(shape, value_bytes)
    k = max(1, min(k, node_rows))
    parts = []
    if rate:
        # Pairs run one a thread, so the rate scales with the threads a
        # band keeps busy: one a pair, at most the worker's threads.
        per_node = rate * min(node_threads, max(1, k // 2)) / t_here
        engine_band = k / per_node
        parts.append(f"engine {node_rows / per_node:.3g} s ({per_node:.3g} slices/s a worker, "
                     f"from {rate:.3g} slices/s measured here on {t_here} thread(s){why})")
    else:
        engine_band, plan_s = 0.0, 0.0
        parts.append(f"engine: not measured ({why})")
    write_band = 0.0
    if disk:
        write_band = out_node / max(1, node_rows) * k / disk
        parts.append(f"writing {out_node / disk:.3g} s a worker at {disk / 1e6:.0f} MB/s (this "
                     "machine's disk; a shared file system's own rate may be lower)")
    beside = 0.0
    if read_row is not None:
        beside = (read_row + encode_row) * k
        parts.append(f"reading and correcting {read_row * node_rows:.3g} s a worker "
                     f"({read_row * 1e3:.3g} ms a row here)"
                     + (f", encoding {encode_row * node_rows:.3g} s" if encode_row else ""))
    task_s = task_seconds or 0.0
    band_s = max(engine_band + beside, write_band)
    copy_s = copy_node / disk if disk and copy_node else 0.0
    steps = [("start-up", start_s, "a fresh client's imports" + (
                  ", connecting and asking the workers" if connect_seconds else "")),
             ("scheduling", task_s, "a task's round trip" if task_seconds else None),
             ("the copy in sinogram order", copy_s, "its writing, a worker"),
             ("planning", plan_s, "a fresh worker's plan and first call"),
             (f"{tasks} band(s) of {band_s:.3g} s", tasks * band_s,
              "the engine and, on the same cores, the band's reading, correcting and "
              "encoding, or the disk's writing when longer")]
    total = sum(v for _, v, _ in steps)
    said = ", ".join(f"{name} {v:.3g} s" + (f" ({how})" if how else "")
                     for i, (name, v, how) in enumerate(steps) if v or i == 4)
    return (f"expected about {total:.3g} s for the busiest worker's share: {said}; "
            f"{'; '.join(parts)}; when the file system serves every worker at that rate"
            + ("" if task_seconds else "; starting the workers not counted"))


def _size_text(n):
    for unit in ("B", "kB", "MB", "GB", "TB", "PB"):
        if abs(n) < 1000 or unit == "PB":
            return f"{n:.3g} {unit}"
        n /= 1000.0
