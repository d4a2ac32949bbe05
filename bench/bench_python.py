#!/usr/bin/python3
"""Overhead of the Python package over the C API (a benchmark, not a test).

On one plan it alternates, rep after rep, calls of the same volume through
  raw      lumatra_reconstruct through ctypes on the plan's handle, no
           callback: the C API's own time, seen from Python
  out=     Plan.reconstruct(sino, out=buf): checks, the helper thread that
           lets Ctrl-C in, the progress callback after every slice
  alloc    Plan.reconstruct(sino): the same plus a new output array
  float64  Plan.reconstruct(sino64, out=buf): plus the one converting copy
and, with --c-reference, the C program tests/c_reference.c (its own process,
the same parameters) timing lumatra_reconstruct in a loop.

    LUMATRA_LIB=build/libLumatraIDL.so /usr/bin/python3 bench/bench_python.py \
        --c-reference build/python/lumatra-c-reference

Prints medians with min-max over the reps, and each path's ratio to raw
within the same rep (median, min-max).
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import lumatra  # noqa: E402
from lumatra import _lib  # noqa: E402


def spread(xs):
    return "{:.4f} s ({:.4f}-{:.4f})".format(statistics.median(xs), min(xs), max(xs))


def ratio(xs):
    return "{:+.2f}% ({:+.2f}..{:+.2f})".format(100 * (statistics.median(xs) - 1),
                                               100 * (min(xs) - 1), 100 * (max(xs) - 1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--slices", type=int, default=64)
    ap.add_argument("--angles", type=int, default=720)
    ap.add_argument("--det", type=int, default=1024)
    ap.add_argument("--mode", default="faithful")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--planning", default="measure")
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--c-reference", help="path of the lumatra-c-reference program")
    a = ap.parse_args()

    rng = np.random.default_rng(0)
    # Content does not change the work; uniform noise keeps every value finite.
    sino = rng.random((a.slices, a.angles, a.det), dtype=np.float32)
    sino64 = sino.astype(np.float64)
    print("lumatra {} (library {} at {}), numpy {}, {} cores, mode {}, threads {}, "
          "planning {}".format(lumatra.__version__, lumatra.library_version(),
                               lumatra.library_path(), np.__version__, os.cpu_count(), a.mode,
                               a.threads, a.planning))
    print("volume {} x ({}, {}) float32".format(a.slices, a.angles, a.det))

    t0 = time.perf_counter()
    plan = lumatra.Plan(a.angles, a.det, mode=a.mode, threads=a.threads, planning=a.planning)
    print("plan {:.3f} s, image {}, {} threads".format(time.perf_counter() - t0,
                                                       plan.image_shape, plan.info["threads"]))
    out = np.empty(plan.output_shape(a.slices), np.float32)
    err = _lib.Error()
    no_callback = _lib.PROGRESS_FN()

    def raw():
        st = _lib.lib.lumatra_reconstruct(plan._handle, sino.ctypes.data, a.slices,
                                          out.ctypes.data, no_callback, None, ctypes.byref(err))
        assert st == 0, err.message

    paths = {
        "raw": raw,
        "out=": lambda: plan.reconstruct(sino, out=out),
        "alloc": lambda: plan.reconstruct(sino),
        "float64": lambda: plan.reconstruct(sino64, out=out),
    }
    raw()  # first touch of the plan's arrays
    times = {k: [] for k in paths}
    for rep in range(a.reps):
        for k, fn in paths.items():
            t = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t)
    plan.close()

    print("\n{:8} {:34} {}".format("path", "time per call, median (min-max)",
                                    "vs raw in the same rep"))
    for k, ts in times.items():
        r = [t / b for t, b in zip(ts, times["raw"])]
        print("{:8} {:34} {}".format(k, spread(ts), "" if k == "raw" else ratio(r)))

    if a.c_reference:
        with tempfile.TemporaryDirectory() as d:
            sino.tofile(os.path.join(d, "in.f32"))
            mode = {"accurate": 0, "faithful": 1}[a.mode]
            plan_code = {"measure": 0, "estimate": 1, "patient": 2}[a.planning]
            done = subprocess.run(
                [a.c_reference, "in=" + os.path.join(d, "in.f32"),
                 "out=" + os.path.join(d, "out.f32"), "n_slices={}".format(a.slices),
                 "n_ang={}".format(a.angles), "n_det={}".format(a.det), "mode={}".format(mode),
                 "threads={}".format(a.threads), "planning={}".format(plan_code),
                 "repeat={}".format(a.reps + 1)],
                capture_output=True, text=True, check=True)
        calls = [float(line.split()[1]) for line in done.stdout.splitlines()
                 if line.startswith("call")][1:]
        print("{:8} {:34} (another process)".format("C", spread(calls)))


if __name__ == "__main__":
    main()
