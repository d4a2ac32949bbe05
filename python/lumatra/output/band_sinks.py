"""Bands stored where they are made.

On a cluster the slices of a band should go from the worker that made them
straight into the unfinished output on the shared file system, not through
the client. A writer (made and owned by the client, which alone commits it)
hands out a `sink`: a small picklable description of where each slice's
stored bytes go in its temporary output. A worker process stores its band
through the sink and sends back a `Receipt` (the band's place, its journal
lines, how many values were clipped, the few values the previews need); the
client `accept`s the receipt as if it had written the band itself.

- one multi-page TIFF: the image data are one contiguous run laid out by the
  client, so a band is a `pwrite` at its offset;
- HDF5 and NeXus: the volume's chunks (one per slice) are allocated when the
  file is made, so each slice's bytes have a known place in the file and a
  band is a `pwrite` per slice; only the client writes HDF5 metadata;
- a folder of TIFFs: one file per slice in the unfinished folder;
- OME-Zarr: a band is whole level-0 chunk rows, so no two bands share a
  chunk; the worker also bins its band into as many pyramid levels as its
  rows fill whole chunk rows of, and the levels above are made at the end
  by `zarr_reduction_tasks`, level by level, from the stored level below.

Every value stored is the one the single-process writer stores (the same
encoding, the same pyramid means from the same decoded values), so a volume
written by workers is bit for bit the one the client would write.
"""

from __future__ import annotations

import dataclasses
import os

import numpy as np

from .commit import OutputError, crc, describe_os_error, store_at
from .encoding import CHUNK_DEPTH, Encoding


@dataclasses.dataclass
class Receipt:
    """What the client learns of a band a worker stored."""

    first: int
    count: int
    clipped: int = 0
    journal: list = dataclasses.field(default_factory=list)  # (first, count, crc)
    levels: int = 1          # OME-Zarr: levels 0..levels-1 stored for the band
    preview: dict | None = None
    nbytes: int = 0          # bytes stored (all levels)


