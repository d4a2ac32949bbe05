#!/usr/bin/python3
"""`lumatra recon` on a whole scan against what bounds it, in one run.

A volume of a full-size scan (e.g. 2048 rows of 1500 x 2048) does not fit the
page cache of a shared machine, and its output is tens of gigabytes: the
tool can at best go as fast as the larger of two times, both measured here
just before the tool runs:

- disk: writing as many bytes as the output holds into `--out` (64 MiB
  blocks, then fsync), then removing them: the disk's time for the output;
- engine: `Plan.reconstruct` on `--engine-rows` corrected rows of the scan
  (sinograms in memory, bands of `--band` rows into a reused buffer),
  scaled to every row of the scan: the engine's time for the volume;
- tool: `python3 -m lumatra recon SCAN -o OUT --dtype D -v` in a child
  process: its whole wall time (start-up, planning, range, pipeline,
  commit with fsync) and the pipeline's time from its log.

Also says how much of the scan the page cache held before the run
(`fincore`), since that decides whether the read came from memory or from
the disk. The output is removed afterwards. Not a test: run it by hand,
once the BOARD knows (it writes the output's size twice), e.g.

    LUMATRA_LIB=build/libLumatraIDL.so /usr/bin/python3 bench/bench_whole_scan.py \\
        --scan SCAN.h5 --center 1026.5 --out out/whole --dtype uint16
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
sys.path.insert(0, PYTHON_DIR)
sys.path.insert(0, HERE)

import lumatra  # noqa: E402
from lumatra import scan as S  # noqa: E402
from lumatra import stages as ST  # noqa: E402
from lumatra.options import ReconOptions  # noqa: E402

from bench_cli import processor  # noqa: E402


def disk_seconds(folder, nbytes):
    """Seconds to write and fsync `nbytes` into `folder`."""
    path = os.path.join(folder, "disk-speed.tmp")
    block = np.ones(64 << 20, np.uint8)
    t = time.monotonic()
    try:
        with open(path, "wb") as f:
            for _ in range(-(-nbytes // block.nbytes)):
                f.write(block)
            f.flush()
            os.fsync(f.fileno())
        return time.monotonic() - t
    finally:
        os.unlink(path)


def engine_seconds(scan_path, rows, center, mode, band):
    """The engine's seconds for `rows` rows of the scan, and every row's count."""
    with S.open_scan(S.ScanSource(scan_path)) as sc:
        options = ReconOptions(center=center, mode=mode)
        first = sc.n_rows // 2 - rows // 2
        sino, _ = ST.read_band(sc, options, first, first + rows)
        plan = lumatra.Plan(sc.n_angles, sc.n_det, theta=sc.theta, center=center, mode=mode)
        n_rows = sc.n_rows
    with plan:
        side = plan.image_shape[0]
        buf = np.empty((band, side, side), np.float32)
        plan.reconstruct(sino[:2], out=buf[:2])
        t = time.monotonic()
        for r in range(0, rows, band):
            k = min(band, rows - r)
            plan.reconstruct(sino[r:r + k], out=buf[:k])
        return time.monotonic() - t, n_rows, side


def cached_fraction(path):
    try:
        out = subprocess.run(["fincore", "-b", "-n", "-o", "RES,SIZE", path],
                             capture_output=True, text=True).stdout.split()
        return int(out[0]) / int(out[1])
    except (OSError, ValueError, IndexError):
        return float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--scan", required=True)
    ap.add_argument("--center", type=float, required=True)
    ap.add_argument("--out", required=True, help="folder for the output (removed afterwards)")
    ap.add_argument("--dtype", default="uint16")
    ap.add_argument("--mode", default="accurate")
    ap.add_argument("--engine-rows", type=int, default=256)
    ap.add_argument("--band", type=int, default=32)
    ap.add_argument("--format", default="h5", help="the output's suffix (h5, tif, nxs)")
    ap.add_argument("--memory", default="4G", help="the tool's --memory (a shared machine)")
    a = ap.parse_args()

    os.makedirs(a.out, exist_ok=True)
    print("processor:", processor())
    print("command:", " ".join(["bench/bench_whole_scan.py"] + sys.argv[1:]))
    print(f"load average before: {os.getloadavg()}")
    eng, n_rows, side = engine_seconds(a.scan, a.engine_rows, a.center, a.mode, a.band)
    engine = eng * n_rows / a.engine_rows
    itemsize = 4 if a.dtype == "float32" else 2
    out_bytes = n_rows * side * side * itemsize
    disk = disk_seconds(a.out, out_bytes)
    print(f"engine: {eng:.2f} s for {a.engine_rows} rows -> {engine:.1f} s for {n_rows} "
          f"({a.engine_rows / eng:.1f} slices/s)")
    print(f"disk: {out_bytes / 1e9:.1f} GB written with fsync in {disk:.1f} s "
          f"({out_bytes / disk / 1e6:.0f} MB/s)")
    cached = cached_fraction(a.scan)
    print(f"scan in the page cache before the run: {100 * cached:.0f} % of "
          f"{os.path.getsize(a.scan) / 1e9:.1f} GB")
    out = os.path.join(a.out, f"volume.{a.format}")
    cmd = [sys.executable, "-m", "lumatra", "recon", a.scan, "-o", out, "--center",
           str(a.center), "--mode", a.mode, "--dtype", a.dtype, "--overwrite", "-v",
           "--no-preview", "--memory", a.memory]
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    t = time.monotonic()
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    wall = time.monotonic() - t
    print(f"load average after: {os.getloadavg()}")
    try:
        if r.returncode:
            sys.exit(r.stderr)
        pipe = float(re.search(r"slices in ([0-9.]+) s", r.stderr).group(1))
        busy = r.stderr.split("busy:")[-1].strip()
        bound = max(engine, disk)
        print(f"tool: wall {wall:.1f} s, pipeline {pipe:.1f} s ({n_rows / pipe:.1f} slices/s); "
              f"busy: {busy}")
        print(f"wall / max(engine, disk) = {wall:.1f} / {bound:.1f} = {wall / bound:.2f} "
              f"(pipeline: {pipe / bound:.2f})")
    finally:
        for p in (out, out + ".log.json"):
            if os.path.exists(p):
                os.unlink(p)
        shutil.rmtree(a.out, ignore_errors=True)


if __name__ == "__main__":
    main()
