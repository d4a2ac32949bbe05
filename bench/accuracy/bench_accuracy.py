"""Accuracy benchmark: faithful mode, accurate mode and scikit-image's iradon
measured side by side in one run on exact projections of the modified
Shepp-Logan and the asymmetric phantom (docs/accuracy.md).

    /usr/bin/python3 bench/accuracy/bench_accuracy.py [--sizes 512x360,1024x720,2048x1500]
        [--no-iradon] [--no-reference] [--noise-only | --no-noise] [--reps 3] [--json FILE]

Columns per method: RMSE inside the reconstruction disc, mean error
(offset), slope of a least-squares fit against the phantom raster, the
10-90% width of the asymmetric phantom's body edge, and seconds per slice on
one core. The engine's columns come from the Python package `lumatra`
(mode "faithful" on its native grid, mode "accurate" on the conventional
grid) when it imports; the float64 reference models of
bench/accuracy/reference_gridding.py are measured beside them (or instead).
With noise: Poisson counts, 1e4 per ray before the logarithm, fixed seed;
the noise column is the standard deviation in a flat region of each
phantom.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import load_lumatra, load_phantom  # noqa: E402
import metrics  # noqa: E402
import reference_gridding as rg  # noqa: E402

ph = load_phantom()

I0 = 1.0e4  # counts per ray before the logarithm
MAX_ATTENUATION = 2.0  # the thickest ray of each sinogram: exp(-2) transmitted
SEED = 20240607
# Flat regions for the noise figure, in units of the phantom radius, and
# their radius (flatness is checked on the raster).
FLAT = {"shepp": (0.30, -0.40), "asym": (0.45, 0.0)}
FLAT_RADIUS = 0.05


def noisy(sino, rng):
    """Poisson counts at I0 per ray on the sinogram scaled to
    MAX_ATTENUATION, back to line integrals in the sinogram's own units."""
    k = MAX_ATTENUATION / sino.max()
    counts = rng.poisson(I0 * np.exp(-k * sino))
    return -np.log(np.maximum(counts, 1) / I0) / k


def timed(fn, reps):
    """Result of the first call and the median time of `reps` calls."""
    out, times = None, []
    for _ in range(max(reps, 1)):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return out, statistics.median(times), (min(times), max(times))


class Case:
    def __init__(self, n_det, n_ang):
        self.n_det, self.n_ang = n_det, n_ang
        r = 0.45 * n_det
        self.radius = r
        self.phantoms = {"shepp": ph.shepp_logan(r), "asym": ph.asymmetric(r)}
        self.theta = np.arange(n_ang) * np.pi / n_ang
        self.sino = {k: ph.sinogram(p, self.theta, n_det) for k, p in self.phantoms.items()}
        self._rasters = {}

    def raster(self, grid, N, pixel):
        key = (grid, N, pixel)
        if key not in self._rasters:
            if grid == "conventional":
                self._rasters[key] = {k: ph.rasterize(p, N, pixel) for k, p in self.phantoms.items()}
            else:
                self._rasters[key] = {k: ph.rasterize_native(p, N, pixel)
                                      for k, p in self.phantoms.items()}
        return self._rasters[key]


def evaluate(case, images, grid, N, pixel, seconds, spread):
    if grid == "conventional":
        x, y = metrics.conventional_points(N, pixel)
    else:
        x, y = metrics.native_points(N, pixel)
    rasters = case.raster(grid, N, pixel)
    disc = metrics.disc(x, y, case.n_det / 2.0 - 1.0)
    row = {"seconds_per_slice": seconds, "spread": spread}
    for name, img in images.items():
        rmse, off, slope = metrics.basic(img, rasters[name], disc)
        fx, fy = FLAT[name]
        flat = metrics.flat_region(case.phantoms[name], x, y, fx * case.radius,
                                   fy * case.radius, FLAT_RADIUS * case.radius, rasters[name])
        entry = dict(rmse=rmse, offset=off, slope=slope, flat_std=float(img[flat].std()))
        if name == "asym":
            entry["edge"] = metrics.edge_width(img, x, y, case.phantoms[name], 0)
        row[name] = entry
    return row


