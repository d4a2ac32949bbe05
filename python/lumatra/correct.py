"""From raw detector counts to sinograms, and the corrections run on the way.

Every function here takes and returns numpy arrays. Projections are
``(angles, rows, columns)``, sinograms ``(rows, angles, columns)``; counts are
whatever the detector gave, transmissions are ``(I - dark) / (flat - dark)``
(1 where nothing is in the beam) and attenuations are ``-ln(transmission)``,
a line integral of the attenuation coefficient in units of the detector
element width (1/cm once multiplied by ``1 / pixel size in cm``).

What each correction does and when to use it is in docs/corrections.md.

All of them but phase retrieval treat every detector row on its own, so a
band of rows gives the same values as the whole scan (a scan larger than
memory is corrected band by band, and a cluster worker runs the same
function on its band); phase retrieval mixes neighbouring rows and asks for
a margin (`phase.halo_rows`). Rows are shared out over threads: numpy and
scipy leave the GIL in these loops, and each row's arithmetic is the same
whichever thread does it.
"""

from __future__ import annotations

import ctypes
import dataclasses
import math
from typing import Optional

import numpy as np

from . import _lib
from .cores import for_each_band

#: Transmissions at or below this value (and non-finite ones: a dead element
#: gives 0/0) are invalid. With ``invalid="clip"`` they are set to it before
#: the logarithm, so no attenuation exceeds -ln(FLOOR) = 11.5; 1e-5 is under
#: one count of a 16-bit flat field, so nothing real is touched.
DEFAULT_FLOOR = 1e-5

INVALID_POLICIES = ("repair", "clip")


@dataclasses.dataclass(frozen=True)
class Correction:
    """The corrections the tool chains, with their parameters (picklable, so a
    cluster worker receives the same)."""

    flat_stat: str = "mean"  # mean or median of the flat (and dark) frames
    floor: float = DEFAULT_FLOOR
    invalid: Optional[str] = None  # "repair" from neighbours (default) or "clip" to the floor
    repair: Optional[bool] = None  # older spelling: True = "repair", False = "clip"
    zingers: float = 0.0  # outlier threshold in robust standard deviations; 0 = off
    stripes: Optional[str] = None  # a name from stripes.METHODS, None = off
    stripe_size: int = 0  # the method's width (0: its default)
    phase: Optional[tuple] = None  # (energy keV, distance m, pixel m, delta/beta)
    bin_rows: int = 1
    bin_columns: int = 1
    bin_angles: int = 1
    rings: int = 0  # older name of stripes="mean" with that width

    def __post_init__(self):
        invalid = self.invalid
        if invalid is None:
            invalid = "clip" if self.repair is False else "repair"
        if invalid not in INVALID_POLICIES:
            raise ValueError(f"invalid values are repaired or clipped, not {invalid!r}")
        if self.repair is not None and self.repair != (invalid == "repair"):
            raise ValueError(f"repair={self.repair} contradicts invalid={invalid!r}")
        object.__setattr__(self, "invalid", invalid)
        object.__setattr__(self, "repair", invalid == "repair")


@dataclasses.dataclass
class Stats:
    """What a correction did, summed over bands."""

    values: int = 0
    clipped: int = 0  # invalid transmissions set to the floor
    repaired: int = 0  # invalid values replaced from their neighbours
    nonfinite_input: int = 0  # non-finite values in normalised input
    zingers: int = 0

    def add(self, other: "Stats"):
        for f in dataclasses.fields(self):
            setattr(self, f.name, getattr(self, f.name) + getattr(other, f.name))

    def summary(self, floor) -> str:
        parts = []
        n = max(self.values, 1)
        if self.repaired:
            parts.append(f"{self.repaired} of {self.values} values ({100.0 * self.repaired / n:.3g}%) "
                         "were zero, negative or not finite and were replaced from their "
                         "neighbours along the detector row")
        if self.clipped:
            parts.append(f"{self.clipped} of {self.values} values "
                         f"({100.0 * self.clipped / n:.3g}%) were non-positive, "
                         f"non-finite or below the floor {floor:g} and were set to it")
        if self.nonfinite_input and not self.repaired:
            parts.append(f"{self.nonfinite_input} non-finite input values were set to 0")
        if self.zingers:
            parts.append(f"{self.zingers} outliers (zingers) replaced by their neighbours' median")
        return "; ".join(parts)


