"""How much a slice's partner in a pair leaks into it: the slice reconstructed
with a bright partner (the asymmetric phantom at 20 times its density)
against the same slice with a zero partner, as a fraction of the partner's
own peak, over the whole square slice and inside the disc r < R; and a
volume of six neighbouring slices reconstructed in pairs against each slice
on its own, as a fraction of the slice's peak.

    /usr/bin/python3 bench/accuracy/crosstalk.py [--sizes 512x360,1024x720,2048x1500]
        [--sampl 0,1.25,2] [--mode accurate] [--filter NAME] [--kernel C] [--ring] [--no-volume]

--kernel takes a catalogue kernel of bandwidth C (its width 2 C q / pi
cells) instead of the one designed for the grid; --ring also gives what
the kernel costs at the edge of the field: a disc filling the field to
within an element of its border (with a dense and a light inset), the
slice against the same slice at sampl 3 with the designed kernel, in the
ring 0.85 R < r < R - 1 (mean, RMS and largest difference, density 1).
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import load_phantom, require_lumatra  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="512x360,1024x720,2048x1500")
    ap.add_argument("--sampl", default="0,1.25,2", help="0 = the mode's default")
    ap.add_argument("--mode", default="accurate")
    ap.add_argument("--filter", default=None, help="a filter of the catalogue (default: the mode's)")
    ap.add_argument("--kernel", type=float, default=None, help="catalogue kernel bandwidth C")
    ap.add_argument("--ring", action="store_true", help="the field's edge against sampl 3")
    ap.add_argument("--no-volume", action="store_true", help="skip the volume of 6 slices")
    a = ap.parse_args()
    lum, ph = require_lumatra(header=False), load_phantom()
    for size in a.sizes.split(","):
        n_det, n_ang = (int(v) for v in size.split("x"))
        th = np.arange(n_ang) * np.pi / n_ang
        s = ph.sinogram(ph.shepp_logan(0.45 * n_det), th, n_det).astype(np.float32)
        b = 20 * ph.sinogram(ph.asymmetric(0.45 * n_det), th, n_det).astype(np.float32)
        z = np.zeros_like(s)
        for sampl in (float(v) for v in a.sampl.split(",")):
            if a.mode == "faithful" and sampl not in (0, 1.25):
                continue
            kernel = dict(kernel=a.kernel) if a.kernel else {}
            with lum.Plan(n_ang, n_det, th, mode=a.mode, sampl=sampl or None, threads=4,
                          filter=a.filter, **kernel) as p:
                alone = p.reconstruct(np.stack([s, z]))[0]
                both = p.reconstruct(np.stack([s, b]))[0]
                partner = p.reconstruct(np.stack([z, b]))[1]
            d = np.abs(both - alone) / np.abs(partner).max()
            n = d.shape[0]
            y, x = np.mgrid[:n, :n] - n // 2
            inside = np.hypot(x, y) < n / 2.0
            print(f"{size:>10s} {a.mode} sampl {sampl or 'default':>7}"
                  f"{' kernel C %g' % a.kernel if a.kernel else ''}: leak {d.max():.2e} of the "
                  f"partner's peak (inside the disc {d[inside].max():.2e})", flush=True)
            if a.ring and a.mode == "accurate":
                print(f"{'':>10s} the field's edge: "
                      f"{ring_error(lum, ph, n_det, n_ang, th, sampl, kernel, a.filter)}",
                      flush=True)
        if a.no_volume:
            continue
        vol = np.stack([ph.sinogram((ph.shepp_logan if k % 2 else ph.asymmetric)(
            0.45 * n_det * (1 - 0.03 * k)), th, n_det) for k in range(6)]).astype(np.float32)
        with lum.Plan(n_ang, n_det, th, mode=a.mode, threads=4, filter=a.filter) as p:
            together = p.reconstruct(vol)
            worst = max(float(np.abs(together[k] - p.reconstruct(vol[k:k + 1])[0]).max()
                              / np.abs(together[k]).max()) for k in range(6))
        print(f"{size:>10s} {a.mode}: volume of 6 against each slice alone: {worst:.2e} of the "
              f"slice's peak", flush=True)


def ring_error(lum, ph, n_det, n_ang, th, sampl, kernel, filter):
    r = 0.5 * n_det - 1
    full = [ph.Ellipse(0, 0, r, r, 0, 1.0), ph.Ellipse(0.6 * r, 0.5 * r, 0.12 * r, 0.12 * r, 0, 1.0),
            ph.Ellipse(-0.7 * r, -0.55 * r, 0.1 * r, 0.15 * r, 30, -0.5)]
    sino = ph.sinogram(full, th, n_det).astype(np.float32)
    with lum.Plan(n_ang, n_det, th, sampl=sampl or None, threads=4, filter=filter, **kernel) as p:
        img = p.reconstruct(sino)
    with lum.Plan(n_ang, n_det, th, sampl=3.0, threads=4, filter=filter) as p:
        ref = p.reconstruct(sino)
    n = img.shape[0]
    y, x = np.mgrid[:n, :n] - n // 2
    rr = np.hypot(x, y)
    e = (img - ref)[(rr > 0.85 * 0.5 * n) & (rr <= 0.5 * n - 1)]
    return f"mean {abs(e.mean()):.1e}, RMS {np.sqrt((e ** 2).mean()):.1e}, largest {np.abs(e).max():.1e}"


if __name__ == "__main__":
    main()
