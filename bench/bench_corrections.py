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
    raw = rng.poisson(100 + flat * np.exp(-proj)).astype(np.uint16)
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


def numpy_chain(raw, flats, dark, positions):
    """The corrections as numpy does them one step at a time on one core:
    flat/dark, repair, -ln, transpose (the reference the one pass is
    measured against)."""
    p = np.asarray(raw, np.float32)
    f = flats - dark
    j, w = K.flat_weights(len(p), positions)
    w32 = w.astype(np.float32)[:, None, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = (p - dark) / ((1.0 - w32) * f[j] + w32 * f[j + 1])
    # numpy's repair (correct.repair_invalid takes the library's for such lines)
    lines = t.reshape(-1, t.shape[-1])
    bad = K.invalid_mask(lines)
    hit = np.flatnonzero(bad.any(axis=1))
    for k in range(0, len(hit), 256):
        h = hit[k:k + 256]
        lines[h] = K._interpolate_lines(lines[h], bad[h], np.float32(K.DEFAULT_FLOOR))
    return K.minus_log(K.to_sinograms(t), threads=1)


def one_pass_stages(raw, flats, dark, positions):
    """The one pass with its steps switched on one at a time: each row's
    time less the row before is that step's cost. The first row moves the
    same bytes as a plain copy of the counts into float32 and is the
    memory's speed for this pass."""
    def run(**kw):
        return lambda k: K._engine_pass(raw, threads=k, **kw)
    fd = dict(flats=flats, positions=positions, dark=dark)
    return {
        "read + write (no arithmetic)": run(),
        "+ flat/dark": run(**fd),
        "+ repair": run(invalid="repair", **fd),
        "+ -ln": run(invalid="repair", minus_log=True, **fd),
        "+ to sinograms (the whole pass)": run(invalid="repair", minus_log=True, sinograms=True,
                                               **fd),
    }


def timed(fn, counts, reps):
    fn(counts[-1])  # warm-up: imports, first-touch pages
    times = {k: [] for k in counts}
    for _ in range(reps):
        for k in counts:
            t0 = time.perf_counter()
            fn(k)
            times[k].append(time.perf_counter() - t0)
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--angles", type=int, default=900)
    ap.add_argument("--rows", type=int, default=32)
    ap.add_argument("--det", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--thin", action="store_true",
                    help="counts kept above the dark (only the dead element invalid): the object's "
                         "thickest rays otherwise leave a fifth of the values at the dark level")
    ap.add_argument("--one-pass-only", action="store_true",
                    help="only the library's one pass and its numpy reference")
    a = ap.parse_args()
    cores = usable_cores()
    counts = sorted({1, cores} | {c for c in (2, 4, 8, 16, 32, 64) if c < cores})
    raw, flats, dark, theta = make_band(a.angles, a.rows, a.det)
    if a.thin:
        dead = raw[:, :, a.det // 3].copy()
        np.maximum(raw, 150, out=raw)
        raw[:, :, a.det // 3] = dead
    if a.one_pass_only:
        print(f"# band {a.angles} angles x {a.rows} rows x {a.det} elements, {a.reps} repetitions, "
              f"{cores} usable cores (nproc {os.cpu_count()}); thread counts {counts}")
        return one_pass(raw, flats, dark, counts, a.reps)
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
        times = timed(fn, counts, a.reps)
        cells = [f"{np.median(v):8.3f} ({min(v):.3f}-{max(v):.3f})" for v in times.values()]
        speed = np.median(times[1]) / np.median(times[counts[-1]])
        print(f"{name:30s} " + " ".join(f"{c:>22s}" for c in cells) + f" {speed:8.2f}x")


    one_pass(raw, flats, dark, counts, a.reps)


def one_pass(raw, flats, dark, counts, reps):
    n_ang = raw.shape[0]
    positions = [0, n_ang - 1]
    moved = raw.size * (raw.itemsize + 4)  # counts in, float32 out
    print(f"\n# the library's one pass (lumatra_correct) on {raw.dtype} counts, flats before and "
          f"after; {moved / 1e9:.2f} GB read + written. GB/s = those bytes / median time; "
          f"share = the step's part of the whole pass at {counts[-1]} threads")
    ref = []
    for _ in range(reps):
        t0 = time.perf_counter()
        numpy_chain(raw, flats, dark, positions)
        ref.append(time.perf_counter() - t0)
    _, bad = K._engine_pass(raw, flats, positions, dark)
    print(f"# {bad} of {raw.size} values ({100 * bad / raw.size:.1f}%) are invalid (repaired)")
    print(f"# numpy, step by step, 1 thread: median {np.median(ref):.3f} s "
          f"({min(ref):.3f}-{max(ref):.3f})")
    print(f"{'step':34s} " + " ".join(f"{str(k) + ' thr':>22s}" for k in counts)
          + f" {'GB/s':>6s} {'share':>6s} {'speed-up':>9s} {'vs numpy':>9s}")
    rows = [(name, timed(fn, counts, reps)) for name, fn in one_pass_stages(raw, flats, dark,
                                                                            positions).items()]
    whole = np.median(rows[-1][1][counts[-1]])
    previous = 0.0
    for name, times in rows:
        med = {k: np.median(v) for k, v in times.items()}
        cells = [f"{med[k]:8.3f} ({min(v):.3f}-{max(v):.3f})" for k, v in times.items()]
        share = (med[counts[-1]] - previous) / whole
        previous = med[counts[-1]]
        print(f"{name:34s} " + " ".join(f"{c:>22s}" for c in cells)
              + f" {moved / med[counts[-1]] / 1e9:6.2f} {100 * share:5.0f}%"
              + f" {med[1] / med[counts[-1]]:8.2f}x {np.median(ref) / med[counts[-1]]:8.1f}x")


if __name__ == "__main__":
    main()