# ---------------------------------------------------------------- the engine's pass

_ENGINE_TYPES = {np.dtype(t): code for t, code in (
    (np.float32, _lib.TYPE_FLOAT32), (np.float64, _lib.TYPE_FLOAT64),
    (np.uint8, _lib.TYPE_UINT8), (np.uint16, _lib.TYPE_UINT16), (np.int16, _lib.TYPE_INT16),
    (np.uint32, _lib.TYPE_UINT32), (np.int32, _lib.TYPE_INT32))}
_ENGINE_POLICIES = {None: _lib.INVALID_KEEP, "repair": _lib.INVALID_REPAIR,
                    "clip": _lib.INVALID_CLIP}


def _engine_pass(data, flats=None, positions=None, dark=None, invalid=None,
                 floor=DEFAULT_FLOOR, minus_log=False, sinograms=False, out=None,
                 threads=None, fallback=None):
    """The library's one pass over (angles, rows, columns) `data`: divided by
    the flat (`flats` (k, rows, columns) float32 at projection numbers
    `positions`) less `dark`, the invalid values repaired, clipped or (None)
    left, -ln when `minus_log`, written as sinograms (rows, angles, columns)
    or as projections into `out` (a new float32 array when None; `data`
    itself for float32 projections in place). Returns (out, invalid count).
    Each value is read once and written once, on every core: the numpy
    functions' arithmetic in one sweep (lumatra_correct)."""
    a = np.asarray(data)
    if a.ndim != 3:
        raise ValueError(f"projections of shape {a.shape}; expected (angles, rows, columns)")
    if a.dtype not in _ENGINE_TYPES or not a.dtype.isnative:
        a = np.asarray(a, np.float32)
    item = a.itemsize
    if a.strides[2] != item or any(st < 0 or st % item for st in a.strides[:2]):
        a = np.ascontiguousarray(a)
    n_ang, rows, cols = a.shape
    shape = (rows, n_ang, cols) if sinograms else (n_ang, rows, cols)
    if out is None:
        out = np.empty(shape, np.float32)
    elif (out.shape != shape or out.dtype != np.float32 or not out.flags.c_contiguous
          or not out.flags.writeable):
        raise ValueError(f"the output must be a writeable C-contiguous float32 array of shape {shape}")
    c = _lib.Corrections()
    _lib.lib.lumatra_corrections_default(ctypes.byref(c))
    c.n_angles, c.n_rows, c.n_columns = n_ang, rows, cols
    c.input_type = _ENGINE_TYPES[a.dtype]
    c.projections = a.ctypes.data
    c.angle_stride, c.row_stride = a.strides[0] // item, a.strides[1] // item
    keep = [a]
    if flats is not None:
        # The library trusts these shapes: they are checked here.
        fl = np.ascontiguousarray(flats, np.float32)
        if fl.ndim != 3 or fl.shape[1:] != (rows, cols) or fl.shape[0] < 1:
            raise ValueError(f"flats of shape {fl.shape} for projections of {rows} x {cols}")
        c.flats, c.n_flats = fl.ctypes.data, fl.shape[0]
        keep.append(fl)
        if fl.shape[0] > 1:
            pos = np.ascontiguousarray(positions, np.float64)
            if pos.shape != (fl.shape[0],):
                raise ValueError(f"{fl.shape[0]} flats but flat positions of shape {pos.shape}")
            c.flat_positions = pos.ctypes.data
            keep.append(pos)
    if dark is not None:
        dk = np.ascontiguousarray(dark, np.float32)
        if dk.shape != (rows, cols):
            raise ValueError(f"a dark of {dk.shape} for projections of {rows} x {cols}")
        c.dark = dk.ctypes.data
        keep.append(dk)
    c.invalid = _ENGINE_POLICIES[invalid]
    c.floor = floor
    if fallback is not None:
        c.fallback = fallback
    c.minus_log = int(bool(minus_log))
    c.output_layout = _lib.LAYOUT_SINOGRAMS if sinograms else _lib.LAYOUT_PROJECTIONS
    c.threads = 0 if threads is None else max(1, int(threads))
    count = ctypes.c_int64(0)
    err = _lib.Error()
    status = _lib.lib.lumatra_correct(ctypes.byref(c), out.ctypes.data, ctypes.byref(count),
                                      ctypes.byref(err))
    del keep
    if status != _lib.OK:
        raise ValueError(err.message.decode(errors="replace"))
    return out, int(count.value)


