"""Reconstruction on a Dask cluster of local worker processes (loopback only):
the same bits as one process, plans reused per worker, a worker killed in the
middle of a run, bad data and an unreachable scheduler ending the run with a
clear message in bounded time."""

import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")
h5py = pytest.importorskip("h5py")

import dask  # noqa: E402
from distributed.diagnostics.plugin import SchedulerPlugin  # noqa: E402

import lumatra  # noqa: E402
from lumatra import cli  # noqa: E402
from lumatra import cluster as C  # noqa: E402

from conftest import disc_sinograms  # noqa: E402
from scan_fixtures import synthetic_scan, write_exchange  # noqa: E402
from tool_runs import MODE, PYTHON_DIR, child_env  # noqa: E402

# Same FFT plans in every process: the condition for bit-identity.
OPTS = dict(mode=MODE, planning="estimate")
FAST = ["--mode", MODE, "--planning", "estimate", "-q", "--no-preview"]
WAIT = 120  # seconds: the bound on every wait for a result (generous: CI machines may be small and busy)


@pytest.fixture(scope="module")
def local_cluster(tmp_path_factory):
    # No work stealing: each task then runs where the scheduler put it, so
    # the killed-worker tests can count exactly which tasks ran twice.
    with dask.config.set({"distributed.scheduler.work-stealing": False}):
        cl = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address=None,
                                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                      silence_logs=50, env={C.THREADS_ENV: "2"},
                                      # a killed worker leaves its folder behind: not in /tmp
                                      local_directory=str(tmp_path_factory.mktemp("workers")))
    yield cl
    cl.close(timeout=30)


@pytest.fixture
def client(local_cluster):
    # A killed worker's nanny starts a replacement; on a loaded machine that
    # can take minutes or time out, and the nanny then gives up: ask for the
    # second worker again rather than wait on one that will not come.
    local_cluster.scale(2)
    with distributed.Client(local_cluster, timeout=10) as c:
        c.wait_for_workers(2, timeout=3 * WAIT)
        yield c


def volume_sinograms(n_rows=16, n_ang=48, n_det=64, seed=3):
    """(n_rows, n_ang, n_det) float32, every row different."""
    rng = np.random.default_rng(seed)
    rows = []
    for _ in range(n_rows):
        discs = [(rng.uniform(-10, 10), rng.uniform(-10, 10), rng.uniform(2, 9))
                 for _ in range(3)]
        rows.append(disc_sinograms(discs, n_ang, n_det, n_det / 2 - 1.5))
    return np.array(rows, dtype=np.float32)


def compute(client, arr, **kw):
    return client.compute(arr, **kw).result(timeout=WAIT)


# ---------------------------------------------------------------- the lazy array

@pytest.mark.parametrize("layout, rows, chunk_rows, in_chunks", [
    ("projections", slice(None), 4, 5),    # input chunks that do not match the tasks'
    ("projections", slice(3, 16), 6, 16),  # odd first row; a last band of one row
    ("sinograms", slice(None), 2, 3),
    ("sinograms", slice(1, 14), 5, 4),     # an odd chunk_rows is rounded down to even
])
def test_lazy_slices_equal_one_call(client, layout, rows, chunk_rows, in_chunks):
    sino = volume_sinograms()
    center = 30.5
    want = lumatra.reconstruct(sino[rows], center=center, threads=3, **OPTS)
    if layout == "projections":
        data = da.from_array(np.ascontiguousarray(sino.transpose(1, 0, 2)),
                             chunks=(-1, in_chunks, -1))[:, rows, :]
    else:
        data = da.from_array(sino, chunks=(in_chunks, -1, -1))[rows]
    out = C.reconstruct_dask(data, center=center, sinograms=layout == "sinograms",
                             chunk_rows=chunk_rows, **OPTS)
    assert isinstance(out, da.Array) and out.shape == want.shape and out.dtype == np.float32
    k = chunk_rows - chunk_rows % 2
    assert all(c == k for c in out.chunks[0][:-1])
    got = compute(client, out)
    assert np.array_equal(got, want)


