"""Stripe removal: the marks a detector element with its own gain or offset
leaves in a sinogram (a vertical line, constant over the angles), which the
reconstruction turns into a ring about the axis.

Three methods, chosen by name (`METHODS`); each works on sinograms
``(rows, angles, columns)`` in place, row by row (a band of rows gives the
same result as the whole scan), on every core:

- ``"sort"``: each detector column's values are sorted over the angles, the
  sorted image is smoothed across the columns by a median of `size`
  elements, and the values are put back in their places. Sorting turns a
  column's object signal into a smooth ramp shared by its neighbours, so
  only what is the column's own (a stripe, full or partial) differs from the
  neighbours' median. Good for the common case, including stripes that come
  and go over the scan; `size` a little wider than the widest stripe.
- ``"wavelet-fft"``: the sinogram is split into wavelet levels; in each
  level's vertical detail (where a line constant over the angles lands), the
  Fourier components along the angles near frequency zero are damped by a
  Gaussian of width `sigma`, and the levels are put back together. Removes
  wide and faint stripes, over the whole scan; `level` sets the widest
  stripe removed (about 2**level elements).
- ``"mean"``: each column's mean over the angles is compared with a running
  median of those means across `size` columns, and the difference is taken
  from every angle. Fast and gentle; only full-length stripes.
"""

from __future__ import annotations

import numpy as np

from .cores import for_each_band

METHODS = ("sort", "wavelet-fft", "mean")
DEFAULT_SIZE = {"sort": 11, "wavelet-fft": 3, "mean": 11}  # size, or level for wavelet-fft


def stripes_sort(sinogram, size=11):
    """Sorting-based removal on one sinogram (angles, columns); returns a new
    array."""
    from scipy.ndimage import median_filter

    s = np.asarray(sinogram, np.float32)
    order = np.argsort(s, axis=0, kind="stable")
    ranked = np.take_along_axis(s, order, axis=0)
    smooth = median_filter(ranked, size=(1, int(size) | 1), mode="reflect")
    out = np.empty_like(s)
    np.put_along_axis(out, order, smooth, axis=0)
    return out


def stripes_wavelet_fft(sinogram, level=3, wavelet="sym8", sigma=1.0):
    """Wavelet-Fourier removal on one sinogram (angles, columns); returns a
    new array of the same shape."""
    import pywt

    s = np.asarray(sinogram, np.float64)
    n_ang, n_det = s.shape
    level = int(max(1, min(level, pywt.dwt_max_level(min(n_ang, n_det),
                                                     pywt.Wavelet(wavelet).dec_len))))
    coeffs = pywt.wavedec2(s, wavelet, level=level, mode="symmetric")
    out = [coeffs[0]]
    for cH, cV, cD in coeffs[1:]:
        f = np.fft.rfft(cV, axis=0)
        k = np.arange(f.shape[0], dtype=np.float64)
        f *= (1.0 - np.exp(-(k * k) / (2.0 * sigma * sigma)))[:, None]
        out.append((cH, np.fft.irfft(f, n=cV.shape[0], axis=0), cD))
    rec = pywt.waverec2(out, wavelet, mode="symmetric")
    return rec[:n_ang, :n_det].astype(np.float32)


def stripes_mean(sinogram, size=11):
    """Running-median-of-means removal on one sinogram (angles, columns);
    returns a new array."""
    s = np.array(sinogram, np.float32)
    width = int(size) | 1
    half = width // 2
    m = s.mean(axis=0, dtype=np.float64)
    padded = np.pad(m, half, mode="reflect")
    med = np.median(np.lib.stride_tricks.sliding_window_view(padded, width), axis=-1)
    s -= (m - med).astype(np.float32)
    return s


def remove_stripes(sinograms, method="sort", size=None, threads=None, **options):
    """Removes stripes from sinograms (rows, angles, columns) or one sinogram
    (angles, columns) in place with the method named (see `METHODS`);
    `size` is the method's width (the level for "wavelet-fft"), its default
    in `DEFAULT_SIZE`. Returns the sinograms."""
    if method not in METHODS:
        raise ValueError(f"unknown stripe removal {method!r}: one of {', '.join(METHODS)}")
    s = sinograms if sinograms.ndim == 3 else sinograms[np.newaxis]
    if not s.flags.writeable:
        raise ValueError("remove_stripes works in place: the array is read-only (pass a copy)")
    size = DEFAULT_SIZE[method] if size is None else int(size)
    if size < (1 if method == "wavelet-fft" else 3):
        raise ValueError(f"the {method} stripe removal needs a size of at least "
                         f"{1 if method == 'wavelet-fft' else 3}, not {size}")
    fn = {"sort": lambda x: stripes_sort(x, size),
          "wavelet-fft": lambda x: stripes_wavelet_fft(x, size, **options),
          "mean": lambda x: stripes_mean(x, size)}[method]

    def band(a, b):
        for r in range(a, b):
            s[r] = fn(s[r])

    for_each_band(s.shape[0], band, threads)
    return sinograms
