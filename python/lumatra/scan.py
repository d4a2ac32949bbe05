"""Reading scans for the command-line tool.

Three kinds of input, all presented the same way to the rest of the tool: a
projection stack of shape (n_angles, n_rows, n_det) read a band of rows at a
time, with its flats, darks and angles.

- HDF5 in the exchange layout (/exchange/data, /exchange/data_white,
  /exchange/data_dark, /exchange/theta in degrees); every path can be changed.
- TIFF stacks: a multi-page TIFF or a folder of single-frame TIFFs, with the
  flats and darks as further stacks and the angles as equal steps or a text
  file.
- Already-normalised sinograms, (n_rows, n_angles, n_det) or (n_angles, n_det),
  in an HDF5 dataset or a .npy file; no flats, darks or logarithm.

A `ScanSource` says where everything is and is all a worker needs to open the
same scan again (it pickles); `open_scan` checks it and returns a `Scan`.
"""

from __future__ import annotations

import dataclasses
import os
from typing import Optional, Sequence

import numpy as np

from ._shared import range_text


class InputError(Exception):
    """A problem with the scan the user named. `missing` is True when a file
    or dataset does not exist (as opposed to existing with the wrong
    content)."""

    def __init__(self, message: str, missing: bool = False):
        super().__init__(message)
        self.missing = missing


HDF5_SUFFIXES = (".h5", ".hdf5", ".hdf", ".nxs", ".cxi")
TIFF_SUFFIXES = (".tif", ".tiff")


@dataclasses.dataclass(frozen=True)
class ScanSource:
    """Where a scan's pieces are and how to read them.

    For HDF5 input `data`, `flats`, `darks` and `theta` are dataset paths in
    `path`; for TIFF input `flats` and `darks` are files or folders and
    `theta` is a text file of angles (or None for equal steps). `flats` or
    `darks` None means "not given": flats are then required unless the
    projections are already normalised, darks default to zero.
    """

    path: str
    kind: str = "auto"  # auto, hdf5, tiff, sinogram
    data: str = "/exchange/data"
    flats: Optional[str] = "/exchange/data_white"
    darks: Optional[str] = "/exchange/data_dark"
    theta: Optional[str] = "/exchange/theta"
    theta_unit: Optional[str] = None  # deg or rad; None: the dataset's units attribute, else deg
    angle_range: Optional[float] = None  # degrees, for equal steps
    angle_endpoint: bool = False  # equal steps include the last angle
    normalised: bool = False  # projections already -log(I/I0)
    projections: Optional[tuple] = None  # (start, stop, step) over the angles
    columns: Optional[tuple] = None  # (start, stop) over the detector
    flats_after: Optional[str] = None  # flats taken after the scan (dataset, file or folder)
    order: Optional[str] = None  # .npy / sinogram input: "sinograms" (default) or "projections"
    pixel_size: Optional[float] = None  # detector element width in cm; None: from the file


