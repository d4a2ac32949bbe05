"""From raw detector counts to sinograms: dark subtraction, flat division,
the negative logarithm, optional ring suppression.

Everything here works on one band of detector rows at a time and every row
is treated on its own, so a band's result does not depend on how the rows
were split into bands (chunked and whole runs agree bit for bit).
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os

import numpy as np

#: Transmissions (I - dark) / (flat - dark) at or below this value, and those
#: that are not finite (a dead element gives 0/0), are replaced by it before
#: the logarithm, so no sinogram value exceeds -ln(FLOOR) = 11.5. 1e-5 is
#: under one count of a 16-bit flat field: nothing real is clipped.
DEFAULT_FLOOR = 1e-5


@dataclasses.dataclass(frozen=True)
class Correction:
    flat_stat: str = "mean"  # mean or median of the flat (and dark) frames
    floor: float = DEFAULT_FLOOR
    rings: int = 0  # ring suppression window in elements; 0 = off
    repair: bool = False  # replace clipped values from their neighbours instead


@dataclasses.dataclass
class Stats:
    """What a correction did, summed over bands."""

    values: int = 0
    clipped: int = 0
    nonfinite_input: int = 0  # non-finite values in normalised input, set to 0

    def add(self, other: "Stats"):
        self.values += other.values
        self.clipped += other.clipped
        self.nonfinite_input += other.nonfinite_input

    def summary(self, floor) -> str:
        parts = []
        if self.clipped:
            parts.append(f"{self.clipped} of {self.values} values "
                         f"({100.0 * self.clipped / max(self.values, 1):.3g}%) were non-positive, "
                         f"non-finite or below the floor {floor:g} and were set to it "
                         "(--repair interpolates them from their neighbours instead)")
        if self.nonfinite_input:
            parts.append(f"{self.nonfinite_input} non-finite input values were set to 0")
        return "; ".join(parts)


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


def normalise(raw, flat, dark, floor=DEFAULT_FLOOR, out=None, repair=False):
    """-ln((raw - dark) / (flat - dark)) for projections `raw` of shape
    (n_angles, rows, n_det), with `flat` and `dark` (rows, n_det) (dark may be
    None). Returns (sinograms (rows, n_angles, n_det) float32, clipped count).

    Transmissions not above `floor` (or not finite) become `floor`; with
    `repair`, they are instead interpolated from the good elements beside
    them in the same projection row (a dead pixel then leaves no streak),
    and only a row with no good element at all keeps the floor.
    """
    if floor <= 0 or not np.isfinite(floor):
        raise ValueError(f"the floor must be a positive number, not {floor}")
    n_ang, rows, n_det = raw.shape
    if out is None:
        out = np.empty((rows, n_ang, n_det), np.float32)
    lo = np.float32(floor)

    def one_row(i):
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            p = np.asarray(raw[:, i, :], dtype=np.float32)
            f = flat[i].astype(np.float32)
            if dark is not None:
                d = dark[i].astype(np.float32)
                p = p - d
                f = f - d
            t = out[i]
            np.divide(p, f, out=t)
            bad = ~(t > lo)  # also catches NaN
            bad |= ~np.isfinite(t)
            nbad = int(np.count_nonzero(bad))
            if nbad:
                t[bad] = lo
                if repair:
                    _interpolate_bad(t, bad)
            np.log(t, out=t)
            np.negative(t, out=t)
        return nbad

    # Rows are independent and numpy leaves the GIL for these loops, so a few
    # threads keep the correction from being the slow end of the pipeline;
    # each row's arithmetic is the same whichever thread does it.
    workers = min(rows, _correction_threads())
    if workers <= 1:
        clipped = sum(one_row(i) for i in range(rows))
    else:
        with concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="lumatra-correct") as ex:
            clipped = sum(ex.map(one_row, range(rows)))
    return out, clipped


def _correction_threads():
    return max(1, min(8, (os.cpu_count() or 1) // 2))


def _interpolate_bad(t, bad):
    idx = np.arange(t.shape[1])
    for a in np.flatnonzero(bad.any(axis=1)):
        good = ~bad[a]
        if good.any():
            t[a, bad[a]] = np.interp(idx[bad[a]], idx[good], t[a, good])


def suppress_rings(sinograms, width):
    """Removes stripes (rings in the slice) in place: each element's mean over
    the angles is compared with a running median of those means across the
    detector (`width` elements), and the difference, the part that belongs to
    one element and not to the object, is subtracted from every angle."""
    if width < 3:
        return sinograms
    width |= 1  # odd, so the window is centred
    half = width // 2
    for s in sinograms:
        m = s.mean(axis=0, dtype=np.float64)
        padded = np.pad(m, half, mode="reflect")
        med = np.median(np.lib.stride_tricks.sliding_window_view(padded, width), axis=-1)
        s -= (m - med).astype(np.float32)
    return sinograms


def read_corrected(scan, r0, r1, step=1, correction: Correction = Correction()):
    """Sinograms of rows r0:r1:step of `scan`, (rows, n_angles, n_det)
    float32 C-contiguous, and the Stats of their correction."""
    stats = Stats()
    if scan.normalised:
        sino = np.ascontiguousarray(scan.read_sinograms(r0, r1, step), dtype=np.float32)
        bad = ~np.isfinite(sino)
        n = int(np.count_nonzero(bad))
        if n:
            sino[bad] = 0.0
        stats.nonfinite_input = n
    else:
        raw = scan.read_projections(r0, r1, step)
        flat = reduce_frames(scan.read_flats(r0, r1, step), correction.flat_stat)
        dark = reduce_frames(scan.read_darks(r0, r1, step), correction.flat_stat)
        sino, stats.clipped = normalise(raw, flat, dark, correction.floor,
                                        repair=correction.repair)
    stats.values = sino.size
    if correction.rings:
        suppress_rings(sino, correction.rings)
    return sino, stats
