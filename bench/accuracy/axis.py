"""The rotation axis found by `lumatra.find_center` against the true one, on
180-degree, 360-degree and half-acquisition scans of several objects.

    /usr/bin/python3 bench/accuracy/axis.py [--views 360,720,1440]
        [--sources asymmetric,shepp-logan,off-axis,693_J2KI,CT_small] [--counts 0,1e4]
        [--scans half,full,offset] [--json FILE]

Sources: the analytic phantoms (exact line integrals through each element's
centre, radius 0.45 n_det) at 512 elements, the asymmetric one at radius
0.25 n_det moved 0.2 n_det off the axis (`off-axis`, element means), and Debian's python3-pydicom test
CT slices (`real_ct.py`'s attenuation, padded to 600 and 184 elements) as an
integrating detector measures them: the slice's pixels as squares, projected
by the engine at 4 x its resolution and each element the integral between
its edges, so that the axis can lie anywhere (`element_means`). The axis
sits at n_det/2 + 0.3 (180 and 360 degrees) or 0.1 n_det + 0.3 (half
acquisition over 360 degrees: the same object on a detector of 0.6 n_det). Angles k*span/views.
Counts: 0 for exact data, else Poisson counts of that many a ray for the
thinnest (the thickest ray attenuated by exp(-2)). Prints the error found -
true, in elements.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import require_lumatra, append_json  # noqa: E402


def element_means(lum, image, theta, n_det, center, f=4):
    """Projections of `image` (pixel squares) as element means, elements at
    m - center, at any axis."""
    N = image.shape[0]
    fine = np.ascontiguousarray(np.kron(image, np.ones((f, f))), np.float32)
    cf = f * (N // 2) + (f - 1) / 2.0
    p = np.asarray(lum.project(fine, theta, center=cf, n_det=f * N, planning="estimate"),
                   np.float64) / f
    cum = np.concatenate([np.zeros((len(theta), 1)), np.cumsum(p, axis=1)], axis=1)
    edges = np.arange(f * N + 1) - 0.5
    m = np.arange(n_det)
    lo, hi = (np.stack([np.interp(cf + f * (m - center + d), edges, row) for row in cum])
              for d in (-0.5, 0.5))
    return (hi - lo) / f


def sinogram(lum, source, theta, n_det, center):
    ph = lum.phantom
    if source in ("asymmetric", "shepp-logan"):
        obj = (ph.asymmetric if source == "asymmetric" else ph.shepp_logan)(0.45 * 512)
        return ph.sinogram(obj, theta, n_det, center) / (0.45 * 512)
    if source == "off-axis":  # the asymmetric phantom, radius 0.25 n_det, 0.2 n_det off the axis
        import dataclasses
        obj = [dataclasses.replace(e, y0=e.y0 + 0.2 * 512) for e in ph.asymmetric(0.25 * 512)]
        return ph.sinogram(obj, theta, n_det, center, subsamples=4) / (0.25 * 512)
    import real_ct
    img, _ = real_ct.load_slice(source)
    return element_means(lum, img, theta, n_det, center)


def with_counts(s, counts, seed):
    if not counts:
        return s
    rng = np.random.default_rng(seed)
    scale = 2.0 / s.max()
    c = rng.poisson(counts * np.exp(-s * scale))
    return -np.log(np.maximum(c, 1) / counts) / scale


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--views", default="360,720,1440")
    ap.add_argument("--sources", default="asymmetric,shepp-logan,off-axis,693_J2KI,CT_small")
    ap.add_argument("--counts", default="0,1e4")
    ap.add_argument("--scans", default="half,full,offset",
                    help="half: 180 degrees; full: 360; offset: half acquisition")
    ap.add_argument("--rows", type=int, default=1, help="rows of the same scan (noise draws)")
    ap.add_argument("--json", default=None)
    a = ap.parse_args()
    lum = require_lumatra()
    rows = []
    sizes = {"693_J2KI": 600, "CT_small": 184}
    print(f"{'source':12s} {'scan':7s} {'views':>5s} {'counts':>7s} {'true':>8s} {'found':>8s} "
          f"{'error':>7s}")
    for source in a.sources.split(","):
        n_full = sizes.get(source, 512)
        for scan in a.scans.split(","):
            for views in (int(v) for v in a.views.split(",")):
                span = math.pi if scan == "half" else 2 * math.pi
                n_views = views if scan == "half" else 2 * views
                theta = np.arange(n_views) * span / n_views
                if scan == "offset":
                    n_det = int(0.6 * n_full)
                    true = 0.1 * n_full + 0.3
                else:
                    n_det = n_full
                    true = n_full / 2 + 0.3
                exact = sinogram(lum, source, theta, n_det, true)
                for counts in (float(c) for c in a.counts.split(",")):
                    s = np.stack([with_counts(exact, counts, 20240607 + k) for k in range(a.rows)])
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        res = lum.find_center(s.astype(np.float32), theta, threads=4)
                    err = res.center - true
                    print(f"{source:12s} {scan:7s} {n_views:5d} {counts:7.0g} {true:8.2f} "
                          f"{res.center:8.3f} {err:+7.3f}", flush=True)
                    rows.append(dict(source=source, scan=scan, views=n_views, counts=counts,
                                     true=true, found=res.center, error=err))
    append_json(a.json, rows)


if __name__ == "__main__":
    main()
