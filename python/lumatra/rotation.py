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

# The full-turn tests are this module's names too; they live in
# `opposites`, below the engine face that asks them as well.
from .opposites import angle_span, is_full_turn, looks_like_full_turn, register_mirrored

__all__ = ["angle_span", "is_full_turn", "looks_like_full_turn", "register_mirrored",
           "half_acquisition_side", "opposite_projection", "Joined", "join_half_acquisition"]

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
