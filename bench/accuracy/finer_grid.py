"""One window for every source, when the slice is made on a grid of half the
pixel and returned as pixel means: the lead that filter_bound.py --finer
opened, measured on all three sources of the comparison with iradon.

    /usr/bin/python3 bench/accuracy/finer_grid.py [--terms 12] [--noise-ratio 0.97] [--json FILE]

Per source: the sinogram interpolated linearly to half elements (2 n - 1
samples), reconstructed by the engine's `ramp` on that detector convolved
with the symmetric taps of a cosine-series window (filter_bound.py explains
the series), the slice taken back to the pixel grid as pixel means (weights
1/4, 1/2, 1/4 per axis), and the same on the element grid for comparison.
Each source's noise: the slices of one Poisson draw (1e4 counts per ray, as
ctsim_compare.py and real_ct.py make them) minus those of the exact data,
as a quadratic form of the window's weights, in units of iradon's noise on
the same draw. One window for all sources: the weights minimising the
largest ratio of a source's exact RMSE to iradon's, with the mean of the
sources' noise forms held at `--noise-ratio` squared; then each source's
exact RMSE and noise against iradon's, and the edge width on the
asymmetric phantom (metrics.edge_width). The fit is made on the sources it is
measured on (12 weights, eight sources).

Sources, odd detectors so that the axis lies on a sample of the finer
detector: the analytic Shepp-Logan and asymmetric phantoms at 511 x 360,
ctsim's Shepp-Logan and Herman at 367 x 360 and 727 x 720, the pydicom CT
slices padded to 185 (CT_small) and 601 (693_J2KI) elements, 720 views.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import require_lumatra, append_json  # noqa: E402
import filter_bound as fb  # noqa: E402


def sources(tmp):
    """(label, sinogram, reference, mask, theta, noisy sinogram)."""
    import bench_accuracy as ba
    import ctsim_compare as cc
    import metrics
    import real_ct as rc
    c = ba.Case(511, 360)
    x, y = metrics.conventional_points(511)
    m = metrics.disc(x, y, 511 / 2 - 1)
    for ph, label in (("shepp", "Shepp-Logan"), ("asym", "asymmetric")):
        s = c.sino[ph]
        yield (f"analytic {label} 511x360", s, c.raster("conventional", 511, 1.0)[ph], m, c.theta,
               cc.noisy(s, np.random.default_rng(cc.SEED)))
    for n, nv in ((367, 360), (727, 720)):
        for ph in ("shepp-logan", "herman"):
            s, ref = cc.simulate(ph, n, nv, tmp)
            yield (f"ctsim {ph} {n}x{nv}", s, ref, cc.disc(n), np.arange(nv) * np.pi / nv,
                   cc.noisy(s, np.random.default_rng(cc.SEED)))
    for name, n in (("CT_small", 185), ("693_J2KI", 601)):
        rc.IMAGES[name] = n
        img, unit, sino = rc.cached_sinogram(name, 720)
        hu = 1000.0 / unit
        y, x = np.mgrid[:n, :n] - n // 2
        yield (f"real {name} {n}x720", sino * hu, img * hu, np.hypot(x, y) <= n / 2.0 - 1,
               np.arange(720) * np.pi / 720, rc.noisy(sino, unit) * hu)


def check_sources(listed, tmp):
    import bench_accuracy as ba
    import ctsim_compare as cc
    import metrics
    for item in listed.split(","):
        kind, size = item.split(":")
        n, nv = (int(v) for v in size.split("x"))
        if n % 2 == 0:
            sys.exit(f"{item}: the half-pixel grid needs an odd detector")
        if kind == "ctsim":
            for ph in ("shepp-logan", "herman"):
                s, ref = cc.simulate(ph, n, nv, tmp)
                yield (f"ctsim {ph} {size}", s, ref, cc.disc(n), np.arange(nv) * np.pi / nv,
                       cc.noisy(s, np.random.default_rng(cc.SEED)))
        elif kind == "analytic":
            c = ba.Case(n, nv)
            x, y = metrics.conventional_points(n)
            m = metrics.disc(x, y, n / 2 - 1)
            for ph, label in (("shepp", "Shepp-Logan"), ("asym", "asymmetric")):
                s = c.sino[ph]
                yield (f"analytic {label} {size}", s, c.raster("conventional", n, 1.0)[ph], m, c.theta,
                       cc.noisy(s, np.random.default_rng(cc.SEED)))
        else:
            sys.exit(f"unknown source {item} (ctsim:NxV, analytic:NxV)")


def edge(img):
    """The 10-90 % width of the asymmetric phantom's body edge (metrics.py)."""
    import bench_accuracy as ba
    import metrics
    x, y = metrics.conventional_points(img.shape[0])
    return metrics.edge_width(img, x, y, ba.Case(img.shape[0], 1).phantoms["asym"], 0)