# ---------------------------------------------------------------- flat and dark

def reduce_frames(frames, stat):
    """Mean or median over the frame axis, in float32 (None stays None)."""
    if frames is None:
        return None
    f = np.asarray(frames, dtype=np.float32)
    if stat == "median":
        return np.median(f, axis=0).astype(np.float32)
    if stat == "mean":
        return f.mean(axis=0, dtype=np.float64).astype(np.float32)
    raise ValueError(f"unknown flat statistic {stat!r} (mean or median)")


def flat_weights(n_angles, flat_positions):
    """For each projection, the index of the flat before it and the weight of
    the one after (linear interpolation in projection number). Projections
    before the first flat or after the last take that flat alone."""
    pos = np.asarray(flat_positions, np.float64)
    if pos.ndim != 1 or len(pos) == 0 or np.any(np.diff(pos) <= 0):
        raise ValueError(f"flat positions must be increasing projection numbers, not {flat_positions}")
    i = np.arange(n_angles, dtype=np.float64)
    j = np.clip(np.searchsorted(pos, i, side="right") - 1, 0, max(len(pos) - 2, 0))
    if len(pos) == 1:
        return np.zeros(n_angles, int), np.zeros(n_angles)
    w = np.clip((i - pos[j]) / (pos[j + 1] - pos[j]), 0.0, 1.0)
    return j, w


def transmission(projections, flats, darks=None, flat_positions=None, out=None, threads=None):
    """(I - dark) / (flat - dark) for projections (angles, rows, columns).

    `flats` is one frame (rows, columns) or a stack (k, rows, columns): a
    stack without `flat_positions` is averaged (its mean frame, as flats
    taken together are); with `flat_positions` (k increasing projection
    numbers, e.g. ``[0, n_angles - 1]`` for flats before and after the
    scan) each projection gets the flat interpolated linearly between the
    two it lies between, which follows a beam that drifts during the scan.
    `darks` is one frame, a stack (averaged) or None (zero). Returns
    float32 (angles, rows, columns); invalid values (division by a dead
    flat) are left as they come out, for `repair_invalid` or
    `clip_invalid`.
    """
    p = projections
    n_ang, rows, cols = p.shape
    fl = np.asarray(flats, np.float32)
    if fl.ndim == 2:
        fl = fl[np.newaxis]
        flat_positions = [0.0]
    if fl.shape[1:] != (rows, cols):
        raise ValueError(f"flats of {fl.shape[1]} x {fl.shape[2]} for projections of {rows} x {cols}")
    if flat_positions is None:
        if len(fl) != 1:
            fl = reduce_frames(fl, "mean")[np.newaxis]
        flat_positions = [0.0]
    if len(flat_positions) != len(fl):
        raise ValueError(f"{len(fl)} flats but {len(flat_positions)} flat positions")
    flat_weights(n_ang, flat_positions)  # checks the positions, in this module's words
    dk = None if darks is None else np.asarray(darks, np.float32)
    if dk is not None and dk.ndim == 3 and dk.shape[1:] == (rows, cols):
        dk = reduce_frames(dk, "mean")
    if dk is not None and dk.shape != (rows, cols):
        raise ValueError(f"a dark of {dk.shape} for projections of {rows} x {cols}")
    direct = (out is None or (out.dtype == np.float32 and out.flags.c_contiguous
                              and out.flags.writeable and out.shape == (n_ang, rows, cols)))
    t, _ = _engine_pass(p, fl, flat_positions if len(fl) > 1 else None, dk,
                        out=out if direct else None, threads=threads)
    if not direct:
        out[...] = t
        t = out
    return t


