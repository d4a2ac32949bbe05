"""Chunk rows of a Zarr (version 2) array, each chunk encoded with the codec
the array's .zarray declares and written as a file at the key zarr reads
it from, on several threads.

zarr itself stores a region through Python code for every chunk (selection,
key, store), holding the interpreter lock for most of a chunk's time, so
threads writing through it wait on each other. Here a chunk is one task:
its values copied out of the band (encoded to the stored type on the way),
compressed by the codec (Blosc compresses without the lock), written to
the disk directly (O_DIRECT; through the page cache, its writeback begun at
once, where the file system refuses), and, for an OME-Zarr pyramid, binned
into its part of the next level while its values are still in the cache.
zarr still makes the metadata (.zgroup, .zarray, .zattrs) and reads the
store; the writer syncs every file before the store has its name.

The bytes of a chunk are those zarr would write for the same values: a
chunk at the array's edge is padded to the whole chunk shape with the fill
value, as zarr pads it.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import threading
import zlib

import numpy as np

from .._shared import DIRECT_ALIGNMENT, aligned_empty
from ..cores import SharedPool
from .commit import DirectWrites, start_writeback
from .encoding import Encoding


def _cores():
    from ..cores import usable_cores

    return usable_cores()


def chunk_threads():
    return max(1, min(8, _cores()))


#: The threads that encode and write chunks (one set for the process: a
#: writer per run, and a cluster worker's sink a band at a time);
#: ``chunk_pool()`` is the executor.
chunk_pool = SharedPool(chunk_threads, "lumatra-zarr")


def run_all(calls):
    """Runs the calls on the chunk threads and returns their results in
    order. If one fails, the calls not yet begun are dropped and the ones
    running are waited for before the error is raised, so that no thread
    still writes into a folder the caller may then remove."""
    if len(calls) <= 1:
        return [c() for c in calls]
    pool = chunk_pool()
    futures = [pool.submit(c) for c in calls]
    try:
        return [f.result() for f in futures]
    finally:
        for f in futures:
            f.cancel()
        concurrent.futures.wait(futures)


class _Blosc:
    """Blosc compression as numcodecs' Blosc codec does it off the main
    thread (blosc_compress_ctx, one thread of Blosc's own), called directly
    into a buffer this thread keeps. numcodecs' codec on the main thread uses
    Blosc's global context with several threads, whose bytes depend on the
    order those threads finish in; here every chunk's bytes are the same
    from run to run, whichever thread encodes it."""

    _lib = None

    @classmethod
    def library(cls):
        if cls._lib is None:
            import ctypes
            import ctypes.util

            # The library numcodecs is built on (Debian's libblosc1).
            lib = ctypes.CDLL(ctypes.util.find_library("blosc") or "libblosc.so.1")
            lib.blosc_compress_ctx.restype = ctypes.c_int
            lib.blosc_compress_ctx.argtypes = [
                ctypes.c_int, ctypes.c_int, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p,
                ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
            cls._lib = lib
        return cls._lib

    def __init__(self, config, itemsize):
        self.cname = str(config.get("cname", "lz4")).encode("ascii")
        self.clevel = int(config.get("clevel", 5))
        shuffle = int(config.get("shuffle", 1))
        if shuffle == -1:  # numcodecs' AUTOSHUFFLE
            shuffle = 2 if itemsize == 1 else 1
        self.shuffle = shuffle
        self.blocksize = int(config.get("blocksize", 0))
        self.library()

    def encode_padded(self, stored):
        """(the compressed bytes, the same from a buffer of this thread's
        that begins on a page and reaches to the next page boundary past
        them, zeros after the bytes), so the file can be written directly to
        the disk (see ChunkRows.write_chunk)."""
        nbytes = stored.nbytes
        room = nbytes + 16  # BLOSC_MAX_OVERHEAD
        buf = _scratch("compressed", (room + _PAGE,), np.uint8, aligned=True)
        n = self._lib.blosc_compress_ctx(self.clevel, self.shuffle, stored.itemsize, nbytes,
                                         stored.ctypes.data, buf.ctypes.data, room, self.cname,
                                         self.blocksize, 1)
        if n <= 0:
            raise RuntimeError(f"Blosc could not compress a chunk (error {n})")
        padded = -(-n // _PAGE) * _PAGE
        buf[n:padded] = 0
        return memoryview(buf[:n]), buf[:padded]


def codec_for(config, itemsize):
    """The encoder of a .zarray's compressor: Blosc directly, any other
    codec through numcodecs."""
    if config.get("id") == "blosc" and int(config.get("shuffle", 1)) in (-1, 0, 1, 2):
        try:
            return _Blosc(config, itemsize)
        except OSError:
            pass  # no libblosc beside numcodecs' own copy: numcodecs encodes
    import numcodecs

    return numcodecs.get_codec(dict(config))


_local = threading.local()


def _scratch(name, shape, dtype, aligned=False):
    """An array of this thread's, reused from chunk to chunk (beginning on
    a page when `aligned`)."""
    size = int(np.prod(shape)) * np.dtype(dtype).itemsize
    buf = getattr(_local, name, None)
    if buf is None or buf.nbytes < size:
        buf = aligned_empty(size, np.uint8) if aligned else np.empty(size, np.uint8)
        setattr(_local, name, buf)
    return buf[:size].view(dtype).reshape(shape)


_PAGE = DIRECT_ALIGNMENT


_direct = [hasattr(os, "O_DIRECT")]


def write_direct(path, padded, n):
    """The file written from `padded` (whole pages, page-aligned) straight
    to the disk (O_DIRECT: no copy into the page cache, nothing left dirty
    for the commit's sync), then cut to its length `n`. False (nothing
    written) where the file system refuses direct writes: the page cache is
    used from then on, by every writer of the process."""
    if not _direct[0]:
        return False
    direct = DirectWrites(path, create=True)
    try:
        if direct.fd is None or not direct.write(padded, 0):
            _direct[0] = False
            return False
        os.ftruncate(direct.fd, n)
    finally:
        direct.close()
    return True


class ChunkRows:
    """One Zarr array of a folder store, written a chunk row (all chunks of
    `chunks[0]` slices) at a time. Picklable: a cluster's workers write
    through it as the client does."""

    def __init__(self, folder, name):
        self.path = os.path.join(folder, name)
        with open(os.path.join(self.path, ".zarray")) as f:
            meta = json.load(f)
        if meta.get("zarr_format") != 2 or meta.get("order", "C") != "C" or meta.get("filters"):
            raise ValueError(f"{self.path} is not a Zarr array this writer stores "
                             "(version 2, C order, no filters)")
        self.shape = tuple(int(s) for s in meta["shape"])
        self.chunks = tuple(int(c) for c in meta["chunks"])
        self.dtype = np.dtype(meta["dtype"])
        self.fill = meta.get("fill_value") or 0
        self.separator = meta.get("dimension_separator") or "."
        self.compressor = meta.get("compressor")
        self._codec = None
        self._folders = set()

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_codec"], state["_folders"] = None, set()
        return state

    @property
    def codec(self):
        if self._codec is None and self.compressor is not None:
            self._codec = codec_for(self.compressor, self.dtype.itemsize)
        return self._codec

    def tiles(self):
        """(y, x) of each chunk's corner within a slice, in key order."""
        _, cy, cx = self.chunks
        return [(y, x) for y in range(0, self.shape[1], cy) for x in range(0, self.shape[2], cx)]

    def key_path(self, g0, y, x):
        """The file zarr reads the chunk with corner (g0, y, x) from."""
        coords = [str(g0 // self.chunks[0]), str(y // self.chunks[1]), str(x // self.chunks[2])]
        if self.separator == "/":
            return os.path.join(self.path, *coords)
        return os.path.join(self.path, self.separator.join(coords))

    def write_chunk(self, g0, y, x, stored):
        """Encodes and writes one chunk; `stored` holds its values within
        the array (less than the chunk shape at an edge). Returns the CRC-32
        of the file's bytes."""
        if stored.shape != self.chunks:
            full = np.full(self.chunks, self.fill, self.dtype)
            full[tuple(slice(0, n) for n in stored.shape)] = stored
            stored = full
        stored = np.ascontiguousarray(stored, self.dtype)
        padded = None
        if isinstance(self.codec, _Blosc):
            data, padded = self.codec.encode_padded(stored)
        else:
            data = self.codec.encode(stored) if self.codec is not None else stored
        path = self.key_path(g0, y, x)
        folder = os.path.dirname(path)
        if folder not in self._folders:
            os.makedirs(folder, exist_ok=True)
            self._folders.add(folder)
        # The file is written in place, not under a temporary name: a chunk
        # row is noted in the journal only once all of its chunks are in, and
        # a row not noted is written again whole by the run that continues.
        view = memoryview(data).cast("B")
        checksum = zlib.crc32(view) & 0xFFFFFFFF
        if padded is not None and write_direct(path, padded, len(view)):
            return checksum
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        try:
            while view:
                view = view[os.write(fd, view):]
            # To the disk from now on, while the next bands are made, so
            # the commit's sync (`sync_files`) mostly finds it done.
            start_writeback(fd, 0, 0)
        finally:
            os.close(fd)
        return checksum

    def files(self):
        """Every chunk file's path."""
        cz = self.chunks[0]
        return [self.key_path(g0, y, x) for g0 in range(0, self.shape[0], cz)
                for y, x in self.tiles()]


def sync_files(paths):
    """fsync of every file (or folder), on the chunk threads (a file
    system's journal takes the syncs that arrive together in one commit)."""
    def sync(group):
        for p in group:
            fd = os.open(p, os.O_RDONLY | os.O_CLOEXEC)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

    step = max(1, -(-len(paths) // (4 * chunk_threads())))
    run_all([lambda g=paths[i:i + step]: sync(g) for i in range(0, len(paths), step)])


def row_checksum(chunk_checksums):
    """A chunk row's journal value: the CRC-32 of its chunk files' CRC-32s
    (in key order), each taken by the thread that wrote the file, over the
    bytes it wrote: what a later run reads back is checked as stored."""
    return zlib.crc32(np.asarray(chunk_checksums, "<u4").tobytes()) & 0xFFFFFFFF


def stored_row_checksum(rows, g0):
    """row_checksum of the chunk files of the row at `g0` as they are now."""
    values = []
    for y, x in rows.tiles():
        with open(rows.key_path(g0, y, x), "rb") as f:
            values.append(zlib.crc32(f.read()) & 0xFFFFFFFF)
    return row_checksum(values)


def bin_pairs(v):
    """Mean of 2 x 2 x 2 blocks of float32 slices `v` paired in order (an
    odd last slice alone), an odd side's last row or column averaging what
    it has. Float32 in a fixed order: ((a + b) summed over the block's four
    corners in the order (0, 0), (1, 0), (0, 1), (1, 1)), divided by the
    count; each value depends on its own block only, so a chunk binned
    alone gives the bits the whole slice would."""
    d, n1, n2 = v.shape
    m1, m2 = (n1 + 1) // 2, (n2 + 1) // 2
    out = np.empty(((d + 1) // 2, m1, m2), np.float32)
    even = n1 % 2 == 0 and n2 % 2 == 0
    for k in range(0, d, 2):
        paired = k + 1 < d
        s = v[k] + v[k + 1] if paired else v[k]
        if not even:
            # Zeros added beyond the odd side, as the whole slice's mean
            # adds them (0 + -0 is +0, so the padding shows in the bits).
            p = np.zeros((2 * m1, 2 * m2), np.float32)
            p[:n1, :n2] = s
            s = p
        acc = out[k // 2]
        np.add(s[0::2, 0::2], s[1::2, 0::2], out=acc)
        acc += s[0::2, 1::2]
        acc += s[1::2, 1::2]
        f = np.float32(2 if paired else 1)
        if even:
            acc /= np.float32(4) * f
        else:
            cy = np.full(m1, 2.0, np.float32)
            cx = np.full(m2, 2.0, np.float32)
            if n1 % 2:
                cy[-1] = 1.0
            if n2 % 2:
                cx[-1] = 1.0
            acc /= np.outer(cy, cx) * f
    return out


class PyramidRows:
    """The levels of an OME-Zarr pyramid, stored a chunk row at a time from
    float32 values: each chunk's values encoded (the encoding's stored
    type), written, and its 2 x 2 x 2 means of the stored values it holds
    (decoded) made for the level above, in one task per chunk. Picklable."""

    def __init__(self, folder, count, encoding=None):
        self.folder = folder
        self.encoding = encoding or Encoding()
        self.levels = [ChunkRows(folder, str(k)) for k in range(count)]
        for below, rows in zip(self.levels, self.levels[1:]):
            # A chunk's means are made from the chunk alone: its corner must
            # start a 2 x 2 x 2 block on every axis.
            if any(c % 2 and c < n for c, n in zip(below.chunks, below.shape)):
                raise ValueError(f"{below.path}'s chunks {below.chunks} do not start "
                                 "2 x 2 x 2 blocks")

    def _chunk(self, level, g0, values, y, x, climb):
        rows = self.levels[level]
        _, cy, cx = rows.chunks
        part = values[:, y:y + cy, x:x + cx]
        # Into a buffer this thread keeps: a fresh one would cost the
        # kernel's zeroing of its pages for every chunk.
        stored = _scratch("stored", part.shape, rows.dtype)
        if self.encoding.dtype == "float32":
            np.copyto(stored, part)
            clipped = 0
        else:
            clipped = self.encoding.encode(part, out=stored)[1]
        checksum = rows.write_chunk(g0, y, x, stored)
        binned = None
        if climb:
            decoded = stored if self.encoding.dtype == "float32" else self.encoding.decode(stored)
            binned = bin_pairs(decoded)
        return checksum, clipped, binned

    def store(self, level, row_values, climb=None):
        """Stores whole chunk rows of `level`: `row_values` [(g0, float32
        slices of the row)]. Returns, per row in order, (its journal value,
        values clipped, its slices of the level above, or None for the top
        level or when `climb` is False)."""
        rows = self.levels[level]
        if climb is None or level + 1 >= len(self.levels):
            climb = level + 1 < len(self.levels)
        tiles = rows.tiles()
        calls = [(lambda g0=g0, v=v, y=y, x=x: self._chunk(level, g0, v, y, x, climb))
                 for g0, v in row_values for y, x in tiles]
        done = run_all(calls)
        out = []
        for i, (g0, v) in enumerate(row_values):
            mine = done[i * len(tiles):(i + 1) * len(tiles)]
            above = None
            if climb:
                _, cy, cx = rows.chunks
                above = np.empty(((len(v) + 1) // 2, (v.shape[1] + 1) // 2,
                                  (v.shape[2] + 1) // 2), np.float32)
                for (y, x), (_, _, b) in zip(tiles, mine):
                    above[:, y // 2:y // 2 + b.shape[1], x // 2:x // 2 + b.shape[2]] = b
            out.append((row_checksum([m[0] for m in mine]), sum(m[1] for m in mine), above))
        return out
