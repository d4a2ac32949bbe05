#!/usr/bin/python3
"""A cluster rehearsal on simulated hosts: network namespaces on this machine,
one for the scheduler and the client ("head") and one per worker host, joined
by veth pairs on a bridge, every address inside those namespaces (none is
reached outside them). Each host's worker is pinned to cores of its own, as
if it were a machine of its own; the scan and the output are on a file
system every host sees (this machine's, as a shared file system would be).

It measures how the tool's slices per second grow with the hosts, and runs
the faults a cluster meets: a worker killed, a host's link cut, a host's link
that delays every packet (a VDE hub and wirefilter spliced into it), a host
whose scratch disk fills (each host has its own small tmpfs as Dask's local
folder and TMPDIR, in a mount namespace of its own), the shared file system
that fills under the output, the scheduler killed. Each run ends with the
bits of an undisturbed run, or fails with the cause named, within a bound
(`--connect-timeout`). Every host has a hostname of its own (a UTS
namespace), so the messages name it as they would on a real cluster.

Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN) for `ip netns` and the
mounts; without it, it says so and exits 0, skipping (so does the delaying
link's fault without vde_switch and wirefilter, Debian's vde2). Everything
it makes (namespaces, bridges, taps, mounts, processes) is removed at the
end, also after Ctrl-C.

It also sets the dry run's plan (the run's own command with --dry-run)
against the runs: bytes read and written per worker from their
/proc/PID/io, and the time of the whole command on fresh workers; and it
runs the engine alone on one host and on every host at once, the ceiling
that this one machine's shared caches, memory and load put on the ratio.

    LUMATRA_LIB=build/libLumatraIDL.so PYTHONPATH=python \\
        /usr/bin/python3 bench/rehearse_hosts.py --hosts 3 --cores-per-host 4 \\
        --det 1024 --angles 720 --rows 480 --reps 3 --fault-after 1.5

A larger scan of one's own, part of its rows, uint16 on a disk folder:
`--scan SCAN --select 0:1024 --dtype uint16 --memory 3G --dir FOLDER`.
"""

import argparse
import contextlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_cluster_tool import write_scan  # the same scan as the tool's cluster benchmark

PREFIX = "lmtr"            # names of the namespaces, bridge and links made here
NET = "10.213.77"          # the simulated hosts' addresses, inside their namespaces only
PORT = 8786


def sh(*cmd, check=True, **kw):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True, **kw)


