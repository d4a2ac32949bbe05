#!/usr/bin/python3
"""What the distributed path costs and gains, on one machine.

A sinogram file (rows, angles, elements) is written once; then, for each
repetition, in turn:

  tool      the single-machine tool's pipeline (pipeline.run_recon: one process,
            every thread, the next band read while this one is reconstructed)
  serial    the same tasks as the cluster's, called in this process one
            after another (read band, reconstruct on the cached plan)
  W workers a local Dask cluster of W worker processes splitting the same
            cores (cores // W engine threads each), one task per band, the
            slices sent back to this process (and dropped, as a writer that
            costs nothing would)

and a sweep over the rows per task on one worker with every thread, against
`serial` with the same bands: the distributed path's overhead per task
(scheduling, pickling, the transfer of the slices to the client). Last, the
two parts of that overhead alone: empty tasks, and tasks that only return an
array of a band's size.

Run from a checkout with the library built (docs/performance.md, "On a Dask
cluster", has the figures and the command):

  LUMATRA_LIB=build/libLumatraIDL.so PYTHONPATH=python \\
      /usr/bin/python3 bench/bench_distributed.py --reps 3
"""

import argparse
import contextlib
import json
import os
import statistics
import sys
import tempfile
import time

import distributed
import numpy as np

import lumatra
from lumatra import cluster, options as _options, pipeline, scan as _scan, stages as _stages


class NullWriter:
    def write(self, first, block):
        pass


def make_sinograms(path, rows, n_ang, n_det):
    """Off-centre discs whose radius changes with the row: content does not
    change the engine's speed, but no slice is empty."""
    theta = np.arange(n_ang) * np.pi / n_ang
    s = np.arange(n_det) - n_det / 2
    mm = np.lib.format.open_memmap(path, mode="w+", dtype=np.float32, shape=(rows, n_ang, n_det))
    base = []
    for k in range(8):
        r = n_det * (0.15 + 0.03 * k)
        u0, v0 = 0.1 * n_det, -0.05 * n_det * k / 8
        d = s[None, :] - (u0 * np.cos(theta)[:, None] + v0 * np.sin(theta)[:, None])
        base.append((2.0 * np.sqrt(np.clip(r * r - d * d, 0, None)) / n_det).astype(np.float32))
    for i in range(rows):
        mm[i] = base[i % 8] * np.float32(1.0 + i / rows)
    mm.flush()
    del mm


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def run_serial(source, options, rows, bands, expect):
    for first, count in bands:
        sel = rows[first:first + count]
        cluster._band_task(source, options, sel.start, sel.stop, sel.step, expect)


def run_tool(scan, options, rows, bands, plan):
    pipeline.run_recon(scan, options, rows, NullWriter(), plan, bands)


def run_cluster(session, source, options, rows, bands, expect):
    cluster.run_bands(session, source, options, rows, bands, expect, lambda *a: None)


def med(xs):
    return statistics.median(xs), min(xs), max(xs)


def fmt(xs):
    m, lo, hi = med(xs)
    return f"{m:7.2f} s ({lo:.2f}-{hi:.2f})"


