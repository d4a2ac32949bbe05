#!/usr/bin/python3
"""What the first reconstruction of a process costs over later ones, with
the per-user FFTW wisdom cache cold (the first process measures its plans),
warm (later processes plan from it) and switched off (each process measures).

Each process makes `--calls` calls of `lumatra.reconstruct` on the same
sinograms (the first one plans; the later ones take the kept plan) and
reports the first call's time over the median of the later ones. The
processes run one after the other, each fresh, with a cache folder of the
benchmark's own (a temporary XDG_CACHE_HOME, removed at the end).

    /usr/bin/python3 bench/bench_wisdom.py [--angles 1500] [--det 2048]
        [--slices 32] [--calls 5] [--processes 5] [--threads 0]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(HERE), "python")

CHILD = r"""
import json, resource, sys, time
import numpy as np
import lumatra
n_ang, n_det, n_slices, calls, threads = map(int, sys.argv[1:6])
sino = np.random.default_rng(0).random((n_slices, n_ang, n_det), dtype=np.float32)
def usage():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_minflt, r.ru_utime + r.ru_stime, r.ru_stime
times, faults, cpu, system = [], [], [], []
for _ in range(calls):
    f, c, k = usage()
    t = time.perf_counter()
    lumatra.reconstruct(sino, threads=threads)
    times.append(time.perf_counter() - t)
    f1, c1, k1 = usage()
    faults.append(f1 - f)
    cpu.append(c1 - c)
    system.append(k1 - k)
t = time.perf_counter()
p = lumatra.Plan(n_ang, n_det, threads=threads)
plan_s = time.perf_counter() - t
p.close()
print(json.dumps(dict(times=times, faults=faults, cpu=cpu, system=system, plan_again=plan_s)))
"""


def processor():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    except OSError:
        return "unknown processor"
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    return "{} ({} CPUs)".format(fields.get("Model name", "?").strip(),
                                 fields.get("CPU(s)", "?").strip())


def run_child(args, env):
    r = subprocess.run([sys.executable, "-c", CHILD, str(args.angles), str(args.det),
                        str(args.slices), str(args.calls), str(args.threads)],
                       env=env, capture_output=True, text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def summary(ratios):
    return "{:.3f} (min {:.3f}, max {:.3f}, n {})".format(statistics.median(ratios), min(ratios),
                                                         max(ratios), len(ratios))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--angles", type=int, default=1500)
    ap.add_argument("--det", type=int, default=2048)
    ap.add_argument("--slices", type=int, default=32)
    ap.add_argument("--calls", type=int, default=5)
    ap.add_argument("--processes", type=int, default=5)
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()
    if args.calls < 3:
        ap.error("--calls needs at least 3 (a first call and two later ones)")
    cache = tempfile.mkdtemp(prefix="bench-wisdom-")
    env = dict(os.environ, XDG_CACHE_HOME=cache,
               PYTHONPATH=PYTHON_DIR + os.pathsep + os.environ.get("PYTHONPATH", ""))
    env.pop("LUMATRA_WISDOM", None)
    env.pop("LUMATRA_WISDOM_CACHE", None)
    print("processor:", processor())
    print("command:", " ".join([os.path.relpath(sys.argv[0])] + sys.argv[1:]))
    print("geometry: {} angles x {} elements, {} slices per call, threads {}".format(
        args.angles, args.det, args.slices, args.threads or "all"))
    try:
        rows = []
        for label, extra, n in (("cache off", {"LUMATRA_WISDOM_CACHE": "off"}, args.processes),
                                ("cache cold (first process)", {}, 1),
                                ("cache warm", {}, args.processes)):
            ratios, extra_s, later, faults, cpu = [], [], [], [], []
            for _ in range(n):
                res = run_child(args, dict(env, **extra))
                t = res["times"]
                rest = statistics.median(t[1:])
                ratios.append(t[0] / rest)
                extra_s.append(t[0] - rest)
                later.append(rest)
                faults.append((res["faults"][0], statistics.median(res["faults"][1:])))
                cpu.append((res["cpu"][0] / statistics.median(res["cpu"][1:]),
                            res["system"][0], statistics.median(res["system"][1:])))
            rows.append((label, ratios, extra_s, later, faults, cpu))
        print()
        # Page faults (minor, of the process, per call) and the process's CPU
        # time (all threads, user + system): the first touch of working
        # memory is kernel time, and a loaded machine blurs these less than
        # it blurs wall times.
        print("{:28s} {:40s} {:>16s} {:>12s} {:>22s} {:>34s} {:>20s}".format(
            "", "first call / later (median, range)", "first - later s", "later s",
            "page faults first/later", "CPU time first/later (median, range)",
            "system s first/later"))
        for label, ratios, extra_s, later, faults, cpu in rows:
            print("{:28s} {:40s} {:16.3f} {:12.3f} {:>22s} {:>34s} {:>20s}".format(
                label, summary(ratios), statistics.median(extra_s), statistics.median(later),
                "{:.0f} / {:.0f}".format(statistics.median(f[0] for f in faults),
                                         statistics.median(f[1] for f in faults)),
                summary([c[0] for c in cpu]),
                "{:.2f} / {:.2f}".format(statistics.median(c[1] for c in cpu),
                                         statistics.median(c[2] for c in cpu))))
    finally:
        shutil.rmtree(cache, ignore_errors=True)


if __name__ == "__main__":
    main()