def preview_pieces(first, block, mid):
    """The centre row and column of every slice of a band, and the middle
    slice of the volume when the band holds it: all the previews need."""
    pieces = {"xz": np.ascontiguousarray(block[:, block.shape[1] // 2, :]),
              "yz": np.ascontiguousarray(block[:, :, block.shape[2] // 2])}
    if mid is not None and first <= mid < first + len(block):
        pieces["xy"] = np.array(block[mid - first])
    return pieces


def take_pieces(collector, first, pieces):
    """The client's side of preview_pieces."""
    k = len(pieces["xz"])
    collector.xz[first:first + k] = pieces["xz"]
    collector.yz[first:first + k] = pieces["yz"]
    if "xy" in pieces:
        collector.xy = pieces["xy"]


class _Sink:
    """Common part: the encoding, a few slices at a time as the writers do."""

    def __init__(self, path, shape, encoding):
        self.path = path            # the output's own name, for messages
        self.shape = tuple(int(s) for s in shape)
        self.encoding = encoding or Encoding()

    def check(self, first, block):
        if block.ndim != 3 or block.shape[1:] != self.shape[1:] or first < 0 \
                or first + len(block) > self.shape[0]:
            raise ValueError(f"band of shape {block.shape} at {first} does not fit {self.shape}")

    def encoded(self, block):
        """(first offset within the band, stored slices, clipped) pieces."""
        step = len(block) if self.encoding.dtype == "float32" else CHUNK_DEPTH
        for i in range(0, len(block), step):
            stored, clipped = self.encoding.encode(block[i:i + step])
            yield i, stored, clipped

    def write(self, first, block, mid=None):
        block = np.asarray(block, dtype=np.float32)
        if block.ndim == 2:
            block = block[np.newaxis]
        self.check(first, block)
        try:
            receipt = self._store(first, block)
        except OSError as e:
            raise OutputError(f"{os.uname().nodename}: {describe_os_error(e, self.path)}") \
                from None
        receipt.preview = preview_pieces(first, block, mid)
        return receipt

    def _store(self, first, block):
        raise NotImplementedError


class OffsetSink(_Sink):
    """Slices whose stored bytes have fixed places in one file (the
    multi-page TIFF's contiguous run, HDF5's preallocated chunks)."""

    def __init__(self, path, tmp, shape, encoding, offsets):
        super().__init__(path, shape, encoding)
        self.tmp = tmp
        self.offsets = np.asarray(offsets, np.int64)

    def _store(self, first, block):
        r = Receipt(first, len(block))
        fd = os.open(self.tmp, os.O_WRONLY)
        try:
            for i, stored, clipped in self.encoded(block):
                r.clipped += clipped
                places = self.offsets[first + i:first + i + len(stored)]
                r.nbytes += sum(n for _, n in store_at(fd, stored, places))
        finally:
            # No sync per band: the client's commit syncs the file once (and
            # a network file system's close sends this worker's writes).
            os.close(fd)
        return r


class TiffFolderSink(_Sink):
    """One TIFF per slice in the unfinished folder."""

    def __init__(self, path, tmp, shape, encoding, names, rows, metadata):
        super().__init__(path, shape, encoding)
        self.tmp = tmp
        self.names = list(names)
        self.rows = [int(r) for r in rows]
        self.metadata = metadata

    def _store(self, first, block):
        import tifffile

        r = Receipt(first, len(block))
        parts = []
        for i, stored, clipped in self.encoded(block):
            r.clipped += clipped
            for k, img in enumerate(stored):
                j = first + i + k
                tifffile.imwrite(os.path.join(self.tmp, self.names[j]), img,
                                 metadata=dict(self.metadata, row=self.rows[j]),
                                 photometric="minisblack")
                r.nbytes += img.nbytes
            parts.append(stored)
        r.journal.append((first, len(block), crc(np.concatenate(parts))))
        return r


def zarr_band_levels(chunks, levels, first, stop):
    """How many pyramid levels a band [first, stop) of level-0 slices fills
    whole chunk rows of, so that no other band writes into them: level k
    needs both ends on a multiple of its chunk depth times 2**k (the end may
    instead be the volume's)."""
    depth0 = levels[0][0]
    n = 0
    for k, (c, s) in enumerate(zip(chunks, levels)):
        unit = c[0] * 2 ** k
        if first % unit or (stop % unit and stop != depth0):
            break
        n = k + 1
    return n


class ZarrSink(_Sink):
    """Whole chunk rows of an unfinished OME-Zarr store, and the band's part
    of as many pyramid levels as it fills, stored by the writer's own chunk
    rows (`zarr_chunks.PyramidRows`)."""

    def __init__(self, path, tmp, shape, encoding, levels, chunks):
        super().__init__(path, shape, encoding)
        self.tmp = tmp
        self.levels = [tuple(s) for s in levels]
        self.chunks = [tuple(c) for c in chunks]
        self._pyramid = None

    def __getstate__(self):
        return dict(self.__dict__, _pyramid=None)

    @property
    def pyramid(self):
        from .zarr_chunks import PyramidRows

        if self._pyramid is None:
            self._pyramid = PyramidRows(self.tmp, len(self.levels), self.encoding)
        return self._pyramid

    def _rows(self, level, first, values):
        cz, depth = self.chunks[level][0], self.levels[level][0]
        return [(g0, values[g0 - first:min(g0 + cz, depth) - first])
                for g0 in range(first, first + len(values), cz)]

    def _store(self, first, block):
        stop = first + len(block)
        n = zarr_band_levels(self.chunks, self.levels, first, stop)
        if n == 0:
            raise ValueError(f"a band of rows {first}..{stop - 1} does not fill whole chunk rows "
                             f"of {self.chunks[0][0]} slices")
        r = Receipt(first, len(block), levels=n)
        values, lo = block, first
        for k in range(n):
            rows = self._rows(k, lo, values)
            stored = self.pyramid.store(k, rows, climb=k + 1 < n)
            r.nbytes += values.size * self.encoding.itemsize
            if k == 0:
                for (g0, v), (value, clipped, _) in zip(rows, stored):
                    r.journal.append((g0, len(v), value))
                    r.clipped += clipped
            if k + 1 < n:
                values, lo = np.concatenate([up for _, _, up in stored]), lo // 2
        return r

    def reduce(self, level, z0, z1):
        """Level `level` slices [z0, z1) from the stored level below (the
        end of the volume's bands, for the levels no band filled)."""
        from .zarr_chunks import bin_pairs
        import zarr

        from .ome_zarr import ErrnoDirectoryStore

        below = zarr.open_group(store=ErrnoDirectoryStore.make(self.tmp), mode="r")[
            str(level - 1)]
        lo, hi = 2 * z0, min(2 * z1, self.levels[level - 1][0])
        values = bin_pairs(self.encoding.decode(below[lo:hi]))
        self.pyramid.store(level, self._rows(level, z0, values), climb=False)
        return z1 - z0


# ---------------------------------------------------------------- the client's side

def sink_for(writer):
    """The sink through which workers store bands of `writer`'s output, or
    None when it has none (an output that is already complete)."""
    from .hdf5 import Hdf5Writer
    from .ome_zarr import ZarrWriter
    from .tiff import TiffWriter
    from .tiff_folder import TiffFolderWriter

    if getattr(writer, "complete", False) or not isinstance(
            writer, (TiffWriter, Hdf5Writer, TiffFolderWriter, ZarrWriter)):
        return None
    enc, shape, path = writer.encoding, writer.shape, writer.path
    if isinstance(writer, TiffWriter):
        offsets = writer.offset + np.arange(shape[0], dtype=np.int64) * writer.slice_bytes
        return OffsetSink(path, writer.tmp, shape, enc, offsets)
    if isinstance(writer, Hdf5Writer):
        if writer.places is None:
            return None
        writer.f.flush()
        return OffsetSink(path, writer.tmp, shape, enc, writer.places)
    if isinstance(writer, TiffFolderWriter):
        names = [writer.slice_name(i) for i in range(shape[0])]
        return TiffFolderSink(path, writer.tmp, shape, enc, names, writer.rows,
                              writer.stored_metadata())
    if isinstance(writer, ZarrWriter):
        # The client's own pyramid state is not used: workers store their
        # levels and the reduction makes the rest.
        writer.leave_pyramid_to_workers()
        return ZarrSink(path, writer.tmp, shape, enc, writer.levels, writer.chunks)
    return None


def accept(writer, receipt, previews=None):
    """Records a band a worker stored as if `writer` had written it."""
    first, count = receipt.first, receipt.count
    writer.clipped += receipt.clipped
    journal = getattr(writer, "journal", None)
    if journal is not None:
        for f, c, value in receipt.journal:
            journal.note(f, c, value)
    writer._written[first:first + count] = True
    if previews is not None and receipt.preview is not None:
        take_pieces(previews, first, receipt.preview)


def zarr_reduction_tasks(sink, lowest_full_level, per_task=None, workers=1):
    """Level by level, the (level, z0, z1) pieces of the pyramid levels above
    `lowest_full_level` (the highest level every band stored), each whole
    chunk rows of its level, about two for each of `workers` (or `per_task`
    slices each): run every piece of one level before the next."""
    out = []
    for k in range(lowest_full_level + 1, len(sink.levels)):
        depth, cz = sink.levels[k][0], sink.chunks[k][0]
        want = per_task or -(-depth // max(1, 2 * workers))
        step = max(cz, -(-want // cz) * cz)
        out.append([(k, z0, min(z0 + step, depth)) for z0 in range(0, depth, step)])
    return out
