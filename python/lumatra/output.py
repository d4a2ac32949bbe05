"""Writing volumes and previews, whole or not at all.

A writer is made for the whole volume's shape, takes bands of slices in any
order (`write(first, block)`, so bands computed elsewhere can be handed to it
as they finish), and `commit()` makes the output appear under its name in one
rename. Until then the data live under a hidden temporary name in the same
folder (".NAME.partial-PID"), which `abort()` removes; a run killed outright
leaves at most such a file, never one under the output's name.
"""

from __future__ import annotations

import errno
import json
import os
import shutil
import tempfile

import numpy as np


class OutputError(Exception):
    """A problem with where the user asked the output to go."""


FORMATS = ("tiff", "tiffs", "hdf5")


def choose_format(path: str, fmt: str | None = None) -> str:
    """tiff (one multi-page file), tiffs (a folder of one file per slice) or
    hdf5, from the flag if given, else from the name: .tif/.tiff, .h5/.hdf5/
    .nxs, or a name ending in a slash or without a suffix (a folder)."""
    if fmt:
        if fmt not in FORMATS:
            raise OutputError(f"unknown output format {fmt!r} (one of {', '.join(FORMATS)})")
        return fmt
    low = path.lower()
    if low.endswith((".tif", ".tiff")):
        return "tiff"
    if low.endswith((".h5", ".hdf5", ".hdf", ".nxs")):
        return "hdf5"
    if path.endswith(os.sep) or os.path.isdir(path) or not os.path.splitext(path)[1]:
        return "tiffs"
    raise OutputError(f"cannot tell the output format from the name {path} "
                      "(use .tif, .h5, a folder name, or --output-format)")


def _same(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def check_target(path: str, inputs, overwrite: bool):
    """Refuses an output that is one of the inputs (whatever --overwrite says)
    or that exists without --overwrite, and one whose folder is missing."""
    path = path.rstrip(os.sep) or path
    for p in inputs:
        if p and os.path.exists(p) and os.path.exists(path) and _same(p, path):
            raise OutputError(f"the output {path} is an input of this run; it is never overwritten")
    if os.path.lexists(path) and not overwrite:
        raise OutputError(f"{path} exists (give --overwrite to replace it)")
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


class _Writer:
    """Common part: temporary name, abort on error, commit by rename."""

    def __init__(self, path, shape, metadata, rows=None):
        self.path = path.rstrip(os.sep) or path
        self.shape = tuple(int(s) for s in shape)
        self.metadata = metadata or {}
        self.rows = list(range(self.shape[0])) if rows is None else list(rows)
        self.tmp = _temp_name(self.path)
        self.done = False
        self._written = np.zeros(self.shape[0], bool)

    @property
    def nbytes(self):
        return 4 * int(np.prod(self.shape, dtype=np.int64))

    def write(self, first, block):
        block = np.asarray(block, dtype=np.float32)
        if block.ndim == 2:
            block = block[np.newaxis]
        if block.shape[1:] != self.shape[1:] or first < 0 or first + len(block) > self.shape[0]:
            raise ValueError(f"band of shape {block.shape} at {first} does not fit {self.shape}")
        try:
            self._write(first, block)
        except OSError as e:
            raise OutputError(describe_os_error(e, self.path)) from None
        self._written[first:first + len(block)] = True

    def commit(self):
        if not self._written.all():
            missing = np.flatnonzero(~self._written)
            raise RuntimeError(f"{len(missing)} slices were never written (first: {missing[0]})")
        try:
            self._finish()
            _install(self.tmp, self.path)
        except OSError as e:
            self.abort()
            raise OutputError(describe_os_error(e, self.path)) from None
        self.done = True

    def abort(self):
        try:
            self._close()
        except Exception:
            pass
        if os.path.isdir(self.tmp) and not os.path.islink(self.tmp):
            shutil.rmtree(self.tmp, ignore_errors=True)
        elif os.path.lexists(self.tmp):
            try:
                os.unlink(self.tmp)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, et, ev, tb):
        if not self.done:
            self.abort()

    def _write(self, first, block):
        raise NotImplementedError

    def _finish(self):
        pass

    def _close(self):
        pass