def overhead_parts(session, shape, n=100):
    """ms per empty task; ms per task returning an array of `shape`."""
    client = session.client
    empty = []
    for _ in range(3):
        t = time.perf_counter()
        futs = [client.submit(int, i, pure=False) for i in range(n)]
        client.gather(futs)
        empty.append((time.perf_counter() - t) / n * 1e3)
    sent = []
    for _ in range(3):
        t = time.perf_counter()
        for i in range(10):
            f = client.submit(np.ones, shape, np.float32, pure=False)
            f.result(timeout=120)
            f.release()
        sent.append((time.perf_counter() - t) / 10 * 1e3)
    return empty, sent


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n-det", type=int, default=1024)
    ap.add_argument("--n-angles", type=int, default=720)
    ap.add_argument("--rows", type=int, default=512)
    ap.add_argument("--chunk-rows", type=int, default=cluster.DEFAULT_CHUNK_ROWS)
    ap.add_argument("--workers", default="1,2,3", help="local cluster sizes")
    ap.add_argument("--sweep", default="8,16,32,64", help="rows per task for the overhead sweep")
    ap.add_argument("--sweep-rows", type=int, default=256, help="rows of the sweep's runs")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--mode", default="accurate")
    ap.add_argument("--threads", type=int, default=0, help="cores to share (default all)")
    ap.add_argument("--dir", help="where the sinogram file goes (default a temporary folder)")
    ap.add_argument("--json", help="write the raw timings here")
    a = ap.parse_args(argv)

    cores = a.threads or cluster.worker_threads()
    sizes = [int(w) for w in a.workers.split(",") if w]
    sweep = [int(k) for k in a.sweep.split(",") if k]
    raw = {"cores": cores, "args": vars(a), "main": {}, "sweep": {}}
    with contextlib.ExitStack() as stack:
        folder = a.dir or stack.enter_context(tempfile.TemporaryDirectory(prefix="lumatra-bench-"))
        path = os.path.join(folder, "sinograms.npy")
        t = timed(lambda: make_sinograms(path, a.rows, a.n_angles, a.n_det))
        print(f"{a.rows} sinograms of {a.n_angles} x {a.n_det} in {path} ({t:.1f} s); "
              f"{cores} cores; library {lumatra.library_version()}; mode {a.mode}", flush=True)
        source = _scan.ScanSource(path=path, kind="sinogram", normalised=True)
        scan = stack.enter_context(_scan.open_scan(source))
        expect = (scan.n_angles, scan.n_rows, scan.n_det)
        everything = _options.ReconOptions(mode=a.mode, planning="estimate", threads=cores)
        shared = _options.ReconOptions(mode=a.mode, planning="estimate", threads=0)
        plan = stack.enter_context(_options.make_plan(scan, everything))
        side = plan.image_shape[0]
        rows = range(a.rows)
        bands = _stages.band_plan(a.rows, a.chunk_rows)
        sessions = {}
        for w in sizes:
            sessions[w] = stack.enter_context(
                cluster.connect(workers=w, threads=max(1, cores // w), wait_workers=120))
        # Plans made and files in the page cache before anything is timed.
        run_serial(source, everything, rows, bands[:1], expect)
        for w, s in sessions.items():
            run_cluster(s, source, shared, rows, bands[:2 * w], expect)

        runs = {"tool": lambda: run_tool(scan, everything, rows, bands, plan),
                "serial": lambda: run_serial(source, everything, rows, bands, expect)}
        for w, s in sessions.items():
            runs[f"{w} workers"] = (lambda s=s: run_cluster(s, source, shared, rows, bands, expect))
        times = {k: [] for k in runs}
        for rep in range(a.reps):
            for name, fn in runs.items():
                times[name].append(timed(fn))
            print(f"rep {rep + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in times.items()),
                  flush=True)
        raw["main"] = times
        print(f"\n{a.rows} rows of {a.n_angles} x {a.n_det} -> {side} x {side}, "
              f"{len(bands)} tasks of {a.chunk_rows} rows; median (min-max) of {a.reps}:")
        tool = med(times["tool"])[0]
        for name, xs in times.items():
            m = med(xs)[0]
            threads = cores if name in ("tool", "serial") else max(1, cores // int(name.split()[0]))
            print(f"  {name:10s} {fmt(xs)}  {a.rows / m:6.1f} slices/s  x{tool / m:.2f} of tool  "
                  f"({threads} engine threads each)")

        one = sessions.get(1) or stack.enter_context(
            cluster.connect(workers=1, threads=cores, wait_workers=120))
        sweep_rows = range(min(a.sweep_rows, a.rows))
        print(f"\noverhead per task, 1 worker with {cores} threads, {len(sweep_rows)} rows; "
              f"median (min-max) of {a.reps}. 'idle': the worker not computing while the run "
              "lasted (start, gaps between tasks, end), from Dask's task stream of the same "
              "run; 'vs serial': the run against the same bands in this process:")
        for k in sweep:
            b = _stages.band_plan(len(sweep_rows), k)
            ser, dist, busy = [], [], []
            for rep in range(a.reps):
                ser.append(timed(lambda: run_serial(source, everything, sweep_rows, b, expect)))
                with distributed.get_task_stream(one.client) as ts:
                    dist.append(timed(lambda: run_cluster(one, source, shared, sweep_rows, b,
                                                          expect)))
                busy.append(sum(ss["stop"] - ss["start"] for t in ts.data
                                for ss in t["startstops"] if ss["action"] == "compute"))
            idle = [(d - c) / len(b) * 1e3 for d, c in zip(dist, busy)]
            idle_pct = [(d - c) / d * 100 for d, c in zip(dist, busy)]
            pct = [(d - s) / s * 100 for s, d in zip(ser, dist)]
            raw["sweep"][k] = {"serial": ser, "cluster": dist, "computing": busy}
            print(f"  {k:3d} rows/task, {len(b):3d} tasks: serial {med(ser)[0]:6.2f} s, cluster "
                  f"{med(dist)[0]:6.2f} s; idle {statistics.median(idle):6.1f} ms/task "
                  f"({min(idle):.1f}..{max(idle):.1f}) = {statistics.median(idle_pct):4.1f}% "
                  f"({min(idle_pct):.1f}..{max(idle_pct):.1f}); vs serial "
                  f"{statistics.median(pct):+5.1f}% ({min(pct):+.1f}..{max(pct):+.1f})",
                  flush=True)

        empty, sent = overhead_parts(one, (a.chunk_rows, side, side))
        mb = a.chunk_rows * side * side * 4 / 1e6
        raw["parts"] = {"empty_ms": empty, "array_ms": sent, "array_mb": mb}
        print(f"\nparts: an empty task {statistics.median(empty):.2f} ms "
              f"({min(empty):.2f}-{max(empty):.2f}); a task returning {a.chunk_rows} slices "
              f"({mb:.0f} MB) {statistics.median(sent):.0f} ms ({min(sent):.0f}-{max(sent):.0f})")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(raw, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
