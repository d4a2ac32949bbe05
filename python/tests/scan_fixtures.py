"""Synthetic scans for the command-line tests: what a beamline would hand
over, made from the analytic phantom so the truth is known.

A scan is a stack of rows, each an ellipse phantom whose size changes with
the row (so cuts across the volume are not flat), projected exactly about an
off-centre axis, turned into counts through a detector with an uneven gain
and an offset, with Poisson noise and a few dead pixels.
"""

from __future__ import annotations

import dataclasses
import os

import numpy as np

import lumatra.phantom as ph


@dataclasses.dataclass
class SyntheticScan:
    path: str
    center: float
    theta: np.ndarray  # radians
    n_det: int
    n_rows: int
    scale: float  # attenuation per unit phantom density and element
    radii: np.ndarray  # phantom radius of each row
    projections: np.ndarray  # raw counts, (n_angles, n_rows, n_det)
    flats: np.ndarray
    darks: np.ndarray
    dead: int

    def truth(self, row, native=None):
        """The attenuation the reconstruction of `row` should show: on the
        conventional grid of n_det pixels (axis at pixel n_det//2), or with
        `native` = (M0, pixel) on the engine's native grid."""
        p = ph.shepp_logan(self.radii[row])
        if native is not None:
            return self.scale * ph.rasterize_native(p, native[0], native[1])
        return self.scale * ph.rasterize(p, self.n_det)

    def sinograms(self):
        """Exact -log transmissions, (n_rows, n_angles, n_det) float32."""
        return np.stack([self.scale * ph.sinogram(ph.shepp_logan(r), self.theta, self.n_det,
                                                  self.center) for r in self.radii]
                        ).astype(np.float32)


def synthetic_scan(n_det=96, n_angles=121, n_rows=6, center_offset=3.3, endpoint=True,
                   flat_counts=4000.0, dark_counts=100.0, n_flats=8, n_darks=4, dead=6,
                   noise=True, dtype=np.uint16, seed=1):
    """Arrays of a scan (no file). `endpoint`: the angles run over 180 degrees
    including 180 itself (as many scanners do), so 0 and 180 are both there."""
    rng = np.random.default_rng(seed)
    center = n_det // 2 + center_offset
    step = np.pi / (n_angles - 1 if endpoint else n_angles)
    theta = np.arange(n_angles) * step
    # The object stays clear of the detector's ends even off-centre.
    r_max = 0.5 * n_det - abs(center_offset) - 6
    radii = r_max * (0.75 + 0.25 * np.cos(np.linspace(-1.2, 1.2, n_rows)))
    scale = 2.0 / (2 * r_max)  # at most about 2 of attenuation through the middle
    sino = np.stack([scale * ph.sinogram(ph.shepp_logan(r), theta, n_det, center) for r in radii],
                    axis=1)  # (n_angles, n_rows, n_det)
    gain = 1.0 + 0.08 * np.sin(np.arange(n_det) / 5.0)[None, :] + 0.03 * rng.standard_normal((n_rows, n_det))
    i0 = flat_counts * gain
    expected = dark_counts + i0[None] * np.exp(-sino)
    flats_mean = np.broadcast_to(dark_counts + i0, (n_flats, n_rows, n_det))
    darks_mean = np.full((n_darks, n_rows, n_det), dark_counts)
    if noise:
        proj = rng.poisson(expected).astype(np.float64)
        flats = rng.poisson(flats_mean).astype(np.float64)
        darks = rng.poisson(darks_mean).astype(np.float64)
    else:
        proj, flats, darks = expected, np.array(flats_mean), darks_mean
    if dead:
        a = rng.integers(0, n_angles, dead)
        r = rng.integers(0, n_rows, dead)
        k = rng.integers(0, n_det, dead)
        proj[a, r, k] = 0
    if np.dtype(dtype).kind in "ui":
        proj, flats, darks = (np.rint(x).astype(dtype) for x in (proj, flats, darks))
    else:
        proj, flats, darks = (x.astype(dtype) for x in (proj, flats, darks))
    return SyntheticScan("", center, theta, n_det, n_rows, scale, radii, proj, flats, darks, dead)


def write_exchange(path, s: SyntheticScan, theta_deg=None, **datasets):
    """An HDF5 file in the exchange layout; `datasets` overrides or adds
    (name=None leaves one out)."""
    import h5py

    content = {"/exchange/data": s.projections, "/exchange/data_white": s.flats,
               "/exchange/data_dark": s.darks,
               "/exchange/theta": np.degrees(s.theta) if theta_deg is None else theta_deg}
    content.update({"/" + k.replace("__", "/"): v for k, v in datasets.items()})
    with h5py.File(path, "w") as f:
        for name, value in content.items():
            if value is not None:
                f.create_dataset(name, data=value)
    s.path = str(path)
    return s


def write_tiffs(folder, s: SyntheticScan, frames_as_folder=False):
    """projections (a multi-page TIFF, or a folder of frames), flats.tif,
    darks.tif, angles.txt (degrees) in `folder`; returns their paths."""
    import tifffile

    os.makedirs(folder, exist_ok=True)
    if frames_as_folder:
        proj = os.path.join(folder, "frames")
        os.makedirs(proj, exist_ok=True)
        for i, frame in enumerate(s.projections):
            tifffile.imwrite(os.path.join(proj, f"proj_{i}.tif"), frame)
    else:
        proj = os.path.join(folder, "proj.tif")
        tifffile.imwrite(proj, s.projections, photometric="minisblack")
    flats = os.path.join(folder, "flats.tif")
    darks = os.path.join(folder, "darks.tif")
    tifffile.imwrite(flats, s.flats, photometric="minisblack")
    tifffile.imwrite(darks, s.darks, photometric="minisblack")
    angles = os.path.join(folder, "angles.txt")
    np.savetxt(angles, np.degrees(s.theta))
    s.path = proj
    return proj, flats, darks, angles


def rmse_inside(image, truth, fraction=0.9):
    """RMS difference inside the central disc (the reconstruction circle)."""
    n = image.shape[-1]
    yy, xx = np.mgrid[:n, :n]
    c = n // 2
    inside = (yy - c) ** 2 + (xx - c) ** 2 <= (fraction * n / 2) ** 2
    return float(np.sqrt(np.mean((image[inside] - truth[inside]) ** 2)))
