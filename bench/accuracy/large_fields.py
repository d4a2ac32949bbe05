"""The mass of a disc of density 1 (radius 0.4 n_det) in slices whose field
reaches beyond the detector's circle: the native grid at several regions and
conventional images larger than the detector. Per field: the window round
the axis (padded_length), the slice's mass (sum times pixel area) against
pi r^2, and the RMS outside the detector's circle, where the object is 0.

    /usr/bin/python3 bench/accuracy/large_fields.py [--size 96x90] [--regions 1,1.2,1.5,2,3]
        [--sides 144,192]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import load_phantom, require_lumatra  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", default="96x90", help="n_det x n_angles")
    ap.add_argument("--regions", default="1,1.2,1.5,2,3")
    ap.add_argument("--sides", default="144,192", help="conventional image sides")
    a = ap.parse_args()
    lum, ph = require_lumatra(header=False), load_phantom()
    n_det, n_ang = (int(v) for v in a.size.split("x"))
    r = 0.4 * n_det
    theta = np.arange(n_ang) * np.pi / n_ang
    sino = ph.sinogram([ph.Ellipse(0, 0, r, r, 0, 1.0)], theta, n_det).astype(np.float32)
    fields = [(f"native, region {R}", dict(grid="native", region=float(R)), float(R))
              for R in a.regions.split(",")]
    fields += [(f"conventional, side {s}", dict(size=int(s)), None) for s in a.sides.split(",")]
    for name, opts, R in fields:
        with lum.Plan(n_ang, n_det, theta, planning="estimate", **opts) as p:
            img = p.reconstruct(sino)
            window = p.info["padded_length"]
        side = img.shape[0]
        pixel = R * n_det / side if R else 1.0
        x = (np.arange(side) - side // 2) * pixel
        outside = np.hypot(x[:, None], x[None, :]) > 0.5 * n_det + 2
        mass = img.sum() * pixel ** 2 / (np.pi * r * r) - 1
        print(f"{name:>26s}: side {side}, window {window}, mass {mass:+.5f}, "
              f"RMS outside the circle {np.sqrt((img[outside] ** 2).mean()):.4f}", flush=True)


if __name__ == "__main__":
    main()