@pytest.mark.parametrize("store", ["hdf5", "zarr"])
@pytest.mark.parametrize("layout", ["projections", "sinograms"])
def test_lazy_slices_from_a_stored_array_read_their_own_rows(client, tmp_path, store, layout):
    """A dataset given as it is: one task per band, each reading its rows on
    its worker, whatever the chunks (here one angle per chunk, which a Dask
    array would rechunk across the cluster)."""
    sino = volume_sinograms()
    want = lumatra.reconstruct(sino, center=30.5, threads=3, **OPTS)
    arr = sino if layout == "sinograms" else np.ascontiguousarray(sino.transpose(1, 0, 2))
    chunks = (1,) + arr.shape[1:]
    if store == "hdf5":
        with h5py.File(tmp_path / "s.h5", "w") as f:
            f.create_dataset("d", data=arr, chunks=chunks, compression="gzip")
        f = h5py.File(tmp_path / "s.h5", "r")
        data = f["d"]
    else:
        import zarr

        data = zarr.open_array(str(tmp_path / "s.zarr"), mode="w", shape=arr.shape,
                               chunks=chunks, dtype=arr.dtype)
        data[:] = arr
    out = C.reconstruct_dask(data, center=30.5, sinograms=layout == "sinograms", chunk_rows=4,
                             **OPTS)
    assert len(out.__dask_graph__()) <= 3 * 4 + 1   # a task per band and its bookkeeping
    assert np.array_equal(compute(client, out), want)
    if store == "hdf5":
        f.close()


def test_one_plan_per_worker_process(client):
    """Eight tasks of a new geometry make at most one plan in each worker."""
    sino = volume_sinograms(n_rows=16, n_det=60)
    before = client.run(C.worker_stats)
    out = C.reconstruct_dask(sino, sinograms=True, chunk_rows=2, **OPTS)
    compute(client, out)
    after = client.run(C.worker_stats)
    tasks = {a: after[a]["tasks"] - before[a]["tasks"] for a in after}
    plans = {a: after[a]["plans_made"] - before[a]["plans_made"] for a in after}
    assert sum(tasks.values()) == 8
    for a in after:
        assert plans[a] == (1 if tasks[a] else 0), (tasks, plans)
    assert all(s["plans_cached"] <= 2 for s in after.values())


def test_bad_rows_fail_the_run_naming_them(client):
    sino = volume_sinograms()
    sino[9, 5, 7] = np.nan
    out = C.reconstruct_dask(sino, sinograms=True, chunk_rows=4, **OPTS)
    t0 = time.monotonic()
    with pytest.raises(C.ChunkError, match=r"rows 8\.\.11: .*(NaN|finite)") as e:
        compute(client, out)
    assert time.monotonic() - t0 < WAIT
    assert e.value.rows == (8, 12)
    assert e.value.code == lumatra.LumatraError.DATA


@pytest.mark.parametrize("shape, kw, message", [
    ((4, 48, 64), dict(sinograms=True, filter="nonesuch"), "filter"),
    ((4, 48, 64), dict(sinograms=True, progress=True), "progress"),
    ((48, 64), dict(sinograms=False), "shape"),
])
def test_bad_arguments_refused_before_any_task(shape, kw, message):
    with pytest.raises(lumatra.LumatraError, match=message):
        C.reconstruct_dask(np.zeros(shape, np.float32), **kw, **OPTS)


# ---------------------------------------------------------------- killed workers

class KillAfterFirst(SchedulerPlugin):
    """Kills (SIGKILL) the worker process that finished the first task whose
    key has `marker`, the moment the scheduler hears of it, and records
    which such tasks that worker held or was running then, and how many
    times each task finished."""

    def __init__(self, scheduler, marker, pids):
        self.scheduler = scheduler
        self.marker = marker
        self.pids = pids
        self.killed = None
        self.lost = set()
        self.finished = collections.Counter()

    def _ours(self, key):
        k = str(key)  # an array chunk's key arrives as the text "('name', i, 0, 0)"
        return (k[2:] if k.startswith("('") else k).startswith(self.marker)

    def transition(self, key, start, finish, *args, **kwargs):
        if finish != "memory" or not self._ours(key):
            return
        self.finished[key] += 1
        if self.killed is not None:
            return
        ws = next(iter(self.scheduler.tasks[key].who_has))
        self.killed = ws.address
        held = [ts.key for ts in ws.has_what] + [ts.key for ts in ws.processing]
        self.lost = {k for k in held if self._ours(k)}
        os.kill(self.pids[ws.address], signal.SIGKILL)


