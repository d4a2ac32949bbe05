"""How values are stored: float32 as computed, float16, or uint16 with a
scale and offset (value = stored * scale + offset), and the range a uint16
output spans when none is given."""

from __future__ import annotations

import dataclasses
import math

import numpy as np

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

    def encode(self, block):
        """(stored array, how many values did not fit). A value does not fit
        when it lies outside the uint16 range or is not finite, or lies
        beyond float16's largest finite value; such values are stored clipped
        (uint16: NaN as 0; float16 keeps NaN and infinities as they are)."""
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
                over = np.isinf(half) & np.isfinite(src)
                n_over = int(np.count_nonzero(over))
                if n_over:
                    half[over] = np.where(src[over] > 0, _HALF_MAX, -_HALF_MAX)
                clipped += n_over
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


def robust_range(slices, low=0.01, high=99.99, inside=True):
    """(lo, hi): the `low` and `high` percentiles of the finite values
    inside the reconstruction circle of a sample of slices (`inside` False:
    of the whole slices), for a uint16 range that a few extreme pixels do
    not stretch."""
    slices = [np.asarray(s, np.float32) for s in slices]
    if not slices:
        raise ValueError("no slices to take a range from")
    where = (_inside_circle(slices[0].shape) if inside
             else np.ones(slices[0].shape, bool))
    vals = np.concatenate([s[where] for s in slices])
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
