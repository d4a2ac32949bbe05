"""How much a slice's partner in a pair leaks into it: the slice reconstructed
with a bright partner (the asymmetric phantom at 20 times its density)
against the same slice with a zero partner, as a fraction of the partner's
own peak, over the whole square slice and inside the disc r < R; and a
volume of six neighbouring slices reconstructed in pairs against each slice
on its own, as a fraction of the slice's peak.

    /usr/bin/python3 bench/accuracy/crosstalk.py [--sizes 512x360,1024x720,2048x1500]
        [--sampl 0,1.25,2] [--mode accurate]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import load_lumatra, load_phantom  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="512x360,1024x720,2048x1500")
    ap.add_argument("--sampl", default="0,1.25,2", help="0 = the mode's default")
    ap.add_argument("--mode", default="accurate")
    a = ap.parse_args()
    lum, ph = load_lumatra(), load_phantom()
    if lum is None:
        sys.exit("the lumatra package does not import (build the library first)")
    for size in a.sizes.split(","):
        n_det, n_ang = (int(v) for v in size.split("x"))
        th = np.arange(n_ang) * np.pi / n_ang
        s = ph.sinogram(ph.shepp_logan(0.45 * n_det), th, n_det).astype(np.float32)
        b = 20 * ph.sinogram(ph.asymmetric(0.45 * n_det), th, n_det).astype(np.float32)
        z = np.zeros_like(s)
        for sampl in (float(v) for v in a.sampl.split(",")):
            if a.mode == "faithful" and sampl not in (0, 1.25):
                continue
            with lum.Plan(n_ang, n_det, th, mode=a.mode, sampl=sampl or None, threads=4) as p:
                alone = p.reconstruct(np.stack([s, z]))[0]
                both = p.reconstruct(np.stack([s, b]))[0]
                partner = p.reconstruct(np.stack([z, b]))[1]
            d = np.abs(both - alone) / np.abs(partner).max()
            n = d.shape[0]
            y, x = np.mgrid[:n, :n] - n // 2
            inside = np.hypot(x, y) < n / 2.0
            print(f"{size:>10s} {a.mode} sampl {sampl or 'default':>7}: leak {d.max():.2e} of the "
                  f"partner's peak (inside the disc {d[inside].max():.2e})", flush=True)
        vol = np.stack([ph.sinogram((ph.shepp_logan if k % 2 else ph.asymmetric)(
            0.45 * n_det * (1 - 0.03 * k)), th, n_det) for k in range(6)]).astype(np.float32)
        with lum.Plan(n_ang, n_det, th, mode=a.mode, threads=4) as p:
            together = p.reconstruct(vol)
            worst = max(float(np.abs(together[k] - p.reconstruct(vol[k:k + 1])[0]).max()
                              / np.abs(together[k]).max()) for k in range(6))
        print(f"{size:>10s} {a.mode}: volume of 6 against each slice alone: {worst:.2e} of the "
              f"slice's peak", flush=True)


if __name__ == "__main__":
    main()
