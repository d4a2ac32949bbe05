"""OME-Zarr: a multiscale pyramid of compressed chunks, continued after a
kill."""

from __future__ import annotations

import os

import numpy as np

from .commit import (OutputError, ResumableFolder, describe_os_error, fsync_dir, json_safe,
                     remove_path)
from .encoding import CHUNK_DEPTH, Encoding
from .zarr_chunks import PyramidRows, bin_pairs, run_all, stored_row_checksum, sync_files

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
    end of an odd depth), as the pyramid's levels are made (`bin_pairs`)."""
    return bin_pairs(np.stack([a, b]) if b is not None else np.asarray(a, np.float32)[None])[0]


class ErrnoDirectoryStore:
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


class ZarrWriter(ResumableFolder):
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
        self._groups = {}   # (level, group) -> [float32 slices, filled mask]
        self._pyramid = None
        self.arrays = []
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

        return zarr.open_group(store=ErrnoDirectoryStore.make(folder), mode="a")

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

    @property
    def pyramid(self):
        # Made once the folder has its fixed name (the chunk files' paths
        # start with it) and zarr wrote the arrays' metadata.
        if self._pyramid is None or self._pyramid.folder != self.tmp:
            self._pyramid = PyramidRows(self.tmp, len(self.levels), self.encoding)
        return self._pyramid

    def _checksum(self, first, stored):
        try:
            return stored_row_checksum(self.pyramid.levels[0], first)
        except OSError:
            return None

    def _kept(self, first, stored):
        # The level above from the kept values as stored, as the run that
        # wrote them made it.
        if len(self.levels) > 1:
            above = run_all([lambda k=k: bin_pairs(self.encoding.decode(stored[k:k + 2]))
                             for k in range(0, len(stored), 2)])
            self._put(1, first // 2, np.concatenate(above))

    def write(self, first, block):
        block = self._band(first, block)
        try:
            self._put(0, first, block)
        except OSError as e:
            raise OutputError(describe_os_error(e, self.path)) from None
        self._written[first:first + len(block)] = True

    def _put(self, level, first, values):
        """Stores float32 slices of `level` from `first`: the chunk rows they
        complete (with rows kept from earlier calls), all on the chunk
        threads at once, then the slices those rows make of the level above.
        The rest waits for the slices that complete it; each level-0 row
        stored goes in the journal."""
        cz = self.chunks[level][0]
        depth = self.levels[level][0]
        last = first + len(values)
        complete = []
        for g in range(first // cz, (last - 1) // cz + 1):
            g0, g1 = g * cz, min(g * cz + cz, depth)
            lo, hi = max(first, g0), min(last, g1)
            if (lo, hi) == (g0, g1):
                complete.append((g0, values[lo - first:hi - first]))
                continue
            key = (level, g)
            if key not in self._groups:
                self._groups[key] = [np.zeros((g1 - g0,) + self.levels[level][1:], np.float32),
                                     np.zeros(g1 - g0, bool)]
            buf, filled = self._groups[key]
            buf[lo - g0:hi - g0] = values[lo - first:hi - first]
            filled[lo - g0:hi - g0] = True
            if filled.all():
                complete.append((g0, self._groups.pop(key)[0]))
        if not complete:
            return
        stored = self.pyramid.store(level, complete)
        above = []
        for (g0, rows), (value, clipped, up) in zip(complete, stored):
            if level == 0:
                self.clipped += clipped
                self.journal.note(g0, len(rows), value)
            if up is not None:
                above.append((g0 // 2, up))
        # Each run of consecutive rows' slices goes up in one piece.
        i = 0
        while i < len(above):
            j = i + 1
            while j < len(above) and above[j][0] == above[j - 1][0] + len(above[j - 1][1]):
                j += 1
            self._put(level + 1, above[i][0], np.concatenate([u for _, u in above[i:j]]))
            i = j

    def leave_pyramid_to_workers(self):
        """Forgets the rows this writer holds for its pyramid: a cluster's
        workers store their levels and the reduction makes the rest."""
        self._groups.clear()

    def _finish(self):
        left = list(self._groups)
        if left:
            raise RuntimeError(f"pyramid rows never completed: {left[:4]}")
        rec = dict(self.stored_metadata(), run=self._run_description())
        if self.record is not None:
            rec["record"] = json_safe(self.record)
        self.root.attrs["lumatra"] = rec
        del self.root.attrs["lumatra_run"]
        # Every chunk and the metadata on the disk before the store has its
        # name, so a store under it is whole even after a power cut.
        levels = self.pyramid.levels
        meta = [os.path.join(self.tmp, n) for n in (".zgroup", ".zattrs")] + [
            os.path.join(r.path, n) for r in levels for n in (".zarray", ".zattrs")]
        files = [p for r in levels for p in r.files()]
        sync_files(files + [p for p in meta if os.path.isfile(p)])
        folders = set()
        for p in files:
            d = os.path.dirname(p)
            while d != self.tmp and d not in folders:
                folders.add(d)
                d = os.path.dirname(d)
        sync_files(sorted(folders))
        self.journal.remove()
        remove_path(os.path.join(self.tmp, self.INPUTS))
        fsync_dir(self.tmp)
