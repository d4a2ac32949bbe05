#!/usr/bin/python3
"""Sparse and noisy views: the direct reconstruction, CGLS, SIRT and TV on the
engine's projector, and scikit-image's iradon_sart, against the phantom.

    /usr/bin/python3 bench/accuracy/bench_iterative.py --sizes 256,512 --views 60,90 \\
        --pictures docs --json iterative.jsonl

Per size N and view count: the modified Shepp-Logan head of radius 0.45 N,
exact line integrals at k*pi/views, Poisson noise (the thickest ray
attenuated by exp(-2), 10^4 counts a ray, numpy default_rng(20240607)), the
line integrals recovered by the logarithm. Figures inside the reconstruction
disc (pixels within N/2 - 1 of the axis): RMSE against the phantom's pixel
means, SSIM (scikit-image's structural_similarity, data range 1, on the
disc's bounding square with the outside set to the phantom's 0), seconds
(wall clock, the engine on --threads threads; scikit-image single-threaded).
``--tv-weights`` runs TV at several multiples of its default weight instead
(the measurement behind the default).
"""

import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import load_lumatra, load_phantom  # noqa: E402

ph = load_phantom()
lumatra = load_lumatra()


def scan(N, views, seed=20240607):
    theta = np.arange(views) * np.pi / views
    p = ph.shepp_logan(0.45 * N)
    exact = ph.sinogram(p, theta, N)
    k = 2.0 / exact.max()
    counts = np.maximum(np.random.default_rng(seed).poisson(1e4 * np.exp(-k * exact)), 1)
    noisy = (-np.log(counts / 1e4) / k).astype(np.float32)
    return theta, noisy, ph.rasterize(p, N)


def figures(x, ref):
    from skimage.metrics import structural_similarity

    N = ref.shape[-1]
    mask = ph.disc_mask(N)
    rmse = float(np.sqrt(np.mean((x - ref)[mask] ** 2)))
    inside = np.where(mask, x, 0.0)
    ssim = float(structural_similarity(inside, np.where(mask, ref, 0.0), data_range=1.0))
    return rmse, ssim


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def run(N, views, threads, sart_sweeps, its, tv_factors=None):
    theta, sino, ref = scan(N, views)
    rows = []
    images = {"phantom": ref}

    def add(name, x, secs, **extra):
        rmse, ssim = figures(x, ref)
        rows.append(dict(size=N, views=views, method=name, rmse=rmse, ssim=ssim, seconds=secs,
                         threads=threads, **extra))
        images[name] = x
        print(f"{N:5d} {views:4d} {name:28s} rmse {rmse:.4f}  ssim {ssim:.3f}  {secs:8.2f} s",
              flush=True)

    x, t = timed(lambda: lumatra.reconstruct(sino, theta, threads=threads))
    add("direct", x, t)
    if tv_factors:
        from lumatra.iterative import tv_weight
        w = float(tv_weight(sino))
        for f in tv_factors:
            x, t = timed(lambda: lumatra.iterative(sino, theta, method="tv", iterations=its["tv"],
                                                   weight=f * w, threads=threads))
            add(f"tv x{f:g} (weight {f * w:.3g})", x, t, weight=f * w)
        return rows, images
    for m in ("cgls", "sirt", "tv"):
        x, t = timed(lambda: lumatra.iterative(sino, theta, method=m, iterations=its[m],
                                               threads=threads))
        add(f"{m} ({its[m]} it.)", x, t)
    try:
        from skimage.transform import iradon_sart
    except ImportError:
        return rows, images
    deg = np.degrees(theta)
    x = None
    total = 0.0
    for s in range(1, max(sart_sweeps) + 1):
        x, t = timed(lambda: iradon_sart(sino.T.astype(np.float64), theta=deg, image=x))
        total += t
        if s in sart_sweeps:
            add(f"skimage iradon_sart ({s} sweep{'s' if s > 1 else ''})", np.clip(x, 0, None),
                total, sweep_seconds=total / s)
    return rows, images


def picture(images, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(images)
    fig, axes = plt.subplots(1, len(names), figsize=(2.6 * len(names), 3.0))
    for ax, name in zip(axes, names):
        ax.imshow(images[name], cmap="gray", vmin=0.0, vmax=0.5, interpolation="nearest")
        ax.set_title(name.replace(" (", "\n("), fontsize=8)
        ax.axis("off")
    fig.suptitle(title, fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="256,512")
    ap.add_argument("--views", default="60,90")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--sart-sweeps", default="1,2")
    ap.add_argument("--cgls", type=int, default=10)
    ap.add_argument("--sirt", type=int, default=50)
    ap.add_argument("--tv", type=int, default=100)
    ap.add_argument("--tv-weights", help="multiples of the default TV weight, e.g. 0.3,1,3")
    ap.add_argument("--pictures", metavar="DIR", help="write side-by-side PNGs there")
    ap.add_argument("--json", metavar="FILE", help="append one JSON line per figure")
    a = ap.parse_args()
    if lumatra is None:
        sys.exit("the lumatra package does not load (build the library, set LUMATRA_LIB)")
    print(f"cores {os.cpu_count()}, engine threads {a.threads or 'all'}")
    its = {"cgls": a.cgls, "sirt": a.sirt, "tv": a.tv}
    sweeps = [int(s) for s in a.sart_sweeps.split(",")]
    factors = [float(f) for f in a.tv_weights.split(",")] if a.tv_weights else None
    for N in (int(s) for s in a.sizes.split(",")):
        for views in (int(v) for v in a.views.split(",")):
            rows, images = run(N, views, a.threads, sweeps, its, factors)
            if a.json:
                with open(a.json, "a") as f:
                    for r in rows:
                        f.write(json.dumps(r) + "\n")
            if a.pictures and not factors:
                path = os.path.join(a.pictures, f"iterative_{N}_{views}.png")
                picture(images, path, f"{N} x {N}, {views} views, Poisson noise (10^4 counts a ray)")
                print(f"picture: {path}")


if __name__ == "__main__":
    main()
