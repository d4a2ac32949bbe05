"""Ellipse phantoms with exact parallel-beam projections, and their rasters.

The ellipses are those of the demo program (``demo/phantom.cpp``): the
modified Shepp-Logan head and an asymmetric phantom without mirror or
rotational symmetry, both defined on the unit disc and scaled to a radius in
detector elements.

Frames (see docs/geometry.md, "The conventional grid"):

- Phantom coordinates (x, y) are in detector-element widths, x to the right
  and y upwards on screen, the rotation axis at the origin.
- Angles are in radians, and the projection at angle ``theta`` integrates
  along rays of direction (-sin theta, cos theta); its detector coordinate is
  ``s = x cos(theta) + y sin(theta)``, and element ``m`` (fractions allowed)
  lies at ``s = m - center``. This is scikit-image's convention: a sinogram
  from :func:`sinogram` with angles ``theta`` reconstructs with
  ``skimage.transform.iradon(sino.T, theta=np.degrees(theta))`` into the
  raster of :func:`rasterize`, pixel for pixel. (The demo program's angle is
  this one plus 90 degrees.)
- The conventional grid: pixel (i, k) of an N x N image, i the row (first
  index, downwards on screen), k the column, covers the square of side
  ``pixel`` centred at ``x = (k - ck)*pixel``, ``y = -(i - ci)*pixel``, with
  the rotation axis on pixel (ci, ck) = (N//2, N//2) by default.
- The engine's native grid (:func:`rasterize_native`): slice pixel (j, k) of
  an M0 x M0 slice, M0 = 2*M02 + 1, lies at ``u = (j - M02)*pixel``,
  ``v = (k - M02)*pixel``, where detector element m sees
  ``u cos(theta) + v sin(theta) = m - center``. Fed the same sinogram and
  angles, the native slice shows the phantom at ``x = u``, ``y = v``: the
  conventional image turned a quarter clockwise.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = [
    "Ellipse",
    "shepp_logan",
    "asymmetric",
    "asymmetric_spot",
    "density",
    "line_integrals",
    "sinogram",
    "rasterize",
    "rasterize_native",
    "disc_mask",
]


@dataclass(frozen=True)
class Ellipse:
    x0: float  # centre
    y0: float
    a: float  # semi-axis along the ellipse's own x
    b: float  # semi-axis along the ellipse's own y
    phi_deg: float  # counter-clockwise rotation of the ellipse's x axis from x
    density: float  # added inside the ellipse


# x0, y0, a, b, phi (degrees), density on the unit disc.
_SHEPP_LOGAN = (
    (0.0, 0.0, 0.69, 0.92, 0.0, 1.0),
    (0.0, -0.0184, 0.6624, 0.874, 0.0, -0.8),
    (0.22, 0.0, 0.11, 0.31, -18.0, -0.2),
    (-0.22, 0.0, 0.16, 0.41, 18.0, -0.2),
    (0.0, 0.35, 0.21, 0.25, 0.0, 0.1),
    (0.0, 0.1, 0.046, 0.046, 0.0, 0.1),
    (0.0, -0.1, 0.046, 0.046, 0.0, 0.1),
    (-0.08, -0.605, 0.046, 0.023, 0.0, 0.1),
    (0.0, -0.606, 0.023, 0.023, 0.0, 0.1),
    (0.06, -0.605, 0.023, 0.046, 0.0, 0.1),
)

_SPOT = (0.42, 0.36, 0.05, 0.05, 0.0, 1.0)

_ASYMMETRIC = (
    (0.04, -0.03, 0.84, 0.66, 25.0, 0.5),  # tilted, off-centre body
    (-0.38, 0.12, 0.18, 0.18, 0.0, 0.4),  # bright disc on the left
    (0.30, -0.28, 0.12, 0.12, 0.0, -0.3),  # dark hole low on the right
    (0.02, 0.25, 0.34, 0.06, -35.0, 0.3),  # bar falling to the right
    (-0.12, -0.40, 0.16, 0.08, 60.0, 0.25),  # small tilted ellipse
    _SPOT,  # bright spot up and right
)

Phantom = List[Ellipse]


def _scaled(unit, radius: float) -> Phantom:
    r = float(radius)
    return [Ellipse(x0 * r, y0 * r, a * r, b * r, phi, d) for x0, y0, a, b, phi, d in unit]


def shepp_logan(radius: float) -> Phantom:
    """The modified Shepp-Logan head (ten ellipses; soft tissue 0.2), its unit
    disc scaled to `radius` detector elements."""
    return _scaled(_SHEPP_LOGAN, radius)


def asymmetric(radius: float) -> Phantom:
    """An off-centre tilted body with two discs, a bar, a dark hole and a
    small bright spot up and to the right; `radius` as for shepp_logan."""
    return _scaled(_ASYMMETRIC, radius)


def asymmetric_spot(radius: float) -> Tuple[float, float, float]:
    """(x, y, r) of the asymmetric phantom's bright spot."""
    return _SPOT[0] * radius, _SPOT[1] * radius, _SPOT[2] * radius


def density(phantom: Sequence[Ellipse], x, y) -> np.ndarray:
    """Density at points (x, y) (arrays broadcast together)."""
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    out = np.zeros(np.broadcast(x, y).shape)
    for e in phantom:
        c, s = np.cos(np.radians(e.phi_deg)), np.sin(np.radians(e.phi_deg))
        dx, dy = x - e.x0, y - e.y0
        u = (dx * c + dy * s) / e.a
        v = (-dx * s + dy * c) / e.b
        out += np.where(u * u + v * v <= 1.0, e.density, 0.0)
    return out


