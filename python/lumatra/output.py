"""Writing volumes and previews, whole or not at all.

A writer is made for the whole volume's shape, takes bands of slices in any
order (`write(first, block)`, so bands computed elsewhere can be handed to it
as they finish), and `commit()` makes the output appear under its name in one
rename, together with the small files that belong to it (previews, the run's
record). Until then the data live under a hidden temporary name in the same
folder, which `abort()` removes; a run killed outright leaves at most such a
file or folder, never one under the output's name.

Single files (TIFF, HDF5, NeXus) use ".NAME.partial-PID". The folder formats
(per-slice TIFF, OME-Zarr) can be continued after a kill, so theirs is
".NAME.partial" with a journal of the bands that are complete, each with a
checksum of what was stored; `resume=True` keeps those that read back
intact and `pending()` says what is still to be made.

Values can be stored as float32, float16, or uint16 with a scale and offset
(value = stored * scale + offset), see `Encoding`.
"""

from __future__ import annotations

import dataclasses
import errno
import fcntl
import io
import json
import math
import os
import re
import shutil
import tempfile
import zlib

import numpy as np

from . import record as _record


class OutputError(Exception):
    """A problem with where the user asked the output to go."""


FORMATS = ("tiff", "tiffs", "hdf5", "nexus", "zarr")
RESUMABLE = ("tiffs", "zarr")
DTYPES = ("float32", "uint16", "float16")
_SINGLE_FILE_SUFFIXES = (".tif", ".tiff", ".h5", ".hdf5", ".hdf", ".nxs")


def choose_format(path: str, fmt: str | None = None) -> str:
    """tiff (one multi-page file), tiffs (a folder of one file per slice),
    hdf5, nexus or zarr (OME-Zarr), from the flag if given, else from the
    name: .tif/.tiff, .h5/.hdf5, .nxs, .zarr, or a name ending in a slash or
    without a suffix (a folder)."""
    if fmt:
        if fmt not in FORMATS:
            raise OutputError(f"unknown output format {fmt!r} (one of {', '.join(FORMATS)})")
        return fmt
    low = path.lower().rstrip(os.sep)
    if low.endswith((".tif", ".tiff")):
        return "tiff"
    if low.endswith((".h5", ".hdf5", ".hdf")):
        return "hdf5"
    if low.endswith(".nxs"):
        return "nexus"
    if low.endswith(".zarr"):
        return "zarr"
    if path.endswith(os.sep) or os.path.isdir(path) or not os.path.splitext(path)[1]:
        return "tiffs"
    raise OutputError(f"cannot tell the output format from the name {path} "
                      "(use .tif, .h5, .nxs, .zarr, a folder name, or --output-format)")


# ---------------------------------------------------------------- stored values

_NUMPY_DTYPES = {"float32": np.dtype("<f4"), "uint16": np.dtype("<u2"),
                 "float16": np.dtype("<f2")}
UINT16_MAX = 65535


