#!/usr/bin/python3
"""The corrections on one core and on every core, in one run.

A band of projections (angles x rows x columns) of phantom rows with Poisson
noise, a few dead elements and stripes; each correction is timed `--reps`
times at 1 thread and at each doubling up to every usable core, the thread
counts taking turns within a repetition (so a busy moment of the shared
machine hits them alike). Prints medians with min-max and the speed-up over
one thread, and the time of one reconstruction of the same band (the engine,
every core) for scale. Not a test: run it by hand, e.g.

    LUMATRA_LIB=build/libLumatraIDL.so PYTHONPATH=python \\
        /usr/bin/python3 bench/bench_corrections.py --angles 900 --rows 32 --det 1024
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import lumatra  # noqa: E402
import lumatra.phantom as ph  # noqa: E402
from lumatra import correct as K  # noqa: E402
from lumatra import phase as P  # noqa: E402
from lumatra import stripes as ST  # noqa: E402
from lumatra.cores import usable_cores  # noqa: E402


def make_band(n_ang, rows, n_det, seed=0):
    rng = np.random.default_rng(seed)
    theta = np.arange(n_ang) * np.pi / n_ang
    radii = np.linspace(0.30, 0.42, 4) * n_det
    sinos = [0.02 * ph.sinogram(ph.asymmetric(r), theta, n_det, n_det / 2) for r in radii]
    proj = np.stack([sinos[r % len(sinos)] for r in range(rows)], axis=1)
    flat = 3000.0 * (1 + 0.05 * np.sin(np.arange(n_det) / 7.0))
    raw = rng.poisson(100 + flat * np.exp(-proj)).astype(np.float32)
    raw[:, :, n_det // 3] = 0  # a dead element
    flats = np.stack([np.broadcast_to(100 + flat, (rows, n_det))] * 2).astype(np.float32)
    dark = np.full((rows, n_det), 100, np.float32)
    return raw, flats, dark, theta


def steps(raw, flats, dark):
    """name -> function(threads) doing one correction on a fresh copy."""
    n_ang = raw.shape[0]
    t = K.transmission(raw, flats, dark, flat_positions=[0, n_ang - 1])
    sino = K.to_sinograms(-np.log(np.clip(t, 1e-5, None)))
    phase = (20.0, 0.3, 1e-6, 200.0)
    return {
        "flat/dark (before and after)": lambda k: K.transmission(raw, flats, dark,
                                                                 flat_positions=[0, n_ang - 1],
                                                                 threads=k),
        "repair invalid": lambda k: K.repair_invalid(t, threads=k),   # into a new array
        "zingers": lambda k: K.remove_zingers(t, threads=k),
        "-ln": lambda k: K.minus_log(np.clip(t, 1e-5, None), threads=k),
        "stripes sort": lambda k: ST.remove_stripes(sino.copy(), "sort", threads=k),
        "stripes wavelet-fft": lambda k: ST.remove_stripes(sino.copy(), "wavelet-fft", threads=k),
        "stripes mean": lambda k: ST.remove_stripes(sino.copy(), "mean", threads=k),
        "phase (Paganin)": lambda k: P.paganin(t, *phase, threads=k),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--angles", type=int, default=900)
    ap.add_argument("--rows", type=int, default=32)
    ap.add_argument("--det", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    cores = usable_cores()
    counts = sorted({1, cores} | {c for c in (2, 4, 8, 16, 32, 64) if c < cores})
    raw, flats, dark, theta = make_band(a.angles, a.rows, a.det)
    table = steps(raw, flats, dark)
    print(f"# band {a.angles} angles x {a.rows} rows x {a.det} elements, {a.reps} repetitions, "
          f"{cores} usable cores (nproc {os.cpu_count()}); thread counts {counts}")
    sino = K.to_sinograms(-np.log(np.clip(K.transmission(raw, flats[0], dark), 1e-5, None)))
    with lumatra.Plan(a.angles, a.det, theta=theta, planning="estimate") as plan:
        plan.reconstruct(sino[:2])
        rec = []
        for _ in range(a.reps):
            t0 = time.perf_counter()
            plan.reconstruct(sino)
            rec.append(time.perf_counter() - t0)
    print(f"# reconstruction of the band (engine, every core): median {np.median(rec):.3f} s "
          f"({min(rec):.3f}-{max(rec):.3f})")
    print(f"{'correction':30s} " + " ".join(f"{str(k) + ' thr':>22s}" for k in counts)
          + f" {'speed-up':>9s}")
    for name, fn in table.items():
        fn(cores)  # warm-up: imports, first-touch pages
        times = {k: [] for k in counts}
        for _ in range(a.reps):
            for k in counts:
                t0 = time.perf_counter()
                fn(k)
                times[k].append(time.perf_counter() - t0)
        cells = [f"{np.median(v):8.3f} ({min(v):.3f}-{max(v):.3f})" for v in times.values()]
        speed = np.median(times[1]) / np.median(times[counts[-1]])
        print(f"{name:30s} " + " ".join(f"{c:>22s}" for c in cells) + f" {speed:8.2f}x")


if __name__ == "__main__":
    main()