def line_integrals(phantom: Sequence[Ellipse], theta, s) -> np.ndarray:
    """Exact line integrals (double precision, from the chord lengths) at
    angles `theta` (radians) and detector coordinates `s` (broadcast)."""
    theta = np.asarray(theta, dtype=np.float64)
    s = np.asarray(s, dtype=np.float64)
    nx, ny = np.cos(theta), np.sin(theta)  # detector axis
    out = np.zeros(np.broadcast(theta, s).shape)
    for e in phantom:
        c, sn = np.cos(np.radians(e.phi_deg)), np.sin(np.radians(e.phi_deg))
        t = s - (e.x0 * nx + e.y0 * ny)
        nu = nx * c + ny * sn
        nv = -nx * sn + ny * c
        r2 = e.a * e.a * nu * nu + e.b * e.b * nv * nv
        inside = t * t < r2
        chord = 2.0 * e.a * e.b * np.sqrt(np.where(inside, r2 - t * t, 0.0)) / r2
        out += e.density * chord
    return out


def sinogram(
    phantom: Sequence[Ellipse],
    theta,
    n_det: int,
    center: Optional[float] = None,
    subsamples: int = 1,
    *,
    degrees: bool = False,
) -> np.ndarray:
    """(n_angles, n_det) float64 exact projections.

    Element m lies at s = m - center (default center n_det//2). With
    `subsamples` > 1 each value is the mean over that many points spread
    evenly across the element (m - 1/2 .. m + 1/2): an averaging detector.
    """
    theta = np.atleast_1d(np.asarray(theta, dtype=np.float64))
    if degrees:
        theta = np.radians(theta)
    n_det = int(n_det)
    if n_det < 1:
        raise ValueError(f"n_det must be at least 1 (got {n_det})")
    sub = max(int(subsamples), 1)
    c = n_det // 2 if center is None else float(center)
    m = np.arange(n_det, dtype=np.float64) - c
    out = np.zeros((theta.size, n_det))
    for i in range(sub):
        s = m + (i + 0.5) / sub - 0.5
        out += line_integrals(phantom, theta[:, None], s[None, :])
    return out / sub


def _pixel_means(phantom, xs: np.ndarray, ys: np.ndarray, pixel: float, sub: int) -> np.ndarray:
    """Mean density over squares of side `pixel` centred at ys[i], xs[k]."""
    sub = max(int(sub), 1)
    offs = ((np.arange(sub) + 0.5) / sub - 0.5) * pixel
    acc = np.zeros((ys.size, xs.size))
    for oy in offs:
        for ox in offs:
            acc += density(phantom, (xs + ox)[None, :], (ys + oy)[:, None])
    return acc / (sub * sub)


def rasterize(
    phantom: Sequence[Ellipse],
    N: int,
    pixel: float = 1.0,
    center: Union[None, float, Tuple[float, float]] = None,
    sub: int = 4,
) -> np.ndarray:
    """(N, N) pixel-averaged raster on the conventional grid.

    Row i, column k shows x = (k - ck)*pixel, y = -(i - ci)*pixel, where the
    rotation axis (the phantom's origin) sits on pixel (ci, ck) = `center`
    (a number means the same for both; default N//2).
    """
    N = int(N)
    if center is None:
        ci = ck = float(N // 2)
    elif np.ndim(center) == 0:
        ci = ck = float(center)
    else:
        ci, ck = (float(v) for v in center)
    idx = np.arange(N, dtype=np.float64)
    return _pixel_means(phantom, (idx - ck) * pixel, -(idx - ci) * pixel, pixel, sub)


def rasterize_native(
    phantom: Sequence[Ellipse],
    M0: int,
    pixel: float,
    u0: float = 0.0,
    v0: float = 0.0,
    sub: int = 4,
) -> np.ndarray:
    """(M0, M0) pixel-averaged raster on the engine's native grid.

    Pixel (j, k) shows u = (j - M02)*pixel + u0, v = (k - M02)*pixel + v0 with
    M02 = M0//2, i.e. the phantom point x = u, y = v (angles as for
    :func:`sinogram`). u0, v0 are the centre shift X0*pdim/2, Y0*pdim/2.
    """
    M0 = int(M0)
    idx = (np.arange(M0, dtype=np.float64) - M0 // 2) * pixel
    u = idx + u0
    v = idx + v0
    sub = max(int(sub), 1)
    offs = ((np.arange(sub) + 0.5) / sub - 0.5) * pixel
    acc = np.zeros((M0, M0))
    for ou in offs:
        for ov in offs:
            acc += density(phantom, (u + ou)[:, None], (v + ov)[None, :])
    return acc / (sub * sub)


def disc_mask(N: int, radius: Optional[float] = None, center: Optional[float] = None) -> np.ndarray:
    """Pixels of the conventional N x N grid whose centre lies within
    `radius` (default N/2 - 1) of the rotation axis (default N//2)."""
    c = float(N // 2) if center is None else float(center)
    r = N / 2.0 - 1.0 if radius is None else float(radius)
    idx = np.arange(N) - c
    return idx[:, None] ** 2 + idx[None, :] ** 2 <= r * r
