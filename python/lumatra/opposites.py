"""Projections half a turn apart.

Over a full turn the projection at theta + 180 degrees is the one at theta
seen from behind, mirrored about the rotation axis. This module tells a
full turn from its angles (`is_full_turn`) or, when the angles are not
known, from its projections (`looks_like_full_turn`), and registers a
projection with its mirrored opposite (`register_mirrored`): the measure
the axis search (`center`) and that full-turn test share. It needs numpy
alone, so the engine face (`_core`), the half-acquisition join
(`rotation`) and the axis search all reach it from below.

Angles are in radians; centres in detector elements from element 0.
"""

from __future__ import annotations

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

def shift_rows(rows, delta):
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



# ------------------------------------------------------- mirrored registration

def parabola_peak(y, i):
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
    moved = shift_rows(a, t - ti)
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
        t = float(shifts[0] + parabola_peak(d, i))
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
            t = float(cands[0] + 0.125 * parabola_peak(vals, k))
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
