#!/usr/bin/python3
"""How OpenMP's idle threads wait, and what it costs on a shared machine:
the same reconstructions on every core in fresh processes, with the Python
package's setting (idle threads sleep: OMP_WAIT_POLICY=PASSIVE unless the
caller chose) against the runtime's own default (they spin 300000 times
first) and OMP_WAIT_POLICY=ACTIVE, with 0 and more competing busy processes.

    /usr/bin/python3 bench/bench_waiting.py [--competitors 0,2] [--rounds 2]

Cases per process (the plan made before timing; median, lowest and highest
of the repetitions, ms): one slice of 512 x 360 (40 repetitions), one slice
of 2048 x 1500 (9), 30 slices of 1024 x 720 (5). A competitor is a shell
loop that keeps one core busy, as another user's job does. The settings are
measured in turn, `--rounds` times, so that a changing load weighs on each;
the machine's cores and its load are printed with each row.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYDIR = os.path.join(HERE, "..", "python")

CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np, lumatra
from lumatra import phantom
out = []
for n, na, slices, reps in ((512, 360, 1, 40), (2048, 1500, 1, 9), (1024, 720, 30, 5)):
    th = np.arange(na) * np.pi / na
    s = phantom.sinogram(phantom.shepp_logan(0.45 * n), th, n).astype(np.float32)
    v = np.repeat(s[None], slices, 0)
    with lumatra.Plan(na, n, th, threads=0, planning="estimate") as p:
        p.reconstruct(v)
        t = []
        for i in range(reps):
            a = time.perf_counter()
            p.reconstruct(v)
            t.append(time.perf_counter() - a)
    out.append("%.1f (%.1f-%.1f)" % (1e3 * np.median(t), 1e3 * min(t), 1e3 * max(t)))
print(" | ".join(out))
"""

SETTINGS = [
    ("package (passive)", {}),
    ("runtime default (spin 300000)", {"GOMP_SPINCOUNT": "300000"}),
    ("OMP_WAIT_POLICY=active", {"OMP_WAIT_POLICY": "active"}),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--competitors", default="0,2")
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()
    print(f"nproc {os.cpu_count()}; "
          "ms: 512 x 360 one slice | 2048 x 1500 one slice | 1024 x 720 30 slices")
    print("| competitors | setting | load | 512 x 360, 1 | 2048 x 1500, 1 | 1024 x 720, 30 |")
    print("|---:|---|---:|---|---|---|")
    for k in (int(v) for v in a.competitors.split(",")):
        busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(k)]
        try:
            time.sleep(1)
            for _ in range(a.rounds):
                for name, extra in SETTINGS:
                    env = {n: v for n, v in os.environ.items()
                           if n not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
                    env.update(extra)
                    load = os.getloadavg()[0]
                    done = subprocess.run([sys.executable, "-c", CHILD, PYDIR], env=env,
                                          capture_output=True, text=True, timeout=900)
                    if done.returncode != 0:
                        sys.exit(done.stderr)
                    cells = done.stdout.strip()
                    print(f"| {k} | {name} | {load:.1f} | {cells} |", flush=True)
        finally:
            for b in busy:
                b.kill()
                b.wait()


if __name__ == "__main__":
    main()
