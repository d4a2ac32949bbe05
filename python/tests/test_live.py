"""Live scans end to end: each source fed by its simulator at a chosen rate,
faults on the way (lost, repeated, reordered, malformed frames, a sender
that stops, Ctrl-C), and the watch command's results."""

import errno
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import h5py
import numpy as np
import pytest

import lumatra
from lumatra import cli
from lumatra import scan as _scan
from lumatra.live import protocol, simulate, sources
from lumatra.live import session as session_module
from lumatra.live.server import LiveServer
from lumatra.live.session import LiveSession

DET, ANGLES, ROWS = 64, 61, 8
SHOWN = [1, 4, 6]


@pytest.fixture(scope="module")
def scan_file(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("scan") / "scan.h5")
    # A whole turn without its end: no two projections on one line, so the
    # stream's shares of the turn are the direct reconstruction's pi/n.
    assert cli.main(["synthetic", path, "--det", str(DET), "--angles", str(ANGLES),
                     "--rows", str(ROWS), "--span", "360", "-q"]) == 0
    return path


def _expected(scan_file, rows, center):
    """The shown rows corrected as the session corrects them, reconstructed
    whole."""
    with h5py.File(scan_file, "r") as f:
        data = f["/exchange/data"][:, rows, :].astype(np.float64)
        flat = f["/exchange/data_white"][:, rows, :].astype(np.float64).mean(axis=0)
        dark = f["/exchange/data_dark"][:, rows, :].astype(np.float64).mean(axis=0)
    sino = -np.log(np.clip((data - dark) / np.maximum(flat - dark, 1e-6), 1e-6, None))
    with _scan.open_scan(_scan.ScanSource(scan_file)) as sc:
        deg = np.degrees(sc.theta)
    return lumatra.reconstruct(sino.transpose(1, 0, 2).astype(np.float32), theta=deg,
                               degrees=True, center=center, threads=2)


