"""Checks the frames of lumatra.phantom against scikit-image and the models.

    /usr/bin/python3 bench/accuracy/check_orientation.py

1. skimage's iradon(sino.T, theta=degrees) of phantom.sinogram reconstructs
   phantom.rasterize in the same orientation and centre (no flip, transpose
   or one-pixel shift comes closer), and skimage's radon of the raster
   matches the exact sinogram.
2. The accurate reference on the conventional grid lands on the same raster,
   and the faithful model on rasterize_native.
Exits nonzero on a mismatch.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import load_phantom  # noqa: E402
import reference_gridding as rg  # noqa: E402

ph = load_phantom()


def rmse(a, b, m):
    return float(np.sqrt(np.mean((a - b)[m] ** 2)))


def main():
    from skimage.transform import iradon, radon
    N, n_ang = 256, 180
    p = ph.asymmetric(0.45 * N)
    th = np.arange(n_ang) * np.pi / n_ang
    sino = ph.sinogram(p, th, N)
    ras = ph.rasterize(p, N)
    m = ph.disc_mask(N)
    rec = iradon(sino.T, theta=np.degrees(th))
    variants = {"as is": rec, "transposed": rec.T, "rot90": np.rot90(rec),
                "rot-90": np.rot90(rec, -1), "flipped rows": rec[::-1], "flipped cols": rec[:, ::-1]}
    for d in ((0, 1), (0, -1), (1, 0), (-1, 0)):
        variants[f"shifted {d}"] = np.roll(rec, d, axis=(0, 1))
    errs = {k: rmse(v, ras, m) for k, v in variants.items()}
    ok = min(errs, key=errs.get) == "as is" and errs["as is"] < 0.02
    print(f"iradon vs raster: {errs['as is']:.4f} (next best {sorted(errs.values())[1]:.4f})")
    fwd = radon(ras, theta=np.degrees(th)).T
    rel = np.sqrt(np.mean((fwd - sino) ** 2)) / sino.max()
    print(f"radon(raster) vs exact sinogram: {rel:.4f} of the peak")
    ok &= rel < 0.005
    other = ph.shepp_logan(0.45 * N)
    s2 = ph.sinogram(other, th, N)
    acc, _ = rg.accurate(sino, s2, th)
    e1 = rmse(acc.real, ras, m)
    print(f"accurate reference vs raster: {e1:.4f}")
    ok &= e1 < errs["as is"] * 1.1
    fa, g = rg.faithful(sino, s2, th, N // 2)
    nat = ph.rasterize_native(p, g.N, g.pixel)
    inner = (np.arange(g.N) - g.N // 2)[:, None] ** 2 + (np.arange(g.N) - g.N // 2)[None, :] ** 2 \
        <= ((N / 2 - 1) / g.pixel) ** 2
    # the faithful mode's offset is known (docs/geometry.md): compare shapes
    e2 = rmse(fa.real - (fa.real - nat)[inner].mean(), nat, inner)
    e2t = rmse(fa.real.T - (fa.real.T - nat)[inner].mean(), nat, inner)
    print(f"faithful model vs native raster (offset removed): {e2:.4f} (transposed {e2t:.4f})")
    ok &= e2 < 0.5 * e2t
    print("OK" if ok else "MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