def invalid_mask(values, floor=DEFAULT_FLOOR):
    """True where a transmission is not above `floor` or not finite."""
    m = ~(values > np.float32(floor))  # also NaN
    m |= ~np.isfinite(values)
    return m


def count_invalid(values, floor=DEFAULT_FLOOR):
    """How many values `repair_invalid` or `clip_invalid` would replace."""
    return int(np.count_nonzero(invalid_mask(np.asarray(values), floor)))


def _result_array(data, out, what):
    """Where a correction writes: a new float32 copy of `data` (out=None),
    `data` itself (out=data: in place), or the caller's `out`."""
    if out is None:
        return np.array(data, dtype=np.float32, order="C", copy=True)
    if not isinstance(out, np.ndarray) or not out.flags.writeable:
        raise ValueError(f"{what}: out must be a writeable numpy array")
    if out is not data:
        if out.shape != np.shape(data):
            raise ValueError(f"{what}: out has shape {out.shape}, the data {np.shape(data)}")
        np.copyto(out, data, casting="same_kind")
    return out


def _interpolate_lines(v, bad, fallback):
    """Lines v (m, n) with their `bad` elements replaced by linear
    interpolation between the nearest good ones on either side (the nearest
    one beyond the last good element: np.interp's rule), all lines at once;
    a line with no good element becomes `fallback`. Computed at the bad
    elements only: a dead element touches every line of a scan, and
    full-line temporaries made the repair cost more than the reconstruction."""
    m, n = v.shape
    out = v.copy()
    r, c = np.nonzero(bad)
    if r.size == 0:
        return out
    # Runs of consecutive bad elements within a line: each element takes the
    # good neighbours of its run.
    flat = r.astype(np.int64) * n + c
    start = np.ones(flat.size, bool)
    start[1:] = flat[1:] != flat[:-1] + 1
    start |= c == 0
    end = np.ones(flat.size, bool)
    end[:-1] = start[1:]
    run = np.cumsum(start) - 1
    prev = (c[start][run] - 1).astype(np.int32)
    nxt = (c[end][run] + 1).astype(np.int32)
    none = prev < 0
    past = nxt >= n
    p = np.where(none, nxt, prev)
    q = np.where(past, prev, nxt)
    empty = none & past
    p[empty] = 0
    q[empty] = 0
    vp = v[r, p]
    vq = v[r, q]
    span = (q - p).astype(np.float32)
    idx = c.astype(np.int32)
    t = np.where(span > 0, (idx - p) / np.where(span > 0, span, 1), 0).astype(np.float32)
    out[r, c] = (vp + t * (vq - vp)).astype(v.dtype)
    out[r[empty], c[empty]] = fallback
    return out


def repair_invalid(data, floor=DEFAULT_FLOOR, fallback=None, axis=-1, threads=None, *, out=None,
                   stats=None):
    """`data` with every value that is not above `floor` or not finite
    replaced by linear interpolation from the nearest valid values along
    `axis` (-1: the detector row, the last axis of projections (angles,
    rows, columns) and of sinograms (rows, angles, columns) alike), so a
    dead element leaves no ring. A line with no valid value at all gets
    `fallback` (the floor when None).

    Returns a new float32 array, or `out` filled (``out=data`` repairs in
    place). The count replaced is added to ``stats.repaired`` (a `Stats`);
    ``count_invalid(data, floor)`` tells it beforehand."""
    target = _result_array(data, out, "repair_invalid")
    n = _repair_invalid_in_place(target, floor, fallback, axis, threads)
    if stats is not None:
        stats.repaired += n
    return target