def guess_kind(path: str) -> str:
    low = path.lower()
    if os.path.isdir(path):
        return "tiff"
    if low.endswith(".npy"):
        return "sinogram"
    if low.endswith(TIFF_SUFFIXES):
        return "tiff"
    if low.endswith(HDF5_SUFFIXES):
        return "hdf5"
    if os.path.isfile(path):
        with open(path, "rb") as f:
            head = f.read(8)
        if head.startswith(b"\x89HDF\r\n\x1a\n"):
            return "hdf5"
        if head[:4] in (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+"):
            return "tiff"
        if head.startswith(b"\x93NUMPY"):
            return "sinogram"
    raise InputError(f"cannot tell what kind of scan {path} is (give --input-format hdf5, tiff or sinogram)")




# ---------------------------------------------------------------- stacks

class _Stack:
    """A (n, rows, cols) array read by row bands: [:, r0:r1:step, c0:c1]."""

    shape: tuple
    dtype: np.dtype

    def band(self, frames, r0, r1, step=1, c0=0, c1=None):
        raise NotImplementedError

    def close(self):
        pass


class _H5Stack(_Stack):
    def __init__(self, dset, what):
        if dset.ndim != 3:
            raise InputError(f"{what} {dset.name} in {dset.file.filename} has shape {dset.shape}, "
                             "expected (frames, rows, columns)")
        if dset.dtype.kind not in "uif":
            raise InputError(f"{what} {dset.name} in {dset.file.filename} holds {dset.dtype}, not numbers")
        self.d = dset
        self.shape = tuple(dset.shape)
        self.dtype = dset.dtype

    _layout = False  # not looked at yet

    def band(self, frames, r0, r1, step=1, c0=0, c1=None):
        c1 = self.shape[2] if c1 is None else c1
        if isinstance(frames, slice):
            direct = self._direct_band(frames, r0, r1, step, c0, c1)
            if direct is not None:
                return direct
        try:
            if isinstance(frames, slice):
                return self.d[frames, r0:r1:step, c0:c1]
            return self.d[list(frames), r0:r1:step, c0:c1]
        except (OSError, RuntimeError) as e:
            raise InputError(f"cannot read {self.d.name} from {self.d.file.filename}: {e}") from None

    def _direct_layout(self):
        """Where an uncompressed dataset's bytes lie in a plain file, so that
        bands are read chunk by chunk with os.preadv on several threads
        (h5py reads one call at a time, under its lock): ("contiguous",
        offset) or ("chunked", None); None when the dataset is filtered,
        external, virtual, in a file of another driver, or not all there."""
        d = self.d
        try:
            if (d.file.driver != "sec2" or d.is_virtual or d.external
                    or d.id.get_create_plist().get_nfilters() != 0):
                return None
            size = os.path.getsize(d.file.filename)
            if d.chunks is None:
                off = d.id.get_offset()
                if off is None or off + d.nbytes > size:
                    return None
                return ("contiguous", off, size)
            return ("chunked", None, size)
        except Exception:  # any doubt: h5py's own reading
            return None

    def _direct_band(self, frames, r0, r1, step, c0, c1):
        if self._layout is False:
            self._layout = self._direct_layout()
        if self._layout is None or step < 1:
            return None
        f_idx = range(self.shape[0])[frames]
        rows = range(r0, r1, step)
        if len(f_idx) == 0 or len(rows) == 0 or not 0 <= r0 < self.shape[1]:
            return None
        out = np.empty((len(f_idx), len(rows), c1 - c0), self.dtype)
        try:
            fd = os.open(self.d.file.filename, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        except OSError:
            return None
        try:
            if self._layout[0] == "contiguous":
                ok = self._read_contiguous(fd, out, f_idx, rows, c0, c1)
            else:
                ok = self._read_chunks(fd, out, f_idx, rows, c0, c1)
        finally:
            os.close(fd)
        return out if ok else None

    def _read_contiguous(self, fd, out, f_idx, rows, c0, c1):
        from .cores import for_each_band

        _, base, size = self._layout
        item = self.dtype.itemsize
        n_rows, n_cols = self.shape[1], self.shape[2]
        row_bytes = n_cols * item

        whole = rows.step == 1 and (c0, c1) == (0, n_cols)

        def block(a, b):
            # A frame's rows straight into the band when it takes them whole,
            # else row by row through one row's buffer (no copy of the band).
            row = None if whole else np.empty(n_cols, self.dtype)
            for k in range(a, b):
                off = base + (f_idx[k] * n_rows + rows[0]) * row_bytes
                if whole:
                    view = memoryview(out[k]).cast("B")
                    if off + view.nbytes > size or os.preadv(fd, [view], off) != view.nbytes:
                        return False
                    continue
                view = memoryview(row).cast("B")
                for i, r in enumerate(rows):
                    o = off + (r - rows[0]) * row_bytes
                    if o + row_bytes > size or os.preadv(fd, [view], o) != row_bytes:
                        return False
                    out[k, i] = row[c0:c1]
            return True

        return all(for_each_band(len(f_idx), block, _read_threads(out.nbytes), min_band=8))

    def _read_chunks(self, fd, out, f_idx, rows, c0, c1):
        from .cores import for_each_band

        _, _, size = self._layout
        cf, cr, cc = self.d.chunks
        if f_idx.step != 1:
            return None
        f0, f1 = f_idx.start, f_idx.stop
        wanted = []
        for fa in range(f0 - f0 % cf, f1, cf):
            for ra in range(rows[0] - rows[0] % cr, rows[-1] + 1, cr):
                for ca in range(c0 - c0 % cc, c1, cc):
                    wanted.append((fa, ra, ca))
        try:
            infos = [self.d.id.get_chunk_info_by_coord(w) for w in wanted]
        except Exception:
            return False
        nbytes = cf * cr * cc * self.dtype.itemsize
        for info in infos:
            if (info.byte_offset is None or info.size != nbytes or info.filter_mask
                    or info.byte_offset + nbytes > size):
                return False  # not written (fill values), or not what it should be

        item = self.dtype.itemsize

        def block(a, b):
            # Only the bytes the band needs: within a chunk (C order) the
            # band's rows of one frame, at the chunk's full width, are one
            # contiguous range, read on its own (a chunk of a whole
            # projection is not read whole for a band of a few rows).
            # A chunk the band needs most of is read whole, in one call.
            buf = np.empty((cr, cc), self.dtype)
            whole = None
            for (fa, ra, ca), info in zip(wanted[a:b], infos[a:b]):
                fs, fe = max(fa, f0), min(fa + cf, f1)
                rs = [r for r in range(ra, min(ra + cr, self.shape[1])) if r in rows]
                if not rs:
                    continue
                lo, hi = rs[0] - ra, rs[-1] - ra + 1
                cs, ce = max(ca, c0), min(ca + cc, c1)
                ri0 = rows.index(rs[0])
                if 2 * (hi - lo) >= cr:
                    if whole is None:
                        whole = np.empty((cf, cr, cc), self.dtype)
                    view = memoryview(whole).cast("B")
                    if os.preadv(fd, [view], info.byte_offset) != view.nbytes:
                        return False
                    out[fs - f0:fe - f0, ri0:ri0 + len(rs), cs - c0:ce - c0] = \
                        whole[fs - fa:fe - fa, lo:hi:rows.step, cs - ca:ce - ca]
                    continue
                view = memoryview(buf[:hi - lo]).cast("B")
                for f in range(fs, fe):
                    off = info.byte_offset + ((f - fa) * cr + lo) * cc * item
                    if os.preadv(fd, [view], off) != view.nbytes:
                        return False
                    out[f - f0, ri0:ri0 + len(rs), cs - c0:ce - c0] = \
                        buf[:hi - lo:rows.step, cs - ca:ce - ca]
            return True

        return all(for_each_band(len(wanted), block, _read_threads(out.nbytes), min_band=1))


def _read_threads(nbytes):
    """Threads for a direct read: one for a small read (a sample frame, a
    flat), where starting threads costs more than it gains and each one's
    malloc arena would count against an address-space limit before the job
    is sized; up to 8 for a band."""
    if nbytes < (32 << 20):
        return 1
    from .cores import usable_cores

    return max(1, min(8, usable_cores()))


class _ArrayStack(_Stack):
    """A numpy array or memmap (.npy files, memory-mapped TIFF)."""

    def __init__(self, arr):
        self.a = arr
        self.shape = tuple(arr.shape)
        self.dtype = arr.dtype

    def band(self, frames, r0, r1, step=1, c0=0, c1=None):
        c1 = self.shape[2] if c1 is None else c1
        return np.asarray(self.a[frames, r0:r1:step, c0:c1])


class _TiffPages(_Stack):
    """Frames that cannot be memory-mapped (compressed, tiled, striped
    oddly): each band reads the selected frames whole and keeps the rows."""

    def __init__(self, readers, shape, dtype, where, closer=None):
        self.readers = readers  # list of callables returning one 2-D frame
        self.shape = shape
        self.dtype = dtype
        self.where = where
        self.closer = closer

    def close(self):
        if self.closer is not None:
            self.closer()
            self.closer = None

    def band(self, frames, r0, r1, step=1, c0=0, c1=None):
        c1 = self.shape[2] if c1 is None else c1
        idx = range(self.shape[0])[frames] if isinstance(frames, slice) else list(frames)
        rows = len(range(r0, r1, step))
        out = np.empty((len(idx), rows, c1 - c0), self.dtype)
        for k, i in enumerate(idx):
            try:
                frame = self.readers[i]()
            except Exception as e:  # tifffile raises many types for damaged files
                raise InputError(f"cannot read frame {i} of {self.where}: {e}") from None
            if frame.shape != self.shape[1:]:
                raise InputError(f"frame {i} of {self.where} has shape {frame.shape}, "
                                 f"the others {self.shape[1:]}")
            out[k] = frame[r0:r1:step, c0:c1]
        return out


def _tiff_files(folder):
    import tifffile

    # The frames in the order a person numbers them (frame_2 before
    # frame_10). The folder is not read through tifffile.TiffSequence: it
    # reads whole frames into one array, where the bands memory-map each
    # frame and read only their rows.
    names = tifffile.natural_sorted(n for n in os.listdir(folder)
                                    if n.lower().endswith(TIFF_SUFFIXES))
    if not names:
        raise InputError(f"no .tif or .tiff files in the folder {folder}", missing=True)
    return [os.path.join(folder, n) for n in names]


def _open_tiff_stack(path, what) -> _Stack:
    """A multi-page TIFF or a folder of single-frame TIFFs as (n, rows, cols).

    A multi-page file is read by its pages, whatever its writer made of them
    (one series of many pages, or one series a page, as a program writing
    frame by frame leaves it): every page is a frame, and pages that
    disagree in shape or type are refused here, before anything is
    reconstructed. A stack of 3 or 4 frames written whole by tifffile's
    imwrite (and so by dxchange's write_tiff) is one page of 3 or 4 separate
    planes, stored as if they were colours: each plane is a frame."""
    import tifffile

    if not os.path.exists(path):
        raise InputError(f"{what} {path} does not exist", missing=True)
    try:
        if os.path.isdir(path):
            files = _tiff_files(path)
            with tifffile.TiffFile(files[0]) as tf:
                page = tf.pages[0]
                shape2, dtype = tuple(page.shape), page.dtype
            if len(shape2) != 2:
                raise InputError(f"{files[0]} holds an image of shape {shape2}, expected one 2-D frame")

            def reader(f):
                def read():
                    try:
                        return tifffile.memmap(f, mode="r")
                    except ValueError:  # not memory-mappable: compressed or tiled
                        return tifffile.imread(f)
                return read
            return _TiffPages([reader(f) for f in files], (len(files),) + shape2, dtype,
                              f"the folder {path}")
        tf = tifffile.TiffFile(path)
        try:
            pages = list(tf.pages)
            if not pages:
                raise InputError(f"cannot read {what} {path} as TIFF: it holds no images")
            first = pages[0]
            page_shape, dtype = tuple(first.shape), np.dtype(first.dtype)
            planes = 1
            if len(page_shape) == 3 and int(first.planarconfig) == 2:  # SEPARATE planes
                planes = page_shape[0]
            shape2 = page_shape[-2:] if planes > 1 else page_shape
            if len(shape2) != 2:
                raise InputError(f"{path} holds pages of shape {shape2}, expected 2-D frames")
            for i, pg in enumerate(pages):
                if tuple(pg.shape) != page_shape or np.dtype(pg.dtype) != dtype:
                    raise InputError(f"page {i} of {what} {path} is {pg.shape[-2]} x "
                                     f"{pg.shape[-1]} {np.dtype(pg.dtype)} but page 0 is "
                                     f"{shape2[0]} x {shape2[1]} {dtype}: the pages of a stack "
                                     "must agree")
            n = len(pages) * planes
            # A file cut short keeps the description of what it held: a
            # series declaring more frames than there are pages to read.
            declared = max([int(np.prod(sr.shape[:-2])) for sr in tf.series
                            if len(sr.shape) >= 3] or [n])
            if declared > n:
                raise InputError(f"{what} {path} declares {declared} frames but only {n} of its "
                                 "pages can be read: the file is cut short or damaged")
            try:
                arr = tifffile.memmap(path, mode="r")
                if arr.ndim == 2:
                    arr = arr[np.newaxis]
                if arr.ndim == 3 and arr.shape == (n,) + shape2:
                    tf.close()
                    return _ArrayStack(arr)
            except ValueError:
                pass
            if planes > 1:
                readers = [lambda i=i: pages[i // planes].asarray()[i % planes] for i in range(n)]
            else:
                readers = [lambda i=i: pages[i].asarray() for i in range(n)]
            return _TiffPages(readers, (n,) + shape2, dtype, path, closer=tf.close)
        except BaseException:
            tf.close()
            raise
    except InputError:
        raise
    except Exception as e:
        raise InputError(f"cannot read {what} {path} as TIFF: {e}") from None


# ---------------------------------------------------------------- scan

@dataclasses.dataclass
class Scan:
    """An opened scan. `n_angles`, `n_rows`, `n_det` and `theta` (radians)
    already reflect the projection and column crops; `read_projections`
    returns raw values in projection order, `read_sinograms` (normalised
    sinogram input only) in sinogram order."""

    source: ScanSource
    kind: str
    n_angles: int
    n_rows: int
    n_det: int
    theta: np.ndarray
    dtype: np.dtype
    normalised: bool
    _data: _Stack
    _flats: Optional[_Stack] = None
    _darks: Optional[_Stack] = None
    _frames: slice = dataclasses.field(default_factory=lambda: slice(None))
    _c0: int = 0
    _c1: Optional[int] = None
    _sino_order: bool = False
    _closers: Sequence = ()
    _flats_after: Optional[_Stack] = None
    #: What the reading noticed and the user should hear (angles converted,
    #: 180 degrees assumed, an order the shape argues against).
    notes: list = dataclasses.field(default_factory=list)
    #: Detector element width in cm (None when unknown).
    pixel_size: Optional[float] = None
    #: With flats before and after: the flat stack's frames of each group and
    #: the projection number each group stands for.
    flat_groups: Optional[list] = None
    flat_positions: Optional[list] = None
    #: No angles were given: equal steps over 180 degrees are assumed.
    angles_assumed: bool = False

    @property
    def column_offset(self) -> int:
        return self._c0

    @property
    def n_flats(self) -> int:
        n = 0 if self._flats is None else self._flats.shape[0]
        return n + (0 if self._flats_after is None else self._flats_after.shape[0])

    @property
    def n_darks(self) -> int:
        return 0 if self._darks is None else self._darks.shape[0]

    def read_projections(self, r0, r1, step=1) -> np.ndarray:
        """Raw projections of rows r0:r1:step, (n_angles, rows, n_det)."""
        if self._sino_order:
            return np.ascontiguousarray(self.read_sinograms(r0, r1, step).transpose(1, 0, 2))
        return self._data.band(self._frames, r0, r1, step, self._c0, self._c1)

    def read_sinograms(self, r0, r1, step=1) -> np.ndarray:
        """Sinograms of rows r0:r1:step, (rows, n_angles, n_det), for input
        already in sinogram order."""
        if not self._sino_order:
            return self.read_projections(r0, r1, step).transpose(1, 0, 2)
        d = self._data
        # stored as (rows, angles, det): the stack's "frames" are rows
        rows = slice(r0, r1, step)
        a0, a1, astep = self._frames.indices(d.shape[1])
        return d.band(rows, a0, a1, astep, self._c0, self._c1)

    def reading_sinograms_from(self, sinograms):
        """This scan with its projections read from `sinograms` (rows,
        angles, elements: e.g. a copy of the file in sinogram order), the
        flats, darks and crops as they are."""
        import copy

        view = copy.copy(self)
        view._data = _ArrayStack(sinograms)
        view._sino_order = True
        return view

    def read_flats(self, r0, r1, step=1):
        if self._flats is None:
            return None
        band = self._flats.band(slice(None), r0, r1, step, self._c0, self._c1)
        if self._flats_after is not None:
            after = self._flats_after.band(slice(None), r0, r1, step, self._c0, self._c1)
            band = np.concatenate([np.asarray(band), np.asarray(after)])
        return band

    def read_darks(self, r0, r1, step=1):
        if self._darks is None:
            return None
        return self._darks.band(slice(None), r0, r1, step, self._c0, self._c1)

    def describe(self) -> str:
        kind = {"hdf5": "HDF5", "tiff": "TIFF", "sinogram": "sinograms"}[self.kind]
        extra = "" if self.normalised else f", {self.n_flats} flats, {self.n_darks} darks"
        return (f"{kind} {self.source.path}: {self.n_angles} angles x {self.n_rows} rows x "
                f"{self.n_det} elements, {self.dtype}{extra}, angles "
                f"{np.degrees(self.theta[0]):.6g}..{np.degrees(self.theta[-1]):.6g} degrees")

    def close(self):
        for c in self._closers:
            try:
                c()
            except Exception:
                pass
        self._closers = ()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _equal_angles(n, range_deg, endpoint):
    if n < 1:
        raise InputError("the scan has no projections")
    step = range_deg / (n - 1 if endpoint and n > 1 else n)
    return np.radians(np.arange(n) * step)


_DEGREE_NAMES = {"deg", "degree", "degrees", "°"}
_RADIAN_NAMES = {"rad", "radian", "radians"}


def unit_from_attribute(value):
    """'deg' or 'rad' from a units attribute (bytes or text, any case); None
    when there is none or it names neither."""
    if value is None:
        return None
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    if isinstance(value, np.ndarray):
        value = value.ravel()[0] if value.size else ""
        if isinstance(value, bytes):
            value = value.decode("utf-8", "replace")
    t = str(value).strip().lower()
    if t in _DEGREE_NAMES:
        return "deg"
    if t in _RADIAN_NAMES:
        return "rad"
    return None


def looks_like_radians(values):
    """True when angles said to be in degrees span no more than 2 pi and
    one step: a tomographic scan over a few degrees is no scan at all, but
    radians read as degrees look exactly like that."""
    v = np.asarray(values, np.float64).ravel()
    if len(v) < 3:
        return False
    ext = float(np.ptp(v))
    step = ext / (len(v) - 1)
    return 0 < ext <= 2 * np.pi + step + 1e-9 and float(np.max(np.abs(v))) <= 4 * np.pi


def _angles_from_values(values, unit, where, notes=None, explicit=False):
    """Radians from angles in `unit` ("deg" or "rad"). Angles in degrees
    that only make sense as radians are converted with a note, or refused
    when the user said degrees (`explicit`)."""
    values = np.asarray(values, dtype=np.float64).ravel()
    if not np.all(np.isfinite(values)):
        raise InputError(f"the angles in {where} are not all finite numbers")
    unit = unit or "deg"
    if unit == "deg" and looks_like_radians(values):
        span = float(np.ptp(values))
        msg = (f"the {len(values)} angles in {where} span {span:.4g} (from {values.min():.4g} to "
               f"{values.max():.4g}), which as degrees is no tomographic scan; they look like "
               "radians")
        if explicit or notes is None:
            raise InputError(msg + ": give --theta-unit rad if they are")
        notes.append(msg + f", and are read as radians ({np.degrees(span):.4g} degrees); "
                     "give --theta-unit deg to refuse this instead")
        return values
    return values if unit == "rad" else np.radians(values)


def _read_theta_text(path, unit, notes=None, explicit=False):
    if not os.path.isfile(path):
        raise InputError(f"angle file {path} does not exist", missing=True)
    try:
        values = np.loadtxt(path, dtype=np.float64, ndmin=1, comments="#")
    except ValueError as e:
        raise InputError(f"cannot read angles from {path}: {e}") from None
    return _angles_from_values(values, unit, path, notes, explicit)


def _crop(source: ScanSource, n_ang, n_det, theta):
    frames = slice(None)
    if source.projections is not None:
        frames = slice(*source.projections)
    idx = range(n_ang)[frames]
    if len(idx) == 0:
        raise InputError(f"the projection range {_fmt_range(source.projections)} selects none of "
                         f"the {n_ang} projections")
    c0, c1 = 0, n_det
    if source.columns is not None:
        c0, c1, _ = slice(*source.columns).indices(n_det)
        if c1 - c0 < 2:
            raise InputError(f"the column range {_fmt_range(source.columns)} leaves fewer than two "
                             f"of the {n_det} detector elements")
    return frames, theta[frames], len(idx), c0, c1


_fmt_range = range_text  # under its old name for this module's messages


def _check_theta(theta, n_ang, where):
    if len(theta) != n_ang:
        raise InputError(f"{where} has {len(theta)} angles but the scan has {n_ang} projections")


def open_scan(source: ScanSource) -> Scan:
    """Opens and checks a scan: files and datasets exist, shapes agree, the
    angles match the projections. Reads nothing large."""
    if not os.path.exists(source.path):
        raise InputError(f"{source.path} does not exist", missing=True)
    kind = source.kind if source.kind != "auto" else guess_kind(source.path)
    if kind == "hdf5":
        return _open_hdf5(source)
    if kind == "tiff":
        return _open_tiff(source)
    if kind == "sinogram":
        return _open_sinograms(source)
    raise InputError(f"unknown input kind {kind!r}")


def _h5_dataset(f, name, what, required=True):
    import h5py

    if name is None:
        return None
    obj = f.get(name)
    if obj is None:
        if required:
            raise InputError(f"{f.filename} has no dataset {name} ({what})", missing=True)
        return None
    if not isinstance(obj, h5py.Dataset):
        raise InputError(f"{name} in {f.filename} is a group, not a dataset ({what})")
    return obj


def open_h5_for_bands(path):
    """The file opened for reading bands of rows: without HDF5's chunk cache
    and sieve buffer, so that a band of an unfiltered dataset reads only its
    own rows' bytes from every chunk or contiguous run. With them, a band of
    a few rows read whole chunks, or 64 kB runs, each time (8x the band's
    bytes for one projection per chunk, in every band of every process);
    filtered chunks are decompressed whole whatever the cache, once per
    band's read (bench/bench_read_amplification.py)."""
    import h5py

    try:
        fapl = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
        fapl.set_fclose_degree(h5py.h5f.CLOSE_STRONG)
        fapl.set_sieve_buf_size(0)
        fapl.set_cache(0, 521, 0, 0.75)
        fid = h5py.h5f.open(os.fsencode(path), h5py.h5f.ACC_RDONLY, fapl)
        return h5py.File(fid)
    except OSError as e:
        raise InputError(f"cannot open {path} as HDF5: {e}") from None


# Said, not only counted: a detector's offset left in both the projections
# and the flats biases every transmission, most in the densest parts.
_NO_DARKS = ("{where}: the dark current is taken as zero, so any offset of the detector stays "
             "in the transmissions (give {flag} if the scan has darks)")


def _open_hdf5(source: ScanSource) -> Scan:
    f = open_h5_for_bands(source.path)
    try:
        data = _H5Stack(_h5_dataset(f, source.data, "projections"), "projections")
        n_ang, n_rows, n_det = data.shape
        flats = darks = after = None
        if not source.normalised:
            fd = _h5_dataset(f, source.flats, "flat fields", required=False)
            if fd is None:
                raise InputError(f"{f.filename} has no flat fields at {source.flats} "
                                 "(name them with --flats, or give --normalised for corrected data)",
                                 missing=True)
            flats = _H5Stack(fd, "flat fields")
            dd = _h5_dataset(f, source.darks, "dark fields", required=False)
            darks = _H5Stack(dd, "dark fields") if dd is not None else None
            if source.flats_after is not None:
                after = _H5Stack(_h5_dataset(f, source.flats_after, "flat fields after the scan"),
                                 "flat fields after the scan")
            for what, st in (("flat fields", flats), ("dark fields", darks),
                             ("flat fields after the scan", after)):
                if st is not None and st.shape[1:] != (n_rows, n_det):
                    raise InputError(f"{what} {st.d.name} have frames of {st.shape[1]} x {st.shape[2]} "
                                     f"but the projections {n_rows} x {n_det}")
                if st is not None and st.shape[0] == 0:
                    raise InputError(f"{what} {st.d.name} hold no frames")
        notes = []
        if not source.normalised and darks is None:
            notes.append(_NO_DARKS.format(where=f"{f.filename} has no dark fields at "
                                                f"{source.darks}", flag="--darks DATASET"))
        theta = _hdf5_theta(f, source, n_ang, notes)
        frames, theta_sel, n_sel, c0, c1 = _crop(source, n_ang, n_det, theta)
        scan = Scan(source, "hdf5", n_sel, n_rows, c1 - c0, theta_sel, data.dtype,
                    source.normalised, data, flats, darks, frames, c0, c1, False, (f.close,),
                    after, notes, source.pixel_size or _hdf5_pixel_size(f, notes))
        _flat_groups(scan, flats, after, n_ang, frames)
        return scan
    except BaseException:
        f.close()
        raise


def _flat_groups(scan, flats, after, n_ang, frames):
    """Flats before (at projection 0) and after (at the last): each
    selected projection interpolates between the two."""
    if flats is None or after is None:
        return
    sel = np.arange(n_ang)[frames]
    nb, na = flats.shape[0], after.shape[0]
    scan.flat_groups = [slice(0, nb), slice(nb, nb + na)]
    # Positions in the selected projections' numbering.
    first, last = 0.0, float(n_ang - 1)
    step = float(sel[1] - sel[0]) if len(sel) > 1 else 1.0
    scan.flat_positions = [(first - sel[0]) / step, (last - sel[0]) / step]


_PIXEL_DATASETS = ("/measurement/instrument/detector/pixel_size_x",
                   "/measurement/instrument/detector/pixel_size",
                   "/measurement/instrument/detection_system/objective/resolution")
_LENGTH_UNITS = {"m": 100.0, "cm": 1.0, "mm": 0.1, "um": 1e-4, "µm": 1e-4, "micron": 1e-4,
                 "microns": 1e-4, "micrometer": 1e-4, "micrometre": 1e-4, "nm": 1e-7}


def _hdf5_pixel_size(f, notes):
    """The detector element width in cm from the exchange layout's
    measurement group (its units attribute; micrometres without one), or
    None."""
    for name in _PIXEL_DATASETS:
        obj = f.get(name)
        if obj is None or not hasattr(obj, "shape"):
            continue
        try:
            v = float(np.asarray(obj[()]).ravel()[0])
        except (TypeError, ValueError, IndexError):
            continue
        if not (v > 0 and np.isfinite(v)):
            continue
        unit = obj.attrs.get("units", b"um")
        if isinstance(unit, bytes):
            unit = unit.decode("utf-8", "replace")
        factor = _LENGTH_UNITS.get(str(unit).strip().lower())
        if factor is None:
            notes.append(f"{name} in {f.filename} has the unknown unit {unit!r}: no pixel size "
                         "read (give --pixel-size)")
            return None
        return v * factor
    return None


_ROTATION_NAMES = {
    "start": ("rotation_start", "start_angle"),
    "step": ("rotation_step", "angle_step"),
    "count": ("num_angles", "rotation_count", "num_projections"),
}


def _acquisition_angles(f, n_ang, notes):
    """Equal steps from the acquisition group's rotation start, step and
    count (wherever in the file those datasets are), or None."""
    import h5py

    found = {}

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset):
            base = name.rsplit("/", 1)[-1].lower()
            for key, names in _ROTATION_NAMES.items():
                if base in names and key not in found:
                    found[key] = obj
    f.visititems(visit)
    if "start" not in found or "step" not in found:
        return None

    def value(d):
        v = np.asarray(d[()]).ravel()
        if v.dtype.kind in "SUO":
            v = np.array([float(x.decode() if isinstance(x, bytes) else x) for x in v])
        return float(v[0])
    try:
        start, step = value(found["start"]), value(found["step"])
        count = int(round(value(found["count"]))) if "count" in found else n_ang
    except (ValueError, TypeError, IndexError):
        return None
    if count != n_ang:
        raise InputError(f"{found['count'].name} in {f.filename} says {count} projections but "
                         f"the scan has {n_ang}")
    unit = unit_from_attribute(found["step"].attrs.get("units")) or "deg"
    values = start + step * np.arange(n_ang)
    notes.append(f"{f.filename} has no angles at /exchange/theta: equal steps from "
                 f"{found['start'].name} ({start:g}) and {found['step'].name} ({step:g} {unit})")
    return _angles_from_values(values, unit, f"{found['step'].name} in {f.filename}", notes)


def _hdf5_theta(f, source, n_ang, notes):
    explicit = source.theta_unit is not None
    if source.theta is not None and source.angle_range is None and not _is_text_file(source.theta):
        td = _h5_dataset(f, source.theta, "angles", required=False)
        if td is None:
            theta = _acquisition_angles(f, n_ang, notes)
            if theta is not None:
                return theta
            raise InputError(f"{f.filename} has no angles at {source.theta} "
                             "(name them with --theta, or give --angle-range DEGREES for equal steps)",
                             missing=True)
        unit = source.theta_unit or unit_from_attribute(td.attrs.get("units"))
        theta = _angles_from_values(td[()], unit, f"{source.theta} in {f.filename}", notes,
                                    explicit)
        _check_theta(theta, n_ang, f"{source.theta}")
        return theta
    if source.theta is not None and source.angle_range is None:
        theta = _read_theta_text(source.theta, source.theta_unit, notes, explicit)
        _check_theta(theta, n_ang, f"the angle file {source.theta}")
        return theta
    return _equal_angles(n_ang, 180.0 if source.angle_range is None else source.angle_range,
                         source.angle_endpoint)


def _is_text_file(name):
    # A --theta that names an existing file outside the HDF5 is a text file of
    # angles; otherwise it is a dataset path.
    return os.path.isfile(name)


def _assumed_half_turn(n_ang, notes):
    notes.append(f"no angles given: the {n_ang} projections are taken as equal steps over "
                 "180 degrees (give --angle-range 360 for a full turn, or --theta FILE)")
    return _equal_angles(n_ang, 180.0, False)


def _open_tiff(source: ScanSource) -> Scan:
    data = _open_tiff_stack(source.path, "projections")
    n_ang, n_rows, n_det = data.shape
    flats = darks = after = None
    closers = [data.close]
    try:
        if not source.normalised:
            if source.flats is None:
                raise InputError("TIFF projections need flat fields: give --flats FILE_OR_FOLDER "
                                 "(or --normalised for corrected data)", missing=True)
            flats = _open_tiff_stack(source.flats, "flat fields")
            closers.append(flats.close)
            if source.darks is not None:
                darks = _open_tiff_stack(source.darks, "dark fields")
                closers.append(darks.close)
            if source.flats_after is not None:
                after = _open_tiff_stack(source.flats_after, "flat fields after the scan")
                closers.append(after.close)
            for what, name, st in (("flat fields", source.flats, flats),
                                   ("dark fields", source.darks, darks),
                                   ("flat fields after the scan", source.flats_after, after)):
                if st is not None and st.shape[1:] != (n_rows, n_det):
                    raise InputError(f"{what} {name} have frames of {st.shape[1]} x {st.shape[2]} "
                                     f"but the projections {n_rows} x {n_det}")
        notes = []
        if not source.normalised and darks is None:
            notes.append(_NO_DARKS.format(where="no dark fields given", flag="--darks FILE"))
        if source.theta is not None and source.angle_range is None:
            theta = _read_theta_text(source.theta, source.theta_unit, notes,
                                     source.theta_unit is not None)
            _check_theta(theta, n_ang, f"the angle file {source.theta}")
        elif source.angle_range is None:
            theta = _assumed_half_turn(n_ang, notes)
        else:
            theta = _equal_angles(n_ang, source.angle_range, source.angle_endpoint)
        frames, theta_sel, n_sel, c0, c1 = _crop(source, n_ang, n_det, theta)
        scan = Scan(source, "tiff", n_sel, n_rows, c1 - c0, theta_sel, data.dtype,
                    source.normalised, data, flats, darks, frames, c0, c1, False,
                    tuple(closers), after, notes, source.pixel_size)
        scan.angles_assumed = source.theta is None and source.angle_range is None
        _flat_groups(scan, flats, after, n_ang, frames)
        return scan
    except BaseException:
        for c in closers:
            c()
        raise


ORDERS = ("sinograms", "projections")


def _open_sinograms(source: ScanSource) -> Scan:
    closers = ()
    f = None
    if source.order not in (None,) + ORDERS:
        raise InputError(f"unknown order {source.order!r}: sinograms or projections")
    if source.path.lower().endswith(".npy") or not source.path.lower().endswith(HDF5_SUFFIXES):
        try:
            arr = np.load(source.path, mmap_mode="r", allow_pickle=False)
        except (ValueError, OSError) as e:
            raise InputError(f"cannot read {source.path} as a .npy array: {e}") from None
        if arr.dtype.kind not in "uif":
            raise InputError(f"{source.path} holds {arr.dtype}, not numbers")
        where = source.path
    else:
        f = open_h5_for_bands(source.path)
        closers = (f.close,)
        arr = _h5_dataset(f, source.data, "sinograms")
        where = f"{source.data} in {source.path}"
    if arr.ndim == 2:
        arr = arr[np.newaxis] if isinstance(arr, np.ndarray) else arr[()][np.newaxis]
    if arr.ndim != 3:
        raise InputError(f"sinograms {where} have shape {arr.shape}, expected "
                         "(rows, angles, elements) or (angles, elements)")
    stack = _ArrayStack(arr) if isinstance(arr, np.ndarray) else _H5Stack(arr, "sinograms")
    projections = source.order == "projections"
    if projections:
        n_ang, n_rows, n_det = stack.shape
    else:
        n_rows, n_ang, n_det = stack.shape
    notes = []
    explicit = source.theta_unit is not None
    if source.theta is not None and source.angle_range is None and f is not None \
            and not _is_text_file(source.theta):
        td = _h5_dataset(f, source.theta, "angles", required=False)
        if td is None:
            theta = _assumed_half_turn(n_ang, notes)
        else:
            unit = source.theta_unit or unit_from_attribute(td.attrs.get("units"))
            theta = _angles_from_values(td[()], unit, source.theta, notes, explicit)
            _order_from_angles(stack.shape, len(theta), projections, where)
            _check_theta(theta, n_ang, source.theta)
    elif source.theta is not None and source.angle_range is None and _is_text_file(source.theta):
        theta = _read_theta_text(source.theta, source.theta_unit, notes, explicit)
        _order_from_angles(stack.shape, len(theta), projections, where)
        _check_theta(theta, n_ang, f"the angle file {source.theta}")
    elif source.angle_range is None:
        theta = _assumed_half_turn(n_ang, notes)
    else:
        theta = _equal_angles(n_ang, source.angle_range, source.angle_endpoint)
    if source.order is None and stack.shape[0] > 1:
        hint = _order_hint(stack.shape)
        if hint:
            notes.append(f"{where} is read as sinograms (rows, angles, elements) = "
                         f"{stack.shape}: {hint}; give --order projections if it is "
                         "(angles, rows, elements), --order sinograms to say it is not")
    frames, theta, n_sel, c0, c1 = _crop(source, n_ang, n_det, theta)
    scan = Scan(source, "sinogram", n_sel, n_rows, c1 - c0, theta, stack.dtype, True,
                stack, None, None, frames, c0, c1, not projections, closers, None, notes,
                source.pixel_size)
    scan.angles_assumed = any(n.startswith("no angles given") for n in notes)
    return scan


def _order_hint(shape):
    """Why a (rows, angles, elements) reading of `shape` looks wrong, or ''."""
    a, b, n = shape
    if b < a and b < n / 2:
        return (f"only {b} angles for {n} elements, against {a} along the first axis, "
                "which looks like the angles")
    return ""


def _order_from_angles(shape, n_theta, projections, where):
    """With as many angles as one of the first two axes is long, that axis is
    the angles': an order that says otherwise is refused."""
    angle_axis = 0 if projections else 1
    other = 1 - angle_axis
    if shape[angle_axis] != n_theta and shape[other] == n_theta:
        want = "sinograms" if other == 1 else "projections"
        raise InputError(f"{where} has shape {shape} and {n_theta} angles were given: its axis "
                         f"{other} holds the angles, so it is in {want} order "
                         f"(give --order {want})")


def input_paths(source: ScanSource):
    """Every file or folder the scan reads, for the never-overwrite check."""
    paths = [source.path]
    if guess_kind_safe(source) == "tiff":
        paths += [p for p in (source.flats, source.darks) if p]
    if source.theta and os.path.isfile(source.theta):
        paths.append(source.theta)
    return paths


def guess_kind_safe(source):
    try:
        return source.kind if source.kind != "auto" else guess_kind(source.path)
    except InputError:
        return None