@pytest.fixture
def killer(client, local_cluster):
    pids = client.run(os.getpid)
    made = []

    def arm(marker):
        plugin = KillAfterFirst(local_cluster.scheduler, marker, pids)
        local_cluster.scheduler.add_plugin(plugin, name="lumatra-test-killer")
        made.append(plugin)
        return plugin

    yield arm
    for p in made:
        local_cluster.scheduler.remove_plugin(name="lumatra-test-killer")


def check_only_lost_retried(plugin, n_tasks):
    """The worker died holding work; only that work ran again."""
    assert plugin.killed is not None
    assert plugin.lost, "the killed worker held none of the tasks"
    assert len(plugin.finished) == n_tasks
    twice = {k for k, n in plugin.finished.items() if n > 1}
    assert twice <= plugin.lost
    assert sum(plugin.finished.values()) <= n_tasks + len(plugin.lost)


def test_killed_worker_costs_a_retry_of_its_chunks(client, killer):
    sino = volume_sinograms(n_rows=24)
    want = lumatra.reconstruct(sino, threads=2, **OPTS)
    out = C.reconstruct_dask(sino, sinograms=True, chunk_rows=2, **OPTS)
    plugin = killer(out.name)
    got = compute(client, out, optimize_graph=False)
    check_only_lost_retried(plugin, 12)
    assert np.array_equal(got, want)


# ---------------------------------------------------------------- the command

@pytest.fixture(scope="module")
def scan_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("scan") / "scan.h5"
    return write_exchange(path, synthetic_scan(n_det=64, n_angles=48, n_rows=16)).path


def read_volume(path):
    path = str(path)
    if path.endswith((".h5", ".nxs")):
        with h5py.File(path) as f:
            d = f["/volume" if path.endswith(".h5") else "/entry/data/data"]
            return d[()], {k: (v.tolist() if isinstance(v, np.ndarray) else v)
                           for k, v in d.attrs.items() if k != "command"}
    if path.endswith(".zarr"):
        import zarr

        root = zarr.open_group(path, mode="r")
        levels = [root[k][()] for k in sorted(root.array_keys())]
        return np.concatenate([a.ravel() for a in levels]), root.attrs["multiscales"]
    import tifffile

    if path.endswith(".tif"):
        with tifffile.TiffFile(path) as t:
            meta = t.shaped_metadata[0]
            return t.asarray(), {k: v for k, v in meta.items() if k != "command"}
    names = sorted(n for n in os.listdir(path) if n.endswith(".tif"))
    with open(os.path.join(path, "lumatra.json")) as f:
        meta = {k: v for k, v in json.load(f).items() if k != "command"}
    return np.stack([tifffile.imread(os.path.join(path, n)) for n in names]), meta


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if ".partial" in n)


def run(capsys, *argv):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("name, rows", [("vol.h5", "1:15"), ("vol.tif", "0:16:2"), ("vol", None),
                                        ("vol.nxs", None), ("vol.zarr", "2:16")])
def test_command_on_cluster_equals_one_process(client, local_cluster, scan_file, tmp_path,
                                               capsys, monkeypatch, name, rows):
    """The workers store their own bands (this process never writes a
    slice), and the volume is the one this process makes alone."""
    from lumatra.output.commit import Writer

    sel = ["--rows", rows] if rows else []
    one, many = tmp_path / "one", tmp_path / "many"
    one.mkdir()
    many.mkdir()
    s1, _, e1 = run(capsys, "recon", scan_file, "-o", one / name, "--threads", "3", *sel, *FAST)
    assert s1 == 0, e1

    def no_client_writes(self, first, block):
        raise AssertionError("the client wrote slices the workers should have stored")

    monkeypatch.setattr(Writer, "write", no_client_writes)
    s2, _, e2 = run(capsys, "recon", scan_file, "-o", many / name, "--chunk-rows", "4",
                    "--scheduler", local_cluster.scheduler_address, *sel, *FAST)
    monkeypatch.undo()
    assert s2 == 0, e2
    v1, m1 = read_volume(one / name)
    v2, m2 = read_volume(many / name)
    assert np.array_equal(v1, v2)
    assert m1 == m2
    assert leftovers(many) == []


