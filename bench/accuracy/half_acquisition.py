"""Half acquisition at any axis: the joined scan against the same scan at a
whole-element axis, on a real CT slice as an integrating detector sees it.

    /usr/bin/python3 bench/accuracy/half_acquisition.py [--axes 44,44.1,44.25,44.5,44.75,45]
        [--image 693_J2KI] [--n-det 300] [--views 1440]

Debian's python3-pydicom head CT slice 693_J2KI (`real_ct.py`'s attenuation,
600 x 600 elements with the padding) on a detector of --n-det elements whose
axis lies at each of --axes, --views projections over 360 degrees, each
element the mean over its width (`axis.element_means`: the slice's pixels
as squares, projected at 4 x). Joined by `rotation.join_half_acquisition`,
reconstructed on 600 x 600 pixels. Figures in HU against the slice: RMSE
over the joined field (r < W/2 - 1, W the joined width) and within 30
elements of the axis (the overlap of the two halves), and the same for the
twin: the object on a detector of W elements with the axis at the joined
axis, over 180 degrees.
"""

from __future__ import annotations

import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import require_lumatra  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--axes", default="44,44.1,44.25,44.5,44.75,44.9,45")
    ap.add_argument("--image", default="693_J2KI")
    ap.add_argument("--n-det", type=int, default=300)
    ap.add_argument("--views", type=int, default=1440)
    a = ap.parse_args()
    lum = require_lumatra()
    import real_ct
    from axis import element_means
    from lumatra import rotation as R

    img, unit = real_ct.load_slice(a.image)
    N = img.shape[0]
    hu = 1000.0 / unit
    theta = np.arange(a.views) * 2 * math.pi / a.views
    yy, xx = np.mgrid[:N, :N] - N // 2
    r = np.hypot(yy, xx)
    print(f"{'axis':>6s} {'width':>5s} {'joined':>8s} {'twin':>8s} {'near joined':>11s} "
          f"{'near twin':>9s}   (HU)")
    for axis in (float(v) for v in a.axes.split(",")):
        s = element_means(lum, img, theta, a.n_det, axis).astype(np.float32)
        j = R.join_half_acquisition(s, theta, axis)
        W = j.sinograms.shape[-1]
        rec = lum.reconstruct(j.sinograms, j.theta, j.center, planning="estimate", size=N,
                              threads=4)
        half = theta[:a.views // 2]
        t = element_means(lum, img, half, W, j.center).astype(np.float32)
        twin = lum.reconstruct(t, half, j.center, planning="estimate", size=N, threads=4)
        field, near = r < min(W / 2 - 1, N / 2 - 1), r < 30

        def e(x, m):
            return math.sqrt(np.mean((x - img)[m] ** 2)) * hu
        print(f"{axis:6.2f} {W:5d} {e(rec, field):8.3f} {e(twin, field):8.3f} "
              f"{e(rec, near):11.3f} {e(twin, near):9.3f}", flush=True)


if __name__ == "__main__":
    main()
