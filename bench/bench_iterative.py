#!/usr/bin/python3
"""What an iteration costs: TV, CGLS and SIRT iterations on the engine's
projector against the direct reconstruction of the same data, and against
one sweep of scikit-image's iradon_sart, all measured in one run.

    /usr/bin/python3 bench/bench_iterative.py --size 512 --views 60 --slices 1,16 \\
        --threads 1,0 --reps 5

Per configuration (slices of N x N, views, engine threads): the plan and the
projector are made before any timing; each figure is the median of --reps
runs (with the lowest and highest). An iteration's cost is (time of K
iterations - time of 0 iterations) / K, so that the start (the direct
reconstruction, the TV step bound) is not counted; the ratio divides it by
the direct reconstruction of the same slices timed just before (the median
of three calls), within each repetition (median and range of the
repetitions' ratios), so that a shared machine's changing load weighs on
both alike. On one engine thread the same ratio is also given in the
process's CPU time, which a loaded machine's descheduling does not inflate
(with several threads CPU time would count their waiting too).
The machine's cores and its load are printed with the table.
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import lumatra  # noqa: E402
from lumatra import phantom  # noqa: E402
from lumatra.iterative import iterate  # noqa: E402


def data(N, views, slices):
    theta = np.arange(views) * np.pi / views
    s = phantom.sinogram(phantom.shepp_logan(0.45 * N), theta, N)
    rng = np.random.default_rng(1)
    stack = np.stack([s * (1.0 + 0.05 * k) + rng.normal(0, 0.3, s.shape) for k in range(slices)])
    return theta, stack.astype(np.float32)


def median_of(fn, reps):
    ts = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        ts.append(time.perf_counter() - t)
    ts.sort()
    return ts[len(ts) // 2], ts[0], ts[-1]


def fmt(m):
    return f"{m[0] * 1e3:8.1f} ms ({m[1] * 1e3:.1f}-{m[2] * 1e3:.1f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=512)
    ap.add_argument("--views", default="60")
    ap.add_argument("--slices", default="1,16")
    ap.add_argument("--threads", default="1,0", help="engine threads to try (0: every core)")
    ap.add_argument("--iterations", type=int, default=10, help="K of the per-iteration figure")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--no-sart", action="store_true")
    a = ap.parse_args()
    N = a.size
    print(f"cores (nproc) {os.cpu_count()}, load {os.getloadavg()[0]:.1f}, library "
          f"{lumatra.library_version()}")
    print(f"| size | views | slices | threads | direct | project | backproject | TV iteration | "
          f"TV / direct | TV / direct, CPU time | CGLS iteration | SIRT iteration |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    sart = {}
    for views in (int(v) for v in a.views.split(",")):
        for n in (int(s) for s in a.slices.split(",")):
            theta, b = data(N, views, n)
            for threads in (int(t) for t in a.threads.split(",")):
                with lumatra.Projector(views, N, theta, threads=threads) as P:
                    x = P.reconstruct(b)
                    s = P.project(x)
                    P.backproject(s)
                    # Interleaved: each repetition times the direct reconstruction
                    # and each method's 0 and K iterations back to back, so that
                    # the machine's load weighs on all of them alike, and the
                    # ratios are taken within a repetition.
                    cpu = {"d": 0.0, "z": 0.0, "k": 0.0}

                    def once(fn, key=None):
                        c, t = time.process_time(), time.perf_counter()
                        fn()
                        t, c = time.perf_counter() - t, time.process_time() - c
                        if key:
                            cpu[key] = c
                        return t

                    def direct_once():
                        # The median of three calls, wall and CPU time alike.
                        pairs = []
                        for _ in range(3):
                            t = once(lambda: P.reconstruct(b), "d")
                            pairs.append((t, cpu["d"]))
                        t = sorted(p[0] for p in pairs)[1]
                        cpu["d"] = sorted(p[1] for p in pairs)[1]
                        return t

                    runs = {k: [] for k in ("direct", "project", "backproject", "tv", "cgls",
                                            "sirt", "ratio", "cpu_ratio")}
                    for _ in range(a.reps):
                        d = direct_once()
                        d_cpu = cpu["d"]
                        runs["direct"].append(d)
                        runs["project"].append(once(lambda: P.project(x)))
                        runs["backproject"].append(once(lambda: P.backproject(s)))
                        for m in ("tv", "cgls", "sirt"):
                            z = once(lambda: iterate(P, b, method=m, iterations=0), "z")
                            k = once(lambda: iterate(P, b, method=m, iterations=a.iterations), "k")
                            runs[m].append((k - z) / a.iterations)
                            if m == "tv":
                                runs["cpu_ratio"].append((cpu["k"] - cpu["z"]) / a.iterations / d_cpu)
                        runs["ratio"].append(runs["tv"][-1] / d)
                    med = {k: (sorted(v)[len(v) // 2], min(v), max(v)) for k, v in runs.items()}
                    direct, proj, back = med["direct"], med["project"], med["backproject"]
                    per = {m: med[m] for m in ("tv", "cgls", "sirt")}
                    ratio, cr = med["ratio"], med["cpu_ratio"]
                    used = P.plan.info["threads"]
                    cpu_text = f"{cr[0]:.2f} ({cr[1]:.2f}-{cr[2]:.2f})" if used == 1 else "-"
                print(f"| {N} | {views} | {n} | {used} | {fmt(direct)} | {fmt(proj)} | {fmt(back)} "
                      f"| {fmt(per['tv'])} | {ratio[0]:.2f} ({ratio[1]:.2f}-{ratio[2]:.2f}) | {cpu_text} "
                      f"| {fmt(per['cgls'])} "
                      f"| {fmt(per['sirt'])} |", flush=True)
                if n == 1 and threads == int(a.threads.split(",")[0]):
                    sart[views] = (per, b[0], theta)
    if a.no_sart:
        return
    try:
        from skimage.transform import iradon_sart
    except ImportError:
        print("scikit-image is not installed: no SART figures")
        return
    print()
    print("| size | views | one iradon_sart sweep (1 slice) | engine TV iteration (1 slice) | "
          "SART sweep / TV iteration |")
    print("|---|---|---|---|---|")
    for views, (per, sino, theta) in sart.items():
        deg = np.degrees(theta)
        sweep = median_of(lambda: iradon_sart(sino.T.astype(np.float64), theta=deg),
                          max(1, min(a.reps, 3)))
        print(f"| {N} | {views} | {fmt(sweep)} | {fmt(per['tv'])} | "
              f"{sweep[0] / per['tv'][0]:.0f} |", flush=True)


if __name__ == "__main__":
    main()
