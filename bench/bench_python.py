#!/usr/bin/python3
"""Overhead of the Python package over the C API (a benchmark, not a test).

On one plan it alternates, rep after rep, calls of the same volume through
  raw      lumatra_reconstruct through ctypes on the plan's handle, no
           callback: the C API's own time, seen from Python
  raw+cb   the same with a Python progress callback that does nothing
  out=     Plan.reconstruct(sino, out=buf): checks, the helper thread that
           lets Ctrl-C in, the progress callback after every slice
  alloc    Plan.reconstruct(sino): the same plus a new output array (the
           plan gives the array of its last result out again once the
           caller has let go of it, so its pages are already there)
  kept     the same while the caller still holds the previous result: a
           new array every call, whose pages are first touched by the call
  float64  Plan.reconstruct(sino64, out=buf): plus the one converting copy
  one-shot lumatra.reconstruct(sino, ...) with the plan's parameters: the
           plan kept from its first call (timed apart) is reused; compare
           with alloc, which also returns a new array
and, with --c-reference, the C program python/tests/c_reference.c (its own
process, the same parameters, once per rep) timing lumatra_reconstruct. A
last probe times the package's fixed cost on tiny slices, where noise from
the library's work is small.

    LUMATRA_LIB=build/libLumatraIDL.so /usr/bin/python3 bench/bench_python.py \
        --c-reference build/python/lumatra-c-reference [--threads 4]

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


def probe(reps):
    """The package's own cost per call, where the library's work is tiny:
    the median of (package - raw) over paired calls, for 2 and 64 slices of
    (90, 64) on one thread. The difference between the two is the cost of
    the progress callback for 31 more pairs."""
    print("\nfixed cost, {} paired calls on (90, 64) slices, 1 thread:".format(reps))
    with lumatra.Plan(90, 64, mode="faithful", threads=1, planning="estimate") as plan:
        for n in (2, 64):
            s = np.random.default_rng(1).random((n, 90, 64), dtype=np.float32)
            out = np.empty(plan.output_shape(n), np.float32)
            err = _lib.Error()
            nocb = _lib.PROGRESS_FN()
            diffs, raws = [], []
            for _ in range(reps):
                t = time.perf_counter()
                _lib.lib.lumatra_reconstruct(plan._handle, s.ctypes.data, n, out.ctypes.data,
                                             nocb, None, ctypes.byref(err))
                t1 = time.perf_counter()
                plan.reconstruct(s, out=out)
                t2 = time.perf_counter()
                raws.append(t1 - t)
                diffs.append((t2 - t1) - (t1 - t))
            q = statistics.quantiles(diffs, n=4)
            print("  {:2} slices: raw {:8.1f} us, package adds {:6.1f} us (quartiles {:.1f}..{:.1f})"
                  .format(n, 1e6 * statistics.median(raws), 1e6 * statistics.median(diffs),
                          1e6 * q[0], 1e6 * q[2]))


def probe_one_shot(reps):
    """What the one-shot call adds to a reused plan's call once its plan is
    cached (building the parameter record, its key, the lookup): the median
    of (one-shot - Plan.reconstruct) over paired calls on (90, 64) slices,
    both allocating their result."""
    print("\none-shot against a reused plan, {} paired calls on 2 (90, 64) slices, 1 thread:"
          .format(reps))
    kw = dict(mode="faithful", threads=1, planning="estimate")
    s = np.random.default_rng(1).random((2, 90, 64), dtype=np.float32)
    lumatra.clear_plan_cache()
    with lumatra.Plan(90, 64, **kw) as plan:
        lumatra.reconstruct(s, **kw)
        diffs, base = [], []
        for _ in range(reps):
            t = time.perf_counter()
            plan.reconstruct(s)
            t1 = time.perf_counter()
            lumatra.reconstruct(s, **kw)
            t2 = time.perf_counter()
            base.append(t1 - t)
            diffs.append((t2 - t1) - (t1 - t))
    # The lookup alone (record, key, lending and returning the plan), which
    # is all the one-shot call does beyond the plan's own call: pure Python
    # work, far steadier under load than the paired difference.
    from lumatra import _core

    lumatra.reconstruct(s, **kw)
    looks = []
    for _ in range(reps):
        t = time.perf_counter()
        key, p = _core._plan_cache.borrow("reconstruct", 90, 64, None, None, kw)
        _core._plan_cache.give_back(key, p)
        looks.append(time.perf_counter() - t)
    lumatra.clear_plan_cache()
    q = statistics.quantiles(diffs, n=4)
    print("  Plan.reconstruct {:8.1f} us, one-shot adds {:6.1f} us (quartiles {:.1f}..{:.1f});"
          " the plan lookup alone {:.1f} us (min {:.1f})"
          .format(1e6 * statistics.median(base), 1e6 * statistics.median(diffs),
                  1e6 * q[0], 1e6 * q[2], 1e6 * statistics.median(looks), 1e6 * min(looks)))


def scaling(a, sino):
    """Speed-up from one thread to every usable core through a reused Plan
    and through the one-shot call (its cached plan), alternated rep by rep."""
    from lumatra import cores

    n = cores.usable_cores()
    print("\nthread scaling, {} usable cores (affinity within the cgroup quota):".format(n))
    out = None
    times = {}
    for t in (1, n):
        plan = lumatra.Plan(a.angles, a.det, mode=a.mode, threads=t, planning=a.planning)
        out = np.empty(plan.output_shape(a.slices), np.float32)
        kw = dict(mode=a.mode, threads=t, planning=a.planning)
        plan.reconstruct(sino, out=out)
        lumatra.reconstruct(sino, **kw)
        times[t] = {"plan": [], "one-shot": []}
        for _ in range(a.reps):
            t0 = time.perf_counter()
            plan.reconstruct(sino, out=out)
            times[t]["plan"].append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            lumatra.reconstruct(sino, **kw)
            times[t]["one-shot"].append(time.perf_counter() - t0)
        plan.close()
        lumatra.clear_plan_cache()
    for k in ("plan", "one-shot"):
        one, many = statistics.median(times[1][k]), statistics.median(times[n][k])
        print("{:8} 1 thread {}   {} threads {}   speed-up {:.2f}x".format(
            k, spread(times[1][k]), n, spread(times[n][k]), one / many))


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
    ap.add_argument("--scaling", action="store_true",
                    help="also time a reused plan and the one-shot call on one thread and on "
                         "every usable core, and print both speed-ups")
    ap.add_argument("--probe-reps", type=int, default=300,
                    help="paired calls of the fixed-cost probe (0: none)")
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

    noop = _lib.PROGRESS_FN(lambda user, done, total: 0)

    def raw_callback():
        st = _lib.lib.lumatra_reconstruct(plan._handle, sino.ctypes.data, a.slices,
                                          out.ctypes.data, noop, None, ctypes.byref(err))
        assert st == 0, err.message

    # A plan of its own, whose last result is always still held.
    plan_kept = lumatra.Plan(a.angles, a.det, mode=a.mode, threads=a.threads,
                             planning=a.planning)
    held = [None]
    paths = {
        "raw": raw,
        "raw+cb": raw_callback,
        "out=": lambda: plan.reconstruct(sino, out=out),
        "alloc": lambda: plan.reconstruct(sino),
        "kept": lambda: held.append(plan_kept.reconstruct(sino)) or held.pop(0),
        "float64": lambda: plan.reconstruct(sino64, out=out),
        "one-shot": lambda: lumatra.reconstruct(sino, mode=a.mode, threads=a.threads,
                                                planning=a.planning),
    }
    tmp = tempfile.TemporaryDirectory()
    if a.c_reference:
        # The C program runs once per rep, between the Python paths, so that
        # it meets the same load; of its two calls the second is timed (the
        # first touches the plan's arrays, as raw() below does here).
        sino.tofile(os.path.join(tmp.name, "in.f32"))
        c_args = [a.c_reference, "in=" + os.path.join(tmp.name, "in.f32"),
                  "out=" + os.path.join(tmp.name, "out.f32"), "n_slices={}".format(a.slices),
                  "n_ang={}".format(a.angles), "n_det={}".format(a.det),
                  "mode={}".format({"accurate": 0, "faithful": 1}[a.mode]),
                  "threads={}".format(a.threads),
                  "planning={}".format({"measure": 0, "estimate": 1, "patient": 2}[a.planning]),
                  "repeat=2"]

        def c_program():
            done = subprocess.run(c_args, capture_output=True, text=True, check=True)
            return [float(line.split()[1]) for line in done.stdout.splitlines()
                    if line.startswith("call")][-1]
    raw()  # first touch of the plan's arrays
    t0 = time.perf_counter()
    paths["one-shot"]()
    print("one-shot first call (plans, touches its arrays) {:.3f} s".format(
        time.perf_counter() - t0))
    times = {k: [] for k in list(paths) + (["C"] if a.c_reference else [])}
    for rep in range(a.reps):
        for k, fn in paths.items():
            t = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t)
        if a.c_reference:
            times["C"].append(c_program())
    plan.close()
    plan_kept.close()
    held.clear()
    lumatra.clear_plan_cache()
    tmp.cleanup()

    print("\n{:8} {:34} {}".format("path", "time per call, median (min-max)",
                                    "vs raw in the same rep"))
    for k, ts in times.items():
        r = [t / b for t, b in zip(ts, times["raw"])]
        note = "" if k == "raw" else ratio(r) + (" (C program, own process)" if k == "C" else "")
        print("{:8} {:34} {}".format(k, spread(ts), note))
    for k in ("alloc", "kept"):
        r = [t / b for t, b in zip(times[k], times["out="])]
        print("{} vs out= in the same rep: {}".format(k, ratio(r)))
    r = [t / b for t, b in zip(times["one-shot"], times["alloc"])]
    print("one-shot vs alloc (a reused Plan) in the same rep: {}".format(ratio(r)))
    if a.c_reference:
        r = [t / c for t, c in zip(times["out="], times["C"])]
        print("out= vs C program in the same rep: {}".format(ratio(r)))

    if a.scaling:
        scaling(a, sino)
    if a.probe_reps:
        probe(a.probe_reps)
        probe_one_shot(a.probe_reps)


if __name__ == "__main__":
    main()