def _repair_invalid_in_place(data, floor=DEFAULT_FLOOR, fallback=None, axis=-1, threads=None):
    """repair_invalid in place; returns the count replaced."""
    if not data.flags.writeable:
        raise ValueError("repair_invalid works in place: the array is read-only (pass a copy)")
    fb = np.float32(floor if fallback is None else fallback)
    moved = np.moveaxis(data, axis, -1)
    flat = moved.reshape(-1, moved.shape[-1]) if moved.flags.c_contiguous else None
    if (flat is not None and flat.dtype == np.float32 and flat.size
            and math.isfinite(floor) and floor > 0):
        # Contiguous float32 lines: the library's repair (the same
        # interpolation and rounding, without a branch per value), in place.
        one = flat[np.newaxis]
        return _engine_pass(one, invalid="repair", floor=floor, fallback=fb, out=one,
                            threads=threads)[1]
    lines = flat if flat is not None else moved.reshape(-1, moved.shape[-1])

    def band(a, b):
        bad = invalid_mask(lines[a:b], floor)
        n = int(np.count_nonzero(bad))
        if n:
            hit = np.flatnonzero(bad.any(axis=1))
            # In pieces that stay in cache: the interpolation makes a few
            # temporaries the size of its lines.
            for k in range(0, len(hit), 256):
                h = hit[k:k + 256]
                lines[a + h] = _interpolate_lines(lines[a + h], bad[h], fb)
        return n

    total = sum(for_each_band(lines.shape[0], band, threads, min_band=256))
    if flat is None:
        moved[...] = lines.reshape(moved.shape)
    return total


def clip_invalid(data, floor=DEFAULT_FLOOR, *, out=None, stats=None):
    """`data` (any layout) with every value not above `floor` or not finite
    set to `floor`: a new float32 array, or `out` filled (``out=data`` in
    place); the count is added to ``stats.clipped``. Cheaper than
    repairing, but a dead element then adds -ln(floor) along every ray
    through it: a ring in the slice."""
    target = _result_array(data, out, "clip_invalid")
    n = _clip_invalid_in_place(target, floor)
    if stats is not None:
        stats.clipped += n
    return target


def _clip_invalid_in_place(data, floor=DEFAULT_FLOOR):
    bad = invalid_mask(data, floor)
    n = int(np.count_nonzero(bad))
    if n:
        data[bad] = np.float32(floor)
    return n


def minus_log(data, threads=None):
    """-ln(data) in place (float32); returns data."""
    flat = data.reshape(-1, data.shape[-1])

    def band(a, b):
        np.log(flat[a:b], out=flat[a:b])
        np.negative(flat[a:b], out=flat[a:b])

    for_each_band(flat.shape[0], band, threads, min_band=64)
    return data


def to_sinograms(projections):
    """(angles, rows, columns) -> (rows, angles, columns) C-contiguous."""
    return np.ascontiguousarray(np.asarray(projections).transpose(1, 0, 2))


def sinograms_from_counts(raw, flats, darks=None, flat_positions=None, floor=DEFAULT_FLOOR,
                          invalid="repair", out=None, threads=None):
    """-ln((raw - dark) / (flat - dark)) of projections `raw` (angles, rows,
    columns; any integer or float type) as sinograms (rows, angles, columns)
    float32, in one pass on `threads` threads (default every usable core):
    `transmission`, `repair_invalid` (invalid="repair") or `clip_invalid`
    ("clip"), `minus_log` and `to_sinograms` with their arithmetic, each value
    read and written once. `flats` and `flat_positions` as for
    `transmission`, `darks` one frame or None. `out`, if given, a writeable
    C-contiguous float32 array of the result's shape. Returns (sinograms,
    count of invalid values repaired or clipped)."""
    if invalid not in INVALID_POLICIES:
        raise ValueError(f"invalid values are repaired or clipped, not {invalid!r}")
    if not (floor > 0 and np.isfinite(floor)):
        raise ValueError(f"the floor must be a positive number, not {floor}")
    fl = np.asarray(flats, np.float32)
    if fl.ndim == 2:
        fl = fl[np.newaxis]
    if len(fl) > 1 and flat_positions is None:
        raise ValueError("several flat frames need their projection positions (flat_positions)")
    if len(fl) > 1:
        flat_weights(np.shape(raw)[0], flat_positions)  # checks the positions
    return _engine_pass(raw, fl, flat_positions if len(fl) > 1 else None, darks, invalid, floor,
                        minus_log=True, sinograms=True, out=out, threads=threads)


