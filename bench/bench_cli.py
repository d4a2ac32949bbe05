#!/usr/bin/python3
"""End-to-end time of `lumatra recon` against the engine alone on the same rows.

Makes (once) an HDF5 exchange scan of n_angles x n_rows x n_det uint16
counts of phantom rows, then, `--reps` times each, in turn:

- engine: the corrected sinograms already in memory, one Plan, reconstructed
  in bands into a reused buffer: what the tool cannot go below;
- tool: `python3 -m lumatra recon SCAN -o OUT.tif` in a child process: reading,
  correction, reconstruction, writing (with fsync) and previews, reading ahead
  of the engine and writing behind it; the whole process's wall time and the
  pipeline's own (the "wrote ... in X s" of its log, which leaves out start-up
  and planning);
- serial: the same with reading, reconstruction and writing one after the
  other (--no-overlap), to show what the overlap buys.

The three take turns within each repetition.

Prints medians with min-max. Not a test: run it by hand, e.g.

    LUMATRA_LIB=build-cli/libLumatraIDL.so PYTHONPATH=python \\
        /usr/bin/python3 bench/bench_cli.py --dir out/bench-cli
"""

import argparse
import os
import re
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(HERE), "python")
sys.path.insert(0, PYTHON_DIR)

import lumatra  # noqa: E402
import lumatra.phantom as ph  # noqa: E402
from lumatra import correct as K  # noqa: E402
from lumatra import scan as S  # noqa: E402


def make_scan(path, n_ang, n_rows, n_det, center):
    import h5py

    theta = np.arange(n_ang) * np.pi / n_ang
    distinct = [ph.shepp_logan(r) for r in np.linspace(0.30, 0.42, 8) * n_det]
    rows = [0.02 * ph.sinogram(p, theta, n_det, center) for p in distinct]
    gain = 1.0 + 0.05 * np.sin(np.arange(n_det) / 7.0)
    with h5py.File(path + ".tmp", "w") as f:
        d = f.create_dataset("/exchange/data", (n_ang, n_rows, n_det), np.uint16,
                             chunks=(n_ang, 1, n_det))
        for r in range(n_rows):
            d[:, r, :] = np.rint(100 + 3000 * gain * np.exp(-rows[r % len(rows)]))
        f["/exchange/data_white"] = np.rint(np.broadcast_to(100 + 3000 * gain, (10, n_rows, n_det))
                                            ).astype(np.uint16)
        f["/exchange/data_dark"] = np.full((5, n_rows, n_det), 100, np.uint16)
        f["/exchange/theta"] = np.degrees(theta)
    os.replace(path + ".tmp", path)


def med(xs):
    xs = sorted(xs)
    return f"{np.median(xs):.2f} ({xs[0]:.2f}-{xs[-1]:.2f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dir", required=True, help="folder for the scan and the outputs")
    ap.add_argument("--det", type=int, default=1024)
    ap.add_argument("--angles", type=int, default=720)
    ap.add_argument("--rows", type=int, default=512)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--mode", default="accurate")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--band", type=int, default=32, help="rows a call for the engine alone")
    ap.add_argument("--memory", default=None, help="--memory for the tool")
    a = ap.parse_args()

    os.makedirs(a.dir, exist_ok=True)
    scan_path = os.path.join(a.dir, f"scan_{a.angles}x{a.rows}x{a.det}.h5")
    center = a.det / 2 + 2.5
    if not os.path.exists(scan_path):
        t = time.monotonic()
        make_scan(scan_path, a.angles, a.rows, a.det, center)
        print(f"made {scan_path} in {time.monotonic() - t:.0f} s")
    print(f"cores {os.cpu_count()}, threads {a.threads or 'all'}, mode {a.mode}, "
          f"library {lumatra.library_version()}")

    with S.open_scan(S.ScanSource(scan_path)) as sc:
        t = time.monotonic()
        sino, _ = K.read_corrected(sc, 0, a.rows)
        t_read = time.monotonic() - t
        t = time.monotonic()
        plan = lumatra.Plan(sc.n_angles, sc.n_det, theta=sc.theta, center=center, mode=a.mode,
                            threads=a.threads)
        t_plan = time.monotonic() - t
    side = plan.image_shape[0]
    print(f"slices {side} x {side}; read+correct of all rows in one go (warm cache) {t_read:.2f} s; "
          f"plan {t_plan:.2f} s")
    buf = np.empty((a.band, side, side), np.float32)
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    out = os.path.join(a.dir, "out.tif")
    cmd = [sys.executable, "-m", "lumatra", "recon", scan_path, "-o", out, "--center",
           str(center), "--mode", a.mode, "--threads", str(a.threads), "--overwrite"]
    cmd += ["--memory", a.memory] if a.memory else []
    engine = []
    results = {"tool": ([], []), "serial": ([], [])}
    bands = None
    # One repetition of each in turn, so a change in the machine's load
    # falls on all three alike.
    for _ in range(a.reps):
        t = time.monotonic()
        for r in range(0, a.rows, a.band):
            k = min(a.band, a.rows - r)
            plan.reconstruct(sino[r:r + k], out=buf[:k])
        engine.append(time.monotonic() - t)
        for name, extra in (("tool", []), ("serial", ["--no-overlap"])):
            t = time.monotonic()
            r = subprocess.run(cmd + extra, env=env, capture_output=True, text=True)
            results[name][0].append(time.monotonic() - t)
            if r.returncode:
                sys.exit(r.stderr)
            results[name][1].append(float(re.search(r"slices in ([0-9.]+) s", r.stderr).group(1)))
            bands = re.search(r"(\d+) band\(s\) of up to (\d+) rows", r.stderr)
            for f in os.listdir(a.dir):
                if f.startswith("out"):
                    os.unlink(os.path.join(a.dir, f))
    plan.close()
    print(f"tool's bands: {bands.group(1)} of up to {bands.group(2)} rows")
    print(f"engine alone, {a.rows} rows: {med(engine)} s "
          f"({a.rows / np.median(engine):.1f} slices/s)")
    for name, (walls, pipes) in results.items():  # noqa: B007
        print(f"{name}: pipeline {med(pipes)} s, whole process {med(walls)} s; "
              f"pipeline / engine {np.median(pipes) / np.median(engine):.2f}")


if __name__ == "__main__":
    main()