def ns_cmd(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


class Hosts:
    """The head and N worker hosts: namespaces, bridge, veths, addresses."""

    def __init__(self, n):
        self.n = n
        self.bridge = f"{PREFIX}br0"
        self.names = [f"{PREFIX}-head"] + [f"{PREFIX}-h{i}" for i in range(1, n + 1)]
        self.addr = {ns: f"{NET}.{k + 1}" for k, ns in enumerate(self.names)}
        self.procs = []
        self.delays = {}   # host -> (bridge, taps, process groups) of its delaying path

    def up(self):
        self.down()
        sh("ip", "link", "add", self.bridge, "type", "bridge")
        sh("ip", "link", "set", self.bridge, "up")
        for k, ns in enumerate(self.names):
            outer, inner = f"{PREFIX}o{k}", f"{PREFIX}i{k}"
            sh("ip", "netns", "add", ns)
            sh("ip", "link", "add", outer, "type", "veth", "peer", "name", inner)
            sh("ip", "link", "set", inner, "netns", ns)
            sh("ip", "link", "set", outer, "master", self.bridge)
            sh("ip", "link", "set", outer, "up")
            sh(*ns_cmd(ns, "ip", "addr", "add", f"{self.addr[ns]}/24", "dev", inner))
            sh(*ns_cmd(ns, "ip", "link", "set", inner, "up"))
            sh(*ns_cmd(ns, "ip", "link", "set", "lo", "up"))

    def link(self, k):
        return f"{PREFIX}i{k}"

    def cut(self, k):
        """Host k's link down (inside its namespace): nothing goes in or out."""
        sh(*ns_cmd(self.names[k], "ip", "link", "set", self.link(k), "down"))

    def mend(self, k):
        sh(*ns_cmd(self.names[k], "ip", "link", "set", self.link(k), "up"))

    def delay_path(self, k, folder, ms, jitter):
        """A second way onto the bridge for host k that delays every packet
        by `ms` (+- `jitter`) milliseconds each way: its own bridge with tap
        A, a VDE hub on A, wirefilter between the hub and tap B on the
        network's bridge. Unused until `delay(k)` moves the host's link onto
        it (ip netns keeps the tap devices in this namespace)."""
        bridge, a, b = f"{PREFIX}bd{k}", f"{PREFIX}ta{k}", f"{PREFIX}tb{k}"
        sock = os.path.join(folder, f"vde-{k}")
        sh("ip", "link", "add", bridge, "type", "bridge")
        for tap in (a, b):
            sh("ip", "tuntap", "add", "dev", tap, "mode", "tap")
            sh("ip", "link", "set", tap, "up")
        sh("ip", "link", "set", a, "master", bridge)
        sh("ip", "link", "set", b, "master", self.bridge)
        sh("ip", "link", "set", bridge, "up")
        groups = []
        self.delays[k] = (bridge, (a, b), groups)
        # Each in a process group of its own under a stdin that never ends
        # (both leave at its end of file), ended by its group id.
        for what, cmd in (("switch", f"vde_switch --hub --tap {a} --sock {sock}"),
                          ("wirefilter", f"wirefilter -v {sock}:tap://{b} -d {ms:g}+{jitter:g}")):
            cmd = "sleep infinity | " + cmd
            log = open(os.path.join(folder, f"vde-{k}-{what}.log"), "w")
            p = subprocess.Popen(["sh", "-c", cmd], stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True)
            groups.append(p)
            deadline = time.monotonic() + 10
            while what == "switch" and not os.path.exists(os.path.join(sock, "ctl")):
                if time.monotonic() > deadline or p.poll() is not None:
                    raise RuntimeError(f"vde_switch did not start: see {log.name}")
                time.sleep(0.05)
        time.sleep(0.3)

    def delay(self, k, on=True):
        """Host k's link through its delaying path (or back on the bridge)."""
        sh("ip", "link", "set", f"{PREFIX}o{k}", "master",
           self.delays[k][0] if on else self.bridge)

    def round_trip(self, k):
        """The median of three round trips from the head to host k, in ms: a
        TCP connect to a port nobody listens on comes back refused after one
        (there is no ping on every machine)."""
        probe = ("import socket, statistics, time\n"
                 "t = []\n"
                 "for _ in range(3):\n"
                 "    s = socket.socket(); s.settimeout(20); t0 = time.perf_counter()\n"
                 "    try: s.connect(('%s', 9))\n"
                 "    except OSError: pass\n"
                 "    t.append(time.perf_counter() - t0); s.close()\n"
                 "print(f'{1e3 * statistics.median(t):.0f}')" % self.addr[self.names[k]])
        out = sh(*ns_cmd(self.names[0], sys.executable, "-c", probe), check=False).stdout
        return f"{out.strip()} ms round trip" if out.strip() else "no answer"

    def fill_scratch(self, k, pid):
        """Host k's scratch disk filled to the last block (from inside the
        mount namespace of its worker, process `pid`)."""
        sh("nsenter", "-t", str(pid), "-m", "sh", "-c",
           f"cat /dev/zero > {self.scratch(k)}/filler", check=False)

    def scratch(self, k):
        return f"/run/{PREFIX}-scratch-{k}"

    def start(self, k, cmd, env, cores=None, scratch_size=None):
        full = (["taskset", "-c", cores] if cores else []) + cmd
        if k > 0:
            # A host of its own: its hostname (UTS namespace) and, given a
            # size, its own scratch disk (a tmpfs in the mount namespace that
            # `ip netns exec` gives each command) as Dask's folder and TMPDIR.
            setup = f"hostname {self.names[k]}"
            if scratch_size:
                d = self.scratch(k)
                setup += (f" && mkdir -p {d} && mount -t tmpfs -o size={scratch_size} "
                          f"{PREFIX}-scratch {d}")
                env = dict(env, TMPDIR=d)
                full = [x if x != "SCRATCH" else d for x in full]
            full = ["unshare", "-u", "sh", "-c", setup + ' && exec "$@"', "-", *full]
        p = subprocess.Popen(ns_cmd(self.names[k], *full), env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(p.pid, signal.SIGKILL)
        for p in self.procs:
            with contextlib.suppress(Exception):
                p.wait(timeout=20)
        self.procs = []

    def down(self):
        self.stop_all()
        for k, (bridge, taps, groups) in list(self.delays.items()):
            for p in groups:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.killpg(p.pid, signal.SIGKILL)
                with contextlib.suppress(Exception):
                    p.wait(timeout=20)
            for dev in (*taps, bridge):
                sh("ip", "link", "del", dev, check=False)
        self.delays.clear()
        for k in range(1, self.n + 1):
            with contextlib.suppress(OSError):
                os.rmdir(self.scratch(k))   # its tmpfs was its worker's alone
        for ns in self.names:
            sh("ip", "netns", "del", ns, check=False)
        sh("ip", "link", "del", self.bridge, check=False)


def io_of(pid):
    """(bytes read, bytes written) by a process so far (/proc/PID/io)."""
    out = {}
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                k, v = line.split(":")
                out[k] = int(v)
    except OSError:
        return 0, 0
    return out.get("rchar", 0), out.get("wchar", 0)


def planned(cmd, env):
    """The dry run's figures for the cluster: {'seconds', 'read', 'written'}
    per worker, from the plan that `cmd` (the run's command with --dry-run)
    prints, and its text."""
    import re

    text = subprocess.run(cmd, env=env, capture_output=True, text=True).stdout
    units = {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}

    def size(m):
        return float(m.group(1)) * units[m.group(2)]
    got = {}
    m = re.search(r"reads ([0-9.e+]+) (B|kB|MB|GB|TB) of the scan", text)
    if m:
        got["read"] = size(m)
    m = re.search(r"writes ([0-9.e+]+) (B|kB|MB|GB|TB) of the output", text)
    if m:
        got["written"] = size(m)
    m = re.search(r"expected about ([0-9.]+) s", text)
    if m:
        got["seconds"] = float(m.group(1))
    got["text"] = text
    return got


ENGINE_ALONE = """
import sys, time
import numpy as np
import lumatra
n_ang, n_det, threads = (int(x) for x in sys.argv[1:4])
seconds = float(sys.argv[4])
sino = np.zeros((4 * threads, n_ang, n_det), np.float32)
with lumatra.Plan(n_ang, n_det, planning="estimate", threads=threads) as plan:
    plan.reconstruct(sino)
    done, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        plan.reconstruct(sino)
        done += len(sino)
    print(done / (time.perf_counter() - t0))
"""


def engine_alone(n_ang, n_det, threads, cores, seconds=4.0):
    """Slices per second of the engine alone (no Dask, no reading or
    storing) in one process per entry of `cores` (a taskset list), all at
    once: what the simulated hosts can give when only this machine's shared
    caches and memory stand between them."""
    procs = [subprocess.Popen(["taskset", "-c", c, sys.executable, "-c", ENGINE_ALONE,
                               str(n_ang), str(n_det), str(threads), str(seconds)],
                              stdout=subprocess.PIPE, text=True) for c in cores]
    return [float(p.communicate(timeout=300)[0]) for p in procs]


def digest(path, block=8):
    """The SHA-1 of an output's volume, read a few slices at a time (a
    rehearsal's volume need not fit in memory twice)."""
    import hashlib

    import h5py

    h = hashlib.sha1()
    with h5py.File(path, "r") as f:
        d = f["/volume"]
        for z in range(0, d.shape[0], block):
            h.update(np.ascontiguousarray(d[z:z + block]).tobytes())
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--hosts", type=int, default=3)
    ap.add_argument("--cores-per-host", type=int, default=4)
    ap.add_argument("--det", type=int, default=1024)
    ap.add_argument("--angles", type=int, default=720)
    ap.add_argument("--rows", type=int, default=192)
    ap.add_argument("--scan", default=None,
                    help="an existing exchange-layout scan (HDF5) instead of one made here")
    ap.add_argument("--select", default=None, metavar="A:B",
                    help="the rows to reconstruct (the tool's --rows); default all")
    ap.add_argument("--dtype", default="float32", choices=("float32", "uint16"))
    ap.add_argument("--memory", default=None,
                    help="the tool's --memory: what each worker node may hold")
    ap.add_argument("--reps", type=int, default=3,
                    help="repetitions of the scaling runs (each: 1 host, then every host)")
    ap.add_argument("--timeout", type=float, default=5.0, help="--connect-timeout of the runs")
    ap.add_argument("--dir", default=None,
                    help="the shared file system's folder (default: a temporary one in /dev/shm, "
                         "so that the engine, not this machine's one disk, is the bound)")
    ap.add_argument("--skip-faults", action="store_true")
    ap.add_argument("--verbose", action="store_true", help="print the dry run's plan too")
    ap.add_argument("--only-faults", action="store_true",
                    help="no scaling runs: one undisturbed run on every host, then the faults")
    ap.add_argument("--fault-after", type=float, default=2.5,
                    help="seconds from a run's start to its fault (after the workers' check)")
    ap.add_argument("--delay-ms", type=float, default=200.0,
                    help="the delaying link's delay each way, milliseconds")
    ap.add_argument("--jitter-ms", type=float, default=50.0)
    ap.add_argument("--scratch-size", default="256M",
                    help="each host's scratch disk (a tmpfs), as mount's size= takes it")
    a = ap.parse_args()
    if shutil.which("ip") is None or sh("ip", "netns", "add", f"{PREFIX}-probe",
                                        check=False).returncode != 0:
        print("skipped: network namespaces cannot be made here (needs root and iproute2)")
        return 0
    sh("ip", "netns", "del", f"{PREFIX}-probe", check=False)
    ncores = os.cpu_count()
    # Cores 0-1 for the head (the scheduler and the client), the others
    # shared out; on a machine with fewer, the hosts share cores (the
    # scaling is then the machine's, not the cluster's: said below).
    head_cores = "0-1" if ncores > 2 else "0"
    first_host_core = min(2, ncores - 1)
    need = 2 + a.hosts * a.cores_per_host
    if need > ncores:
        a.cores_per_host = max(1, (ncores - first_host_core) // a.hosts)
        print(f"note: {ncores} cores here: {a.cores_per_host} per host"
              + ("" if ncores - first_host_core >= a.hosts else ", the hosts sharing cores"))
    hosts = Hosts(a.hosts)
    env = dict(os.environ, LUMATRA_THREADS=str(a.cores_per_host), OMP_WAIT_POLICY="PASSIVE",
               DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL=f"{max(3, 2 * a.timeout):g}s",
               DASK_DISTRIBUTED__WORKER__HEARTBEAT_INTERVAL="1s",
               DASK_DISTRIBUTED__COMM__TIMEOUTS__TCP=f"{max(11, a.timeout):g}s",
               DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT=f"{a.timeout:g}s")
    py = sys.executable
    base = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    folder = tempfile.mkdtemp(prefix="lumatra-rehearsal-", dir=a.dir or base)
    scheduler_addr = None
    results = []

    def cores_of(k):
        span = max(1, ncores - first_host_core)
        lo = first_host_core + ((k - 1) * a.cores_per_host) % span
        return f"{lo}-{min(ncores - 1, lo + a.cores_per_host - 1)}"

    def start_cluster(n_hosts):
        nonlocal scheduler_addr
        hosts.stop_all()
        head = hosts.names[0]
        scheduler_addr = f"tcp://{hosts.addr[head]}:{PORT}"
        hosts.start(0, [py, "-m", "distributed.cli.dask_scheduler", "--host", hosts.addr[head],
                        "--port", str(PORT), "--dashboard-address", f"{hosts.addr[head]}:0"],
                    env, head_cores)
        time.sleep(1.5)
        workers = []
        for k in range(1, n_hosts + 1):
            workers.append(hosts.start(k, [py, "-m", "distributed.cli.dask_worker",
                                           scheduler_addr, "--host", hosts.addr[hosts.names[k]],
                                           "--nthreads", "2", "--no-dashboard", "--no-nanny",
                                           "--local-directory", "SCRATCH"], env, cores_of(k),
                                      scratch_size=a.scratch_size))
        # wait for the workers, from inside the head's namespace
        probe = (f"import distributed; c = distributed.Client('{scheduler_addr}', timeout=30); "
                 f"c.wait_for_workers({n_hosts}, timeout=120); c.close()")
        sh(*ns_cmd(hosts.names[0], py, "-c", probe), env=env, timeout=180)
        return workers

    def recon_cmd(out, extra=(), cores=None):
        return ns_cmd(hosts.names[0], "taskset", "-c", cores or head_cores, py, "-m", "lumatra", "recon",
                      scan, "-o", out, "--scheduler", scheduler_addr, "--connect-timeout",
                      f"{a.timeout:g}", "-v", "--no-preview", "--planning", "estimate", *extra)

    def recon(out, extra=(), during=None, budget=600):
        cmd = recon_cmd(out, extra)
        t = time.monotonic()
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        if during is not None:
            during(p)
        try:
            _, err = p.communicate(timeout=budget)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise
        return p.returncode, time.monotonic() - t, err

    try:
        hosts.up()
        if a.scan:
            scan = os.path.abspath(a.scan)
            import h5py

            with h5py.File(scan, "r") as f:
                n_ang, n_rows, n_det = f["/exchange/data"].shape
        else:
            scan = os.path.join(folder, "scan.h5")
            n_ang, n_rows, n_det = a.angles, a.rows, a.det
            write_scan(scan, n_ang, n_rows, n_det)
        chosen = ("--rows", a.select) if a.select else ()
        selected = len(range(n_rows)[slice(*(int(x) if x else None
                                             for x in a.select.split(":")))]) \
            if a.select else n_rows
        job = (*chosen, "--dtype", a.dtype, *(("--memory", a.memory) if a.memory else ()))
        print(f"{a.hosts} simulated hosts of {a.cores_per_host} cores (namespaces, veth, a "
              f"bridge); scan {n_ang} x {n_rows} x {n_det} uint16, {selected} rows "
              f"reconstructed; output HDF5 ({a.dtype}) in {folder}")
        print("  " + sh("uptime").stdout.strip())
        ref = None
        counts = [a.hosts] if a.only_faults else sorted({1, a.hosts})
        rates = {n: [] for n in counts}      # slices/s of the runs on warm workers
        fresh = {n: [] for n in counts}      # seconds of the first run on fresh workers
        plans, moved, where = {}, {}, {}   # where: the client's own account of its time
        for rep in range(a.reps):
            for n in counts:
                workers = start_cluster(n)
                if n not in plans:
                    # measured on a host's cores, as on one of the nodes
                    plans[n] = planned(recon_cmd(os.path.join(folder, "plan.h5"),
                                                 ("--dry-run", *job), cores_of(1)), env)
                # the first run on fresh workers (their plans made, as a new
                # job's), then one on the same workers (plans kept)
                for run in range(1 if a.only_faults else 2):
                    out = os.path.join(folder, f"vol-{n}-{rep}-{run}.h5")
                    before = [io_of(w.pid) for w in workers]
                    status, seconds, err = recon(out, job)
                    after = [io_of(w.pid) for w in workers]
                    if status != 0:
                        raise SystemExit(f"the run on {n} host(s) failed: {err}")
                    spent = [ln for ln in err.splitlines() if ln.startswith("busy:")]
                    if spent:
                        where[n, run] = spent[-1]
                    if run == 0:
                        fresh[n].append(seconds)
                        moved[n] = (max(x[0] - y[0] for x, y in zip(after, before)),
                                    max(x[1] - y[1] for x, y in zip(after, before)))
                    if run == 1 or a.only_faults:
                        rates[n].append(selected / seconds)
                    got = digest(out)
                    for done in (out, out + ".log.json"):
                        os.unlink(done)
                    if ref is None:
                        ref = got
                    elif got != ref:
                        raise SystemExit(f"the run on {n} host(s) gave other bits")
        for n in counts:
            r = rates[n]
            print(f"  {n} host(s): {statistics.median(r):.1f} slices/s (median of {len(r)} "
                  f"run(s) on warm workers, {min(r):.1f}-{max(r):.1f}); first run on fresh "
                  f"workers {statistics.median(fresh[n]):.2f} s (median, "
                  f"{min(fresh[n]):.2f}-{max(fresh[n]):.2f})", flush=True)
            plan = plans[n]
            for run, what in ((0, "fresh"), (1, "warm")):
                if (n, run) in where:
                    print(f"    the client's time, last run on {what} workers: {where[n, run]}")
            if a.verbose:
                print("    " + "\n    ".join(ln for ln in plan["text"].splitlines()
                                              if ln.startswith("cluster:")))
            for what, measured, how in (
                    ("seconds", statistics.median(fresh[n]),
                     "the first run's on fresh workers, whole command, median"),
                    ("read", moved[n][0], "the busiest worker's"),
                    ("written", moved[n][1], "the busiest worker's")):
                if plan.get(what):
                    print(f"    plan's {what} per worker {plan[what]:.4g}, measured "
                          f"{measured:.4g} ({how}; {measured / plan[what]:.2f}x)")
        if a.hosts > 1 and not a.only_faults:
            hosts.stop_all()
            one = engine_alone(n_ang, n_det, a.cores_per_host, [cores_of(1)])
            every = engine_alone(n_ang, n_det, a.cores_per_host,
                                 [cores_of(k) for k in range(1, a.hosts + 1)])
            print(f"  the engine alone (no Dask, no reading or storing), a process a host: "
                  f"1 host {one[0]:.1f} slices/s, {a.hosts} at once "
                  f"{' + '.join(f'{x:.1f}' for x in every)} = {sum(every) / one[0]:.2f}x: "
                  "this machine's ceiling for the ratio below (its hosts share one memory)")
            ratios = [x / y for x, y in zip(rates[a.hosts], rates[1])]
            print(f"  {a.hosts} hosts / 1 host: {statistics.median(ratios):.2f}x (median of "
                  f"{len(ratios)} repetitions, {min(ratios):.2f}-{max(ratios):.2f}; each "
                  "from the runs on warm workers)")
        print("  " + sh("uptime").stdout.strip())
        if a.skip_faults:
            return 0

        def fault(name, inject, expect=None, where=None, budget=300):
            """One run with `inject(workers)` at --fault-after seconds: the
            reference's bits, or (`expect`: exit status, words of the error)
            a failure naming its cause, within `budget` seconds."""
            workers = start_cluster(a.hosts)
            out = os.path.join(where or folder, f"fault-{len(results)}.h5")

            def during(p):
                time.sleep(a.fault_after)
                inject(workers)

            try:
                status, seconds, err = recon(out, ("--chunk-rows", "8", *job), during, budget)
            except subprocess.TimeoutExpired:
                status, seconds, err = None, budget, f"no end within {budget} s"
            if expect is None:
                ok = status == 0 and digest(out) == ref
                verdict = "same bits" if ok else f"FAILED (status {status}): {err.strip()[-300:]}"
            else:
                last = [ln for ln in err.splitlines() if ln.startswith("lumatra: error")]
                # the record of the interrupted run stays, as it should
                left = [n for n in os.listdir(os.path.dirname(out))
                        if n.startswith(os.path.basename(out))
                        and n != os.path.basename(out) + ".interrupted.log.json"]
                ok = status == expect[0] and bool(last) and all(w in last[-1] for w in expect[1])
                verdict = f"status {status}: {last[-1] if last else err.strip()[-200:]}"
                if status == 0:
                    verdict = ("FAILED: the run ended before the fault (give more --rows or a "
                               "smaller --fault-after)")
                if left:
                    ok = False
                    verdict += f"; LEFT BEHIND: {', '.join(left)}"
            for leftover in (out, out + ".log.json", out + ".interrupted.log.json"):
                if os.path.exists(leftover):
                    os.unlink(leftover)
            results.append((name, ok))
            print(f"  {name}: {verdict}, {seconds:.1f} s", flush=True)

        fault("a worker killed", lambda w: os.killpg(w[0].pid, signal.SIGKILL))
        fault("host 1's link cut", lambda w: hosts.cut(1))
        hosts.mend(1)
        if shutil.which("vde_switch") and shutil.which("wirefilter"):
            hosts.delay_path(1, folder, a.delay_ms, a.jitter_ms)
            rtt = [hosts.round_trip(1)]

            def delay_and_ping(w):
                hosts.delay(1)
                rtt.append(hosts.round_trip(1))

            fault(f"host 1's link delaying {a.delay_ms:g} +- {a.jitter_ms:g} ms each way",
                  delay_and_ping)
            print(f"    (from the head to host 1: {rtt[0]} directly, {rtt[1]} through it)")
            hosts.delay(1, on=False)
        else:
            print("  the delaying link: skipped (no vde_switch and wirefilter: Debian's vde2)")
        fault(f"host 1's scratch disk ({a.scratch_size}) filled",
              lambda w: hosts.fill_scratch(1, w[0].pid))
        # The shared file system under the output, a tmpfs with room for one
        # output and a quarter more, filled while the bands are stored.
        shared = os.path.join(folder, "shared-fs")
        os.makedirs(shared)
        room = int(1.25 * selected * n_det * n_det * (2 if a.dtype == "uint16" else 4)) + \
            (64 << 20)
        sh("mount", "-t", "tmpfs", "-o", f"size={room}", f"{PREFIX}-shared", shared)
        try:
            fault("the output's file system filled",
                  lambda w: sh("sh", "-c", f"cat /dev/zero > {shared}/filler", check=False),
                  expect=(5, ("no space left", f"{PREFIX}-h")), where=shared)
        finally:
            sh("umount", "-l", shared, check=False)
        fault("the scheduler killed", lambda w: os.killpg(hosts.procs[0].pid, signal.SIGKILL),
              expect=(8, ("lost the Dask scheduler",)))
        return 0 if all(ok for _, ok in results) else 1
    finally:
        hosts.down()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