@dataclasses.dataclass(frozen=True)
class Encoding:
    """How values are stored: value = stored * scale + offset. Only uint16
    has a scale and offset other than 1 and 0; float16 keeps values as they
    are, to half precision."""

    dtype: str = "float32"
    scale: float = 1.0
    offset: float = 0.0
    # The LO:HI the scale came from, as given (scale and offset alone would
    # give back HI only to rounding).
    range: tuple | None = dataclasses.field(default=None, compare=False)

    def __post_init__(self):
        if self.dtype not in DTYPES:
            raise ValueError(f"unknown stored type {self.dtype!r} (one of {', '.join(DTYPES)})")
        if not (math.isfinite(self.scale) and self.scale > 0 and math.isfinite(self.offset)):
            raise ValueError(f"scale {self.scale!r} and offset {self.offset!r} must be finite, "
                             "the scale positive")

    @classmethod
    def for_range(cls, dtype: str, lo: float, hi: float) -> "Encoding":
        """uint16 spanning lo..hi (lo stored as 0, hi as 65535); other types
        need no range."""
        if dtype != "uint16":
            return cls(dtype)
        if not (math.isfinite(lo) and math.isfinite(hi) and hi > lo):
            raise ValueError(f"the range {lo:g}:{hi:g} is not a finite interval with LO < HI")
        return cls("uint16", (float(hi) - float(lo)) / UINT16_MAX, float(lo),
                   (float(lo), float(hi)))

    @property
    def numpy_dtype(self) -> np.dtype:
        return _NUMPY_DTYPES[self.dtype]

    @property
    def itemsize(self) -> int:
        return self.numpy_dtype.itemsize

    def attrs(self) -> dict:
        return {"dtype": self.dtype, "scale": float(self.scale), "offset": float(self.offset)}

    def encode(self, block):
        """(stored array, how many values did not fit). A value does not fit
        when it lies outside the uint16 range or is not finite, or overflows
        float16 to infinity; such values are stored clipped (NaN as 0)."""
        block = np.asarray(block, dtype=np.float32)
        if self.dtype == "float32":
            return block, 0
        out = np.empty(block.shape, self.numpy_dtype)
        flat_in = block.reshape(-1, block.shape[-1]) if block.ndim > 1 else block[None]
        flat_out = out.reshape(flat_in.shape)
        clipped = 0
        # Slice by slice (rows of rows for 2-D input), so the temporaries stay
        # the size of one slice however large the band.
        step = max(1, (1 << 22) // max(1, flat_in.shape[1]))
        for i in range(0, flat_in.shape[0], step):
            src = flat_in[i:i + step]
            if self.dtype == "float16":
                with np.errstate(over="ignore"):
                    half = src.astype(np.float16)
                clipped += int(np.count_nonzero(np.isinf(half) & np.isfinite(src)))
                flat_out[i:i + step] = half
                continue
            with np.errstate(invalid="ignore", over="ignore"):
                q = (src - np.float32(self.offset)) * np.float32(1.0 / self.scale)
                bad = np.isnan(q)
                clipped += int(np.count_nonzero(bad) + np.count_nonzero(q < -0.5)
                               + np.count_nonzero(q > UINT16_MAX + 0.5))
                q[bad] = 0.0
                np.rint(q, out=q)
                np.clip(q, 0, UINT16_MAX, out=q)
            flat_out[i:i + step] = q
        return out, clipped

    def decode(self, stored):
        """The values (float32) that stored numbers stand for."""
        a = np.asarray(stored)
        if self.dtype == "uint16":
            return a.astype(np.float32) * np.float32(self.scale) + np.float32(self.offset)
        return a.astype(np.float32)


def _inside_circle(shape):
    n0, n1 = shape
    yy, xx = np.ogrid[:n0, :n1]
    r = min(n0, n1) / 2.0
    return (yy - (n0 - 1) / 2.0) ** 2 + (xx - (n1 - 1) / 2.0) ** 2 <= r * r


def robust_range(slices, low=0.01, high=99.99):
    """(lo, hi): the `low` and `high` percentiles of the finite values
    inside the reconstruction circle of a sample of slices, for a uint16
    range that a few extreme pixels do not stretch."""
    slices = [np.asarray(s, np.float32) for s in slices]
    if not slices:
        raise ValueError("no slices to take a range from")
    inside = _inside_circle(slices[0].shape)
    vals = np.concatenate([s[inside] for s in slices])
    vals = vals[np.isfinite(vals)]
    if vals.size == 0:
        return 0.0, 1.0
    lo, hi = (float(v) for v in np.percentile(vals, [low, high]))
    if not hi > lo:
        hi = lo + max(abs(lo), 1.0) * 1e-3
    return lo, hi


def sample_rows(n, count=8):
    """Indices of up to `count` slices spread evenly over n, for the range."""
    if n <= count:
        return list(range(n))
    return sorted({int(round(i * (n - 1) / (count - 1))) for i in range(count)})


# ---------------------------------------------------------------- where outputs may go

def _hdf5_linked_files(path, datasets):
    """Files an HDF5 scan's datasets keep their data in outside the file
    (external storage, virtual datasets): inputs too."""
    try:
        import h5py

        with open(path, "rb") as fh:
            if fh.read(8) != b"\x89HDF\r\n\x1a\n":
                return []
        found = []
        with h5py.File(path, "r") as f:
            base = os.path.dirname(os.path.abspath(path))
            for name in datasets:
                if not name or name not in f:
                    continue
                d = f[name]
                if not isinstance(d, h5py.Dataset):
                    continue
                for entry in d.external or ():
                    found.append(os.path.join(base, os.fsdecode(entry[0])))
                if d.is_virtual:
                    for vs in d.virtual_sources():
                        if vs.file_name != ".":
                            found.append(os.path.join(base, vs.file_name))
        return found
    except Exception:  # an unreadable file is the reader's to report
        return []


def scan_inputs(source):
    """Every file and folder a scan (a ScanSource) reads: the scan, TIFF
    flats and darks, a file of angles, files an HDF5 scan links to."""
    from . import scan as _scan

    paths = [source.path]
    kind = _scan.guess_kind_safe(source)
    if kind == "tiff":
        paths += [p for p in (source.flats, source.darks, source.theta) if p]
    elif source.theta and not source.theta.startswith("/") and os.path.isfile(source.theta):
        paths.append(source.theta)
    if kind in ("hdf5", "sinogram") and os.path.isfile(source.path):
        paths += _hdf5_linked_files(source.path, (source.data, source.flats, source.darks))
    return [p for p in paths if p]


class _Protected:
    """The inputs as the file system resolves them: real paths of files and
    folders (with everything inside the folders) and the identities of the
    files, so a hard link to an input is known too."""

    def __init__(self, inputs):
        self.files, self.dirs, self.ids = set(), set(), {}
        for p in inputs:
            if not p or not os.path.lexists(p):
                continue
            real = os.path.realpath(p)
            if os.path.isdir(real):
                self.dirs.add(real)
                for root, dirs, files in os.walk(real, followlinks=False):
                    for n in dirs + files:
                        self._add_file(os.path.join(root, n))
            else:
                self._add_file(p)

    def _add_file(self, p):
        real = os.path.realpath(p)
        if os.path.isdir(real):
            self.dirs.add(real)
            return
        self.files.add(real)
        try:
            st = os.stat(real)
            self.ids[(st.st_dev, st.st_ino)] = real
        except OSError:
            pass

    def conflict(self, out):
        """Why `out` may not be written, or None."""
        real = os.path.realpath(out)
        here = real + os.sep if real != os.sep else real
        if real in self.files or real in self.dirs:
            return f"the output {out} is an input of this run; it is never overwritten"
        try:
            st = os.stat(real)
            if (st.st_dev, st.st_ino) in self.ids:
                return (f"the output {out} is an input of this run (the same file as "
                        f"{self.ids[(st.st_dev, st.st_ino)]}); it is never overwritten")
        except OSError:
            pass
        for p in sorted(self.files | self.dirs):
            if p.startswith(here):
                return (f"the output {out} contains the input {p}; "
                        "inputs are never overwritten or removed")
        for d in sorted(self.dirs):
            if real.startswith(d + os.sep):
                return (f"the output {out} lies inside the input folder {d}; "
                        "write it somewhere else")
        return None


_SLICE_NAME = re.compile(r"^.+_(\d+)\.tif$")
_ZARR_KEY = re.compile(r"^(\d+|\.zarray|\.zattrs|\.zgroup)$")


def owned_folder(path):
    """None when `path` is a folder this tool wrote (per-slice TIFF with its
    record, or an OME-Zarr store with its record) and holds nothing else;
    otherwise what makes it someone else's."""
    try:
        names = os.listdir(path)
    except OSError as e:
        return f"it cannot be listed ({e.strerror})"
    if "lumatra.json" in names:
        try:
            with open(os.path.join(path, "lumatra.json")) as f:
                rec = json.load(f)
            ours = str(rec.get("software", "")).startswith("lumatra")
        except (OSError, ValueError, AttributeError):
            ours = False
        if not ours:
            return "its lumatra.json is not a record of this tool"
        listed = set(rec.get("slices") or ())
        # Records older than the list of slices name their rows instead.
        rows = set() if listed else {int(r) for r in rec.get("rows") or ()}
        for n in names:
            if n == "lumatra.json" or n in listed:
                continue
            m = _SLICE_NAME.match(n)
            if not (m and int(m.group(1)) in rows):
                return f"it holds {n}, which this tool did not write"
        return None
    if ".zgroup" in names and ".zattrs" in names:
        try:
            with open(os.path.join(path, ".zattrs")) as f:
                attrs = json.load(f)
            ours = isinstance(attrs.get("lumatra"), dict)
        except (OSError, ValueError, AttributeError):
            ours = False
        if not ours:
            return "it is a Zarr store this tool did not write"
        for root, dirs, files in os.walk(path):
            for n in dirs + files:
                if not _ZARR_KEY.match(n):
                    return f"it holds {os.path.relpath(os.path.join(root, n), path)}, which this tool did not write"
        return None
    if not names:
        return None
    return f"it holds {sorted(names)[0]} and is not an output of this tool"


def check_target(path: str, inputs, overwrite: bool, resume: bool = False):
    """Refuses an output that is, contains or lies inside one of the inputs
    (whatever --overwrite says), one that exists without --overwrite (or
    --resume), a folder that holds anything but an earlier output of this
    tool, and one whose folder is missing."""
    path = path.rstrip(os.sep) or path
    why = _Protected(inputs).conflict(path)
    if why:
        raise OutputError(why)
    if os.path.lexists(path) and not resume:
        if not overwrite:
            raise OutputError(f"{path} exists (give --overwrite to replace it)")
        if os.path.isdir(path) and not os.path.islink(path):
            why = owned_folder(path)
            if why:
                raise OutputError(f"{path} is a folder that --overwrite does not replace: {why}")
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise OutputError(f"the folder {parent} for the output does not exist")
    if not os.access(parent, os.W_OK):
        raise OutputError(f"cannot write in the folder {parent}")


def check_space(path: str, nbytes: int):
    parent = os.path.dirname(os.path.abspath(path.rstrip(os.sep) or path))
    free = shutil.disk_usage(parent).free
    if nbytes > free:
        raise OutputError(f"no space left on device: {path} needs {_size(nbytes)}, "
                          f"{_size(free)} free in {parent}")


def _size(n):
    for unit in ("B", "kB", "MB", "GB", "TB"):
        if abs(n) < 1000 or unit == "TB":
            return f"{n:.3g} {unit}" if unit != "B" else f"{n} B"
        n /= 1000.0


def describe_os_error(e: OSError, path: str) -> str:
    if e.errno == errno.ENOSPC or "No space left" in str(e) or "errno = 28" in str(e):
        return f"no space left on device while writing {path}"
    if e.errno == errno.EDQUOT:
        return f"disk quota exceeded while writing {path}"
    return f"cannot write {path}: {e.strerror or e}"


def _temp_name(path):
    d, name = os.path.split(os.path.abspath(path.rstrip(os.sep)))
    return os.path.join(d, f".{name}.partial-{os.getpid()}")


def resumable_temp_name(path):
    """Where a folder output grows until complete; the same for every run,
    so a later run can find and continue it."""
    d, name = os.path.split(os.path.abspath(path.rstrip(os.sep)))
    return os.path.join(d, f".{name}.partial")


def _fsync_dir(d):
    try:
        fd = os.open(d, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _remove(p):
    if os.path.isdir(p) and not os.path.islink(p):
        shutil.rmtree(p, ignore_errors=True)
    elif os.path.lexists(p):
        try:
            os.unlink(p)
        except OSError:
            pass


def _install(tmp, final):
    """Moves tmp to final in one rename. A folder replacing a folder: the old
    one is first moved aside, so the name is never missing a complete
    output for longer than two renames, and never shows a mixture."""
    final = final.rstrip(os.sep)
    if os.path.isdir(final) and not os.path.islink(final):
        aside = tempfile.mkdtemp(prefix=f".{os.path.basename(final)}.old-",
                                 dir=os.path.dirname(os.path.abspath(final)))
        os.rmdir(aside)
        os.rename(final, aside)
        os.rename(tmp, final)
        shutil.rmtree(aside, ignore_errors=True)
    else:
        os.replace(tmp, final)
    _fsync_dir(os.path.dirname(os.path.abspath(final)))


class Sidecar:
    """A small file that belongs to an output (a preview, the run's record):
    written under a temporary name before the output is committed, renamed
    after it, so the two appear together or not at all."""

    def __init__(self, path, write):
        self.path = path
        self.tmp = _temp_name(path)
        self._write = write

    def prepare(self):
        try:
            self._write(self.tmp)
        except OSError as e:
            self.discard()
            raise OutputError(describe_os_error(e, self.path)) from None

    def install(self):
        os.replace(self.tmp, self.path)

    def discard(self):
        _remove(self.tmp)


def json_sidecar(path, record):
    def write(tmp):
        with open(tmp, "w") as f:
            json.dump(_json_safe(record), f, indent=1)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
    return Sidecar(path, write)


# ---------------------------------------------------------------- writers

class _Writer:
    """Common part: temporary name, encoding, abort on error, commit by
    rename."""

    resumable = False

    def __init__(self, path, shape, metadata, rows=None, encoding=None):
        self.path = path.rstrip(os.sep) or path
        self.shape = tuple(int(s) for s in shape)
        self.metadata = metadata or {}
        self.rows = list(range(self.shape[0])) if rows is None else list(rows)
        self.encoding = encoding or Encoding()
        self.tmp = _temp_name(self.path)
        self.done = False
        self.clipped = 0
        self.record = None
        self._written = np.zeros(self.shape[0], bool)

    @property
    def nbytes(self):
        return self.encoding.itemsize * int(np.prod(self.shape, dtype=np.int64))

    @property
    def estimated_bytes(self):
        """What the output will take on disk at most."""
        return self.nbytes

    def stored_metadata(self):
        return dict(_json_safe(self.metadata), **self.encoding.attrs())

    def pending(self):
        """(first, count) runs of slices still to be written."""
        return _runs(~self._written)

    def done_runs(self):
        """(first, count) runs of slices written (or kept from an earlier run)."""
        return _runs(self._written)

    def write(self, first, block):
        block = np.asarray(block, dtype=np.float32)
        if block.ndim == 2:
            block = block[np.newaxis]
        if block.shape[1:] != self.shape[1:] or first < 0 or first + len(block) > self.shape[0]:
            raise ValueError(f"band of shape {block.shape} at {first} does not fit {self.shape}")
        # Encoded a few slices at a time, so a band costs no stored copy of
        # itself (float32 is stored as it comes).
        step = len(block) if self.encoding.dtype == "float32" else CHUNK_DEPTH
        for i in range(0, len(block), step):
            stored, clipped = self.encoding.encode(block[i:i + step])
            try:
                self._write(first + i, stored)
            except OSError as e:
                raise OutputError(describe_os_error(e, self.path)) from None
            self.clipped += clipped
            self._written[first + i:first + i + len(stored)] = True

    def commit(self, sidecars=(), record=None):
        """Makes the output (and `sidecars`) appear under their names; the
        run's `record` goes inside outputs that keep one."""
        if not self._written.all():
            missing = np.flatnonzero(~self._written)
            raise RuntimeError(f"{len(missing)} slices were never written (first: {missing[0]})")
        self.record = record
        sidecars = list(sidecars)
        try:
            self._finish()
            for s in sidecars:
                s.prepare()
            _install(self.tmp, self.path)
            for s in sidecars:
                s.install()
        except OSError as e:
            self.abort()
            for s in sidecars:
                s.discard()
            raise OutputError(describe_os_error(e, self.path)) from None
        except BaseException:
            self.abort()
            for s in sidecars:
                s.discard()
            raise
        self.done = True

    def abort(self):
        try:
            self._close()
        except Exception:
            pass
        _remove(self.tmp)

    def suspend(self):
        """Stops without removing what a later run could continue."""
        self.abort()

    def __enter__(self):
        return self

    def __exit__(self, et, ev, tb):
        if self.done:
            return
        # A resumable output keeps its finished bands unless the output
        # itself failed (a full disk is better freed than kept).
        if et is not None and not issubclass(et, OutputError):
            self.suspend()
        else:
            self.abort()

    def _write(self, first, block):
        raise NotImplementedError

    def _finish(self):
        pass

    def _close(self):
        pass


def _runs(mask):
    """(first, count) of each run of True in a boolean array."""
    m = np.concatenate([[False], np.asarray(mask, bool), [False]])
    d = np.flatnonzero(np.diff(m.astype(np.int8)))
    return [(int(a), int(b - a)) for a, b in zip(d[::2], d[1::2])]


def _reserve(fd, nbytes):
    """Claims the blocks now, so a full disk is an error here and not a
    SIGBUS in a memory-mapped write later."""
    try:
        os.posix_fallocate(fd, 0, nbytes)
    except OSError as e:
        if e.errno in (errno.EOPNOTSUPP, errno.EINVAL):
            return  # filesystem without fallocate: writes report a full disk instead
        raise


def _pwrite_all(fd, data, pos):
    view = memoryview(np.ascontiguousarray(data)).cast("B")
    while view:
        n = os.pwrite(fd, view, pos)
        view = view[n:]
        pos += n


class TiffWriter(_Writer):
    """One multi-page TIFF (BigTIFF when over 2 GB), a page per slice;
    metadata (with the scale and offset of the stored values) as JSON in the
    image description.

    tifffile lays the file out (header, pages, then the image data in one
    contiguous run); the bands then go into that run with pwrite, which for
    volumes of gigabytes is much faster than faulting in a memory map page by
    page, and reports a full disk as an error where a map would SIGBUS."""

    def __init__(self, path, shape, metadata, rows=None, encoding=None):
        super().__init__(path, shape, metadata, rows, encoding)
        import tifffile

        self.fd = None
        try:
            mm = tifffile.memmap(self.tmp, shape=self.shape, dtype=self.encoding.numpy_dtype,
                                 bigtiff=self.nbytes > 2**31 - 2**24,
                                 metadata=self.stored_metadata(), photometric="minisblack")
            self.offset = int(mm.offset)
            del mm
            self.fd = os.open(self.tmp, os.O_RDWR)
            _reserve(self.fd, os.fstat(self.fd).st_size)
        except OSError as e:
            self.abort()
            raise OutputError(describe_os_error(e, self.path)) from None
        except BaseException:  # Ctrl-C while the file was being laid out
            self.abort()
            raise
        self.slice_bytes = self.encoding.itemsize * self.shape[1] * self.shape[2]

    def _write(self, first, block):
        _pwrite_all(self.fd, block, self.offset + first * self.slice_bytes)

    def _finish(self):
        os.fsync(self.fd)
        self._close()

    def _close(self):
        fd, self.fd = getattr(self, "fd", None), None
        if fd is not None:
            os.close(fd)


class _Journal:
    """The bands of a folder output that are complete: one JSON line per
    band, appended once its data are stored, with a CRC-32 of the stored
    bytes so a later run can tell a band that reads back intact."""

    NAME = ".lumatra-progress"

    def __init__(self, folder):
        self.path = os.path.join(folder, self.NAME)

    def add(self, first, count, data):
        line = json.dumps({"first": int(first), "count": int(count), "crc": crc(data)}) + "\n"
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)

    def entries(self):
        try:
            with open(self.path) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            try:
                e = json.loads(line)
                out.append((int(e["first"]), int(e["count"]), int(e["crc"])))
            except (ValueError, KeyError, TypeError):
                continue  # a line torn by a kill: that band is made again
        return out

    def remove(self):
        _remove(self.path)


def _flat(d, prefix=""):
    """A nested dict as {"a.b": leaf}, so a difference is named by its leaf."""
    out = {}
    for k, v in d.items():
        if isinstance(v, dict):
            out.update(_flat(v, f"{prefix}{k}."))
        else:
            out[f"{prefix}{k}"] = v
    return out


def crc(data):
    return zlib.crc32(memoryview(np.ascontiguousarray(data)).cast("B")) & 0xFFFFFFFF


class _ResumableFolder(_Writer):
    """A folder output that grows under a fixed hidden name with a journal,
    locked while a run writes it, so a killed run can be continued."""

    resumable = True
    RUN = ".lumatra-run.json"

    def __init__(self, path, shape, metadata, rows=None, encoding=None, resume=False,
                 fingerprint=None, overwrite=False):
        super().__init__(path, shape, metadata, rows, encoding)
        self.tmp = resumable_temp_name(self.path)
        self.fingerprint = _json_safe(fingerprint or {})
        self.journal = _Journal(self.tmp)
        self.lock_fd = None
        self.resumed = 0          # slices kept from an earlier run
        self.redone = 0           # journaled slices that did not read back intact
        self.complete = False     # the output under its name is this run, already finished
        self._made = False
        try:
            self._open(resume, overwrite)
        except BaseException as e:
            # A folder this run began is removed; one an earlier run left stays.
            if self._made:
                _remove(self.tmp)
            self._unlock()
            if isinstance(e, OSError):
                raise OutputError(describe_os_error(e, self.path)) from None
            raise

    # -- the folder and its lock

    def _lock(self):
        fd = os.open(self.tmp, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            raise OutputError(f"another run is writing {self.path} (its unfinished copy "
                              f"{self.tmp} is in use)") from None
        self.lock_fd = fd

    def _unlock(self):
        fd, self.lock_fd = self.lock_fd, None
        if fd is not None:
            os.close(fd)

    def _open(self, resume, overwrite):
        if os.path.isdir(self.tmp):
            self._lock()
            if not resume:
                if not overwrite:
                    self._unlock()
                    raise OutputError(f"an unfinished earlier run left {self.tmp}: give --resume "
                                      "to continue it, or --overwrite to start again")
                self._clear()
                self._create()
                return
            self._check_run(self.tmp, self._read_run(self.tmp))
            self._keep_verified()
            return
        if resume and os.path.isdir(self.path):
            self._check_run(self.path, self._read_finished(self.path))
            self.complete = True
            self._written[:] = True
            self.resumed = self.shape[0]
            return
        os.mkdir(self.tmp)
        self._made = True
        self._lock()
        self._create()

    def _clear(self):
        for n in os.listdir(self.tmp):
            _remove(os.path.join(self.tmp, n))

    def _run_description(self):
        return {"fingerprint": self.fingerprint, "shape": list(self.shape),
                "rows": [int(r) for r in self.rows], **self.encoding.attrs(),
                "range": list(self.encoding.range) if self.encoding.range else None}

    def _check_run(self, where, found):
        """Refuses to continue a folder made with other options."""
        want = self._run_description()
        if not isinstance(found, dict):
            raise OutputError(f"{where} is not a run of this tool that can be continued")
        differ = sorted(k for k in set(want) | set(found)
                        if k not in ("fingerprint", "scale", "offset", "range")
                        and want.get(k) != found.get(k))
        fa, fb = _flat(want["fingerprint"]), _flat(found.get("fingerprint") or {})
        differ += sorted(k.replace("options.", "") for k in set(fa) | set(fb)
                         if fa.get(k) != fb.get(k))
        if self.encoding.dtype == "uint16" and not differ and (
                found.get("scale") != want["scale"] or found.get("offset") != want["offset"]):
            differ.append("scale and offset")
        if differ:
            raise OutputError(f"{where} was made with other options (differing: "
                              f"{', '.join(differ)}); it is not continued or replaced")

    def _read_run(self, folder):
        try:
            with open(os.path.join(folder, self.RUN)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def _keep_verified(self):
        for first, count, want in self.journal.entries():
            if first < 0 or count <= 0 or first + count > self.shape[0]:
                continue
            if self._written[first:first + count].all():
                continue
            try:
                data = self._read_back(first, count)
            except Exception:
                data = None
            if data is not None and crc(data) == want:
                self._written[first:first + count] = True
                self._kept(first, data)
            else:
                self.redone += count
        self.resumed = int(self._written.sum())

    def _kept(self, first, stored):
        pass

    def values(self, first, count):
        """What slices kept from an earlier run hold (float32)."""
        folder = self.path if self.complete else self.tmp
        return self.encoding.decode(self._read_back(first, count, folder))

    @property
    def wisdom(self):
        """Where the run keeps FFTW wisdom while the output is unfinished
        (the tool plans with it, so a continuing run plans the same)."""
        return self.tmp + ".fftw-wisdom"

    def suspend(self):
        try:
            self._close()
        except Exception:
            pass
        self._unlock()

    def abort(self):
        if self.complete:
            return
        super().abort()
        _remove(self.wisdom)
        self._unlock()

    def commit(self, sidecars=(), record=None):
        if self.complete:
            # Nothing was written; the record and previews of the run that
            # finished it stay as they are.
            self.done = True
            return
        super().commit(sidecars, record)
        _remove(self.wisdom)
        self._unlock()

    # -- for the formats

    def _create(self):
        raise NotImplementedError

    def _read_finished(self, folder):
        raise NotImplementedError

    def _read_back(self, first, count):
        raise NotImplementedError


class TiffFolderWriter(_ResumableFolder):
    """A folder of single-slice TIFFs named after the detector row
    (NAME_00042.tif), and lumatra.json with the metadata, the slices' names
    and what a continuing run must match."""

    def __init__(self, path, shape, metadata, rows=None, encoding=None, resume=False,
                 fingerprint=None, overwrite=False):
        self.stem = os.path.basename(path.rstrip(os.sep)) or "slice"
        rws = list(range(int(shape[0]))) if rows is None else list(rows)
        self.digits = max(5, len(str(max(rws))))
        super().__init__(path, shape, metadata, rows, encoding, resume, fingerprint, overwrite)

    def slice_name(self, i):
        return f"{self.stem}_{self.rows[i]:0{self.digits}d}.tif"

    def _create(self):
        with open(os.path.join(self.tmp, self.RUN), "w") as f:
            json.dump(self._run_description(), f)

    def _read_finished(self, folder):
        try:
            with open(os.path.join(folder, "lumatra.json")) as f:
                return json.load(f).get("run")
        except (OSError, ValueError, AttributeError):
            return None

    def _read_back(self, first, count, folder=None):
        import tifffile

        folder = folder or self.tmp
        return np.stack([tifffile.imread(os.path.join(folder, self.slice_name(i)))
                         for i in range(first, first + count)])

    def _write(self, first, block):
        import tifffile

        meta = self.stored_metadata()
        for k, img in enumerate(block):
            i = first + k
            target = os.path.join(self.tmp, self.slice_name(i))
            tifffile.imwrite(target, img, metadata=dict(meta, row=int(self.rows[i])),
                             photometric="minisblack")
        self.journal.add(first, len(block), block)

    def _finish(self):
        rec = dict(self.stored_metadata(), rows=[int(r) for r in self.rows],
                   slices=[self.slice_name(i) for i in range(self.shape[0])],
                   run=self._run_description())
        rec["software"] = str(self.metadata.get("software") or "lumatra")
        with open(os.path.join(self.tmp, "lumatra.json"), "w") as f:
            json.dump(rec, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        self.journal.remove()
        _remove(os.path.join(self.tmp, self.RUN))
        _fsync_dir(self.tmp)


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
                _pwrite_all(self.fd, np.frombuffer(view, np.uint8), self.pos)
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


class Hdf5Writer(_Writer):
    """One HDF5 file with the volume at `dataset` (a chunk per slice) and the
    metadata and the scale and offset of the stored values as attributes of
    the dataset."""

    def __init__(self, path, shape, metadata, rows=None, dataset="/volume", encoding=None):
        super().__init__(path, shape, metadata, rows, encoding)
        import h5py

        self.f = self.fh = None
        try:
            self.fh = _GuardedFile(self.tmp)
            self.f = h5py.File(self.fh, "w")
            self.d = self._layout(self.f, dataset)
            self._check()
        except OSError as e:
            self.abort()
            raise OutputError(describe_os_error(e, self.path)) from None
        except BaseException:
            self.abort()
            raise

    def _layout(self, f, dataset):
        d = f.create_dataset(dataset, shape=self.shape, dtype=self.encoding.numpy_dtype,
                             chunks=(1,) + self.shape[1:])
        _set_attrs(d, self.stored_metadata())
        d.attrs["rows"] = np.asarray(self.rows, np.int64)
        return d

    def _check(self):
        err = self.fh.error if self.fh is not None else None
        if err is not None:
            raise err

    def _write(self, first, block):
        self.d[first:first + len(block)] = block
        self._check()

    def _write_record(self):
        pass  # plain HDF5 keeps its record beside it (OUT.log.json)

    def _finish(self):
        self._write_record()
        self.f.flush()
        self._check()
        f, self.f = self.f, None
        f.close()
        self._check()
        self.fh.fsync()
        self.fh.close()
        self.fh = None

    def _close(self):
        f, self.f = getattr(self, "f", None), None
        if f is not None:
            try:
                f.close()
            except Exception:
                pass
        fh, self.fh = getattr(self, "fh", None), None
        if fh is not None:
            fh.close()


def _set_attrs(obj, meta):
    for k, v in meta.items():
        if v is None:
            continue
        obj.attrs[k] = v if isinstance(v, (int, float, str)) else json.dumps(v)


class NexusWriter(Hdf5Writer):
    """A NeXus file: /entry (NXentry, definition NXtomoproc) with the volume
    as the signal of /entry/data (NXdata, axes z, y, x with their positions),
    the reconstruction (NXprocess: program, version, date, the parameters,
    the command line and the run's record) and the sample (NXsample)."""

    def __init__(self, path, shape, metadata, rows=None, encoding=None, voxel=None, unit=None):
        self.voxel = voxel or (1.0, 1.0, 1.0)
        self.unit = unit
        super().__init__(path, shape, metadata, rows, "/entry/data/data", encoding)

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
            params[k] = v if isinstance(v, (int, float, str)) else json.dumps(v)
        if "input" in meta:
            params["raw_file"] = str(meta["input"])
        if "command" in meta:
            proc["command_line"] = str(meta["command"])
        data = entry.create_group("data")
        data.attrs["NX_class"] = "NXdata"
        data.attrs["signal"] = "data"
        data.attrs["axes"] = ["z", "y", "x"]
        for i, ax in enumerate("zyx"):
            data.attrs[f"{ax}_indices"] = i
            pos = np.arange(self.shape[i], dtype=np.float64) * float(self.voxel[i])
            if ax == "z":
                pos = np.asarray(self.rows, np.float64) * float(self.voxel[0]) / max(
                    1, _row_step(self.rows))
            c = data.create_dataset(ax, data=pos)
            c.attrs["units"] = self.unit or "detector element"
        d = data.create_dataset("data", shape=self.shape, dtype=self.encoding.numpy_dtype,
                                chunks=(1,) + self.shape[1:])
        d.attrs["signal"] = 1
        d.attrs["long_name"] = "reconstructed attenuation"
        for k, v in self.encoding.attrs().items():
            d.attrs[k] = v
        d.attrs["rows"] = np.asarray(self.rows, np.int64)
        self.process = proc
        return d

    def _write_record(self):
        if self.record is not None:
            self.process["record"] = json.dumps(_json_safe(self.record))


def _row_step(rows):
    return int(rows[1] - rows[0]) if len(rows) > 1 else 1


# ---------------------------------------------------------------- OME-Zarr

OME_NGFF_VERSION = "0.4"
# The length units the OME-Zarr metadata allows for space axes.
SPACE_UNITS = ("angstrom", "attometer", "centimeter", "decimeter", "exameter", "femtometer",
               "foot", "gigameter", "hectometer", "inch", "kilometer", "megameter", "meter",
               "micrometer", "mile", "millimeter", "nanometer", "parsec", "petameter",
               "picometer", "terameter", "yard", "yoctometer", "yottameter", "zeptometer",
               "zettameter")
CHUNK_LIMIT = 4 * 2**20
CHUNK_DEPTH = 4  # even: bands made again after a resume then pair slices as one run does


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
        super().__init__(path, shape, metadata, rows, enc, resume, fingerprint, overwrite)

    @property
    def estimated_bytes(self):
        return self.encoding.itemsize * sum(int(np.prod(s, dtype=np.int64)) for s in self.levels)

    def multiscales(self):
        datasets = []
        for k, _ in enumerate(self.levels):
            f = 2 ** k
            scale = [v * f for v in self.voxel]
            # A binned voxel's centre lies half a level-0 voxel in from the
            # corner of the block it averages.
            shift = [v * (f - 1) / 2.0 for v in self.voxel]
            ct = [{"type": "scale", "scale": scale}]
            if k:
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
        self.root = root
        self.arrays = [root[str(k)] for k in range(len(self.levels))]

    def _read_run(self, folder):
        try:
            root = self._store(folder)
            self.root = root
            self.arrays = [root[str(k)] for k in range(len(self.levels))]
            for a, s, c in zip(self.arrays, self.levels, self.chunks):
                if a.shape != s or a.chunks != c or a.dtype != self.encoding.numpy_dtype:
                    return {}
            return root.attrs.get("lumatra_run")
        except Exception:
            return None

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
            self.arrays[level][g0:g1] = rows
            if level == 0:
                self.journal.add(g0, g1 - g0, rows)
            self._climb(level, g0, rows)

    def _climb(self, level, first, stored):
        """Feeds stored slices of `level` to the next level, pair by pair."""
        if level + 1 >= len(self.levels):
            return
        waiting = self._pairs[level]
        depth = self.levels[level][0]
        for k in range(len(stored)):
            waiting[first + k] = self.encoding.decode(stored[k])
        for z in range(first - first % 2, first + len(stored), 2):
            if z in waiting and (z + 1 in waiting or z + 1 >= depth):
                binned = bin_pair(waiting.pop(z), waiting.pop(z + 1, None))
                self._put(level + 1, z // 2, self.encoding.encode(binned[None])[0])

    def _finish(self):
        left = [k for k in self._groups] + [(lv, z) for lv, w in enumerate(self._pairs) for z in w]
        if left:
            raise RuntimeError(f"pyramid rows never completed: {left[:4]}")
        rec = dict(self.stored_metadata(), run=self._run_description())
        if self.record is not None:
            rec["record"] = _json_safe(self.record)
        self.root.attrs["lumatra"] = rec
        del self.root.attrs["lumatra_run"]
        self.journal.remove()
        _fsync_dir(self.tmp)


# ---------------------------------------------------------------- making one

def writer_memory(fmt, shape, encoding=None):
    """Bytes a writer holds beside the bands it is handed: an OME-Zarr
    store's chunk rows not yet complete and slices awaiting their pair on
    every level, and the few slices encoded at a time for a stored type other
    than float32."""
    enc = encoding or Encoding()
    slice_values = int(shape[1]) * int(shape[2])
    total = 0 if enc.dtype == "float32" else CHUNK_DEPTH * slice_values * (enc.itemsize + 8)
    if fmt == "zarr":
        for s in pyramid_shapes(shape):
            cz = chunk_shape(s, enc.itemsize)[0]
            total += 2 * cz * s[1] * s[2] * enc.itemsize + 2 * s[1] * s[2] * 4
    return total


def make_writer(path, fmt, shape, metadata, rows=None, dataset="/volume", encoding=None,
                resume=False, fingerprint=None, overwrite=False, voxel=None, unit=None,
                min_side=256):
    if resume and fmt not in RESUMABLE:
        raise OutputError(f"--resume needs a Zarr store or a folder of slices, not {fmt}")
    if fmt == "tiff":
        return TiffWriter(path, shape, metadata, rows, encoding)
    if fmt == "tiffs":
        return TiffFolderWriter(path, shape, metadata, rows, encoding, resume, fingerprint,
                                overwrite)
    if fmt == "hdf5":
        return Hdf5Writer(path, shape, metadata, rows, dataset, encoding)
    if fmt == "nexus":
        return NexusWriter(path, shape, metadata, rows, encoding, voxel, unit)
    if fmt == "zarr":
        return ZarrWriter(path, shape, metadata, rows, encoding, resume, fingerprint, overwrite,
                          voxel, unit, min_side)
    raise OutputError(f"unknown output format {fmt!r}")


def recorded_encoding(path, fmt):
    """The Encoding an unfinished (or finished) folder output at `path` was
    begun with, or None."""
    run = None
    for folder in (resumable_temp_name(path), path.rstrip(os.sep)):
        if not os.path.isdir(folder):
            continue
        try:
            if fmt == "zarr":
                with open(os.path.join(folder, ".zattrs")) as f:
                    attrs = json.load(f)
                run = attrs.get("lumatra_run") or (attrs.get("lumatra") or {}).get("run")
            else:
                name = os.path.join(folder, _ResumableFolder.RUN)
                if os.path.exists(name):
                    with open(name) as f:
                        run = json.load(f)
                else:
                    with open(os.path.join(folder, "lumatra.json")) as f:
                        run = json.load(f).get("run")
            rng = run.get("range")
            return Encoding(run["dtype"], run["scale"], run["offset"],
                            tuple(rng) if rng else None)
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            continue
    return None


def _json_safe(meta):
    return _record.plain(meta, nonfinite_as_text=True)


# ---------------------------------------------------------------- previews

def window(image, low=0.5, high=99.5):
    """Display range: the low and high percentiles of the finite pixels
    inside the reconstruction circle (outside it there is nothing measured)."""
    img = np.asarray(image, dtype=np.float32)
    vals = img[_inside_circle(img.shape) & np.isfinite(img)]
    if vals.size == 0:
        return 0.0, 1.0
    lo, hi = np.percentile(vals, [low, high])
    if not hi > lo:
        hi = lo + 1.0
    return float(lo), float(hi)


def to_uint8(image, lo, hi):
    img = np.nan_to_num(np.asarray(image, np.float32), nan=lo)
    return np.clip(np.rint((img - lo) * (255.0 / (hi - lo))), 0, 255).astype(np.uint8)


def _png(image8, min_height=0):
    from PIL import Image

    im = Image.fromarray(np.ascontiguousarray(image8), mode="L")
    if min_height and im.height < min_height:
        im = im.resize((im.width, min_height), Image.NEAREST)
    return im


def write_png(path, image8, min_height=0):
    """An 8-bit greyscale PNG, written whole or not at all. Images fewer
    than `min_height` rows tall (a cut through a few slices) are stretched
    so they can be seen."""
    im = _png(image8, min_height)
    tmp = _temp_name(path)
    try:
        im.save(tmp, format="PNG")
        os.replace(tmp, path)
    except OSError as e:
        _remove(tmp)
        raise OutputError(describe_os_error(e, path)) from None


def preview_paths(path):
    """Where the previews of `path` go: beside it, NAME_xy.png (the middle
    slice), NAME_xz.png and NAME_yz.png (cuts through the volume's centre)."""
    base = path.rstrip(os.sep)
    root, ext = os.path.splitext(base)
    if ext.lower() in _SINGLE_FILE_SUFFIXES + (".zarr",):
        base = root
    return {cut: f"{base}_{cut}.png" for cut in ("xy", "xz", "yz")}


def record_path(path):
    """Where the run's record goes beside the output: OUT.log.json."""
    return path.rstrip(os.sep) + ".log.json"


class PreviewCollector:
    """Keeps what the previews need while bands go past: the middle slice
    and the centre row and column of every slice."""

    def __init__(self, shape):
        n, n1, n2 = shape
        self.mid = n // 2
        self.xy = None
        self.xz = np.zeros((n, n2), np.float32)  # row n1//2 of every slice
        self.yz = np.zeros((n, n1), np.float32)  # column n2//2 of every slice

    def add(self, first, block):
        k = len(block)
        self.xz[first:first + k] = block[:, block.shape[1] // 2, :]
        self.yz[first:first + k] = block[:, :, block.shape[2] // 2]
        if first <= self.mid < first + k:
            self.xy = np.array(block[self.mid - first])

    def sidecars(self, path):
        """The three previews as files that appear with the volume, and the
        display window they share."""
        lo, hi = window(self.xy)
        paths = preview_paths(path)
        tall = min(64, self.xy.shape[0])
        images = {"xy": (self.xy, 0), "xz": (self.xz, tall), "yz": (self.yz, tall)}

        def writer(img, height):
            return lambda tmp: _png(to_uint8(img, lo, hi), height).save(tmp, format="PNG")

        return [Sidecar(paths[c], writer(*images[c])) for c in ("xy", "xz", "yz")], (lo, hi)

    def write(self, path):
        cars, window_ = self.sidecars(path)
        for s in cars:
            s.prepare()
        for s in cars:
            s.install()
        return preview_paths(path), window_
