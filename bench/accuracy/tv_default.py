"""Total variation at its default weight against scikit-image's iradon_sart
(the best of 1-5 sweeps) and the direct reconstruction, on sparse noisy views
of the phantoms and of real CT slices.

    /usr/bin/python3 bench/accuracy/tv_default.py [--sources shepp-logan,asymmetric,693_J2KI,CT_small]
        [--views 60,90] [--counts 1e4,1e5] [--factors 1] [--json FILE]

Sources: the modified Shepp-Logan head and the asymmetric phantom of radius
0.45 N at N = 256 (exact line integrals through the elements' centres,
reference the pixel means), and Debian's python3-pydicom CT slices
(`real_ct.py`'s attenuation: 693_J2KI at 600 elements, CT_small at 184),
projected as an integrating detector (`axis.element_means`), reference the
slice. Angles k*pi/views; Poisson counts (the thickest ray attenuated by
exp(-2), --counts a ray, numpy default_rng(20240607)), the line integrals
recovered by the logarithm. Over the disc within N/2 - 1 of the axis: RMSE
(HU for the real slices), SSIM (skimage structural_similarity on the disc,
outside 0, data range the reference's), and on the asymmetric phantom the
10-90 % width of its outer edge (elements). TV: 100 iterations from the
direct reconstruction, at `--factors` times the default weight
(`lumatra.iterative.tv_weight`); iradon_sart from zero, clipped at 0, the
sweep of lowest RMSE (and, separately, of highest SSIM) among 1-5. Also the
noise estimate (`noise_level`) against the sinogram's true noise (RMS of
noisy minus exact).
"""

from __future__ import annotations

import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import require_lumatra, append_json  # noqa: E402


def source(lum, name, views):
    theta = np.arange(views) * np.pi / views
    ph = lum.phantom
    if name in ("shepp-logan", "asymmetric"):
        N = 256
        p = (ph.shepp_logan if name == "shepp-logan" else ph.asymmetric)(0.45 * N)
        return theta, ph.sinogram(p, theta, N), ph.rasterize(p, N), 1.0, p
    import real_ct
    from axis import element_means
    img, unit = real_ct.load_slice(name)
    n = img.shape[0]
    return theta, element_means(lum, img, theta, n, n // 2), img, 1000.0 / unit, None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sources", default="shepp-logan,asymmetric,693_J2KI,CT_small")
    ap.add_argument("--views", default="60,90")
    ap.add_argument("--counts", default="1e4,1e5")
    ap.add_argument("--factors", default="1")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--no-sart", action="store_true")
    ap.add_argument("--json", default=None)
    a = ap.parse_args()
    lum = require_lumatra()
    from lumatra.iterative import noise_level, tv_weight
    from skimage.metrics import structural_similarity
    import metrics
    rows = []
    for name in a.sources.split(","):
        for views in (int(v) for v in a.views.split(",")):
            theta, exact, ref, unit, phantom = source(lum, name, views)
            N = ref.shape[0]
            disc = lum.phantom.disc_mask(N)
            span = float(ref[disc].max() - ref[disc].min())
            for counts in (float(c) for c in a.counts.split(",")):
                k = 2.0 / exact.max()
                rng = np.random.default_rng(20240607)
                c = np.maximum(rng.poisson(counts * np.exp(-k * exact)), 1)
                sino = (-np.log(c / counts) / k).astype(np.float32)
                true = float(np.sqrt(np.mean((sino - exact) ** 2)))
                est = float(noise_level(sino))

                def fig(x):
                    e = float(np.sqrt(np.mean((x - ref)[disc] ** 2))) * unit
                    s = float(structural_similarity(np.where(disc, x, 0), np.where(disc, ref, 0),
                                                    data_range=span))
                    edge = float("nan")
                    if name == "asymmetric":
                        px, py = metrics.conventional_points(N)
                        edge = metrics.edge_width(x, px, py, phantom)
                    return e, s, edge

                res = {}
                direct = lum.reconstruct(sino, theta, threads=a.threads)
                res["direct"] = fig(direct)
                w = float(tv_weight(sino))
                for f in (float(v) for v in a.factors.split(",")):
                    x = lum.iterative(sino, theta, method="tv", weight=f * w, threads=a.threads)
                    res[f"tv x{f:g}"] = fig(x)
                if not a.no_sart:
                    from skimage.transform import iradon_sart
                    deg = np.degrees(theta)
                    x = None
                    sart = []
                    for s in range(1, 6):
                        x = iradon_sart(sino.T.astype(np.float64), theta=deg, image=x)
                        sart.append(fig(np.clip(x, 0, None)))
                    best_rmse = min(range(5), key=lambda i: sart[i][0])
                    best_ssim = max(range(5), key=lambda i: sart[i][1])
                    res[f"sart best rmse ({best_rmse + 1})"] = sart[best_rmse]
                    res[f"sart best ssim ({best_ssim + 1})"] = sart[best_ssim]
                print(f"{name:11s} {views:3d} views {counts:6.0e}: noise true {true:.5g} "
                      f"estimated {est:.5g} ({est / true:.3f})", flush=True)
                for m, (e, s, edge) in res.items():
                    print(f"    {m:22s} rmse {e:9.4f}  ssim {s:.4f}  edge {edge:5.2f}", flush=True)
                    rows.append(dict(source=name, views=views, counts=counts, method=m, rmse=e,
                                     ssim=s, edge=edge, noise_true=true, noise_estimated=est))
    append_json(a.json, rows)


if __name__ == "__main__":
    main()
