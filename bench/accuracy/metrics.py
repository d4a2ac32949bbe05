"""Figures of merit for a reconstructed slice against its phantom raster.

Every position here is in phantom coordinates (detector elements, x right,
y up); `points` gives the pixel centres of the grid a slice lives on, so the
same code measures the conventional and the native grid.
"""

from __future__ import annotations

import numpy as np


def conventional_points(N: int, pixel: float = 1.0):
    idx = (np.arange(N) - N // 2) * pixel
    x = np.broadcast_to(idx[None, :], (N, N))
    y = np.broadcast_to(-idx[:, None], (N, N))
    return x, y


def native_points(M0: int, pixel: float):
    idx = (np.arange(M0) - M0 // 2) * pixel
    x = np.broadcast_to(idx[:, None], (M0, M0))  # rows run along x
    y = np.broadcast_to(idx[None, :], (M0, M0))  # columns along y
    return x, y


def disc(x, y, radius):
    return x * x + y * y <= radius * radius


def basic(img, ref, mask):
    """RMSE, mean error (offset) and the slope of a least-squares line of
    img against ref, over the mask."""
    e = (img - ref)[mask]
    A = np.vstack([ref[mask], np.ones(e.size)]).T
    slope = np.linalg.lstsq(A, img[mask], rcond=None)[0][0]
    return float(np.sqrt(np.mean(e * e))), float(e.mean()), float(slope)


def _level(e, x, y):
    c, s = np.cos(np.radians(e.phi_deg)), np.sin(np.radians(e.phi_deg))
    dx, dy = x - e.x0, y - e.y0
    u = (dx * c + dy * s) / e.a
    v = (-dx * s + dy * c) / e.b
    r = np.sqrt(u * u + v * v)
    g = np.sqrt((u / e.a) ** 2 + (v / e.b) ** 2) / np.maximum(r, 1e-12)
    return r, g


def edge_width(img, x, y, phantom, which=0, span=8.0, clear=10.0, bin_width=0.25):
    """10-90% width (detector elements) of the edge of ellipse `which`,
    from the edge-spread function of every pixel within `span` of that edge
    and at least `clear` from every other ellipse's edge: pixel values binned
    by signed distance to the edge, normalised between the plateaus at
    span/2 .. span on either side."""
    r, g = _level(phantom[which], x, y)
    d = (r - 1.0) / g  # signed distance, first order: positive outside
    ok = np.abs(d) <= span
    for k, e in enumerate(phantom):
        if k == which:
            continue
        rk, _ = _level(e, x, y)
        ok &= np.abs(rk - 1.0) * min(e.a, e.b) >= clear
    d, v = d[ok], img[ok]
    hi = v[(d <= -span / 2) & (d >= -span)].mean()
    lo = v[(d >= span / 2) & (d <= span)].mean()
    edges = np.arange(-span, span + bin_width, bin_width)
    k = np.digitize(d, edges)
    centres, esf = [], []
    for b in range(1, edges.size):
        sel = k == b
        if sel.sum() >= 3:
            centres.append(0.5 * (edges[b - 1] + edges[b]))
            esf.append(v[sel].mean())
    centres, esf = np.array(centres), (np.array(esf) - lo) / (hi - lo)

    # the crossings nearest the edge, so that ringing further out does not count
    def nearest(level):
        best, bd = np.nan, np.inf
        for i in range(esf.size - 1):
            if (esf[i] - level) * (esf[i + 1] - level) <= 0 and esf[i] != esf[i + 1]:
                t = (esf[i] - level) / (esf[i] - esf[i + 1])
                c = centres[i] + t * (centres[i + 1] - centres[i])
                if abs(c) < bd:
                    best, bd = c, abs(c)
        return best

    return float(nearest(0.1) - nearest(0.9))


def flat_region(phantom, x, y, cx, cy, radius, ref):
    """Pixels within `radius` of (cx, cy), checked to be flat in `ref`."""
    m = (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius
    vals = ref[m]
    if vals.size == 0 or np.ptp(vals) > 1e-9:
        raise ValueError("the noise region is not flat in the phantom")
    return m
