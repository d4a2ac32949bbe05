"""HDF5 and NeXus files."""

from __future__ import annotations

import io
import json
import os

import numpy as np

from .._shared import DIRECT_ALIGNMENT
from .commit import (DirectWrites, OutputError, Writer, describe_os_error, json_safe, pwrite_all,
                     store_at)


class _GuardedFile(io.RawIOBase):
    """The file an HDF5 writer writes through. HDF5 cannot recover from a
    failed write: its cache stays in a state that no later flush or close
    gets out of, and the library then crashes the process when it shuts
    down. So a failed write is remembered here and reported to HDF5 as done
    (every later write is dropped); the writer checks `error` after each
    call into h5py and raises it, and the file can still be closed."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o666)
        self.pos = 0
        self.error = None

    def readable(self):
        return True

    def writable(self):
        return True

    def seekable(self):
        return True

    def seek(self, pos, whence=0):
        if whence == 0:
            self.pos = pos
        elif whence == 1:
            self.pos += pos
        else:
            self.pos = os.fstat(self.fd).st_size + pos
        return self.pos

    def tell(self):
        return self.pos

    def readinto(self, b):
        n = os.preadv(self.fd, [b], self.pos)
        self.pos += n
        return n

    def write(self, b):
        view = memoryview(b).cast("B")
        if self.error is None:
            try:
                pwrite_all(self.fd, np.frombuffer(view, np.uint8), self.pos)
            except OSError as e:
                self.error = e
        self.pos += len(view)
        return len(view)

    def truncate(self, size=None):
        size = self.pos if size is None else size
        if self.error is None:
            try:
                os.ftruncate(self.fd, size)
            except OSError as e:
                self.error = e
        return size

    def flush(self):
        pass

    def fsync(self):
        if self.error is None:
            os.fsync(self.fd)

    def close(self):
        fd, self.fd = self.fd, None
        if fd is not None:
            os.close(fd)
        super().close()


class Hdf5Writer(Writer):
    """One HDF5 file with the volume at `dataset` (a chunk per slice) and the
    metadata and the scale and offset of the stored values as attributes of
    the dataset."""

    def __init__(self, path, shape, metadata, rows=None, dataset="/volume", encoding=None,
                 overwrite=False):
        super().__init__(path, shape, metadata, rows, encoding, overwrite)
        import h5py

        self.f = self.fh = None
        self.places = self.direct = None
        try:
            self.fh = _GuardedFile(self.tmp)
            # Large objects (the slices' chunks) on page boundaries, so they
            # can be written directly (DirectWrites).
            self.f = h5py.File(self.fh, "w", alignment_threshold=DIRECT_ALIGNMENT,
                               alignment_interval=DIRECT_ALIGNMENT)
            self.d = self._layout(self.f, dataset)
            self.f.flush()
            self._check()
            # Every chunk has its place in the file from the start, so the
            # slices' bytes go there with pwrite (as a cluster's workers
            # store them) instead of through h5py, which holds its global
            # lock, and so the GIL, for a whole band's write.
            self.places = hdf5_slice_offsets(self.d)
            self.direct = DirectWrites(self.tmp) if self.places is not None else None
        except OSError as e:
            self.abort()
            raise OutputError(describe_os_error(e, self.path)) from None
        except BaseException:
            self.abort()
            raise

    def _layout(self, f, dataset):
        d = f.create_dataset(dataset, shape=self.shape, dtype=self.encoding.numpy_dtype,
                             dcpl=_chunks_placed_now((1,) + self.shape[1:]))
        _set_attrs(d, self.stored_metadata())
        d.attrs.update(self.encoding.cf_attrs())
        d.attrs["rows"] = np.asarray(self.rows, np.int64)
        return d

    def _check(self):
        err = self.fh.error if self.fh is not None else None
        if err is not None:
            raise err

    def _write(self, first, block):
        if self.places is None:
            self.d[first:first + len(block)] = block
            self._check()
            return
        store_at(self.fh.fd, block, self.places[first:first + len(block)], self.direct)

    def _write_record(self):
        pass  # plain HDF5 keeps its record beside it (OUT.log.json)

    def _finish(self):
        self._write_record()
        self.f.flush()
        self._check()
        f, self.f = self.f, None
        f.close()
        self._check()
        if self.direct is not None:
            self.direct.close()
        self.fh.fsync()
        self.fh.close()
        self.fh = None

    def _close(self):
        direct, self.direct = getattr(self, "direct", None), None
        if direct is not None:
            direct.close()
        f, self.f = getattr(self, "f", None), None
        if f is not None:
            try:
                f.close()
            except Exception:
                pass
        fh, self.fh = getattr(self, "fh", None), None
        if fh is not None:
            fh.close()


def hdf5_slice_offsets(dataset):
    """The file offset of each slice's chunk, when the chunks were allocated
    with the file and are stored without filters (else None)."""
    try:
        if dataset.compression or dataset.chunks is None or \
                tuple(dataset.chunks) != (1,) + tuple(dataset.shape[1:]):
            return None
        out = np.empty(dataset.shape[0], np.int64)
        for z in range(dataset.shape[0]):
            info = dataset.id.get_chunk_info_by_coord((z, 0, 0))
            if info.byte_offset is None or info.size != dataset.dtype.itemsize * int(
                    np.prod(dataset.shape[1:])):
                return None
            out[z] = info.byte_offset
        return out
    except Exception:
        return None


def _chunks_placed_now(chunks):
    """Dataset creation properties for chunks of this shape that give every
    chunk its place in the file when the dataset is made and write no fill
    values (the file stays sparse until the slices come), so workers on a
    cluster can store their slices' bytes at known offsets while only the
    client writes HDF5's own structures (output/band_sinks.py). The chunks
    are set here, not through h5py's `chunks=`, which would also set fill
    values to be written at allocation: 4 GB of zeros for 256 slices of
    2048 x 2048 before the first slice."""
    import h5py

    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk(tuple(int(c) for c in chunks))
    dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
    dcpl.set_fill_time(h5py.h5d.FILL_TIME_NEVER)
    return dcpl


def _set_attrs(obj, meta):
    for k, v in meta.items():
        if v is None:
            continue
        obj.attrs[k] = _hdf5_value(v, as_array=True)


def _hdf5_value(v, as_array):
    """How a metadata value is stored: numbers and text as they are, a list
    of numbers as an array where `as_array` (a voxel size is three numbers,
    not a text), anything else as JSON. A truth value is NeXus's NX_BOOLEAN,
    an 8-bit integer: h5py's own booleans are an enumeration that the
    NeXus library (and Debian's nexus-tools over it) cannot read."""
    if isinstance(v, (bool, np.bool_)):
        return np.int8(bool(v))
    if isinstance(v, (int, float, str)):
        return v
    if (as_array and isinstance(v, (list, tuple)) and v
            and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v)):
        return np.asarray(v, np.float64 if any(isinstance(x, float) for x in v) else np.int64)
    return json.dumps(v)