def normalise(raw, flat, dark=None, floor=DEFAULT_FLOOR, out=None, repair=False, *,
              sinograms=False, stats=None):
    """-ln((raw - dark) / (flat - dark)) for projections `raw` (angles, rows,
    columns), float32, in the same layout (``sinograms=True``: (rows,
    angles, columns), as ``lumatra.reconstruct`` takes them). `flat` and
    `dark` are frames (rows, columns) or stacks of them (averaged); `dark`
    may be None (zero). Invalid transmissions become `floor`, or with
    `repair` are interpolated from their neighbours along the detector row;
    their count is added to ``stats.clipped`` or ``stats.repaired`` (a
    `Stats`). `out`, if given, receives the result."""
    if floor <= 0 or not np.isfinite(floor):
        raise ValueError(f"the floor must be a positive number, not {floor}")
    fl = np.asarray(flat, np.float32)
    if fl.ndim == 3:
        fl = reduce_frames(fl, "mean")
    dk = None if dark is None else np.asarray(dark, np.float32)
    if dk is not None and dk.ndim == 3:
        dk = reduce_frames(dk, "mean")
    n_ang, rows, cols = np.shape(raw)
    shape = (rows, n_ang, cols) if sinograms else (n_ang, rows, cols)
    direct = out is None or (out.dtype == np.float32 and out.flags.c_contiguous
                             and out.flags.writeable and out.shape == shape)
    # One pass of the library's: flat/dark, invalid values, -ln and the
    # layout, each value read and written once.
    result, n = _engine_pass(raw, fl[np.newaxis], None, dk, "repair" if repair else "clip",
                             floor, minus_log=True, sinograms=sinograms,
                             out=out if direct else None)
    if stats is not None:
        if repair:
            stats.repaired += n
        else:
            stats.clipped += n
    if not direct:
        out[...] = result
        result = out
    return result


# ---------------------------------------------------------------- outliers

def remove_zingers(data, threshold=6.0, size=5, axis=0, threads=None, *, out=None, stats=None):
    """`data` with its isolated outliers (zingers: a cosmic ray or a hot pixel
    in one frame) replaced by the median of `size` values around them along
    `axis`, the angles: 0 (the default) for projections (angles, rows,
    columns) and for one sinogram (angles, columns); 1 for a stack of
    sinograms (rows, angles, columns).

    A zinger is a spike in time: a value above (or below) both the frames
    before and after it, by more than `threshold` robust standard deviations
    of the data's second difference over the angles (1.4826 x its median
    absolute value, per detector row). An edge of the object moving across
    an element changes the value steadily, from one side, and is left
    alone. Works on counts, transmissions or attenuations.

    Returns a new float32 array, or `out` filled (``out=data`` works in
    place); the count replaced is added to ``stats.zingers`` (a `Stats`)."""
    a = np.asarray(data)
    if a.ndim == 2:
        if axis != 0:
            raise ValueError("one sinogram (angles, columns) has its angles on axis 0")
        target = _result_array(a, out, "remove_zingers")
        n = _remove_zingers_in_place(target[:, np.newaxis, :], threshold, size, 0, threads)
    else:
        target = _result_array(a, out, "remove_zingers")
        n = _remove_zingers_in_place(target, threshold, size, axis, threads)
    if stats is not None:
        stats.zingers += n
    return target


