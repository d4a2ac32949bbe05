"""A CT simulator's own phantoms: the engine against scikit-image's iradon on
ctsim's projections (phm2pj) of its Shepp-Logan and Herman head phantoms,
measured against ctsim's rasters of them (phm2if).

    /usr/bin/python3 bench/accuracy/ctsim_compare.py [--sizes 367x360,727x720,1447x1440]
        [--phantoms shepp-logan,herman] [--filters sinc2,butterworth] [--json FILE]

Needs Debian's ctsim (phm2pj, phm2if, pj2if, ifexport) and python3-skimage.
ctsim's parallel projections: one ray per element through its centre (a
centred test ellipse matches its exact chords to 5e-5), the axis on element
n_det//2 for the odd detectors this script takes, views k*pi/n_view,
values in phantom units (divided here by the element pitch, so in
elements). The raster: n_det x n_det pixels
of the element pitch (the same view circle), each the mean of 16 x 16
samples (4 x 4 left an error of its own in the reference: at 367 x 360 every
method's RMSE fell by 5-6 % from 4 x 4 to 16 x 16, and by 0.2 % more at
32 x 32). ctsim's frame differs from scikit-image's by a turn or a mirror: the
one of the eight that brings iradon closest to the raster is found on the
smallest size and applied to every method alike.

Figures over the disc r <= n_det/2 - 1: RMSE, mean offset, slope against the
raster; with noise (Poisson counts, 1e4 per ray on the sinogram scaled so
its thickest ray attenuates by exp(-2), fixed seed), RMSE and the noise: the
RMS difference from the same method's slice of the exact data.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import require_lumatra, append_json  # noqa: E402

I0 = 1.0e4
MAX_ATTENUATION = 2.0
SEED = 20240607


def need(tool):
    if shutil.which(tool) is None:
        sys.exit(f"{tool} not found: apt-get install -y --no-install-recommends ctsim")


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_if(path, shape, tmp):
    raw = os.path.join(tmp, "x.raw")
    run("ifexport", path, raw, "--format", "raw")
    return np.fromfile(raw, dtype=np.float32).reshape(shape)


def pitch(pj):
    out = subprocess.run(["pjinfo", pj], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.strip().startswith("detInc:"):
            return float(line.split(":")[1])
    raise RuntimeError("pjinfo gave no detector pitch")


def simulate(phantom, n_det, n_view, tmp):
    """(sinogram n_view x n_det in elements, raster n_det x n_det)."""
    pj = os.path.join(tmp, "p.pj")
    run("phm2pj", pj, str(n_det), str(n_view), "--phantom", phantom)
    pif = os.path.join(tmp, "p.if")
    run("pj2if", pj, pif)
    sino = read_if(pif, (n_view, n_det), tmp).astype(np.float64) / pitch(pj)
    img = os.path.join(tmp, "i.if")
    # phm2pj views the circle round the phantom's box, phm2if the box: a view
    # ratio of sqrt(2) makes the raster's pixel the element pitch.
    run("phm2if", img, str(n_det), str(n_det), "--phantom", phantom, "--nsample", "16",
        "--view-ratio", "1.4142135623730951")
    return sino, read_if(img, (n_det, n_det), tmp).astype(np.float64)


FRAMES = {
    "as is": lambda a: a, "transposed": lambda a: a.T, "rot90": np.rot90,
    "rot180": lambda a: np.rot90(a, 2), "rot270": lambda a: np.rot90(a, 3),
    "flip rows": lambda a: a[::-1], "flip cols": lambda a: a[:, ::-1],
    "anti-transposed": lambda a: np.rot90(a, 2).T,
}


def disc(n):
    y, x = np.mgrid[:n, :n] - n // 2
    return x * x + y * y <= (n / 2.0 - 1) ** 2


def basic(img, ref, m):
    e = (img - ref)[m]
    A = np.vstack([ref[m], np.ones(e.size)]).T
    slope = np.linalg.lstsq(A, img[m], rcond=None)[0][0]
    return float(np.sqrt(np.mean(e * e))), float(e.mean()), float(slope)


def noisy(sino, rng):
    k = MAX_ATTENUATION / sino.max()
    counts = rng.poisson(I0 * np.exp(-k * sino))
    return -np.log(np.maximum(counts, 1) / I0) / k


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="367x360,727x720,1447x1440")
    ap.add_argument("--phantoms", default="shepp-logan,herman")
    ap.add_argument("--filters", default="sinc2,butterworth")
    ap.add_argument("--no-noise", action="store_true")
    ap.add_argument("--json", default=None)
    a = ap.parse_args()
    for tool in ("phm2pj", "phm2if", "pj2if", "ifexport", "pjinfo"):
        need(tool)
    from skimage.transform import iradon
    lum = require_lumatra()
    frame = None
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for size in a.sizes.split(","):
            n_det, n_view = (int(v) for v in size.split("x"))
            if n_det % 2 == 0:
                # ctsim's rays go through element centres symmetric about the
                # view's centre, so an even detector has its axis between two
                # elements, where neither iradon nor the default centre puts it
                sys.exit(f"{size}: ctsim's axis lies between elements on an even detector; "
                         "use an odd n_det")
            m = disc(n_det)
            theta = np.arange(n_view) * np.pi / n_view
            for phantom in a.phantoms.split(","):
                sino, ref = simulate(phantom, n_det, n_view, tmp)

                def methods(s):
                    out = {"iradon ramp": iradon(s.T, theta=np.degrees(theta))}
                    for f in a.filters.split(","):
                        out[f"accurate {f}"] = lum.reconstruct(s[None].astype(np.float32), theta,
                                                               filter=f, threads=4)[0]
                    return out
                exact = methods(sino)
                if frame is None:
                    errs = {k: basic(t(exact["iradon ramp"]), ref, m)[0] for k, t in FRAMES.items()}
                    frame = min(errs, key=errs.get)
                    print(f"# ctsim's frame: {frame} (iradon RMSE {errs[frame]:.4f}; next "
                          f"{sorted(errs.values())[1]:.4f})", flush=True)
                to = FRAMES[frame]
                noisy_out = {} if a.no_noise else methods(noisy(sino, np.random.default_rng(SEED)))
                for label, img in exact.items():
                    rmse, off, slope = basic(to(img), ref, m)
                    row = dict(size=size, phantom=phantom, method=label, rmse=rmse, offset=off,
                               slope=slope)
                    if noisy_out:
                        n_img = to(noisy_out[label])
                        row["noisy_rmse"] = basic(n_img, ref, m)[0]
                        row["noise"] = float(np.sqrt(np.mean((n_img - to(img))[m] ** 2)))
                    rows.append(row)
                    print(f"{size:>10s} {phantom:12s} {label:22s} rmse {rmse:.5f} offset {off:+.5f} "
                          f"slope {slope:.4f}" + (f" | noisy rmse {row['noisy_rmse']:.5f} noise "
                                                  f"{row['noise']:.5f}" if noisy_out else ""),
                          flush=True)
    append_json(a.json, rows)


if __name__ == "__main__":
    main()