@pytest.mark.parametrize("rows", [None, "3:13"])
def test_scan_of_tall_compressed_chunks_is_resliced_once(client, local_cluster, tmp_path,
                                                         capsys, rows):
    """Compressed chunks of every detector row of a projection: the workers
    copy the scan into sinogram order once (each chunk decompressed once)
    and the bands read that copy; the volume is this process's, and the
    copy is gone afterwards."""
    import h5py

    s = synthetic_scan(n_det=64, n_angles=48, n_rows=16)
    path = tmp_path / "tall.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("/exchange/data", data=s.projections, chunks=(1, 16, 64),
                         compression="gzip")
        f["/exchange/data_white"] = s.flats
        f["/exchange/data_dark"] = s.darks
        f["/exchange/theta"] = np.degrees(s.theta)
    sel = ["--rows", rows] if rows else []
    out = tmp_path / "out"
    out.mkdir()
    s1, _, e1 = run(capsys, "recon", path, "-o", out / "one.tif", "--threads", "2", *sel, *FAST)
    assert s1 == 0, e1
    fast = [f for f in FAST if f != "-q"]
    s2, _, e2 = run(capsys, "recon", path, "-o", out / "many.tif", "--chunk-rows", "4",
                    "--scheduler", local_cluster.scheduler_address, "-v", *sel, *fast)
    assert s2 == 0, e2
    assert "copied in sinogram order" in e2
    assert np.array_equal(read_volume(out / "one.tif")[0], read_volume(out / "many.tif")[0])
    assert not [n for n in os.listdir(out) if "reslice" in n or ".partial" in n]


def test_command_survives_a_killed_worker(client, local_cluster, killer, scan_file, tmp_path,
                                          capsys):
    s1, _, e1 = run(capsys, "recon", scan_file, "-o", tmp_path / "one.h5", "--threads", "2",
                    *FAST)
    assert s1 == 0, e1
    plugin = killer("lumatra-rows-")
    s2, _, e2 = run(capsys, "recon", scan_file, "-o", tmp_path / "many.h5", "--chunk-rows", "2",
                    "--scheduler", local_cluster.scheduler_address, *FAST)
    assert s2 == 0, e2
    check_only_lost_retried(plugin, 8)
    assert np.array_equal(read_volume(tmp_path / "one.h5")[0],
                          read_volume(tmp_path / "many.h5")[0])


def test_command_bad_band_fails_with_its_rows(local_cluster, tmp_path, capsys):
    """A damaged stretch of the file fails its band and the run, and leaves
    no output."""
    s = synthetic_scan(n_det=64, n_angles=48, n_rows=16)
    path = tmp_path / "damaged.h5"
    with h5py.File(path, "w") as f:
        d = f.create_dataset("/exchange/data", data=s.projections, chunks=(48, 2, 64),
                             compression="gzip")
        f["/exchange/data_white"] = s.flats
        f["/exchange/data_dark"] = s.darks
        f["/exchange/theta"] = np.degrees(s.theta)
        d.id.write_direct_chunk((0, 8, 0), b"these bytes are no deflate stream")
    t0 = time.monotonic()
    status, _, err = run(capsys, "recon", path, "-o", tmp_path / "vol.h5", "--chunk-rows", "4",
                         "--scheduler", local_cluster.scheduler_address, *FAST)
    assert time.monotonic() - t0 < WAIT
    assert status == cli.EXIT_INPUT, err
    assert "rows 8..11" in err and "cannot read" in err
    assert not (tmp_path / "vol.h5").exists() and leftovers(tmp_path) == []


def test_band_refuses_a_scan_other_than_the_clients(scan_file):
    source = cli._source_from_args(cli.build_parser().parse_args(["recon", scan_file, "-o", "x.h5"]))
    with pytest.raises(lumatra.scan.InputError, match="every worker sees"):
        C._band_task(source, cli.ReconOptions(mode=MODE, planning="estimate", threads=1), 0, 2, 1,
                     (48, 17, 64))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("target, message", [
    (None, "cannot reach the Dask scheduler"),            # nothing listens there
    ("missing/scheduler.json", "scheduler file .* does not exist"),
])
def test_unreachable_scheduler_fails_in_bounded_time(scan_file, tmp_path, capsys, target,
                                                     message):
    target = f"tcp://127.0.0.1:{free_port()}" if target is None else str(tmp_path / target)
    t0 = time.monotonic()
    status, _, err = run(capsys, "recon", scan_file, "-o", tmp_path / "vol.h5",
                         "--scheduler", target, "--connect-timeout", "2", *FAST)
    assert time.monotonic() - t0 < 20
    assert status == cli.EXIT_CLUSTER
    assert target in err and __import__("re").search(message, err), err
    assert not (tmp_path / "vol.h5").exists() and leftovers(tmp_path) == []
    with pytest.raises(C.ClusterError, match=message):
        C.connect(target, timeout=1).close()


