#!/usr/bin/python3
"""Live reconstruction at a detector's rate: latency, changes, the whole volume.

The latency: a sender thread pushes --angles projections of --det x
--frame-rows uint16 counts (2048 x 2048 by default: 8 MiB each) over ZeroMQ
on the loopback at --rate a second (120: 1 GB/s), stamping each with its
send time; `lumatra watch`'s session (lumatra.live.session) reads them,
corrects the three shown rows, adds them to the stream, and its view thread
takes snapshots as fast as they come. Reported: each projection's time from
its arrival at the source to the end of the first snapshot that includes it
(median, 99th percentile, max), the ingest rate reached, the source's lag
behind the sender at the start and at the end of the run (a lag that grows
is a backlog), and how long an axis change and a row change take to show
(asked half-way and three quarters through). --keep FILE also keeps every
frame in an exchange file as watch does (the disk then takes 1 GB/s).

The whole volume (--final-rows rows of the same scan): a scan file
of that size; `lumatra recon` on it; then the same scan sent at --rate into
a session that keeps the frames, and the volume made from them as watch
makes it: the time from the last projection's arrival to the volume
written (the keeper's last frames, then recon on the kept file), against
recon's on the scan file, the two in turn --reps times.

Not a test: run by hand, e.g.

    LUMATRA_LIB=build/libLumatraIDL.so PYTHONPATH=python \\
        /usr/bin/python3 bench/bench_stream.py --dir out/bench-stream
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import lumatra  # noqa: E402
import lumatra.phantom as ph  # noqa: E402
from lumatra import cli  # noqa: E402
from lumatra.live import simulate, sources  # noqa: E402
from lumatra.live.session import LiveSession  # noqa: E402


def processor():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, timeout=10).stdout
        model = [l.split(":", 1)[1].strip() for l in out.splitlines() if l.startswith("Model name")]
        return "{}, {} cores usable".format(model[0] if model else platform.processor(),
                                            lumatra._lib.lib.lumatra_usable_cores())
    except (OSError, subprocess.SubprocessError):
        return platform.processor()


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))] if v else float("nan")


class Scan:
    """Counts of a phantom: each frame row r holds row r of a stack of
    Shepp-Logan heads of varying size (a few distinct rows repeated), as a
    detector would count them: dark 100 plus 3000 * exp(-line integral)."""

    def __init__(self, n_ang, frame_rows, n_det, distinct=8):
        self.n_ang, self.rows, self.n_det = n_ang, frame_rows, n_det
        self.deg = np.arange(n_ang) * 180.0 / n_ang
        radii = np.linspace(0.30, 0.42, distinct) * n_det
        self.sino = np.stack([0.002 * ph.sinogram(ph.shepp_logan(r), self.deg, n_det,
                                                 degrees=True) for r in radii])
        self.counts = np.rint(100 + 3000 * np.exp(-self.sino)).astype(np.uint16)

    def frame(self, i):
        k = np.arange(self.rows) % self.counts.shape[0]
        return self.counts[k, i, :]  # a new array: (frame_rows, n_det)

    def events(self, n_fields=2):
        yield ("scan-start", {"kind": "scan-start", "shape": [self.rows, self.n_det],
                              "dtype": "<u2", "n_projections": self.n_ang})
        for i in range(n_fields):
            yield ("dark", i, float("nan"), np.full((self.rows, self.n_det), 100, np.uint16))
        for i in range(n_fields):
            yield ("flat", i, float("nan"), np.full((self.rows, self.n_det), 3100, np.uint16))
        for i in range(self.n_ang):
            yield ("projection", i, float(self.deg[i]), self.frame(i))
        yield ("scan-end", {"kind": "scan-end"})

    def write(self, path):
        import h5py

        with h5py.File(path + ".tmp", "w") as f:
            d = f.create_dataset("/exchange/data", (self.n_ang, self.rows, self.n_det), np.uint16,
                                 chunks=(1, min(16, self.rows), self.n_det))
            for i in range(self.n_ang):
                d[i] = self.frame(i)
            f["/exchange/data_white"] = np.full((2, self.rows, self.n_det), 3100, np.uint16)
            f["/exchange/data_dark"] = np.full((2, self.rows, self.n_det), 100, np.uint16)
            f["/exchange/theta"] = self.deg
            f["/exchange/theta"].attrs["units"] = "degrees"
        os.replace(path + ".tmp", path)


def wait_view(session, test, timeout=10.0):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        v = session.view
        if v is not None and test(v):
            return time.monotonic() - t0
        time.sleep(0.002)
    return float("nan")


def latency_run(a, keep=None):
    rows = [a.frame_rows // 4, a.frame_rows // 2, 3 * a.frame_rows // 4]
    # The sender is another process, as a detector's is: in this one its
    # frames' making would hold the interpreter's lock the session needs.
    sender_proc = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--sender", "--angles", str(a.angles),
         "--frame-rows", str(a.frame_rows), "--det", str(a.det), "--rate", str(a.rate)],
        stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(
            [os.path.join(os.path.dirname(HERE), "python"), os.environ.get("PYTHONPATH", "")])))
    address = sender_proc.stdout.readline().strip()
    src = sources.ZmqSource(address, "pull")
    session = LiveSession(src, rows=rows, center=a.det // 2, options={"threads": a.threads},
                          keep=keep, timeout=20)
    changes = {}

    def send():
        sender_proc.wait()

    def change():
        # Half-way: move the axis; three quarters: other rows.
        while session.counters["received"] < a.angles // 2:
            time.sleep(0.01)
        c = a.det // 2 + 3.0
        session.set_center(c)
        changes["axis_s"] = wait_view(session, lambda v: v["center"] == c)
        while session.counters["received"] < 3 * a.angles // 4:
            time.sleep(0.01)
        new_rows = [r + 7 for r in rows]
        session.set_rows(new_rows)
        changes["rows_s"] = wait_view(session, lambda v: v["rows"] == new_rows)

    sender = threading.Thread(target=send, daemon=True)
    changer = threading.Thread(target=change, daemon=True)
    cpu0 = time.process_time()
    t0 = time.monotonic()
    sender.start()
    changer.start()
    result = session.run()
    wall = time.monotonic() - t0
    cpu = time.process_time() - cpu0
    sender.join(30)
    changer.join(30)
    backlog = session.counters.get("backlog", 0)
    session.close()
    if keep and os.path.exists(keep):
        os.remove(keep)
    lat = session.latencies
    lags = session.lags
    n = max(1, len(lags) // 10)
    return {
        "result": result, "received": session.counters["received"],
        "latency_median_ms": statistics.median(lat), "latency_p99_ms": pct(lat, 99),
        "latency_max_ms": max(lat), "updates": len(session.update_times),
        "shown_median_ms": statistics.median(session.shown_latencies),
        "shown_p99_ms": pct(session.shown_latencies, 99),
        "ingest_per_s": session.counters["received"] / wall,
        "lag_first_tenth_ms": 1000 * statistics.median(lags[:n]),
        "lag_last_tenth_ms": 1000 * statistics.median(lags[-n:]),
        "axis_change_s": changes.get("axis_s"), "rows_change_s": changes.get("rows_s"),
        "keeper_backlog_at_end": backlog, "process_cpu_per_wall": cpu / wall,
    }


def final_run(a):
    scan = Scan(a.angles, a.final_rows, a.det)
    path = os.path.join(a.dir, "final-scan-{}x{}x{}.h5".format(a.angles, a.final_rows, a.det))
    if not os.path.exists(path):
        scan.write(path)
    common = ["--center", str(a.det // 2), "--threads", str(a.threads), "--overwrite", "-q",
              "--no-preview"]

    def recon_on_scan():
        t0 = time.monotonic()
        assert cli.main(["recon", path, "-o", os.path.join(a.dir, "recon.h5")] + common) == 0
        return time.monotonic() - t0

    def live_then_recon():
        keep = os.path.join(a.dir, "kept.h5")
        if os.path.exists(keep):
            os.remove(keep)
        tx = simulate.ZmqSender("tcp://127.0.0.1:0", "push")
        src = sources.ZmqSource(tx.address, "pull")
        session = LiveSession(src, rows=[a.final_rows // 2], center=a.det // 2,
                              options={"threads": a.threads}, keep=keep, timeout=20)
        t = threading.Thread(target=lambda: simulate.replay(scan.events(), tx, rate=a.rate),
                             daemon=True)
        t.start()
        session.run()
        arrival = session._arrivals[-1]
        ran = time.monotonic()
        kept = session.close()
        closed = time.monotonic()
        assert cli.main(["recon", kept, "-o", os.path.join(a.dir, "live.h5")] + common) == 0
        done = time.monotonic()
        t.join(10)
        tx.close()
        return done - arrival, (ran - arrival, closed - ran, done - closed)

    # In turn, so that the machine's load drifts over both alike.
    recon, live, parts = [], [], []
    for k in range(a.reps):
        recon.append(recon_on_scan())
        after, split = live_then_recon()
        live.append(after)
        parts.append(split)
    return {"recon_s": recon, "after_last_projection_s": live,
            "last_view_close_recon_s": parts,
            "ratio_median": statistics.median(live) / statistics.median(recon)}


def run_sender(a):
    """The sender process: binds, says where, waits for the watcher, sends."""
    scan = Scan(a.angles, a.frame_rows, a.det)
    tx = simulate.ZmqSender("tcp://127.0.0.1:0", "push", stamp=True)
    print(tx.address, flush=True)
    simulate.replay(scan.events(), tx, rate=a.rate)
    tx.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--sender", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--dir", default="bench-stream-out")
    p.add_argument("--det", type=int, default=2048)
    p.add_argument("--frame-rows", type=int, default=2048)
    p.add_argument("--angles", type=int, default=1500)
    p.add_argument("--rate", type=float, default=120.0)
    p.add_argument("--threads", type=int, default=0)
    p.add_argument("--runs", type=int, default=3, help="latency runs (default 3)")
    p.add_argument("--keep", action="store_true",
                   help="also a latency run keeping every frame on disk, as watch does")
    p.add_argument("--final-rows", type=int, default=64,
                   help="rows of the whole-volume comparison (default 64)")
    p.add_argument("--reps", type=int, default=3, help="repetitions of the whole-volume part")
    p.add_argument("--skip-final", action="store_true")
    p.add_argument("--json", help="write the figures here too")
    a = p.parse_args()
    if a.sender:
        return run_sender(a)
    os.makedirs(a.dir, exist_ok=True)
    print("# " + " ".join(sys.argv))
    print("# processor: " + processor())
    print("# {} projections of {} x {} uint16 at {:g}/s ({:.2f} GB/s), 3 live rows".format(
        a.angles, a.frame_rows, a.det, a.rate, a.rate * a.frame_rows * a.det * 2 / 1e9))
    report = {"command": " ".join(sys.argv), "processor": processor(), "latency": []}
    runs = [(None, "no frames kept")] * a.runs
    if a.keep:
        runs.append((os.path.join(a.dir, "kept-latency.h5"), "frames kept on disk"))
    print("run | kept | latency median / p99 / max ms | shown median / p99 ms | updates | "
          "ingest/s | lag first/last tenth ms | axis s | rows s | cpu/wall | load")
    for k, (keep, what) in enumerate(runs):
        r = latency_run(a, keep)
        r["what"] = what
        report["latency"].append(r)
        r["load_average"] = os.getloadavg()[0]
        # A change the run ended before showing has no time: printed as "-".
        changed = ["-" if r[key] is None else "{:.3f}".format(r[key])
                   for key in ("axis_change_s", "rows_change_s")]
        print("{} | {} | {:.0f} / {:.0f} / {:.0f} | {:.0f} / {:.0f} | {} | {:.1f} | {:.0f} / {:.0f} | "
              "{} | {} | {:.2f} | {:.1f}".format(
                  k + 1, what, r["latency_median_ms"], r["latency_p99_ms"], r["latency_max_ms"],
                  r["shown_median_ms"], r["shown_p99_ms"], r["updates"], r["ingest_per_s"], r["lag_first_tenth_ms"],
                  r["lag_last_tenth_ms"], changed[0], changed[1],
                  r["process_cpu_per_wall"], r["load_average"]), flush=True)
    if not a.skip_final:
        f = final_run(a)
        report["final"] = f
        print("whole volume, {} angles x {} rows x {}: lumatra recon {:.2f} s (runs {}); after "
              "the last projection {:.2f} s (runs {}); ratio {:.2f}".format(
                  a.angles, a.final_rows, a.det, statistics.median(f["recon_s"]),
                  ", ".join("{:.2f}".format(x) for x in f["recon_s"]),
                  statistics.median(f["after_last_projection_s"]),
                  ", ".join("{:.2f}".format(x) for x in f["after_last_projection_s"]),
                  f["ratio_median"]))
        print("  of which: the last view, closing the session (the keeper's last frames), recon "
              "on the kept frames: " + "; ".join("{:.2f} + {:.2f} + {:.2f} s".format(*p)
                                                 for p in f["last_view_close_recon_s"]))
    if a.json:
        with open(a.json, "w") as fh:
            json.dump(report, fh, indent=2)


if __name__ == "__main__":
    main()
