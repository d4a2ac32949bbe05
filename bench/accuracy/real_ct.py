"""Real CT content: the engine against scikit-image's iradon on projections of
two CT slices that Debian's python3-pydicom ships among its test files.

    /usr/bin/python3 bench/accuracy/real_ct.py [--images 693_J2KI,CT_small]
        [--sampl 1.5,2] [--filters sinc2,ramp] [--noise] [--json FILE]

Needs python3-pydicom, python3-skimage (Debian). Each slice is turned into
attenuation per element (HU clipped at -1000 for air, water 0.0192 per mm
times the pixel spacing), padded with air so that the object lies inside
the reconstruction disc (693_J2KI: 512 -> 600 elements; CT_small, a body
slice filling its square to the corners: 128 -> 182, the square's diagonal),
and projected with skimage's radon at 4x: the slice as pixel squares,
area-sampled on a grid four times finer whose centre is the centre of pixel
N//2 (the rotation axis), projected there, and each element the mean of the
four finer bins it covers (half bins at either end). The reference is the
slice itself, pixel by pixel.

Figures in HU over the disc r <= R - 1 (R = n_det/2): RMSE and mean offset
of the whole disc, RMSE and mean in the outer ring r > 0.85 R, RMSE inside
it, and the worst RMSE of the rings 0.85-0.9, 0.9-0.95 and 0.95-1 R; with
noise also the noise itself: the RMS difference from the same method's
slice of the exact data.
Projections are cached in $TMPDIR/lumatra-accuracy-cache.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import require_lumatra, append_json  # noqa: E402

WATER_PER_MM = 0.0192
IMAGES = {"693_J2KI": 600, "CT_small": 184}  # padded side = n_det
I0 = 1.0e4


def load_slice(name):
    """(attenuation per element, padded to n_det, float64; pixel spacing mm)."""
    import pydicom
    import pydicom.data
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds = pydicom.dcmread(pydicom.data.get_testdata_file(name + ".dcm"))
        hu = ds.pixel_array.astype(np.float64) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
    mm = float(ds.PixelSpacing[0])
    mu = np.maximum(hu, -1000.0) / 1000.0 + 1.0  # in units of water
    n = IMAGES[name]
    out = np.zeros((n, n))
    r0 = (n - mu.shape[0]) // 2
    c0 = (n - mu.shape[1]) // 2
    out[r0:r0 + mu.shape[0], c0:c0 + mu.shape[1]] = mu
    return out * WATER_PER_MM * mm, WATER_PER_MM * mm


def fine_weights(n, f=4):
    """A[i, k]: the share of fine pixel i (width 1 fine unit, centre i) in
    pixel k (width f, centre f*k - f/2 + ... placed so that the centre of
    pixel n//2 is fine pixel f*n//2)."""
    i = np.arange(f * n)[:, None].astype(np.float64)
    k = np.arange(n)[None, :].astype(np.float64)
    lo_k = f * (k - n // 2) + f * n // 2 - f / 2.0
    lo = np.maximum(i - 0.5, lo_k)
    hi = np.minimum(i + 0.5, lo_k + f)
    return np.maximum(hi - lo, 0.0)


def project(img, n_ang, f=4):
    """(n_ang, n) sinogram of the pixel-square slice, projected at f x."""
    from skimage.transform import radon
    n = img.shape[0]
    A = fine_weights(n, f)
    fine = A @ img @ A.T
    theta = np.arange(n_ang) * 180.0 / n_ang
    r = radon(fine, theta=theta, circle=True)  # (f n, n_ang), fine units
    return (A.T @ r / f / f).T  # element means, in elements


def cached_sinogram(name, n_ang):
    cache = os.path.join(tempfile.gettempdir(), "lumatra-accuracy-cache")
    os.makedirs(cache, exist_ok=True)
    img, unit = load_slice(name)
    path = os.path.join(cache, f"{name}_{img.shape[0]}_{n_ang}_x4.npy")
    if os.path.exists(path):
        return img, unit, np.load(path)
    sino = project(img, n_ang)
    np.save(path, sino)
    return img, unit, sino


def noisy(sino, unit, seed=20240607):
    rng = np.random.default_rng(seed)
    counts = rng.poisson(I0 * np.exp(-sino))
    return -np.log(np.maximum(counts, 1) / I0)


def figures(rec, ref, unit):
    n = ref.shape[0]
    R = n / 2.0
    y, x = np.mgrid[:n, :n] - n // 2
    r = np.hypot(x, y)
    hu = 1000.0 / unit
    e = (rec - ref) * hu
    disc = r <= R - 1
    outer = disc & (r > 0.85 * R)
    inner = r <= 0.85 * R
    rings = [disc & (r > a * R) & (r <= b * R) for a, b in ((0.85, 0.9), (0.9, 0.95), (0.95, 1.0))]
    rms = lambda m: float(np.sqrt(np.mean(e[m] ** 2)))  # noqa: E731
    out = dict(rmse=rms(disc), offset=float(e[disc].mean()), outer_rmse=rms(outer),
               outer_mean=float(e[outer].mean()), inner_rmse=rms(inner),
               worst_ring=max(rms(m) for m in rings))
    try:
        from skimage.metrics import structural_similarity
        lo, hi = ref[disc].min(), ref[disc].max()
        out["ssim"] = float(structural_similarity(np.where(disc, rec, 0), np.where(disc, ref, 0),
                                                  data_range=hi - lo))
    except ImportError:
        pass
    return out


def noise_figure(noisy_rec, exact_rec, unit):
    """HU RMS of a slice of noisy data minus the same method's slice of the
    exact data, over the disc r <= R - 1."""
    n = exact_rec.shape[0]
    y, x = np.mgrid[:n, :n] - n // 2
    d = (noisy_rec - exact_rec)[np.hypot(x, y) <= n / 2.0 - 1] * 1000.0 / unit
    return float(np.sqrt(np.mean(d * d)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--images", default="693_J2KI,CT_small")
    ap.add_argument("--angles", type=int, default=720)
    ap.add_argument("--sampl", default="0,2", help="0 = the mode's default")
    ap.add_argument("--filters", default="sinc2,ramp")
    ap.add_argument("--noise", action="store_true", help="also Poisson counts, 1e4 per ray")
    ap.add_argument("--no-iradon", action="store_true")
    ap.add_argument("--json", default=None)
    a = ap.parse_args()
    lum = require_lumatra()
    rows = []
    for name in a.images.split(","):
        img, unit, sino = cached_sinogram(name, a.angles)
        n = img.shape[0]
        data = [("exact", sino)]
        if a.noise:
            data.append(("poisson 1e4", noisy(sino, unit)))
        exact = {}
        for dname, s in data:
            runs = []
            for sampl in (float(v) for v in a.sampl.split(",")):
                for flt in a.filters.split(","):
                    rec = lum.reconstruct(s[None].astype(np.float32), filter=flt,
                                          sampl=sampl or None, threads=4)[0]
                    runs.append((f"accurate {flt} sampl {sampl or 'default'}", rec))
            if not a.no_iradon:
                from skimage.transform import iradon
                rec = iradon(s.T, theta=np.arange(a.angles) * 180.0 / a.angles)
                runs.append(("iradon ramp", rec))
            for label, rec in runs:
                f = figures(rec, img, unit)
                f.update(image=name, n_det=n, data=dname, method=label)
                if dname == "exact":
                    exact[label] = rec
                else:
                    f["noise"] = noise_figure(rec, exact[label], unit)
                rows.append(f)
                print(f"{name:9s} {dname:11s} {label:30s} rmse {f['rmse']:7.2f} offset "
                      f"{f['offset']:+6.2f} | outer rmse {f['outer_rmse']:6.2f} mean "
                      f"{f['outer_mean']:+6.2f} worst ring {f['worst_ring']:6.2f} | inner "
                      f"{f['inner_rmse']:6.2f} | ssim {f.get('ssim', float('nan')):.4f}"
                      + (f" | noise {f['noise']:6.2f}" if "noise" in f else ""),
                      flush=True)
    append_json(a.json, rows)


if __name__ == "__main__":
    main()