def methods(lum, use_reference, use_iradon, filters=(None,)):
    """(label, function(case, sinos) -> (images, grid, N, pixel), per-call slices)."""
    out = []
    if lum is not None:
        def engine(mode, filter_name=None):
            plans = {}

            def run(case, sinos):
                key = (case.n_det, case.n_ang)
                if key not in plans:  # planning (FFTW measurement) is not timed
                    plans.clear()
                    plans[key] = lum.Plan(case.n_ang, case.n_det, case.theta, mode=mode,
                                          filter=filter_name, threads=1)
                stack = np.stack([sinos["shepp"], sinos["asym"]]).astype(np.float32)
                img = plans[key].reconstruct(stack)
                if mode == "accurate":
                    return {"shepp": img[0], "asym": img[1]}, "conventional", img.shape[-1], 1.0
                side = img.shape[-1]
                return {"shepp": img[0], "asym": img[1]}, "native", side, case.n_det / side
            return run
        for mode in ("faithful", "accurate"):
            try:
                lum.Plan(8, 16, mode=mode, threads=1).close()
            except Exception as exc:  # not built yet: the reference stands in
                print(f"# engine mode {mode!r} unavailable: {exc}", flush=True)
                continue
            if mode == "faithful":
                out.append((f"{mode} (engine)", engine(mode), 2))
                continue
            for f in filters:
                label = f"{mode} (engine)" if f is None else f"{mode} {f} (engine)"
                out.append((label, engine(mode, f), 2))
    if use_reference:
        def ref_faithful(case, sinos):
            im, g = rg.faithful(sinos["shepp"], sinos["asym"], case.theta, case.n_det // 2)
            return {"shepp": im.real, "asym": im.imag}, "native", g.N, g.pixel

        def ref_accurate(case, sinos):
            im, g = rg.accurate(sinos["shepp"], sinos["asym"], case.theta, **DEFAULTS)
            return {"shepp": im.real, "asym": im.imag}, "conventional", g.N, 1.0
        out.append(("faithful (numpy model)", ref_faithful, 2))
        out.append(("accurate (numpy reference)", ref_accurate, 2))
    if use_iradon:
        try:
            from skimage.transform import iradon
        except ImportError:
            iradon = None
        if iradon is not None:
            def run_iradon(case, sinos):
                deg = np.degrees(case.theta)
                imgs = {k: iradon(s.T, theta=deg) for k, s in sinos.items()}
                return imgs, "conventional", case.n_det, 1.0
            out.append(("skimage iradon (ramp)", run_iradon, 2))
    return out


# The accurate mode's defaults as chosen in docs/accuracy.md.
DEFAULTS = dict(C="designed", sampl=1.5, filter_name="sinc2", pad=2.0, gridded=1.25, table="linear")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="512x360,1024x720,2048x1500")
    ap.add_argument("--no-iradon", action="store_true")
    ap.add_argument("--no-reference", action="store_true")
    ap.add_argument("--no-noise", action="store_true")
    ap.add_argument("--noise-only", action="store_true")
    ap.add_argument("--reps", type=int, default=3, help="timed repetitions of the engine")
    ap.add_argument("--json", default=None, help="append the results to this file")
    ap.add_argument("--filters", default=None,
                    help="the accurate mode's filters to measure (default: its default)")
    a = ap.parse_args()

    lum = load_lumatra()
    print(f"# lumatra package: {'yes' if lum else 'no (numpy reference only)'}; "
          f"cores: {os.cpu_count()}; engine timed with threads=1", flush=True)
    rows = []
    for size in a.sizes.split(","):
        n_det, n_ang = (int(v) for v in size.split("x"))
        case = Case(n_det, n_ang)
        variants = []
        if not a.noise_only:
            variants.append(("exact", case.sino))
        if not a.no_noise:
            rng = np.random.default_rng(SEED)
            variants.append(("poisson 1e4", {k: noisy(s, rng) for k, s in case.sino.items()}))
        for data_name, sinos in variants:
            filters = a.filters.split(",") if a.filters else (None,)
            for label, fn, per_call in methods(lum, not a.no_reference, not a.no_iradon, filters):
                reps = a.reps if "engine" in label else 1
                if "engine" in label:
                    fn(case, sinos)  # makes the plan, untimed
                (images, grid, N, pixel), sec, spread = timed(lambda: fn(case, sinos), reps)
                row = evaluate(case, images, grid, N, pixel, sec / per_call,
                               [s / per_call for s in spread])
                row.update(size=size, data=data_name, method=label)
                rows.append(row)
                print(line(row), flush=True)
    if a.json:
        with open(a.json, "a") as f:
            for r in rows:
                f.write(json.dumps(r) + "\n")


def line(r):
    s, q = r["shepp"], r["asym"]
    return (f"{r['size']:>10s} {r['data']:11s} {r['method']:27s} "
            f"SL {s['rmse']:.5f} {s['offset']:+.5f} {s['slope']:.4f} sd {s['flat_std']:.4f} | "
            f"AS {q['rmse']:.5f} {q['offset']:+.5f} {q['slope']:.4f} sd {q['flat_std']:.4f} "
            f"edge {q['edge']:.2f} | {r['seconds_per_slice']:.4g} s/slice")


if __name__ == "__main__":
    main()