def _remove_zingers_in_place(data, threshold=6.0, size=5, axis=0, threads=None):
    """remove_zingers in place; returns the count replaced."""
    if not threshold > 0:
        raise ValueError(f"the zinger threshold must be positive, not {threshold}")
    size = int(size) | 1
    if size < 3:
        raise ValueError(f"the zinger window must be at least 3, not {size}")
    if axis not in (0, 1):
        raise ValueError("zingers are looked for along the angles (axis 0 of projections, "
                         "1 of sinograms)")
    if not data.flags.writeable:
        raise ValueError("remove_zingers works in place: the array is read-only (pass a copy)")
    # Either way view[r] is one detector row's (angles, columns) plane.
    view = np.moveaxis(data, 1, 0) if axis == 0 else data

    def band(a, b):
        n = 0
        for r in range(a, b):
            s = np.asarray(view[r], np.float32)
            if s.shape[0] < 3:
                continue
            x = s[1:-1]
            d1 = x - s[:-2]
            d2 = x - s[2:]
            spike = np.where(np.sign(d1) == np.sign(d2), np.minimum(np.abs(d1), np.abs(d2)), 0)
            sigma = 1.4826 * np.median(np.abs(x - 0.5 * (s[:-2] + s[2:])))
            if not sigma > 0:
                sigma = np.finfo(np.float32).tiny
            ai, ci = np.nonzero(spike > threshold * sigma)
            c = len(ai)
            if c:
                # The median only where a zinger is: of `size` values around
                # it over the angles (the ends repeated), computed before any
                # of them is replaced.
                ai = ai + 1
                offs = np.arange(size) - size // 2
                idx = np.clip(ai[:, None] + offs[None, :], 0, s.shape[0] - 1)
                med = np.median(s[idx, ci[:, None]], axis=1)
                view[r, ai, ci] = med
                n += c
        return n

    return sum(for_each_band(view.shape[0], band, threads))


# ---------------------------------------------------------------- binning

def _block_means(a, factors):
    """Means of blocks of `factors` (one per axis) of `a`, a remainder that
    fills no block dropped: skimage's block_reduce on the part the blocks
    fill (it would pad the rest with a constant), summed in float64 and
    rounded once to float32."""
    from skimage.measure import block_reduce

    for n, f in zip(a.shape, factors):
        if n // f == 0:
            raise ValueError(f"binning by {f} leaves nothing of an axis of {n}")
    if all(f == 1 for f in factors):
        return np.asarray(a, np.float32)
    filled = a[tuple(slice(0, n // f * f) for n, f in zip(a.shape, factors))]
    return block_reduce(filled, tuple(factors), np.mean,
                        func_kwargs={"dtype": np.float64}).astype(np.float32)


def bin_projections(projections, rows=1, columns=1, angles=1, theta=None):
    """Averages blocks of `rows` detector rows, `columns` detector columns
    and `angles` consecutive projections of (angles, rows, columns) data; a
    remainder that fills no block is dropped. With `theta`, returns
    (binned, binned angles) (each block's mean angle). Binning columns by b
    makes an element b times wider: slices come out in attenuation per new
    element, and the pixel size to give for physical units is b times the
    detector's."""
    for name, f in (("rows", rows), ("columns", columns), ("angles", angles)):
        if int(f) != f or f < 1:
            raise ValueError(f"the {name} binning factor must be a whole number >= 1, not {f}")
    p = np.asarray(projections)
    if p.ndim != 3:
        raise ValueError(f"projections of shape {p.shape}; expected (angles, rows, columns)")
    out = _block_means(p, (int(angles), int(rows), int(columns)))
    if theta is None:
        return out
    th = np.asarray(theta, np.float64)
    if angles > 1:
        n = len(th) // angles
        th = th[:n * angles].reshape(n, angles).mean(axis=1)
    return out, th


def bin_sinograms(sinograms, rows=1, columns=1, angles=1, theta=None):
    """bin_projections for (rows, angles, columns) sinograms."""
    s = np.asarray(sinograms)
    res = bin_projections(s.transpose(1, 0, 2), rows, columns, angles, theta)
    if theta is None:
        return to_sinograms(res)
    return to_sinograms(res[0]), res[1]


def suppress_rings(sinograms, width):
    """Stripe removal by the running-median of the column means (kept for
    callers of this name; `stripes.remove_stripes(s, "mean", width)`)."""
    from . import stripes as _stripes

    if width < 3:
        return sinograms
    return _stripes.remove_stripes(sinograms, "mean", width)