@pytest.mark.parametrize("extra", [[], ["--center", "31+0.3*row", "--filter", "pixelmean"]],
                         ids=["plain", "tilted"])
def test_command_local_workers_and_progress(scan_file, tmp_path, extra):
    """`--workers 2` as a user runs it: a child process that starts its own
    cluster, a progress bar counting the tasks' slices, the same volume (a
    tilted axis too: rows moved as the single process moves them)."""
    if extra and MODE != "accurate":
        pytest.skip("the tilted case's filter is the accurate mode's")
    env = child_env()
    base = [sys.executable, "-m", "lumatra", "recon", str(scan_file), "--mode", MODE,
            "--planning", "estimate", "--no-preview", *extra]
    one = subprocess.run(base + ["-o", str(tmp_path / "one.h5"), "--threads", "2", "-q"],
                         env=env, capture_output=True, text=True, timeout=120)
    assert one.returncode == 0, one.stderr
    many = subprocess.run(base + ["-o", str(tmp_path / "many.h5"), "--workers", "2",
                                  "--threads", "1", "--chunk-rows", "4", "--progress"],
                          env=env, capture_output=True, text=True, timeout=120)
    assert many.returncode == 0, many.stderr
    assert "cluster: local, 2 workers, 4 tasks of up to 4 rows" in many.stderr
    # Standard error is a pipe here, as in a batch job: whole lines, no bar.
    assert "reconstructed 16 of 16 slices" in many.stderr
    assert np.array_equal(read_volume(tmp_path / "one.h5")[0],
                          read_volume(tmp_path / "many.h5")[0])


def test_worker_threads_from_the_environment(monkeypatch):
    monkeypatch.setenv(C.THREADS_ENV, "3")
    assert C.worker_threads() == 3 and C.worker_threads(5) == 5
    monkeypatch.setenv(C.THREADS_ENV, "many")
    with pytest.raises(lumatra.LumatraError, match="LUMATRA_THREADS"):
        C.worker_threads()
    monkeypatch.delenv(C.THREADS_ENV)
    assert C.worker_threads() == len(os.sched_getaffinity(0))


# ---------------------------------------------------------------- the same bits by default

class ListWriter:
    """Collects the slices the bands give, in any order."""

    def __init__(self, n):
        self.parts = {}
        self.n = n

    def write(self, first, slices):
        self.parts[first] = np.array(slices)

    def volume(self):
        vol = np.concatenate([self.parts[k] for k in sorted(self.parts)])
        assert len(vol) == self.n
        return vol


def test_default_planning_gives_the_clients_own_bits(client, local_cluster, scan_file):
    """With measured planning (the default) every worker plans from the
    client's wisdom, so the cluster's volume is the one this process makes."""
    from lumatra import options as O, pipeline, stages

    source = cli._source_from_args(cli.build_parser().parse_args(["recon", scan_file, "-o", "x"]))
    opts = O.ReconOptions(mode=MODE)
    assert opts.planning == "measure"
    with lumatra.scan.open_scan(source) as scan:
        rows = range(scan.n_rows)
        expect = (scan.n_angles, scan.n_rows, scan.n_det)
        here = ListWriter(len(rows))
        with O.make_plan(scan, opts) as plan:
            pipeline.run_recon(scan, opts, rows, here, plan, stages.band_plan(len(rows), 4))
    there = ListWriter(len(rows))
    C.run_recon(source, opts, rows, there, scheduler=local_cluster.scheduler_address,
                chunk_rows=2, expect=expect)
    assert np.array_equal(here.volume(), there.volume())
    stats = client.run(C.worker_stats)
    assert all(s["wisdom"] for s in stats.values() if s["tasks"]), stats


def test_lazy_array_with_default_planning_equals_this_process(client):
    sino = volume_sinograms(n_rows=8, n_det=56)
    want = lumatra.reconstruct(sino, mode=MODE, threads=3)
    got = compute(client, C.reconstruct_dask(sino, sinograms=True, chunk_rows=2, mode=MODE))
    assert np.array_equal(got, want)


