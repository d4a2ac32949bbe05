#!/usr/bin/python3
"""What each output format of `lumatra recon` costs: wall time and peak
resident memory of the whole process, against the float32 TIFF of the same
scan in the same repetition.

Makes (once) an HDF5 exchange scan (bench_cli.make_scan), then `--reps`
times, the formats taking turns, runs `python3 -m lumatra recon SCAN -o OUT`
in a child process and reads its peak resident size from wait4. The
OME-Zarr store also builds its pyramid and compresses its chunks; the
question is whether its memory stays that of the TIFF run (bands written
as they come, only the chunk rows not yet complete held).

Prints medians with min-max and each format's ratio to TIFF. Not a test:
run it by hand, e.g.

    LUMATRA_LIB=build/libLumatraIDL.so /usr/bin/python3 bench/bench_outputs.py \\
        --dir out/bench-outputs
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(HERE), "python")
sys.path.insert(0, HERE)
sys.path.insert(0, PYTHON_DIR)

from bench_cli import make_scan  # noqa: E402

RUNS = [("tiff float32", "v.tif", []), ("tiffs float32", "slices", []),
        ("hdf5 float32", "v.h5", []), ("nexus float32", "v.nxs", []),
        ("zarr float32", "v.zarr", []), ("tiff uint16", "u.tif", ["--dtype", "uint16"]),
        ("zarr uint16", "u.zarr", ["--dtype", "uint16"])]


def run_tool(scan, out, extra, common):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    t = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-m", "lumatra", "recon", scan, "-o", out,
                             "--overwrite", *common, *extra], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{out}: status {proc.returncode}\n{err}")
    m = re.search(r"wrote .*: \d+ slices in ([0-9.]+) s", err)
    return wall, float(m.group(1)) if m else float("nan"), usage.ru_maxrss * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="out/bench-outputs")
    ap.add_argument("--angles", type=int, default=360)
    ap.add_argument("--rows", type=int, default=128)
    ap.add_argument("--det", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--memory", default="2G")
    ap.add_argument("--mode", default="accurate")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    scan = os.path.join(a.dir, f"scan_{a.angles}x{a.rows}x{a.det}.h5")
    if not os.path.exists(scan):
        make_scan(scan, a.angles, a.rows, a.det, a.det / 2 + 1.5)
    common = ["--mode", a.mode, "--memory", a.memory, "--center", str(a.det / 2 + 1.5),
              "--no-preview"]
    results = {name: [] for name, _, _ in RUNS}
    for _ in range(a.reps):
        for name, out, extra in RUNS:
            path = os.path.join(a.dir, out)
            results[name].append(run_tool(scan, path, extra, common))
            shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.unlink(path)
    print(f"{a.angles} angles x {a.rows} rows x {a.det} elements, {a.mode} mode, --memory "
          f"{a.memory}, {os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), "
          f"{a.reps} reps; median (min-max)")
    print("| output | whole process, s | pipeline, s | peak resident, MB | time / TIFF | "
          "memory / TIFF |")
    print("|---|---:|---:|---:|---:|---:|")
    base = np.array(results["tiff float32"])
    for name, _, _ in RUNS:
        r = np.array(results[name])

        def cell(col, scale=1.0):
            v = r[:, col] / scale
            return f"{np.median(v):.3g} ({v.min():.3g}-{v.max():.3g})"

        # Ratios within each repetition, then their median: the machine is shared.
        t_ratio = np.median(r[:, 0] / base[:, 0])
        m_ratio = np.median(r[:, 2] / base[:, 2])
        print(f"| {name} | {cell(0)} | {cell(1)} | {cell(2, 1e6)} | {t_ratio:.2f} | "
              f"{m_ratio:.2f} |")


if __name__ == "__main__":
    main()
