"""How values are stored: float32 as computed, float16, or uint16 with a
scale and offset (value = stored * scale + offset), and the range a uint16
output spans when none is given."""

from __future__ import annotations

import dataclasses
import math

import numpy as np

from .._shared import aligned_empty

DTYPES = ("float32", "uint16", "float16")
# Slices encoded at a time by every writer, and the depth of an OME-Zarr
# chunk; even, so bands made again after a resume pair slices as one run does.
CHUNK_DEPTH = 4

_NUMPY_DTYPES = {"float32": np.dtype("<f4"), "uint16": np.dtype("<u2"),
                 "float16": np.dtype("<f2")}
UINT16_MAX = 65535
_HALF_MAX = np.float16(65504.0)  # the largest finite half-precision value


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

    def cf_attrs(self) -> dict:
        """The same scale and offset under the names netCDF's conventions
        (CF) give them, where h5py-, xarray- and netCDF-based readers look to
        unpack stored integers: value = stored * scale_factor + add_offset.
        Empty for floats, which are stored as they are."""
        if self.dtype != "uint16":
            return {}
        return {"scale_factor": np.float64(self.scale), "add_offset": np.float64(self.offset)}

    def encode(self, block, out=None):
        """(stored array, how many values did not fit). A value does not fit
        when it lies outside the uint16 range or is not finite, or lies
        beyond float16's largest finite value; such values are stored clipped
        (uint16: NaN as 0; float16 keeps NaN and infinities as they are).
        `out`: an array of the block's shape and the stored type to store
        into (float32 is returned as it is, never copied)."""
        block = np.asarray(block, dtype=np.float32)
        if self.dtype == "float32":
            return block, 0
        if out is None:
            out = aligned_empty(block.shape, self.numpy_dtype)  # for the writers' direct writes
        planes = block.reshape((1,) * (2 - block.ndim) + block.shape) if block.ndim < 2 else block
        dest = out.reshape(planes.shape)
        clipped = 0
        # Plane by plane (views: a chunk cut out of a band is not copied
        # first) and a few rows at a time, so the temporaries stay in the
        # cache however large the band.
        if planes.size <= 1 << 20:
            # A chunk's worth (a few planes) in one piece: fewer calls,
            # less time holding the interpreter lock.
            return out, self._encode_rows(planes, dest)
        step = max(1, (1 << 20) // max(1, planes.shape[-1]))
        for idx in np.ndindex(planes.shape[:-2]):
            src_plane, dst_plane = planes[idx], dest[idx]
            for i in range(0, src_plane.shape[0], step):
                clipped += self._encode_rows(src_plane[i:i + step], dst_plane[i:i + step])
        return out, clipped

    def _encode_rows(self, src, dst):
        if self.dtype == "float16":
            with np.errstate(over="ignore"):
                half = src.astype(np.float16)
            over = np.isinf(half) & np.isfinite(src)
            n_over = int(np.count_nonzero(over))
            if n_over:
                half[over] = np.where(src[over] > 0, _HALF_MAX, -_HALF_MAX)
            dst[...] = half
            return n_over
        q = np.empty(src.shape, np.float32)
        with np.errstate(invalid="ignore", over="ignore"):
            np.subtract(src, np.float32(self.offset), out=q)
            np.multiply(q, np.float32(1.0 / self.scale), out=q)
            if q.size and q.min() >= -0.5 and q.max() < UINT16_MAX + 0.5:
                # Every value finite and rounding into the range (a NaN fails
                # the test): nothing to count, set to 0 or clip (numpy's clip
                # takes as long as all the rest).
                np.rint(q, out=q)
                np.copyto(dst, q, casting="unsafe")
                return 0
            bad = np.isnan(q)
            clipped = int(np.count_nonzero(bad) + np.count_nonzero(q < -0.5)
                          + np.count_nonzero(q > UINT16_MAX + 0.5))
            q[bad] = 0.0
            np.rint(q, out=q)
            np.clip(q, 0, UINT16_MAX, out=dst, casting="unsafe")
        return clipped

    def decode(self, stored):
        """The values (float32) that stored numbers stand for."""
        a = np.asarray(stored)
        if self.dtype == "uint16":
            # The same two float32 roundings as a.astype(float32) * scale +
            # offset, without the temporaries.
            out = np.multiply(a, np.float32(self.scale), dtype=np.float32)
            return np.add(out, np.float32(self.offset), out=out)
        return a.astype(np.float32)


class EncodeBuffer:
    """Page-aligned room for a writer's stored values, grown when a larger
    block comes and reused otherwise: `encoding.encode(block,
    out=room.take(block, encoding))` (fresh pages every few slices cost the
    kernel's zeroing more than the encoding itself)."""

    def __init__(self):
        self.raw = None

    def take(self, block, encoding):
        """An array for `block` encoded, or None for float32 (stored as it is)."""
        if encoding.dtype == "float32":
            return None
        shape, dtype = np.shape(block), encoding.numpy_dtype
        n = int(np.prod(shape)) * np.dtype(dtype).itemsize
        if self.raw is None or self.raw.nbytes < n:
            self.raw = aligned_empty((n,), np.uint8)
        return self.raw[:n].view(dtype).reshape(shape)


def inside_circle(shape):
    n0, n1 = shape
    yy, xx = np.ogrid[:n0, :n1]
    r = min(n0, n1) / 2.0
    return (yy - (n0 - 1) / 2.0) ** 2 + (xx - (n1 - 1) / 2.0) ** 2 <= r * r


def robust_range(slices, low=0.01, high=99.99, inside=True):
    """(lo, hi): the `low` and `high` percentiles of the finite values
    inside the reconstruction circle of a sample of slices (`inside` False:
    of the whole slices), for a uint16 range that a few extreme pixels do
    not stretch."""
    slices = [np.asarray(s, np.float32) for s in slices]
    if not slices:
        raise ValueError("no slices to take a range from")
    where = (inside_circle(slices[0].shape) if inside
             else np.ones(slices[0].shape, bool))
    lo, hi = (float(v) for v in tail_percentiles(
        lambda s: s[where & np.isfinite(s)], slices, [low, high]))
    if not math.isfinite(lo):  # no finite value at all
        return 0.0, 1.0
    if not hi > lo:
        hi = lo + max(abs(lo), 1.0) * 1e-3
    return lo, hi


def tail_percentiles(values_of, pieces, q):
    """np.percentile(np.concatenate([values_of(p) for p in pieces]), q) to
    the last bit, for percentiles near 0 and 100, without sorting the
    whole: the order statistics either side of each percentile lie among
    each piece's own few smallest (or largest) values, which a partition of
    each piece finds on a thread of its own; the interpolation between them
    is numpy's own ("linear": floor and ceiling of (n - 1) q, weighted the
    way numpy weights them). NaN when no piece holds a value."""
    import concurrent.futures

    with concurrent.futures.ThreadPoolExecutor(max(1, min(8, len(pieces)))) as pool:
        vals = list(pool.map(lambda p: np.ravel(values_of(p)).astype(np.float32, copy=False),
                             pieces))
        n = sum(v.size for v in vals)
        if n == 0:
            return np.full(len(q), np.nan)
        quantiles = np.true_divide(np.asarray(q, np.float64), 100)
        virtual = (n - 1) * quantiles
        prev = np.floor(virtual)
        nxt = prev + 1
        top = virtual >= n - 1
        prev[top] = n - 1
        nxt[top] = n - 1
        # Ranks wanted from the bottom (lo_k) and from the top (hi_k).
        lo_k = int(max(r for r, v in zip(nxt, quantiles) if v <= 0.5) + 1) \
            if (quantiles <= 0.5).any() else 0
        hi_k = int(n - min(r for r, v in zip(prev, quantiles) if v > 0.5)) \
            if (quantiles > 0.5).any() else 0
        if lo_k + hi_k >= n // 4:  # not tails: numpy's own
            return np.percentile(np.concatenate(vals), q)

        def ends(v):
            k1, k2 = min(lo_k, v.size), min(hi_k, v.size)
            if k1 + k2 >= v.size:
                return v, v
            if v.size >= 1 << 16 and k1 + k2 < v.size // 64:
                # Thresholds from every 32nd value with a wide margin, so
                # only the few values beyond them are partitioned; where a
                # threshold keeps too few, the whole piece is.
                sub = np.array(v[::32])
                m1 = min(sub.size - 1, 4 * (k1 // 32) + 64)
                m2 = min(sub.size - 1, 4 * (k2 // 32) + 64)
                sub.partition([m1, sub.size - 1 - m2])
                below, above = v[v <= sub[m1]], v[v >= sub[sub.size - 1 - m2]]
                if below.size >= k1 and above.size >= k2:
                    if 0 < k1 < below.size:
                        below.partition(k1 - 1)
                    if 0 < k2 < above.size:
                        above.partition(above.size - k2)
                    return below[:k1], above[above.size - k2:]
            kth = [i for i in (k1 - 1, v.size - k2) if 0 <= i < v.size]
            part = np.partition(v, kth)
            return part[:k1], part[v.size - k2:]

        parts = list(pool.map(ends, vals))
    low_end = np.sort(np.concatenate([p[0] for p in parts]))
    high_end = np.sort(np.concatenate([p[1] for p in parts]))

    def stat(r):
        r = int(r)
        return low_end[r] if r < lo_k else high_end[len(high_end) - (n - r)]

    a = np.array([stat(r) for r in prev], np.float32)
    b = np.array([stat(r) for r in nxt], np.float32)
    gamma = virtual - np.floor(virtual)
    gamma[top] = 0.0
    diff = np.subtract(b, a)
    out = np.asanyarray(np.add(a, diff * gamma))
    np.subtract(b, diff * (1 - gamma), out=out, where=gamma >= 0.5)
    return out


def sample_rows(n, count=8):
    """Indices of up to `count` slices spread evenly over n, for the range."""
    if n <= count:
        return list(range(n))
    return sorted({int(round(i * (n - 1) / (count - 1))) for i in range(count)})
