"""OME-Zarr: a multiscale pyramid of compressed chunks, continued after a
kill."""

from __future__ import annotations

import os

import numpy as np

from .commit import OutputError, _fsync_dir, _json_safe, _remove, _ResumableFolder
from .encoding import CHUNK_DEPTH, Encoding

OME_NGFF_VERSION = "0.4"
# The length units the OME-Zarr metadata allows for space axes.
SPACE_UNITS = ("angstrom", "attometer", "centimeter", "decimeter", "exameter", "femtometer",
               "foot", "gigameter", "hectometer", "inch", "kilometer", "megameter", "meter",
               "micrometer", "mile", "millimeter", "nanometer", "parsec", "petameter",
               "picometer", "terameter", "yard", "yoctometer", "yottameter", "zeptometer",
               "zettameter")
CHUNK_LIMIT = 4 * 2**20


def pyramid_shapes(shape, min_side=256):
    """Level 0 the volume, each further level binned by 2 along every axis
    (rounded up) until the slice's larger side is at most `min_side`."""
    shapes = [tuple(int(s) for s in shape)]
    while max(shapes[-1][1:]) > min_side:
        shapes.append(tuple((s + 1) // 2 for s in shapes[-1]))
    return shapes


def chunk_shape(shape, itemsize, depth=CHUNK_DEPTH, limit=CHUNK_LIMIT):
    """Chunks of `depth` slices (the whole depth when less) and the largest
    power-of-two square of at most `limit` bytes."""
    d, n1, n2 = shape
    cz = min(depth, d)
    side = 1
    while cz * (2 * side) ** 2 * itemsize <= limit:
        side *= 2
    return (cz, min(n1, side), min(n2, side))


def bin_pair(a, b):
    """Mean of 2 x 2 x 2 blocks from two slices (b None: one slice, at the
    end of an odd depth), an odd side's last row or column averaging what
    it has. Float32 in a fixed order, so the same slices always give the same
    bits whichever band they came in."""
    s = a if b is None else a + b
    n1, n2 = s.shape
    m1, m2 = (n1 + 1) // 2, (n2 + 1) // 2
    p = np.zeros((2 * m1, 2 * m2), np.float32)
    p[:n1, :n2] = s
    acc = p[0::2, 0::2] + p[1::2, 0::2] + p[0::2, 1::2] + p[1::2, 1::2]
    cy = np.full(m1, 2.0, np.float32)
    cx = np.full(m2, 2.0, np.float32)
    if n1 % 2:
        cy[-1] = 1.0
    if n2 % 2:
        cx[-1] = 1.0
    count = np.outer(cy, cx) * np.float32(1 if b is None else 2)
    return acc / count


class _ErrnoDirectoryStore:
    """zarr's folder store, creating chunk folders itself: zarr turns a
    failure to make one (a full disk) into a KeyError without the reason."""

    @staticmethod
    def make(path):
        import zarr

        class Store(zarr.DirectoryStore):
            def __setitem__(self, key, value):
                d = os.path.dirname(os.path.join(self.path, self._normalize_key(key)))
                os.makedirs(d, exist_ok=True)
                super().__setitem__(key, value)

        return Store(path, dimension_separator="/")


class ZarrWriter(_ResumableFolder):
    """An OME-Zarr image: a multiscale pyramid (level 0 the volume, each
    further level binned by 2 down to a side of about `min_side`), chunks of
    at most 4 MiB, compressed (Blosc LZ4 with byte shuffling), the voxel size
    in each level's coordinate transformations.

    Level 0 is stored a chunk row (CHUNK_DEPTH slices) at a time as soon as
    its slices are in, so memory holds only the rows not yet complete; each
    finished level-0 row feeds the next level, whose values are the means of
    the stored (decoded) level-0 values, so a resumed run, which reads the
    kept rows back, builds the same levels."""

    FORMAT = "zarr"

    def __init__(self, path, shape, metadata, rows=None, encoding=None, resume=False,
                 fingerprint=None, overwrite=False, voxel=None, unit=None, min_side=256,
                 name=None):
        enc = encoding or Encoding()
        self.levels = pyramid_shapes(shape, min_side)
        self.chunks = [chunk_shape(s, enc.itemsize) for s in self.levels]
        self.voxel = tuple(float(v) for v in (voxel or (1.0, 1.0, 1.0)))
        if unit is not None and unit not in SPACE_UNITS:
            raise OutputError(f"{unit!r} is not a length unit OME-Zarr knows")
        self.unit = unit
        self.name = name or os.path.basename(path.rstrip(os.sep))
        self._groups = {}   # (level, group) -> [stored slices, filled mask]
        self._pairs = [dict() for _ in self.levels]  # level -> z -> decoded slice awaiting its pair
        self.arrays = []
        self._pool = None
        super().__init__(path, shape, metadata, rows, enc, resume, fingerprint, overwrite)

    @property
    def estimated_bytes(self):
        return self.encoding.itemsize * sum(int(np.prod(s, dtype=np.int64)) for s in self.levels)

    def multiscales(self):
        datasets = []
        # The first slice's place: the detector row it is, as NeXus's z
        # positions and the TIFFs' say, so that viewers put a slab of rows
        # where it lies in the whole volume.
        step = int(self.rows[1] - self.rows[0]) if len(self.rows) > 1 else 1
        z0 = float(self.rows[0]) * self.voxel[0] / max(1, step)
        for k, _ in enumerate(self.levels):
            f = 2 ** k
            scale = [v * f for v in self.voxel]
            # A binned voxel's centre lies half a level-0 voxel in from the
            # corner of the block it averages.
            shift = [v * (f - 1) / 2.0 for v in self.voxel]
            shift[0] += z0
            ct = [{"type": "scale", "scale": scale}]
            if any(shift):
                ct.append({"type": "translation", "translation": shift})
            datasets.append({"path": str(k), "coordinateTransformations": ct})
        axes = []
        for ax in "zyx":
            a = {"name": ax, "type": "space"}
            if self.unit:
                a["unit"] = self.unit
            axes.append(a)
        return [{"version": OME_NGFF_VERSION, "name": self.name, "axes": axes,
                 "datasets": datasets, "type": "mean",
                 "metadata": {"description": "each level the mean of 2 x 2 x 2 blocks of the "
                                             "one before (the last of an odd side alone)",
                              **self.encoding.attrs()}}]

    def _store(self, folder):
        import zarr

        return zarr.open_group(store=_ErrnoDirectoryStore.make(folder), mode="a")

    def _create(self):
        from numcodecs import Blosc

        root = self._store(self.tmp)
        root.attrs["multiscales"] = self.multiscales()
        root.attrs["lumatra_run"] = self._run_description()
        comp = Blosc(cname="lz4", clevel=5, shuffle=Blosc.SHUFFLE)
        for k, (s, c) in enumerate(zip(self.levels, self.chunks)):
            a = root.create_dataset(str(k), shape=s, chunks=c, dtype=self.encoding.numpy_dtype,
                                    compressor=comp, fill_value=0, write_empty_chunks=True,
                                    dimension_separator="/")
            a.attrs.update(self.encoding.attrs())
            a.attrs.update({k: float(v) for k, v in self.encoding.cf_attrs().items()})
        self.root = root
        self.arrays = [root[str(k)] for k in range(len(self.levels))]

    def _read_run(self, folder):
        try:
            root = self._store(folder)
            self.root = root
            self.arrays = [root[str(k)] for k in range(len(self.levels))]
            run = root.attrs.get("lumatra_run")
            for a, s, c in zip(self.arrays, self.levels, self.chunks):
                if a.shape != s or a.chunks != c or a.dtype != self.encoding.numpy_dtype:
                    # Arrays of another shape: the description then says why
                    # (other rows, size or type), else the store is damaged.
                    differs = isinstance(run, dict) and (
                        run.get("shape") != list(self.shape)
                        or run.get("dtype") != self.encoding.dtype)
                    return run if differs else {}
            return run
        except Exception:
            return None

    def _reopen(self):
        self._read_run(self.tmp)

    def _read_finished(self, folder):
        run = self._read_run(folder)
        rec = None
        try:
            rec = self._store(folder).attrs.get("lumatra")
        except Exception:
            pass
        return (rec or {}).get("run", run)

    def _read_back(self, first, count, folder=None):
        if folder is not None and folder != self.tmp:
            return self._store(folder)["0"][first:first + count]
        return self.arrays[0][first:first + count]

    def _kept(self, first, stored):
        self._climb(0, first, stored)

    def _write(self, first, block):
        self._put(0, first, block)

    def _put(self, level, first, block):
        """Stores slices of `level` from `first` a chunk row at a time,
        keeping the rows not yet complete; each level-0 row stored goes in the
        journal."""
        cz = self.chunks[level][0]
        depth = self.levels[level][0]
        last = first + len(block)
        for g in range(first // cz, (last - 1) // cz + 1):
            g0, g1 = g * cz, min(g * cz + cz, depth)
            lo, hi = max(first, g0), min(last, g1)
            if (lo, hi) == (g0, g1):
                rows = block[lo - first:hi - first]
            else:
                key = (level, g)
                if key not in self._groups:
                    self._groups[key] = [np.zeros((g1 - g0,) + self.levels[level][1:],
                                                  self.encoding.numpy_dtype),
                                         np.zeros(g1 - g0, bool)]
                buf, filled = self._groups[key]
                buf[lo - g0:hi - g0] = block[lo - first:hi - first]
                filled[lo - g0:hi - g0] = True
                if not filled.all():
                    continue
                rows = self._groups.pop(key)[0]
            self._store_rows(level, g0, g1, rows)
            if level == 0:
                self.journal.add(g0, g1 - g0, rows)
            self._climb(level, g0, rows)

    def _map(self, fn, items):
        """fn over items on the writer's threads (compression and binning run
        without the GIL), in order."""
        if len(items) <= 1:
            return [fn(x) for x in items]
        if self._pool is None:
            import concurrent.futures

            from ..cores import usable_cores

            self._pool = concurrent.futures.ThreadPoolExecutor(
                max(1, min(8, usable_cores())), thread_name_prefix="lumatra-zarr")
        return list(self._pool.map(fn, items))

    def _store_rows(self, level, g0, g1, rows):
        """A complete chunk row, its chunks compressed and written on several
        threads (each chunk its own file: no two threads share one)."""
        arr = self.arrays[level]
        _, cy, cx = self.chunks[level]
        n1, n2 = self.levels[level][1:]
        tiles = [(y, x) for y in range(0, n1, cy) for x in range(0, n2, cx)]

        def put(tile):
            y, x = tile
            arr[g0:g1, y:y + cy, x:x + cx] = rows[:, y:y + cy, x:x + cx]

        self._map(put, tiles)

    def _climb(self, level, first, stored):
        """Feeds stored slices of `level` to the next level: every pair that
        is complete is binned (on the writer's threads), and each run of
        consecutive binned slices goes to the next level in one piece."""
        if level + 1 >= len(self.levels):
            return
        waiting = self._pairs[level]
        depth = self.levels[level][0]
        for k in range(len(stored)):
            waiting[first + k] = self.encoding.decode(stored[k])
        ready = [z for z in range(first - first % 2, first + len(stored), 2)
                 if z in waiting and (z + 1 in waiting or z + 1 >= depth)]
        pairs = [(waiting.pop(z), waiting.pop(z + 1, None)) for z in ready]
        binned = self._map(lambda ab: bin_pair(*ab), pairs)
        i = 0
        while i < len(ready):
            j = i + 1
            while j < len(ready) and ready[j] == ready[j - 1] + 2:
                j += 1
            block = np.stack(binned[i:j])
            self._put(level + 1, ready[i] // 2, self.encoding.encode(block)[0])
            i = j

    def _stop_pool(self):
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None

    def _close(self):
        # A run stopped or aborted: the threads finish the chunk they write.
        self._stop_pool()
        super()._close()

    def _finish(self):
        self._stop_pool()
        left = [k for k in self._groups] + [(lv, z) for lv, w in enumerate(self._pairs) for z in w]
        if left:
            raise RuntimeError(f"pyramid rows never completed: {left[:4]}")
        rec = dict(self.stored_metadata(), run=self._run_description())
        if self.record is not None:
            rec["record"] = _json_safe(self.record)
        self.root.attrs["lumatra"] = rec
        del self.root.attrs["lumatra_run"]
        self.journal.remove()
        _remove(os.path.join(self.tmp, self.INPUTS))
        _fsync_dir(self.tmp)