class NexusWriter(Hdf5Writer):
    """A NeXus file: /entry (NXentry, definition NXtomoproc) with the volume
    as the signal of /entry/data (NXdata, axes z, y, x with their positions),
    the reconstruction (NXprocess: program, version, date, the parameters,
    the command line and the run's record) and the sample (NXsample)."""

    def __init__(self, path, shape, metadata, rows=None, encoding=None, voxel=None, unit=None,
                 overwrite=False):
        self.voxel = voxel or (1.0, 1.0, 1.0)
        self.unit = unit
        super().__init__(path, shape, metadata, rows, "/entry/data/data", encoding, overwrite)

    def _layout(self, f, dataset):
        import datetime

        meta = self.stored_metadata()
        now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        f.attrs["default"] = "entry"
        f.attrs["creator"] = str(meta.get("software", "lumatra"))
        f.attrs["file_time"] = now
        entry = f.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        entry.attrs["default"] = "data"
        entry["definition"] = "NXtomoproc"
        entry["title"] = f"reconstruction of {meta.get('input', 'a scan')}"
        # NXtomoproc asks for the source; the scan file does not tell it,
        # so it says so rather than guess a facility.
        instrument = entry.create_group("instrument")
        instrument.attrs["NX_class"] = "NXinstrument"
        source = instrument.create_group("source")
        source.attrs["NX_class"] = "NXsource"
        source["name"] = "unknown (not recorded in the scan)"
        source["type"] = "unknown (not recorded in the scan)"
        source["probe"] = "x-ray"
        sample = entry.create_group("sample")
        sample.attrs["NX_class"] = "NXsample"
        sample["name"] = os.path.basename(str(meta.get("input", "")).rstrip(os.sep)) or "sample"
        proc = entry.create_group("reconstruction")
        proc.attrs["NX_class"] = "NXprocess"
        proc["program"] = "lumatra"
        proc["version"] = str(meta.get("software", "lumatra")).replace("lumatra ", "")
        proc["date"] = now
        params = proc.create_group("parameters")
        params.attrs["NX_class"] = "NXparameters"
        for k, v in meta.items():
            if v is None:
                continue
            params[k] = _hdf5_value(v, as_array=True)
        params["rows"] = np.asarray(self.rows, np.int64)
        if "input" in meta:
            params["raw_file"] = str(meta["input"])
        if "command" in meta:
            proc["command_line"] = str(meta["command"])
        data = entry.create_group("data")
        data.attrs["NX_class"] = "NXdata"
        data.attrs["signal"] = "data"
        for i, ax in enumerate("zyx"):
            data.attrs[f"{ax}_indices"] = np.int32(i)
            pos = np.arange(self.shape[i], dtype=np.float64) * float(self.voxel[i])
            if ax == "z":
                pos = np.asarray(self.rows, np.float64) * float(self.voxel[0]) / max(
                    1, _row_step(self.rows))
            c = data.create_dataset(ax, data=pos)
            c.attrs["units"] = self.unit or "detector element"
        d = data.create_dataset("data", shape=self.shape, dtype=self.encoding.numpy_dtype,
                                dcpl=_chunks_placed_now((1,) + self.shape[1:]))
        d.attrs["signal"] = np.int32(1)
        # The axes as one text on the signal (NXdata's older form, which
        # silx reads too): the NeXus library under Debian's nexus-tools
        # stops at array attributes, the newer form's @axes among them.
        d.attrs["axes"] = "z:y:x"
        d.attrs["long_name"] = "reconstructed attenuation"
        d.attrs["units"] = "1/cm" if str(meta.get("units", "")).startswith("1/cm") else "1/pixel"
        for k, v in self.encoding.attrs().items():
            d.attrs[k] = v
        d.attrs.update(self.encoding.cf_attrs())
        self.process = proc
        return d

    def _write_record(self):
        if self.record is not None:
            self.process["record"] = json.dumps(json_safe(self.record))


def _row_step(rows):
    return int(rows[1] - rows[0]) if len(rows) > 1 else 1