def _send_in_thread(events, sender, **kw):
    result = {}

    def run():
        try:
            result["sent"] = simulate.replay(events, sender, **kw)
        except Exception as e:  # pragma: no cover - shown by the test
            result["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, result


def _source_and_sender(kind, tmp_path):
    if kind.startswith("zmq"):
        pattern = kind.split("-")[1]
        tx = simulate.ZmqSender("tcp://127.0.0.1:0", "pub" if pattern == "sub" else "push")
        src = sources.ZmqSource(tx.address, pattern)
        # A subscriber joins late: PUB drops what it sends before.
        assert tx.wait_for_subscriber(30)
        return src, tx
    if kind.startswith("swmr"):
        path = str(tmp_path / "live.h5")
        return sources.SwmrSource(path), simulate.SwmrSender(path)
    folder = str(tmp_path / "tiffs")
    return sources.FolderSource(folder), simulate.FolderSender(folder)


@pytest.mark.parametrize("kind,flats_late", [
    ("zmq-pull", False), ("zmq-sub", True), ("swmr", False), ("swmr-late", True),
    ("folder", False)])
def test_each_source_at_a_rate_ends_on_the_whole_scan(scan_file, tmp_path, kind, flats_late):
    src, tx = _source_and_sender(kind, tmp_path)
    keep = str(tmp_path / "kept.h5")
    session = LiveSession(src, rows=SHOWN, center=DET / 2 + 2.7, options={"threads": 2},
                          keep=keep, timeout=10)
    t, sent = _send_in_thread(simulate.scan_events(scan_file, flats_late=flats_late), tx,
                              rate=400)
    try:
        result = session.run()
        got = session.final_slices
    finally:
        t.join(10)
        kept = session.close()
        tx.close()
    assert "error" not in sent
    assert result == "ended"
    c = session.snapshot_counters()
    assert (c["received"], c["lost"], c["late"], c["dropped_total"]) == (ANGLES, 0, 0, 0)
    assert c["flats"] == 10 and c["darks"] == 5
    want = _expected(scan_file, SHOWN, DET / 2 + 2.7)
    # Flats that come late correct every projection again: the same slices.
    worst = float(np.abs(got - want).max() / np.abs(want).max())
    assert worst < 1e-4
    with h5py.File(kept, "r") as f:
        assert f["/exchange/data"].shape == (ANGLES, ROWS, DET)
        assert f["/exchange/data_white"].shape[0] == 10
        assert f.attrs["complete"]
        with h5py.File(scan_file, "r") as g:
            np.testing.assert_array_equal(f["/exchange/data"][:], g["/exchange/data"][:])


def test_rows_changed_mid_scan_are_read_back_from_the_kept_frames(scan_file, tmp_path,
                                                                  monkeypatch):
    # The kept file's room for frames is taken a few frames at a time here,
    # so that one scan goes through several blocks.
    monkeypatch.setattr(session_module.FrameChunks, "BLOCK", 8)
    tx = simulate.ZmqSender("tcp://127.0.0.1:0", "push")
    src = sources.ZmqSource(tx.address, "pull")
    keep = str(tmp_path / "kept.h5")
    session = LiveSession(src, rows=SHOWN, center=DET / 2, options={"threads": 2}, keep=keep,
                          timeout=10)
    new_rows = [0, 5, 7]

    def events():
        for ev in simulate.scan_events(scan_file):
            if ev[0] == "projection" and ev[1] == ANGLES // 2:
                session.set_rows(new_rows)
            yield ev

    t, sent = _send_in_thread(events(), tx, rate=400)
    try:
        assert session.run() == "ended"
        got = session.final_slices
    finally:
        t.join(10)
        kept = session.close()
        tx.close()
    assert session.rows == new_rows
    # The projections before the change show the new rows only if they were
    # read back whole and in place from the kept file.
    want = _expected(scan_file, new_rows, DET / 2)
    assert float(np.abs(got - want).max() / np.abs(want).max()) < 1e-4
    with h5py.File(kept, "r") as f, h5py.File(scan_file, "r") as g:
        np.testing.assert_array_equal(f["/exchange/data"][:], g["/exchange/data"][:])
        np.testing.assert_array_equal(f["/exchange/data_white"][:], g["/exchange/data_white"][:])
        assert f["/exchange/theta"].shape == (ANGLES,)


def _direct_writes_taken(folder):
    """Whether this file system takes a direct write (tmpfs took none before
    Linux 6.6): where it does not, the keeper's frames all go the other way."""
    from lumatra._shared import aligned_empty
    from lumatra.output.commit import DirectWrites

    probe = os.path.join(folder, "probe")
    open(probe, "wb").close()
    direct = DirectWrites(probe)
    try:
        return direct.fd is not None and direct.write(aligned_empty(4096, np.uint8), 0)
    finally:
        direct.close()
        os.remove(probe)


@pytest.mark.parametrize("shape, refused", [
    ((2, 2048), None),                 # a frame of whole pages
    ((5, 1000), None),                 # 10000 bytes: two pages directly, the tail not
    ((8, 64), None),                   # under a page: its chunk need not begin on one
    ((5, 1000), "open"),               # the file system refuses O_DIRECT at the open
    ((5, 1000), "write"),              # ... or at the first write
    ((5, 1000), "kept up"),            # no frame waiting: all through the page cache
])
def test_kept_frames_read_back_as_sent_directly_or_not(tmp_path, monkeypatch, shape, refused):
    from lumatra.output import commit

    monkeypatch.setattr(session_module.FrameChunks, "BLOCK", 4)
    # Directly whether or not frames wait, but for the keeper that keeps up.
    monkeypatch.setattr(session_module.FrameKeeper, "DIRECT_WHEN_BEHIND", refused == "kept up")
    refusing = set()
    if refused == "open":
        monkeypatch.setattr(commit.os, "O_DIRECT", 0, raising=False)
    elif refused == "write":
        opened, pwrite = commit.DirectWrites.__init__, os.pwrite

        def init(self, path):
            opened(self, path)
            refusing.add(self.fd)

        def refuse(fd, data, pos):
            if fd in refusing:
                raise OSError(errno.EINVAL, "direct writes refused")
            return pwrite(fd, data, pos)

        monkeypatch.setattr(commit.DirectWrites, "__init__", init)
        monkeypatch.setattr(commit.os, "pwrite", refuse)
    rng = np.random.default_rng(7)
    frames = {kind: rng.integers(0, 1 << 16, (n,) + shape, dtype=np.uint16)
              for kind, n in (("dark", 3), ("flat", 5), ("projection", 11))}
    path = str(tmp_path / "kept.h5")
    keeper = session_module.FrameKeeper(path, shape, np.uint16)
    # Interleaved kinds, and frames that do not begin on a page (a slice of
    # a larger array), as a source hands them over.
    order = [("flat", 0), ("dark", 0)] + [("projection", i) for i in range(6)] + \
        [("flat", i) for i in range(1, 5)] + [("dark", 1), ("dark", 2)] + \
        [("projection", i) for i in range(6, 11)]
    for kind, i in order:
        written = keeper.written
        keeper.put(kind, i, float(i), frames[kind][i])
        while refused == "kept up" and keeper.written == written and keeper.error is None:
            time.sleep(0.001)  # each frame written before the next comes
    assert keeper.close() == path
    assert keeper.error is None
    with h5py.File(path, "r") as f:
        for kind, name in (("dark", "data_dark"), ("flat", "data_white"),
                           ("projection", "data")):
            np.testing.assert_array_equal(f["/exchange/" + name][:], frames[kind])
        np.testing.assert_array_equal(f["/exchange/theta"][:], np.arange(11.0))
    nbytes = int(np.prod(shape)) * 2
    head = nbytes - nbytes % 4096
    direct = refused is None and _direct_writes_taken(str(tmp_path))
    assert keeper.frames["projection"].direct_bytes == (11 * head if direct else 0)
    assert not os.path.exists(path + ".part")


def test_frames_being_written_are_still_the_keepers_backlog(tmp_path, monkeypatch):
    # A reader of the kept frames (new rows mid-scan) waits for the backlog
    # to empty: frames taken from the queue but not yet written must count.
    writing, go = threading.Event(), threading.Event()
    write = session_module.FrameChunks.write

    def held(self, *args, **kw):
        writing.set()
        go.wait(10)
        return write(self, *args, **kw)

    monkeypatch.setattr(session_module.FrameChunks, "write", held)
    keeper = session_module.FrameKeeper(str(tmp_path / "kept.h5"), (4, 16), np.uint16)
    keeper.put("projection", 0, 0.0, np.zeros((4, 16), np.uint16))
    assert writing.wait(10)
    assert keeper.backlog == 1
    go.set()
    keeper.close()
    assert keeper.backlog == 0 and keeper.count["projection"] == 1


def test_a_frame_of_another_size_is_refused_not_written_over_the_next(tmp_path):
    path = str(tmp_path / "kept.h5")
    keeper = session_module.FrameKeeper(path, (4, 1024), np.uint16)
    first = np.full((4, 1024), 3, np.uint16)
    keeper.put("projection", 0, 0.0, first)
    keeper.put("projection", 1, 1.0, np.ones((8, 1024), np.uint16))
    keeper.close()
    assert "shape" in str(keeper.error)
    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(f["/exchange/data"][:1], first[None])


def test_lost_repeated_reordered_and_malformed_frames_are_counted(scan_file, tmp_path):
    tx = simulate.ZmqSender("tcp://127.0.0.1:0", "push")
    src = sources.ZmqSource(tx.address, "pull")
    session = LiveSession(src, rows=SHOWN, options={"threads": 2}, timeout=10)
    garbage = [
        [b"not json"],
        [b'{"kind": "projection", "index": 3, "angle": 1.0, "shape": [8, 64], '
         b'"dtype": "uint16"}', b"short"],
        [b'{"kind": "warp", "index": 1}'],
        [b'{"kind": "projection", "index": 2, "angle": NaN, "shape": [8, 64], '
         b'"dtype": "uint16"}', bytes(8 * 64 * 2)],
        [b'{"kind": "flat", "index": 0, "shape": [8, 64], "dtype": "object"}', b"x"],
    ]

    def events():
        for ev in simulate.scan_events(scan_file):
            if ev[0] == "projection" and ev[1] == 30:
                for parts in garbage:
                    tx.send_raw(parts)
            yield ev

    t, sent = _send_in_thread(events(), tx, rate=500, lose={7, 8}, repeat={12},
                              swap=[(20, 21)])
    try:
        assert session.run() == "ended"
        got = session.final_slices
    finally:
        t.join(10)
        session.close()
        tx.close()
    c = session.snapshot_counters()
    assert c["received"] == ANGLES - 2
    assert c["lost"] == 2
    assert c["late"] == 1          # 20 after 21: placed all the same
    assert c["dropped"] == 1       # the repeat of 12
    assert c["malformed"] == len(garbage)
    assert np.isfinite(got).all() and np.abs(got).max() > 0


def test_a_sender_that_stops_gives_a_partial_volume_so_named(scan_file, tmp_path, capsys):
    tx = simulate.ZmqSender("tcp://127.0.0.1:0", "push")
    out = str(tmp_path / "vol.h5")
    t, sent = _send_in_thread(simulate.scan_events(scan_file), tx, rate=300, stop_after=25)
    try:
        rc = cli.main(["watch", tx.address, "-o", out, "--timeout", "0.6", "--threads", "2",
                       "-q", "--summary", str(tmp_path / "summary.json")])
    finally:
        t.join(10)
        tx.close()
    assert rc == 0
    partial = str(tmp_path / "vol.partial.h5")
    assert not os.path.exists(out) and os.path.exists(partial)
    with open(partial + ".log.json") as f:
        record = json.load(f)
    assert record["live"]["partial"] is True and record["live"]["result"] == "partial"
    assert record["live"]["counters"]["received"] == 25
    with h5py.File(partial, "r") as f:
        assert np.isfinite(f["/volume"][:]).all()
    with h5py.File(out + ".frames.h5", "r") as f:
        assert f["/exchange/data"].shape[0] == 25 and not f.attrs["complete"]


def _rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def test_thirty_scans_in_a_row_hold_memory_flat(scan_file, tmp_path):
    events = list(simulate.scan_events(scan_file))
    rss = []
    for k in range(30):
        tx = simulate.ZmqSender("tcp://127.0.0.1:0", "push")
        src = sources.ZmqSource(tx.address, "pull")
        session = LiveSession(src, rows=SHOWN, options={"threads": 2},
                              keep=str(tmp_path / "kept{}.h5".format(k)), timeout=10)
        t, _ = _send_in_thread(iter(events), tx)
        try:
            assert session.run() == "ended"
        finally:
            t.join(10)
            session.close()
            tx.close()
        os.remove(str(tmp_path / "kept{}.h5".format(k)))
        rss.append(_rss_mb())
    # After the first few (allocators and caches settling) a scan leaves
    # nothing behind: each holds several MB of grids while it runs.
    assert rss[-1] - rss[4] < 8, rss


def test_ctrl_c_keeps_the_frames_and_writes_no_volume(scan_file, tmp_path):
    tx = simulate.ZmqSender("tcp://127.0.0.1:0", "push")
    out = str(tmp_path / "vol.h5")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(lumatra.__file__)))
    proc = subprocess.Popen([sys.executable, "-m", "lumatra", "watch", tx.address, "-o", out,
                             "--threads", "2", "--timeout", "30"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The page's address on standard output: the watcher is up (a
        # watcher that fails to start would leave the PUSH socket waiting).
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        assert ready and proc.stdout.readline().startswith("http://"), proc.stderr.read()
        events = simulate.scan_events(scan_file)
        simulate.replay(events, tx, rate=400, stop_after=30)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
        tx.close()
    assert proc.returncode == cli.EXIT_INTERRUPTED, err
    assert not os.path.exists(out) and not os.path.exists(str(tmp_path / "vol.partial.h5"))
    with h5py.File(out + ".frames.h5", "r") as f:
        assert f["/exchange/data"].shape[0] == 30
        assert f["/exchange/theta"].shape == (30,)


def test_the_page_server_takes_a_token_beyond_the_loopback(scan_file):
    src = sources.FolderSource("/nonexistent-folder")
    session = LiveSession(src)
    with pytest.raises(ValueError, match="token"):
        LiveServer(session, host="0.0.0.0")
    with LiveServer(session, token="s3cret") as server:
        base = server.url.split("?")[0]
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(base + "state", timeout=5)
        assert e.value.code == 403
        with urllib.request.urlopen(server.url.replace("/?", "/state?"), timeout=5) as r:
            assert json.load(r)["status"] == "running"
        req = urllib.request.Request(base + "control?token=s3cret", data=b'{"center": "x"}',
                                     method="POST")
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=5)
        assert e.value.code == 400


@pytest.mark.parametrize("parts,words", [
    ([], "empty"),
    ([b"[1, 2]"], "JSON object"),
    ([b'{"kind": "dark", "index": -1, "shape": [2, 2], "dtype": "u2"}', bytes(8)], "index"),
    ([b'{"kind": "dark", "index": 0, "shape": [2, 0], "dtype": "u2"}', b""], "shape"),
    ([b'{"kind": "dark", "index": 0, "shape": [2, 2], "dtype": "u2"}'], "parts"),
    ([b'{"kind": "dark", "index": 0, "shape": [65536, 65536], "dtype": "f8"}', b""], "1 GiB"),
])
def test_protocol_refuses_what_is_not_a_message(parts, words):
    with pytest.raises(protocol.Malformed, match=words):
        protocol.decode(parts)


def test_a_folder_scan_ends_only_after_its_last_files(tmp_path):
    # A file first seen beside the scan-end marker is still taken (it may be
    # being written); one that stays unreadable is counted, and the scan ends.
    folder = tmp_path / "frames"
    tx = simulate.FolderSender(str(folder))
    src = sources.FolderSource(str(folder))
    tx.start({"shape": [4, 8], "dtype": "uint16"})
    assert [e.kind for e in src.poll(0.2)] == ["scan-start"]
    tx.frame("projection", 0, 10.0, np.ones((4, 8), np.uint16))
    (folder / "proj_00001.tif").write_bytes(b"II*\0 not really a TIFF")
    tx.end()
    kinds = []
    for _ in range(100):
        kinds += [e.kind for e in src.poll(0.05)]
        if kinds and kinds[-1] == "scan-end":
            break
    assert kinds == ["projection", "scan-end"]
    assert src.malformed == 1