@pytest.mark.parametrize("value, expect", [
    ("0", "every usable core"), ("3", 3), (" 2 ", 2),
    ("-1", None), ("4097", None), ("2.5", None), ("many", None),
])
def test_lumatra_threads_means_what_it_means_in_every_face(monkeypatch, value, expect):
    from lumatra import cores

    monkeypatch.setenv(C.THREADS_ENV, value)
    if expect is None:
        with pytest.raises(lumatra.LumatraError,
                           match=r"LUMATRA_THREADS must be a whole number from 0 \(every core\)"):
            C.worker_threads()
        return
    want = cores.usable_cores() if expect == "every usable core" else expect
    assert C.worker_threads() == want
    assert C.worker_threads(5) == 5


def test_worker_threads_follow_the_affinity_mask():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two processors")
    two = sorted(os.sched_getaffinity(0))[:2]
    code = "from lumatra import cluster; print(cluster.worker_threads())"
    env = {k: v for k, v in os.environ.items() if k != C.THREADS_ENV}
    env["PYTHONPATH"] = PYTHON_DIR
    for setting in (None, "0"):
        if setting is not None:
            env[C.THREADS_ENV] = setting
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=60,
                              preexec_fn=lambda: os.sched_setaffinity(0, two))
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "2"


# ---------------------------------------------------------------- a scheduler that dies

KILL_SCHEDULER_PRELOAD = '''
import os, signal
from distributed.diagnostics.plugin import SchedulerPlugin


class KillOnFirstBand(SchedulerPlugin):
    """The scheduler dies the moment the first band of the tool is done."""

    def transition(self, key, start, finish, *args, **kwargs):
        if finish == "memory" and str(key).startswith("lumatra-rows"):
            os.kill(os.getpid(), signal.SIGKILL)


def dask_setup(scheduler):
    scheduler.add_plugin(KillOnFirstBand())
'''


def _hide_folder(folder):
    """A worker command prefix that runs the worker in its own mount
    namespace, where `folder` is an empty tmpfs: it does not see the scan."""
    unshare = shutil.which("unshare")
    if not unshare or subprocess.run([unshare, "--user", "--map-root-user", "--mount", "true"],
                                     capture_output=True).returncode != 0:
        pytest.skip("no user and mount namespaces here")
    return [unshare, "--user", "--map-root-user", "--mount", "sh", "-c",
            f'mount -t tmpfs none "{folder}" && exec "$0" "$@"']


def _wait_for_port(address, seconds=WAIT):
    """Until the scheduler listens: on a loaded machine it may take longer to
    start than the tool's --connect-timeout."""
    host, port = address.split("://")[1].rsplit(":", 1)
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection((host, int(port)), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


# A fault, how it is made (a scheduler preload, a prefix and environment for
# the workers' command), and the words of the tool's error.
CLUSTER_FAULTS = {
    "scheduler killed after the first band": (
        dict(preload=KILL_SCHEDULER_PRELOAD), "lost the Dask scheduler at {address}"),
    "workers without the lumatra package": (
        dict(worker_env={"PYTHONPATH": ""}), "cannot run lumatra"),
    "workers that do not see the scan": (
        dict(hide_scan=True), "does not see {scan}"),
}


@pytest.mark.parametrize("fault", list(CLUSTER_FAULTS))
def test_cluster_faults_are_status_8_without_a_traceback(scan_file, tmp_path, fault):
    how, words = CLUSTER_FAULTS[fault]
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR,
               LUMATRA_LIB=os.path.abspath(lumatra.library_path()), **{C.THREADS_ENV: "1"})
    address = f"tcp://127.0.0.1:{free_port()}"
    scheduler = [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                 "--port", address.rsplit(":", 1)[1], "--dashboard-address", "127.0.0.1:0"]
    if "preload" in how:
        preload = tmp_path / "preload.py"
        preload.write_text(how["preload"])
        scheduler += ["--preload", str(preload)]
    worker = [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
              "--no-dashboard", "--local-directory", str(tmp_path)]
    if how.get("hide_scan"):
        worker = _hide_folder(os.path.dirname(scan_file)) + worker
    worker_env = dict(env, **how.get("worker_env", {}))
    started = []
    try:
        for cmd, e in ((scheduler, env), (worker, worker_env), (worker, worker_env)):
            started.append(subprocess.Popen(cmd, env=e, cwd=tmp_path, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL))
            if cmd is scheduler:
                _wait_for_port(address)
        out = tmp_path / "vol.h5"
        t0 = time.monotonic()
        done = subprocess.run([sys.executable, "-m", "lumatra", "recon", str(scan_file),
                               "-o", str(out), "--scheduler", address, "--chunk-rows", "2",
                               "--connect-timeout", "10", *FAST],
                              env=env, cwd=tmp_path, capture_output=True, text=True,
                              timeout=120)
        assert time.monotonic() - t0 < 90
        assert done.returncode == cli.EXIT_CLUSTER, done.stderr
        errors = [ln for ln in done.stderr.splitlines() if ln.startswith("lumatra: error: ")]
        assert len(errors) == 1, done.stderr
        assert words.format(address=address, scan=scan_file) in errors[0], errors[0]
        assert "Traceback" not in done.stderr and "ERROR" not in done.stderr, done.stderr
        assert not out.exists() and leftovers(tmp_path) == []
    finally:
        for p in started:
            p.kill()
            p.wait(timeout=30)