def _reserve(fd, nbytes):
    """Claims the blocks now, so a full disk is an error here and not a
    SIGBUS in a memory-mapped write later."""
    try:
        os.posix_fallocate(fd, 0, nbytes)
    except OSError as e:
        if e.errno in (errno.EOPNOTSUPP, errno.EINVAL):
            return  # filesystem without fallocate: writes report a full disk instead
        raise


class TiffWriter(_Writer):
    """One float32 multi-page TIFF (BigTIFF when over 2 GB), a page per slice;
    metadata as JSON in the image description.

    tifffile lays the file out (header, pages, then the image data in one
    contiguous run); the bands then go into that run with pwrite, which for
    volumes of gigabytes is much faster than faulting in a memory map page by
    page, and reports a full disk as an error where a map would SIGBUS."""

    def __init__(self, path, shape, metadata, rows=None):
        super().__init__(path, shape, metadata, rows)
        import tifffile

        self.fd = None
        try:
            mm = tifffile.memmap(self.tmp, shape=self.shape, dtype="<f4",
                                 bigtiff=self.nbytes > 2**31 - 2**24,
                                 metadata=_json_safe(self.metadata), photometric="minisblack")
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
        self.slice_bytes = 4 * self.shape[1] * self.shape[2]

    def _write(self, first, block):
        data = np.ascontiguousarray(block, dtype="<f4")
        view = memoryview(data).cast("B")
        pos = self.offset + first * self.slice_bytes
        while view:
            n = os.pwrite(self.fd, view, pos)
            view = view[n:]
            pos += n

    def _finish(self):
        os.fsync(self.fd)
        self._close()

    def _close(self):
        fd, self.fd = getattr(self, "fd", None), None
        if fd is not None:
            os.close(fd)


