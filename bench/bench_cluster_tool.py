#!/usr/bin/python3
"""The command-line tool on a local Dask cluster against the tool alone, end
to end, as a user runs it: `lumatra recon SCAN -o OUT` from an exchange-layout
scan (uint16 with flats and darks, from the page cache) to a volume on disk,
in one process and with `--workers W --threads T`, in turn, per output
format. Each repetition runs every configuration once; the ratio is taken
within the repetition (the machine is shared). The workers store their own
bands; the client only commits.

    LUMATRA_LIB=build/libLumatraIDL.so PYTHONPATH=python \\
        /usr/bin/python3 bench/bench_cluster_tool.py --det 2048 --angles 900 --rows 256 \\
        --workers 4 --threads 3 --formats h5,zarr --reps 3
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def write_scan(path, n_ang, n_rows, n_det):
    import h5py

    rng = np.random.default_rng(2)
    yy = np.arange(n_det) - n_det / 2
    with h5py.File(path, "w") as f:
        d = f.create_dataset("/exchange/data", (n_ang, n_rows, n_det), np.uint16)
        for a in range(0, n_ang, 32):
            k = min(32, n_ang - a)
            th = (np.arange(a, a + k) * np.pi / n_ang)[:, None]
            shift = 0.1 * n_det * np.cos(th)
            chord = np.sqrt(np.maximum(0.0, (0.3 * n_det) ** 2 - (yy[None] - shift) ** 2))
            counts = 4000 * np.exp(-0.004 * chord)
            d[a:a + k] = (counts[:, None, :] + rng.normal(0, 20, (k, n_rows, n_det))).astype(
                np.uint16)
        f["/exchange/data_white"] = np.full((4, n_rows, n_det), 4000, np.uint16)
        f["/exchange/data_dark"] = np.full((2, n_rows, n_det), 100, np.uint16)
        f["/exchange/theta"] = np.linspace(0, 180, n_ang, endpoint=False)


def run(cmd, env):
    t = time.perf_counter()
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{done.stderr}")
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--det", type=int, default=1024)
    ap.add_argument("--angles", type=int, default=450)
    ap.add_argument("--rows", type=int, default=128)
    ap.add_argument("--workers", default="4", help="local cluster sizes, e.g. 2,4")
    ap.add_argument("--threads", type=int, default=3, help="engine threads per worker")
    ap.add_argument("--formats", default="h5,zarr")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--mode", default="accurate")
    ap.add_argument("--dir", default=None, help="scratch folder (default: a temporary one)")
    a = ap.parse_args()
    env = dict(os.environ)
    base = [sys.executable, "-m", "lumatra", "recon", "-q", "--no-preview", "--mode", a.mode,
            "--planning", "estimate"]
    workers = [int(w) for w in a.workers.split(",")]
    with tempfile.TemporaryDirectory(dir=a.dir) as d:
        scan = os.path.join(d, "scan.h5")
        write_scan(scan, a.angles, a.rows, a.det)
        print(f"scan {a.angles} angles x {a.rows} rows x {a.det} elements uint16; slices/s of "
              f"`lumatra recon` end to end; {os.cpu_count()} cores here")
        for fmt in a.formats.split(","):
            configs = [("one process", [])] + [
                (f"{w} workers x {a.threads} thr", ["--workers", str(w), "--threads",
                                                    str(a.threads)]) for w in workers]
            times = {name: [] for name, _ in configs}
            ratios = {name: [] for name, _ in configs[1:]}
            for _ in range(a.reps):
                rep = {}
                for name, extra in configs:
                    out = os.path.join(d, f"vol.{fmt}")
                    rep[name] = run(base + [scan, "-o", out] + extra, env)
                    shutil.rmtree(out, ignore_errors=True) if os.path.isdir(out) else os.unlink(out)
                    for side in (out + ".log.json",):
                        if os.path.exists(side):
                            os.unlink(side)
                    times[name].append(rep[name])
                for name in ratios:
                    ratios[name].append(rep["one process"] / rep[name])
            for name, ts in times.items():
                rates = sorted(a.rows / t for t in ts)
                line = (f"  {fmt:5} {name:22} {statistics.median(rates):7.1f} slices/s "
                        f"({rates[0]:.1f}-{rates[-1]:.1f})")
                if name in ratios:
                    r = sorted(ratios[name])
                    line += f"   {statistics.median(r):.2f}x one process ({r[0]:.2f}-{r[-1]:.2f})"
                print(line, flush=True)


if __name__ == "__main__":
    main()