def basis(lum, sino, theta, K, finer):
    if finer:
        fine = fb.twice_sampled(sino)
        # the element is half as long, so densities per new unit are halved
        return fb.pixel_means_from_half_grid(
            2 * fb.padded_reconstruct(lum, [fb.taps(fb.pad(fine, K), k) for k in range(K + 1)], theta, K))
    return fb.padded_reconstruct(lum, [fb.taps(fb.pad(sino, K), k) for k in range(K + 1)], theta, K)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--terms", type=int, default=12)
    ap.add_argument("--noise-ratio", type=float, default=0.97)
    ap.add_argument("--check", default=None,
                    help="sources the window was not fitted on, e.g. ctsim:1447x1440,analytic:1023x720: "
                         "their exact RMSE and noise with the half-pixel window")
    ap.add_argument("--json", default=None)
    a = ap.parse_args()
    from skimage.transform import iradon
    lum = require_lumatra()
    K = a.terms
    data = {True: [], False: []}
    edge_slices = {}  # the asymmetric phantom's basis slices, for the edge width
    with tempfile.TemporaryDirectory() as tmp:
        for label, sino, ref, m, theta, noisy in sources(tmp):
            deg = np.degrees(theta)
            ir, ir_noisy = iradon(sino.T, theta=deg), iradon(noisy.T, theta=deg)
            ir_rmse = float(np.sqrt(np.mean((ir[m] - ref[m]) ** 2)))
            ir_noise = float(np.sqrt(np.mean((ir_noisy[m] - ir[m]) ** 2)))
            for finer in (True, False):
                B = basis(lum, sino, theta, K, finer)
                Bn = basis(lum, noisy, theta, K, finer)
                if label.startswith("analytic asymmetric"):
                    edge_slices[finer] = B
                    edge_slices["iradon"] = ir
                A = np.stack([b[m] for b in B], 1).astype(np.float64)
                D = np.stack([b[m] for b in Bn], 1).astype(np.float64) - A
                data[finer].append(dict(label=label, iradon=ir_rmse, iradon_noise=ir_noise,
                                        form=(A.T @ A, A.T @ ref[m], float(ref[m] @ ref[m]), m.sum()),
                                        noise=D.T @ D / D.shape[0] / ir_noise ** 2))
            print(f"# {label}: iradon {ir_rmse:.5g}, its noise {ir_noise:.5g}", flush=True)
    rows = []
    for finer in (True, False):
        d = data[finer]
        G = sum(e["noise"] for e in d) / len(d)
        w = fb.common_window([e["form"] for e in d], [e["iradon"] for e in d], G, a.noise_ratio ** 2)
        grid = "half-pixel grid, pixel means" if finer else "element grid"
        f_unit = "half elements" if finer else "elements"
        print(f"{grid}: one window for all (f = 0, 0.05 .. 0.5 cycles per {f_unit}): "
              f"{[round(float(v), 3) for v in fb.window(w, np.linspace(0, 0.5, 11))]}", flush=True)
        if finer in edge_slices:
            print(f"   edge 10-90 % on the asymmetric phantom: {edge(np.tensordot(w, edge_slices[finer], 1)):.2f} "
                  f"elements (iradon {edge(edge_slices['iradon']):.2f})", flush=True)
        for e in d:
            exact = float(np.sqrt(max(fb.quad(e["form"], w), 0.0)) / e["iradon"])
            noise = float(np.sqrt(w @ e["noise"] @ w))
            rows.append(dict(grid=grid, source=e["label"], exact_over_iradon=exact,
                             noise_over_iradon=noise, iradon=e["iradon"],
                             iradon_noise=e["iradon_noise"], weights=[float(v) for v in w]))
            print(f"   {e['label']:30s} exact RMSE {exact:.3f} x iradon's, noise {noise:.3f} x iradon's",
                  flush=True)
    if a.check:
        w = np.array(rows[0]["weights"])  # the half-pixel grid's window
        with tempfile.TemporaryDirectory() as tmp:
            for label, sino, ref, m, theta, noisy in check_sources(a.check, tmp):
                deg = np.degrees(theta)
                ir, ir_noisy = iradon(sino.T, theta=deg), iradon(noisy.T, theta=deg)
                img = np.tensordot(w, basis(lum, sino, theta, K, True), 1)
                img_noisy = np.tensordot(w, basis(lum, noisy, theta, K, True), 1)
                rms = lambda u, v: float(np.sqrt(np.mean((u[m] - v[m]) ** 2)))  # noqa: E731
                exact, noise = rms(img, ref) / rms(ir, ref), rms(img_noisy, img) / rms(ir_noisy, ir)
                rows.append(dict(grid="half-pixel grid, pixel means (not fitted)", source=label,
                                 exact_over_iradon=exact, noise_over_iradon=noise))
                print(f"   not fitted: {label:30s} exact RMSE {exact:.3f} x iradon's, noise {noise:.3f} x "
                      "iradon's", flush=True)
    append_json(a.json, rows)


if __name__ == "__main__":
    main()