class TiffFolderWriter(_Writer):
    """A folder of single-slice float32 TIFFs named after the detector row
    (NAME_00042.tif), and lumatra.json with the metadata."""

    def __init__(self, path, shape, metadata, rows=None):
        super().__init__(path, shape, metadata, rows)
        self.stem = os.path.basename(self.path) or "slice"
        self.digits = max(5, len(str(max(self.rows))))
        try:
            try:
                os.mkdir(self.tmp)
            except FileExistsError:
                shutil.rmtree(self.tmp)
                os.mkdir(self.tmp)
        except OSError as e:
            raise OutputError(describe_os_error(e, self.path)) from None
        except BaseException:
            self.abort()
            raise

    def slice_name(self, i):
        return f"{self.stem}_{self.rows[i]:0{self.digits}d}.tif"

    def _write(self, first, block):
        import tifffile

        for k, img in enumerate(block):
            i = first + k
            meta = dict(_json_safe(self.metadata), row=int(self.rows[i]))
            target = os.path.join(self.tmp, self.slice_name(i))
            tifffile.imwrite(target, img, metadata=meta, photometric="minisblack")

    def _finish(self):
        with open(os.path.join(self.tmp, "lumatra.json"), "w") as f:
            json.dump(dict(_json_safe(self.metadata), rows=[int(r) for r in self.rows]), f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        _fsync_dir(self.tmp)


class Hdf5Writer(_Writer):
    """One HDF5 file with the volume at `dataset` (float32, a chunk per
    slice) and the metadata as attributes of the dataset."""

    def __init__(self, path, shape, metadata, rows=None, dataset="/volume"):
        super().__init__(path, shape, metadata, rows)
        import h5py

        try:
            self.f = h5py.File(self.tmp, "w")
            self.d = self.f.create_dataset(dataset, shape=self.shape, dtype=np.float32,
                                           chunks=(1,) + self.shape[1:])
            for k, v in _json_safe(self.metadata).items():
                self.d.attrs[k] = v if isinstance(v, (int, float, str)) else json.dumps(v)
            self.d.attrs["rows"] = np.asarray(self.rows, np.int64)
        except OSError as e:
            self.abort()
            raise OutputError(describe_os_error(e, self.path)) from None
        except BaseException:
            self.abort()
            raise

    def _write(self, first, block):
        self.d[first:first + len(block)] = block

    def _finish(self):
        self.f.flush()
        self._close()
        with open(self.tmp, "r+b") as f:
            os.fsync(f.fileno())

    def _close(self):
        f = getattr(self, "f", None)
        if f is not None:
            self.f = None
            f.close()


def make_writer(path, fmt, shape, metadata, rows=None, dataset="/volume"):
    if fmt == "tiff":
        return TiffWriter(path, shape, metadata, rows)
    if fmt == "tiffs":
        return TiffFolderWriter(path, shape, metadata, rows)
    if fmt == "hdf5":
        return Hdf5Writer(path, shape, metadata, rows, dataset)
    raise OutputError(f"unknown output format {fmt!r}")


def _json_safe(meta):
    out = {}
    for k, v in meta.items():
        if isinstance(v, np.generic):
            v = v.item()
        elif isinstance(v, np.ndarray):
            v = v.tolist()
        out[k] = v
    return out


# ---------------------------------------------------------------- previews

def window(image, low=0.5, high=99.5):
    """Display range: the low and high percentiles of the finite pixels
    inside the reconstruction circle (outside it there is nothing measured)."""
    img = np.asarray(image, dtype=np.float32)
    n0, n1 = img.shape
    yy, xx = np.ogrid[:n0, :n1]
    r = min(n0, n1) / 2.0
    inside = (yy - (n0 - 1) / 2.0) ** 2 + (xx - (n1 - 1) / 2.0) ** 2 <= r * r
    vals = img[inside & np.isfinite(img)]
    if vals.size == 0:
        return 0.0, 1.0
    lo, hi = np.percentile(vals, [low, high])
    if not hi > lo:
        hi = lo + 1.0
    return float(lo), float(hi)


def to_uint8(image, lo, hi):
    img = np.nan_to_num(np.asarray(image, np.float32), nan=lo)
    return np.clip(np.rint((img - lo) * (255.0 / (hi - lo))), 0, 255).astype(np.uint8)


def write_png(path, image8, min_height=0):
    """An 8-bit greyscale PNG, written whole or not at all. Images fewer
    than `min_height` rows tall (a cut through a few slices) are stretched
    so they can be seen."""
    from PIL import Image

    im = Image.fromarray(np.ascontiguousarray(image8), mode="L")
    if min_height and im.height < min_height:
        im = im.resize((im.width, min_height), Image.NEAREST)
    tmp = _temp_name(path)
    try:
        im.save(tmp, format="PNG")
        os.replace(tmp, path)
    except OSError as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise OutputError(describe_os_error(e, path)) from None


def preview_paths(path):
    """Where the previews of `path` go: beside it, NAME_xy.png (the middle
    slice), NAME_xz.png and NAME_yz.png (cuts through the volume's centre)."""
    base = path.rstrip(os.sep)
    root, ext = os.path.splitext(base)
    if ext.lower() in (".tif", ".tiff", ".h5", ".hdf5", ".hdf", ".nxs"):
        base = root
    return {cut: f"{base}_{cut}.png" for cut in ("xy", "xz", "yz")}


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

    def write(self, path):
        lo, hi = window(self.xy)
        paths = preview_paths(path)
        write_png(paths["xy"], to_uint8(self.xy, lo, hi))
        tall = min(64, self.xy.shape[0])
        write_png(paths["xz"], to_uint8(self.xz, lo, hi), tall)
        write_png(paths["yz"], to_uint8(self.yz, lo, hi), tall)
        return paths, (lo, hi)