# A worker preload that stops its own process (as a hung host would stop
# answering) as soon as it starts a band.
HANG_PRELOAD = """
import os, signal
from distributed.diagnostics.plugin import WorkerPlugin

class Hang(WorkerPlugin):
    def transition(self, key, start, finish, **kw):
        if finish == "executing" and str(key).startswith("lumatra-rows-"):
            os.kill(os.getpid(), signal.SIGSTOP)

def dask_setup(worker):
    worker._pending_plugins = getattr(worker, "_pending_plugins", ()) + (Hang(),)
"""


def test_a_hung_worker_is_given_up_within_the_link_timeout(scan_file, tmp_path):
    """A worker that stops answering (its host hangs, its link is cut) is
    given up after the bound the user set (--connect-timeout), its bands run
    elsewhere, and the volume has the bits of an undisturbed run. Under
    Dask's own defaults the run waits five minutes for its heartbeats."""
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR,
               LUMATRA_LIB=os.path.abspath(lumatra.library_path()), **{C.THREADS_ENV: "1"})
    cluster_env = dict(env, **C._settings_env(C.link_settings(4)))
    address = f"tcp://127.0.0.1:{free_port()}"
    scheduler = [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                 "--port", address.rsplit(":", 1)[1], "--dashboard-address", "127.0.0.1:0"]
    worker = [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
              "--no-dashboard", "--no-nanny", "--local-directory", str(tmp_path)]
    preload = tmp_path / "hang_preload.py"
    preload.write_text(HANG_PRELOAD)
    one = tmp_path / "one.tif"
    # The reference from a fresh process too: this one may hold FFTW wisdom
    # of other tests, which estimate planning also takes.
    subprocess.run([sys.executable, "-m", "lumatra", "recon", str(scan_file), "-o", str(one),
                    "--threads", "1", *FAST], env=env, check=True, timeout=WAIT)
    started = []
    try:
        started.append(subprocess.Popen(scheduler, env=cluster_env, cwd=tmp_path,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        _wait_for_port(address)
        for extra in (["--preload", str(preload)], []):
            started.append(subprocess.Popen(worker + extra, env=cluster_env, cwd=tmp_path,
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL))
        with distributed.Client(address, timeout=30) as c:
            c.wait_for_workers(2, timeout=WAIT)
        out = tmp_path / "many.tif"
        t0 = time.monotonic()
        done = subprocess.run([sys.executable, "-m", "lumatra", "recon", str(scan_file),
                               "-o", str(out), "--scheduler", address, "--chunk-rows", "2",
                               "--connect-timeout", "4", *FAST],
                              env=env, cwd=tmp_path, capture_output=True, text=True,
                              timeout=WAIT)
        assert done.returncode == 0, done.stderr
        assert time.monotonic() - t0 < 60
        assert np.array_equal(read_volume(one)[0], read_volume(out)[0])
    finally:
        for p in started:
            p.send_signal(signal.SIGCONT)
            p.kill()
            p.wait(timeout=30)


# A worker preload that fills the file system of `folder` to its last block
# as soon as the worker starts a band, before the band is stored.
FILL_PRELOAD = """
import os
from distributed.diagnostics.plugin import WorkerPlugin

class Fill(WorkerPlugin):
    def transition(self, key, start, finish, **kw):
        if finish == "executing" and str(key).startswith("lumatra-rows-"):
            fd = os.open(os.path.join({folder!r}, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
            try:
                while os.write(fd, bytes(1 << 20)):
                    pass
            except OSError:
                pass
            finally:
                os.close(fd)

def dask_setup(worker):
    worker._pending_plugins = getattr(worker, "_pending_plugins", ()) + (Fill(),)
"""


@pytest.mark.parametrize("name", ["vol.h5", "vol.zarr"])
def test_a_disk_that_fills_under_the_workers_fails_naming_the_host(scan_file, tmp_path, name):
    """The shared file system fills while the workers store their bands: the
    run ends at once with the output's status, the host whose write failed
    and "no space left", and leaves nothing of the output but the record of
    the interrupted run."""
    shared = tmp_path / "shared"
    shared.mkdir()
    preload = tmp_path / "fill_preload.py"
    preload.write_text(FILL_PRELOAD.format(folder=str(shared)))
    mount = _hide_folder(str(shared))[:-1] + [
        f'mount -t tmpfs -o size=16m none "{shared}" && "$0" "$@"; s=$?; ls -A "{shared}"; '
        'exit $s']
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR,
               LUMATRA_LIB=os.path.abspath(lumatra.library_path()),
               DASK_DISTRIBUTED__WORKER__PRELOAD=json.dumps([str(preload)]))
    t0 = time.monotonic()
    done = subprocess.run(mount + [sys.executable, "-m", "lumatra", "recon", str(scan_file),
                                   "-o", str(shared / name), "--workers", "2", "--threads", "1",
                                   "--chunk-rows", "2", *FAST],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=WAIT)
    assert time.monotonic() - t0 < 90
    assert done.returncode == cli.EXIT_OUTPUT, done.stderr
    errors = [ln for ln in done.stderr.splitlines() if ln.startswith("lumatra: error: ")]
    assert len(errors) == 1, done.stderr
    assert "no space left on device" in errors[0] and os.uname().nodename in errors[0], errors[0]
    assert "Traceback" not in done.stderr, done.stderr
    assert set(done.stdout.split()) <= {"filler", name + ".interrupted.log.json"}, done.stdout


def test_dry_run_plans_the_cluster_per_worker(scan_file, tmp_path, capsys):
    """--dry-run with --workers N starts nothing and prints what each worker
    will hold, read and write, and the time at the rates measured here."""
    status, out, err = run(capsys, "recon", scan_file, "-o", tmp_path / "vol.zarr",
                           "--workers", "3", "--threads", "1", "--dry-run", "--mode", MODE)
    assert status == 0, err
    lines = [ln for ln in out.splitlines() if ln.startswith("cluster:")]
    assert "3 worker(s) of 1 engine thread(s)" in lines[0] and "tasks of up to" in lines[0]
    assert "of memory, reads" in lines[1] and "writes" in lines[1]
    assert "expected about" in lines[2] and "slices/s" in lines[2]
    # the time counts what a run spends besides its bands
    assert all(part in lines[2] for part in ("start-up", "planning", "band(s) of")), lines[2]
    assert os.listdir(tmp_path) == []


def test_bands_stored_by_workers_note_the_checksums_of_their_data(client, local_cluster,
                                                                 scan_file, tmp_path):
    """A resumable output made on the cluster notes, for every band, the
    checksum of the raw data it was made from, as the single-machine tool
    does, so a later --resume can tell a replaced scan."""
    from lumatra import options as O, output, record, stages

    source = cli._source_from_args(cli.build_parser().parse_args(["recon", scan_file, "-o", "x"]))
    opts = O.ReconOptions(mode=MODE, planning="estimate")
    with lumatra.scan.open_scan(source) as scan:
        rows = range(scan.n_rows)
        with O.make_plan(scan, opts) as plan:
            side = plan.image_shape[0]
        w = output.make_writer(str(tmp_path / "v.zarr"), "zarr", (len(rows), side, side), {},
                               fingerprint={"x": 1})
        w.read_checksum = record.ReadChecksum(scan)
        C.run_recon(source, opts, rows, w, scheduler=local_cluster.scheduler_address,
                    chunk_rows=4, expect=(scan.n_angles, scan.n_rows, scan.n_det))
        w._kept_before = w._written.copy()
        noted = w.kept_inputs()
        w.suspend()
        assert [(f, n) for f, n, _ in noted] == [(0, 4), (4, 4), (8, 4), (12, 4)]
        for first, count, crc in noted:
            _, want = w.read_checksum.take(stages.read_band, scan, opts, first, first + count)
            assert crc == want
