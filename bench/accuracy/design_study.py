"""Measures the accurate mode's choices one at a time with the float64
reference (reference_gridding.accurate), on exact projections of the two
phantoms, beside scikit-image's iradon.

    /usr/bin/python3 bench/accuracy/design_study.py --size 512x360 --jobs 6

prints one line per configuration: RMSE inside the disc, offset, slope and
the 10-90% edge width for both phantoms. Configurations are given as
key=value lists after --configs (default: the study in docs/accuracy.md).
"""
import argparse
import json
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import load_phantom  # noqa: E402
import metrics  # noqa: E402
import reference_gridding as rg  # noqa: E402

ph = load_phantom()
_DATA = {}


def data(n_det, n_ang, sub):
    key = (n_det, n_ang, sub)
    if key not in _DATA:
        r = 0.45 * n_det
        p1, p2 = ph.shepp_logan(r), ph.asymmetric(r)
        th = np.arange(n_ang) * np.pi / n_ang
        s1 = ph.sinogram(p1, th, n_det, subsamples=sub)
        s2 = ph.sinogram(p2, th, n_det, subsamples=sub)
        _DATA[key] = (p1, p2, th, s1, s2)
    return _DATA[key]


def figures(img, phantom, x, y, ref, disc_r):
    m = metrics.disc(x, y, disc_r)
    rmse, off, slope = metrics.basic(img, ref, m)
    out = dict(rmse=rmse, off=off, slope=slope)
    return out


# Gridding with a kernel and oversampling well beyond the defaults: the
# band-limited back-projection the others approximate (its own error is far
# below theirs, see docs/accuracy.md).
IDEAL = dict(C="designed", sampl=2.0, pad=3.0)
_IDEAL = {}


def ideal(n_det, n_ang, sub, filter_name):
    key = (n_det, n_ang, sub, filter_name)
    if key not in _IDEAL:
        p1, p2, th, s1, s2 = data(n_det, n_ang, sub)
        _IDEAL[key] = rg.accurate(s1, s2, th, filter_name=filter_name, **IDEAL)[0]
    return _IDEAL[key]


def run(args):
    n_det, n_ang, sub, cfg = args
    p1, p2, th, s1, s2 = data(n_det, n_ang, sub)
    cfg = dict(cfg)
    method = cfg.pop("method", "accurate")
    t = time.time()
    if method == "iradon":
        from skimage.transform import iradon
        filt = cfg.get("filter", "ramp")
        i1 = iradon(s1.T, theta=np.degrees(th), filter_name=filt)
        i2 = iradon(s2.T, theta=np.degrees(th), filter_name=filt)
        N, pix, grid = n_det, 1.0, "conventional"
    elif method == "faithful":
        im, g = rg.faithful(s1, s2, th, n_det // 2, **cfg)
        i1, i2 = im.real, im.imag
        N, pix, grid = g.N, g.pixel, "native"
    else:
        im, g = rg.accurate(s1, s2, th, **cfg)
        i1, i2 = im.real, im.imag
        N, pix, grid = g.N, g.pixel, cfg.get("grid", "conventional")
    dt = time.time() - t
    if grid == "conventional":
        x, y = metrics.conventional_points(N, pix)
        r1, r2 = ph.rasterize(p1, N, pix), ph.rasterize(p2, N, pix)
    else:
        x, y = metrics.native_points(N, pix)
        r1, r2 = ph.rasterize_native(p1, N, pix), ph.rasterize_native(p2, N, pix)
    disc_r = n_det / 2.0 - 1.0
    res = dict(method=method, cfg=cfg, time=dt)
    for name, img, ref, p in (("shepp", i1, r1, p1), ("asym", i2, r2, p2)):
        f = figures(img, p, x, y, ref, disc_r)
        f["edge"] = metrics.edge_width(img, x, y, p, 0) if name == "asym" else float("nan")
        res[name] = f
    res["edge_raster"] = metrics.edge_width(r2, x, y, p2, 0)
    if method == "accurate" and grid == "conventional" and N == n_det and WITH_IDEAL:
        ref = ideal(n_det, n_ang, sub, cfg.get("filter_name", "sinc2"))
        m = metrics.disc(x, y, disc_r)
        res["shepp"]["vs_ideal"] = float(np.sqrt(np.mean((i1 - ref.real)[m] ** 2)))
        res["asym"]["vs_ideal"] = float(np.sqrt(np.mean((i2 - ref.imag)[m] ** 2)))
    return res


WITH_IDEAL = False


def fmt(r):
    s, a = r["shepp"], r["asym"]
    extra = ""
    if "vs_ideal" in s:
        extra = f" | vs ideal SL {s['vs_ideal']:.5f} AS {a['vs_ideal']:.5f}"
    tag = r["method"] + (" " + " ".join(f"{k}={v}" for k, v in r["cfg"].items()) if r["cfg"] else "")
    return (f"{tag:55s} SL {s['rmse']:.5f} {s['off']:+.5f} {s['slope']:.4f} e{s['edge']:.2f} | "
            f"AS {a['rmse']:.5f} {a['off']:+.5f} {a['slope']:.4f} e{a['edge']:.2f} | {r['time']:.1f}s" + extra)


def parse_cfg(text):
    cfg = {}
    for item in text.split(","):
        if not item:
            continue
        k, v = item.split("=")
        try:
            v = json.loads(v)
        except json.JSONDecodeError:
            pass
        cfg[k] = v
    return cfg


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", default="512x360")
    ap.add_argument("--sub", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--configs", nargs="*", default=None)
    ap.add_argument("--json", default=None)
    ap.add_argument("--ideal", action="store_true", help="also the RMSE against the ideal interpolator")
    a = ap.parse_args()
    global WITH_IDEAL
    WITH_IDEAL = a.ideal
    n_det, n_ang = (int(v) for v in a.size.split("x"))
    cfgs = [parse_cfg(c) for c in a.configs] if a.configs else [
        {"method": "iradon"}, {"method": "faithful"}, {}]
    jobs = [(n_det, n_ang, a.sub, c) for c in cfgs]
    with ProcessPoolExecutor(a.jobs) as ex:
        results = list(ex.map(run, jobs))
    for r in results:
        print(fmt(r), flush=True)
    print(f"raster edge width (asym): {results[0]['edge_raster']:.2f}")
    if a.json:
        with open(a.json, "a") as f:
            for r in results:
                f.write(json.dumps(dict(size=a.size, sub=a.sub, **r)) + "\n")


if __name__ == "__main__":
    main()
