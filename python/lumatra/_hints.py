"""What a caller most often gets wrong without an error: angles in the other
unit, raw counts where line integrals belong, a sinogram the other way round.

Each test looks at the data the way the command-line tool does for its own
inputs, and costs a few passes over one sinogram at most. The faces decide
what to do with an answer: a warning by default, a refusal where the caller
said exactly what the data are.
"""

import os
import sys
import warnings

import numpy as np

__all__ = ["LumatraWarning", "looks_like_degrees", "looks_like_radians", "looks_like_counts",
           "looks_transposed", "warn"]


class LumatraWarning(UserWarning):
    """Input that is accepted but probably not what the caller meant
    (``warnings.simplefilter("error", lumatra.LumatraWarning)`` makes it an
    error)."""


_PACKAGE = os.path.dirname(os.path.abspath(__file__))


def warn(message):
    """A LumatraWarning attributed to the caller's line: the first frame
    outside this package, however deep in it the check was made."""
    level, f = 2, sys._getframe(1)
    while f is not None and os.path.dirname(os.path.abspath(f.f_code.co_filename)) == _PACKAGE:
        level += 1
        f = f.f_back
    warnings.warn(message, LumatraWarning, stacklevel=level)


def _span_and_step(values):
    v = np.asarray(values, np.float64).ravel()
    if len(v) < 3 or not np.all(np.isfinite(v)):
        return None, None
    ext = float(np.ptp(v))
    return ext, ext / (len(v) - 1)


def looks_like_radians(values):
    """True when angles said to be in degrees span no more than 2 pi and one
    step: a tomographic scan over a few degrees is no scan at all, but
    radians read as degrees look exactly like that."""
    ext, step = _span_and_step(values)
    if ext is None:
        return False
    return (0 < ext <= 2 * np.pi + step + 1e-9
            and float(np.max(np.abs(np.asarray(values, np.float64)))) <= 4 * np.pi)


def looks_like_degrees(values):
    """True when angles said to be in radians span more than two turns (and
    a step): parallel-beam data repeat after half a turn, so no scan needs
    that, but 0..180 or 0..360 degrees read as radians look exactly so."""
    ext, step = _span_and_step(values)
    if ext is None:
        return False
    return ext > 4 * np.pi + step + 1e-9


def _middle(sinograms):
    a = np.asarray(sinograms)
    if a.ndim == 3:
        if a.shape[0] == 0:
            return None
        a = a[a.shape[0] // 2]
    if a.ndim != 2 or a.shape[0] < 2 or a.shape[1] < 8:
        return None
    return a


def looks_like_counts(sinograms):
    """True when a sinogram ``(n_angles, n_det)`` (of a stack: the middle
    one) holds intensities rather than line integrals: every value above
    zero and the detector's edges brighter than its middle. Line integrals
    of an object are 0 (with noise, about 0) where the rays miss it and
    largest through its middle; counts and transmissions are the other way
    round, brightest where nothing is in the beam."""
    a = _middle(sinograms)
    if a is None:
        return False
    n_det = a.shape[1]
    k = max(1, n_det // 16)
    edges = np.concatenate([a[:, :k], a[:, -k:]], axis=1).astype(np.float64)
    middle = a[:, n_det // 2 - k:n_det // 2 + k].astype(np.float64)
    lo = float(np.min(a))
    if not np.isfinite(lo) or lo <= 0:
        return False
    e, m = float(np.mean(edges)), float(np.mean(middle))
    return np.isfinite(e) and np.isfinite(m) and e > 1.05 * m


def _mass_variation(s):
    """How much the sum over each row differs between the rows, relative to
    their mean (0 for every row the same)."""
    sums = s.sum(axis=1)
    mean = float(np.mean(sums))
    if not np.isfinite(mean) or mean <= 0:
        return None
    return float(np.std(sums)) / mean


def looks_transposed(sinogram):
    """True when a sinogram looks like ``(n_det, n_angles)``, the way
    scikit-image's ``radon`` returns it: each projection of an object inside
    the field of view sums to the object's mass, the same at every angle, so
    the sums along the detector are nearly equal for a sinogram the right
    way round and differ (as the object's profile does) for one the wrong
    way round."""
    a = _middle(sinogram)
    if a is None or a.shape[0] < 8 or not np.all(np.isfinite(a)) or float(np.min(a)) < 0:
        return False
    s = a.astype(np.float64)
    rows_vary = _mass_variation(s)        # small for (n_angles, n_det)
    columns_vary = _mass_variation(s.T)   # small for (n_det, n_angles)
    if rows_vary is None or columns_vary is None:
        return False
    return rows_vary > 0.1 and columns_vary < 0.25 * rows_vary
