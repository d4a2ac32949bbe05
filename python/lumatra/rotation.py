"""Scans over a full turn, and half acquisition.

A scan over 360 degrees measures every line twice: the projection at
theta + 180 degrees is the one at theta seen from behind, mirrored about the
rotation axis. With the axis inside the detector the engine takes all the
projections as they are (each line is then averaged twice, which lowers the
noise). With the axis near one end of the detector and the object reaching
past it (half acquisition, or an offset scan: a field of view almost twice
the detector's), each projection sees only one side of the object, and the
opposite one sees the other: `join_half_acquisition` joins each projection
of the first half turn with its mirrored opposite into one projection of
about twice the width, over 180 degrees, blending the two across the
elements both see with a smooth weight.

Angles are in radians; centres in detector elements from element 0 (element
m sees the line at distance m - center from the axis).
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np


def angle_span(theta):
    """The angular range a scan covers, in radians: its extent plus one mean
    step (a 360-degree scan of n equal steps spans 2 pi, whether or not the
    last projection is at 360 itself... which would add a step: see
    `is_full_turn`)."""
    th = np.asarray(theta, np.float64)
    if len(th) < 2:
        return 0.0
    ext = float(np.ptp(th))
    return ext + ext / (len(th) - 1)


def is_full_turn(theta, tolerance=0.02):
    """True when the angles cover (about) 360 degrees: every projection has
    an opposite one within the scan."""
    th = np.asarray(theta, np.float64)
    if len(th) < 4:
        return False
    ext = float(np.ptp(th))
    step = ext / (len(th) - 1)
    return ext + step >= 2 * math.pi * (1 - tolerance) - 1e-9


def half_acquisition_side(center, n_det, theta, margin=0.25):
    """-1 (axis near element 0), +1 (near the far end) or 0: a full-turn
    scan whose axis lies within `margin` x n_det of an end of the detector
    is taken as a half acquisition. (An object that fits between the axis
    and the near end would be better reconstructed as it is; such a scan
    would be unusual, and the option `half_acquisition=False` says so.)"""
    if not is_full_turn(theta):
        return 0
    if center < margin * n_det:
        return -1
    if center > (1 - margin) * n_det - 1:
        return 1
    return 0


def opposite_projection(projections, theta, targets):
    """Projections at the angles `targets` (radians, mod 2 pi), interpolated
    linearly between the two measured projections around each; `projections`
    is (..., angles, columns) with the angles on axis -2."""
    th = np.mod(np.asarray(theta, np.float64), 2 * math.pi)
    order = np.argsort(th, kind="stable")
    ths = th[order]
    # Wrap around: the first projection again one turn later.
    ths = np.concatenate([ths, ths[:1] + 2 * math.pi])
    order = np.concatenate([order, order[:1]])
    t = np.mod(np.asarray(targets, np.float64), 2 * math.pi)
    t = np.where(t < ths[0], t + 2 * math.pi, t)
    k = np.clip(np.searchsorted(ths, t, side="right") - 1, 0, len(ths) - 2)
    gap = ths[k + 1] - ths[k]
    w = np.where(gap > 0, (t - ths[k]) / np.where(gap > 0, gap, 1), 0.0)
    p = np.asarray(projections)
    lo = np.take(p, order[k], axis=-2)
    hi = np.take(p, order[k + 1], axis=-2)
    w = w[:, None].astype(np.float32)
    return ((1 - w) * lo + w * hi).astype(np.float32)


@dataclasses.dataclass
class Joined:
    """A half acquisition joined over 180 degrees."""

    sinograms: np.ndarray  # (rows, angles, width) float32
    theta: np.ndarray  # radians, the first half turn's angles
    center: float  # the axis in the joined detector's elements
    offset: int  # joined element k is original element k - offset of the direct projections
    overlap: tuple  # (first, last) joined elements seen by both projections


def _shift(rows, delta):
    """rows (..., n) moved by `delta` elements (out[m] = rows[m + delta]) by a
    phase ramp on an edge-padded transform (exact for the sampled signal)."""
    if delta == 0:
        return rows
    n = rows.shape[-1]
    # The transform wraps one end onto the other: with the ends far apart
    # the jump between them rings no further than the padding.
    pad = max(16, n // 2)
    m = 1 << (n + 2 * pad - 1).bit_length()
    x = np.pad(rows, [(0, 0)] * (rows.ndim - 1) + [(pad, m - n - pad)], mode="edge")
    f = np.fft.rfftfreq(m)
    y = np.fft.irfft(np.fft.rfft(x, axis=-1) * np.exp(2j * np.pi * f * delta), m, axis=-1)
    return y[..., pad:pad + n].astype(np.float32)


def _weighted_full_turn(s, th, c, off, width, blend, one):
    """A half acquisition whose mirrored projections fall between the direct
    ones' elements (the axis neither on an element nor half-way between two):
    every projection of the turn kept as measured, placed at element `off`
    of `width`, and weighted across the elements both halves see by w(s)
    with w(s) + w(-s) = 1, to be reconstructed over the whole turn. The
    slice is the same as from the joined projections (filtering and
    back-projection are linear, and the projection at theta + 180 degrees
    back-projects as the mirrored one at theta) with no resampling: moving
    the mirrored projections onto the direct ones' elements, by a phase ramp
    or linearly, loses what the elements measured near their Nyquist
    frequency (on a head CT at an axis a quarter element off: 6.5 times the
    error of a whole-element axis within 30 elements of it). The price: the
    engine then grids twice as many projections."""
    n_rows, n_ang, n = s.shape
    half_width = c + 0.5  # the overlap is s in -c .. c, element 0 at s = -c
    if blend is not None and 0 < blend < 2 * c + 1:
        half_width = 0.5 * blend
    x = (np.arange(n) - c) / half_width  # -1 .. 1 over the overlap
    w = 0.5 + 0.5 * np.sin(0.5 * np.pi * np.clip(x, -1.0, 1.0))
    # The engine averages the two half turns: each line's two weights sum to 2.
    out = np.zeros((n_rows, n_ang, width), np.float32)
    out[..., off:off + n] = s * (2.0 * w).astype(np.float32)
    both = np.flatnonzero(np.abs(np.arange(width) - off - c) <= c)
    ov = (int(both[0]), int(both[-1])) if len(both) else (off, off - 1)
    order = np.argsort(th, kind="stable")
    out = out[:, order]
    if one:
        out = out[0]
    return Joined(out, th[order], off + c, off, ov)


def join_half_acquisition(sinograms, theta, center, blend=None):
    """Joins a half acquisition into sinograms over 180 degrees of about
    twice the width.

    `sinograms` (rows, angles, columns) or (angles, columns) over a full turn,
    `center` the axis in detector elements (near one end). For every
    projection of the first half turn, the projection 180 degrees on (found,
    or interpolated between its two neighbours) is mirrored about the axis
    and placed beside it; over the elements both see (twice the axis's
    distance to the near end), a raised-cosine weight passes from one to
    the other, so neither's edge makes a seam. `blend` narrows that ramp to
    so many elements in the middle of the overlap (default: all of it).
    When the mirrored projections' elements fall between the direct ones'
    (the axis neither on an element nor half-way between two), they are not
    resampled: the joined sinograms are then the whole turn's projections,
    each placed on the joined detector and weighted across the overlap
    (`_weighted_full_turn`), with `theta` the whole turn's angles.
    Returns a `Joined`; its slices should be at least `width` pixels wide to
    hold the object."""
    s = np.asarray(sinograms, np.float32)
    one = s.ndim == 2
    if one:
        s = s[np.newaxis]
    n_rows, n_ang, n = s.shape
    th = np.asarray(theta, np.float64)
    if len(th) != n_ang:
        raise ValueError(f"{len(th)} angles for sinograms of {n_ang}")
    if not is_full_turn(th):
        raise ValueError("a half acquisition needs a scan over 360 degrees; these angles span "
                         f"{math.degrees(angle_span(th)):.4g}")
    c = float(center)
    if not 0 <= c <= n - 1:
        raise ValueError(f"the axis {c} lies outside the detector's elements 0..{n - 1}")
    flip = c > (n - 1) / 2.0
    if flip:
        # Axis near the far end: reversing the detector puts it near element
        # 0, and the reversed projection at theta is the one at theta + 180.
        s = s[..., ::-1]
        c = (n - 1) - c
        th = th + math.pi
    first = th.min()
    half = np.flatnonzero(th < first + math.pi - 1e-9)
    half = half[np.argsort(th[half], kind="stable")]
    direct = s[:, half, :]
    opposite = opposite_projection(s, th, th[half] + math.pi)
    # Direct element m sees s = m - c; mirrored opposite element m sees
    # s = c - m. Joined element k sees s = k - C with C = off + c, so direct
    # projections sit at whole elements k = m + off and the mirrored ones at
    # m = 2c + off - k (shifted by the fraction of 2c when there is one).
    off = int(math.ceil(n - 1 - 2 * c - 1e-9))
    width = off + n
    C = off + c
    mirrored = opposite[..., ::-1]  # element n-1-m
    # mirrored[j] = opposite[n-1-j]; needed at k: opposite[2c + off - k] =
    # mirrored[n - 1 - 2c - off + k] = mirrored[k - frac] with the integer
    # part absorbed in the placement below.
    lead = n - 1 - 2 * c - off  # in (-1, 0]
    whole = int(math.floor(lead + 1e-9))
    frac = lead - whole
    if frac > 1e-6:
        return _weighted_full_turn(s, th, c, off, width, blend, one)
    out = np.zeros((n_rows, len(half), width), np.float32)
    # mirrored index j placed at k = j - whole once moved by frac; before the
    # move, mirrored element j sits at k = j - whole - frac.
    k0 = -whole
    lo_m, hi_m = max(0, k0), min(width, k0 + n)
    seen_d = np.zeros(width, bool)
    seen_o = np.zeros(width, bool)
    seen_d[off:off + n] = True
    seen_o[lo_m:hi_m] = True
    both = np.flatnonzero(seen_d & seen_o)
    ov = (int(both[0]), int(both[-1])) if len(both) else (off, off - 1)
    wd = seen_d.astype(np.float64)
    wo = np.ones(n)  # the mirrored projection's weights, at its own elements
    if len(both):
        a, b = ov
        if blend is not None and 0 < blend < b - a + 1:
            mid = 0.5 * (a + b)
            a, b = int(math.floor(mid - blend / 2)), int(math.ceil(mid + blend / 2))

        def ramp(k):  # 0 up to a, 1 from b on, smooth at both
            r = np.clip((k - a + 0.5) / (b - a + 1), 0.0, 1.0)
            return 0.5 - 0.5 * np.cos(np.pi * r)
        wd = np.where(seen_d, ramp(np.arange(width)), 0.0)
        wo = 1.0 - ramp(np.arange(n) - whole - frac)
    mirrored = mirrored * wo.astype(np.float32)
    out[..., off:off + n] += direct * wd[off:off + n].astype(np.float32)
    out[..., lo_m:hi_m] += mirrored[..., lo_m - k0:hi_m - k0]
    theta_out = th[half]
    if one:
        out = out[0]
    return Joined(out, theta_out, C, off, ov)


# ---------------------------------------------------------------- mirrored registration
# (the axis search's and the full-turn check's common measure)

def _parabola_peak(y, i):
    """Sub-sample position of an extremum at index i from its neighbours."""
    if i <= 0 or i >= len(y) - 1:
        return float(i)
    a, b, c = y[i - 1], y[i], y[i + 1]
    den = a - 2 * b + c
    if den == 0:
        return float(i)
    return i + 0.5 * (a - c) / den


def _msd_by_shift(a, b, min_overlap):
    """For rows a and b (pairs, n), the normalised squared difference of
    a(j + t) against b(j) for every whole shift t = -(n-1)..n-1, summed over
    the pairs: sum (a - b)^2 / sum (a^2 + b^2) over the elements both cover.
    0 is a perfect match, about 1 two unrelated signals. Shifts whose
    overlap is shorter than `min_overlap` elements get +inf."""
    n = a.shape[-1]
    m = 1 << (2 * n - 1).bit_length()
    one = np.ones(n)

    def corr(x, y):  # sum_j x(j + t) y(j), t in -(n-1)..n-1
        cc = np.fft.irfft(np.fft.rfft(x, m) * np.conj(np.fft.rfft(y, m)), m)
        if cc.ndim > 1:
            cc = cc.sum(axis=0)
        return np.concatenate([cc[m - (n - 1):], cc[:n]])

    ab = corr(a, b)
    aa = corr(a * a, np.broadcast_to(one, a.shape))
    bb = corr(np.broadcast_to(one, b.shape), b * b)
    overlap = n - np.abs(np.arange(-(n - 1), n))
    energy = aa + bb
    with np.errstate(divide="ignore", invalid="ignore"):
        d = (energy - 2 * ab) / energy
    # An overlap of background alone matches nothing: it must hold a fair
    # share of the signal the best-filled overlap holds.
    d[(overlap < min_overlap) | ~(energy > 0.1 * energy.max())] = np.inf
    return np.arange(-(n - 1), n), d, overlap


def _smoothed(rows):
    """rows (..., n) through the window cos^2(pi f) (1 at the zero
    frequency, 0 at the Nyquist one), on an edge-padded transform."""
    n = rows.shape[-1]
    pad = max(16, n // 2)
    m = 1 << (n + 2 * pad - 1).bit_length()
    x = np.pad(rows, [(0, 0)] * (rows.ndim - 1) + [(pad, m - n - pad)], mode="edge")
    f = np.fft.rfftfreq(m)
    y = np.fft.irfft(np.fft.rfft(x, axis=-1) * np.cos(np.pi * f) ** 2, m, axis=-1)
    return y[..., pad:pad + n]


def _msd_at(a, b, t, overlap_range):
    """The same measure at a fractional shift t, over the fixed elements
    `overlap_range` (j0, j1) of b."""
    j0, j1 = overlap_range
    # Edge padding: a half acquisition's projection ends inside the object,
    # and a zero beyond that edge would ring into the elements compared.
    ti = int(np.floor(t))
    moved = _shift(a, t - ti)
    lo, hi = j0 + ti, j1 + ti
    x = moved[..., lo:hi].astype(np.float64)
    y = b[..., j0:j1]
    e = (x * x + y * y).sum()
    return float(((x - y) ** 2).sum() / e) if e > 0 else np.inf


def register_mirrored(direct, opposite, min_overlap=None, fine=True):
    """Axis from projections `direct` and `opposite` 180 degrees apart
    ((pairs, n_det) each, or one row each), searched over the whole detector.

    The mirrored opposite projection is laid over the direct one at every
    whole shift, scored by the normalised squared difference over the
    elements both see (so a shift is not favoured for a longer overlap,
    and a half acquisition, whose two projections share a few dozen
    elements, is found like any other scan); the best shift is refined to a
    fraction of an element by moving the projections with a phase ramp.
    Returns (centre, score, at_edge): at_edge is True when the best shift
    was the shortest overlap allowed (a match that the detector cut off).

    Not skimage.registration.phase_cross_correlation: it correlates the
    projections as if they wrapped around the detector's ends and weighs
    every shift by its whole length, so an overlap of a few dozen elements
    (a half acquisition) is lost among shifts that share the most signal."""
    a = np.atleast_2d(np.asarray(direct, np.float64))
    b = np.atleast_2d(np.asarray(opposite, np.float64))[:, ::-1]
    n = a.shape[-1]
    if min_overlap is None:
        min_overlap = max(8, n // 16)
    shifts, d, overlap = _msd_by_shift(a, b, min_overlap)
    if not np.isfinite(d).any():
        raise ValueError("the opposite projections hold no signal to register")
    i = int(np.argmin(d))
    at_edge = bool(overlap[i] <= min_overlap + 1)
    t = float(shifts[i])
    if 0 < i < len(d) - 1 and np.isfinite(d[i - 1]) and np.isfinite(d[i + 1]):
        t = float(shifts[0] + _parabola_peak(d, i))
    if fine:
        # b(j) should equal a(j + t): score fractional t over the elements
        # the whole-shift overlap covers (less a margin for the move), on
        # the projections with their highest frequencies turned down. Those
        # hold the copies of frequencies beyond the detector's Nyquist limit
        # (an integrating detector's steep edges), which no move by a
        # fraction of an element reproduces: kept, they pull the match by
        # up to a twentieth of an element where the edges run along the rays.
        # Not for a half acquisition's short overlap: it ends where the
        # detector cuts the object, and smoothing would reach past that cut.
        if overlap[i] > n // 2:
            a, b = _smoothed(a), _smoothed(b)
        ti = int(round(t))
        j0, j1 = max(0, -ti) + 4, min(n, n - ti) - 4
        if j1 - j0 >= 4:
            cands = t + np.arange(-1.0, 1.0001, 0.125)
            vals = np.array([_msd_at(a, b, c, (j0, j1)) for c in cands])
            k = int(np.argmin(vals))
            t = float(cands[0] + 0.125 * _parabola_peak(vals, k))
    return (n - 1 + t) / 2.0, float(d[i]), at_edge


def looks_like_full_turn(sinogram):
    """True when a sinogram (angles, n_det) whose angles are unknown looks
    like equal steps over a full turn rather than half of one: its
    projections k and k + n/2 are mirror images of each other (as they are
    180 degrees apart; over half a turn they would be 90 degrees apart),
    and projections a quarter of the scan apart are not (which tells an
    object that looks the same from every side, for which nothing can be
    told, and which gives False)."""
    s = np.asarray(sinogram, np.float64)
    if s.ndim != 2 or s.shape[0] < 8 or s.shape[1] < 16 or not np.all(np.isfinite(s)):
        return False
    if float(np.ptp(s, axis=1).max()) <= 1e-6 * float(np.abs(s).max()):
        return False  # the same at every element: every shift matches, nothing to tell
    n = s.shape[0]
    h, q = n // 2, n // 4
    ks = np.unique(np.linspace(0, h - 1, 8).astype(int))
    try:
        half_apart = register_mirrored(s[ks], s[ks + h], fine=False)[1]
        quarter_apart = register_mirrored(s[ks], s[ks + q], fine=False)[1]
    except ValueError:  # nothing to register: an empty scan
        return False
    return half_apart < 0.25 and half_apart < 0.5 * quarter_apart
