#!/usr/bin/python3
"""`lumatra recon` into every output format against the engine alone, in one run.

Makes (once) an HDF5 exchange scan of n_angles x n_rows x n_det uint16
counts of phantom rows with flats and darks, then, `--reps` times:

- disk: the write speed of the output folder's disk (`--disk-mib` written
  in 64 MiB blocks, then fsync), what writing an output can at best reach;
- engine: the corrected sinograms already in memory, one Plan (the tool's
  geometry), reconstructed in bands of `--band` rows into a reused buffer:
  the engine's own slices/s, what the tool is held to, measured again just
  before every run of the tool (the ratio of each pair is reported: the
  machine's load moves between runs);
- tool: `python3 -m lumatra recon SCAN -o OUT -v` in a child process, for
  every format (multi-page TIFF, a folder of TIFFs, HDF5, NeXus, OME-Zarr
  with its pyramid) and stored type (float32, uint16): the pipeline's time
  (the "wrote ... in X s" of its log: from the writer's creation to the
  commit, fsync included; start-up, the scan's opening and planning left
  out; for uint16 the sampling of its range before it is added), the whole
  process's wall time, and how long each stage was busy
  (the "busy:" line: reading with the corrections, reconstructing, writing;
  they overlap, so their shares of the pipeline's time add up to more than
  1 when the overlap works).

The scan is read once beforehand, so every run reads it from the page cache.
Prints medians with min-max over the repetitions, the processor and the
command. Not a test: run it by hand, e.g.

    LUMATRA_LIB=build/libLumatraIDL.so /usr/bin/python3 bench/bench_cli.py --dir out/bench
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

import lumatra  # noqa: E402
import lumatra.phantom as ph  # noqa: E402
from lumatra import scan as S  # noqa: E402
from lumatra import stages as ST  # noqa: E402
from lumatra.options import ReconOptions  # noqa: E402

FORMATS = [("tiff", "out.tif"), ("tiffs", "out_slices"), ("hdf5", "out.h5"),
           ("nexus", "out.nxs"), ("zarr", "out.zarr")]
DTYPES = ["float32", "uint16"]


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


def processor():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    except OSError:
        return "unknown processor"
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    return "{}, family {}, {} CPUs".format(fields.get("Model name", "?").strip(),
                                          fields.get("CPU family", "?").strip(),
                                          fields.get("CPU(s)", "?").strip())


def disk_speed(folder, mib):
    """MB/s of writing `mib` MiB and fsyncing it in `folder`."""
    path = os.path.join(folder, "disk-speed.tmp")
    block = np.ones(64 << 20, np.uint8)
    t = time.monotonic()
    with open(path, "wb") as f:
        for _ in range(max(1, mib // 64)):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())
    dt = time.monotonic() - t
    os.unlink(path)
    return max(1, mib // 64) * 64 * 2**20 / dt / 1e6


def engine_time(scan_path, n_rows, center, mode, threads, band):
    """Seconds the engine takes for every row, sinograms in memory."""
    with S.open_scan(S.ScanSource(scan_path)) as sc:
        options = ReconOptions(center=center, mode=mode, threads=threads)
        sino, _ = ST.read_band(sc, options, 0, n_rows)
        plan = lumatra.Plan(sc.n_angles, sc.n_det, theta=sc.theta, center=center, mode=mode,
                            threads=threads)
    with plan:
        side = plan.image_shape[0]
        buf = np.empty((band, side, side), np.float32)
        plan.reconstruct(sino[:2], out=buf[:2])  # first touch of the workers' memory
        t = time.monotonic()
        for r in range(0, n_rows, band):
            k = min(band, n_rows - r)
            plan.reconstruct(sino[r:r + k], out=buf[:k])
        return time.monotonic() - t, side


def tool_run(cmd, env, out):
    t = time.monotonic()
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    wall = time.monotonic() - t
    if r.returncode:
        sys.exit(r.stderr)
    pipe = float(re.search(r"slices in ([0-9.]+) s", r.stderr).group(1))
    busy = dict((k, float(v)) for k, v in re.findall(r"(\w+) ([0-9.]+) s", r.stderr.split(
        "busy:")[-1]))
    for p in (out, out + ".log.json"):
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.exists(p):
            os.unlink(p)
    return wall, pipe, busy


def med(xs):
    xs = sorted(xs)
    return f"{np.median(xs):.2f} ({xs[0]:.2f}-{xs[-1]:.2f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dir", required=True, help="folder for the scan and the outputs")
    ap.add_argument("--det", type=int, default=2048)
    ap.add_argument("--angles", type=int, default=1500)
    ap.add_argument("--rows", type=int, default=256)
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--mode", default="accurate")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--band", type=int, default=32, help="rows a call for the engine alone")
    ap.add_argument("--formats", default=",".join(f for f, _ in FORMATS))
    ap.add_argument("--dtypes", default=",".join(DTYPES))
    ap.add_argument("--disk-mib", type=int, default=4096)
    ap.add_argument("--previews", action="store_true", help="let the tool write its previews")
    a = ap.parse_args()

    os.makedirs(a.dir, exist_ok=True)
    scan_path = os.path.join(a.dir, f"scan_{a.angles}x{a.rows}x{a.det}.h5")
    center = a.det / 2 + 2.5
    if not os.path.exists(scan_path):
        t = time.monotonic()
        make_scan(scan_path, a.angles, a.rows, a.det, center)
        print(f"made {scan_path} in {time.monotonic() - t:.0f} s")
    with open(scan_path, "rb") as f:  # into the page cache
        while f.read(64 << 20):
            pass
    print("processor:", processor())
    print("command:", " ".join(["bench/bench_cli.py"] + sys.argv[1:]))
    print(f"scan: {a.angles} angles x {a.rows} rows x {a.det} elements (uint16, flats, darks), "
          f"mode {a.mode}, threads {a.threads or 'all'}, library {lumatra.library_version()}")
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    formats = [(f, n) for f, n in FORMATS if f in a.formats.split(",")]
    dtypes = [d for d in DTYPES if d in a.dtypes.split(",")]
    disk, engine, side = [], [], a.det
    runs = {(f, d): [] for f, _ in formats for d in dtypes}
    ratios = {(f, d): [] for f, _ in formats for d in dtypes}
    loads = []
    for _ in range(a.reps):
        disk.append(disk_speed(a.dir, a.disk_mib))
        for fmt, name in formats:
            for dt in dtypes:
                # The engine just before each run of the tool: on a shared
                # machine the load moves within a minute, and a ratio is only
                # fair between two times taken under the same load.
                seconds, side = engine_time(scan_path, a.rows, center, a.mode, a.threads, a.band)
                engine.append(seconds)
                loads.append(os.getloadavg()[0])
                out = os.path.join(a.dir, name)
                cmd = [sys.executable, "-m", "lumatra", "recon", scan_path, "-o", out,
                       "--center", str(center), "--mode", a.mode, "--threads", str(a.threads),
                       "--dtype", dt, "--overwrite", "-v"]
                if not a.previews:
                    cmd.append("--no-preview")
                runs[(fmt, dt)].append(tool_run(cmd, env, out))
                r = runs[(fmt, dt)][-1]
                ratios[(fmt, dt)].append(seconds / (r[1] + r[2].get("range", 0.0)))
    e = float(np.median(engine))
    print(f"disk write (fsync): {med([d for d in disk])} MB/s")
    print(f"engine alone: {med(engine)} s = {a.rows / e:.1f} slices/s "
          f"(measured before each run of the tool)")
    print(f"load average (1 min) at the runs: {med(loads)}")
    print()
    print("| format | dtype | tool slices/s | tool / engine (the run before) | read | reconstruct "
          "| write | range | whole process s | output MB / disk MB/s |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for (fmt, dt), rs in runs.items():
        walls = [r[0] for r in rs]
        # The tool's time: the pipeline's and, for uint16, the sampling of
        # the range before it.
        p = float(np.median([r[1] + r[2].get("range", 0.0) for r in rs]))
        shares = {k: np.median([r[2].get(k, 0.0) for r in rs]) / p
                  for k in ("read", "reconstruct", "write", "range")}
        itemsize = 4 if dt == "float32" else 2
        out_mb = a.rows * side * side * itemsize * (8 / 7 if fmt == "zarr" else 1) / 1e6
        print(f"| {fmt} | {dt} | {a.rows / p:.1f} | {med(ratios[(fmt, dt)])} | "
              f"{shares['read']:.2f} | "
              f"{shares['reconstruct']:.2f} | {shares['write']:.2f} | {shares['range']:.2f} | "
              f"{med(walls)} | {out_mb / np.median(disk):.2f} s |")


if __name__ == "__main__":
    main()
