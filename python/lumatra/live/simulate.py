"""Senders that play a scan into each live source at a chosen rate, for
tests, demos and benchmarks (``lumatra send``).

    events = scan_events("scan.h5")                  # any scan lumatra recon reads
    with ZmqSender("tcp://127.0.0.1:0") as tx:       # binds; tx.address is the port taken
        replay(events, tx, rate=100)                 # projections a second

A sender takes ``start(header)``, ``frame(kind, index, angle, frame)`` and
``end()``. ``replay`` paces the projections (darks and flats go at once) and
can lose, repeat or reorder some, as a real transport might.
"""

import json
import os
import time

import numpy as np

from . import protocol
from .sources import FRAMES_WRITTEN, KIND_SLOT, SCAN_ENDED


def scan_events(path, flats_late=False, rows=None, **source_options):
    """The events of a scan file or folder (lumatra.scan reads it):
    scan-start, darks, flats (or after the projections with
    ``flats_late``), projections with their angles, scan-end. Frames are
    read one at a time, so a scan larger than memory plays too."""
    from .. import scan as _scan

    sc = _scan.open_scan(_scan.ScanSource(path, **source_options))
    r0, r1 = (0, sc.n_rows) if rows is None else rows
    try:
        deg = np.degrees(sc.theta)
        header = {"kind": "scan-start", "shape": [r1 - r0, sc.n_det],
                  "dtype": np.dtype(sc.dtype).str, "n_projections": int(sc.n_angles),
                  "angles": [float(a) for a in deg], "n_darks": int(sc.n_darks),
                  "n_flats": int(sc.n_flats)}
        yield ("scan-start", header)
        darks = sc.read_darks(r0, r1)
        flats = sc.read_flats(r0, r1)

        def fields(kind, stack):
            if stack is None:
                return
            for i in range(stack.shape[0]):
                yield (kind, i, float("nan"), np.asarray(stack[i]))

        yield from fields("dark", darks)
        if not flats_late:
            yield from fields("flat", flats)
        for i in range(sc.n_angles):
            frame = sc._data.band(_frame_slice(sc, i), r0, r1, 1, sc._c0, sc._c1)
            yield ("projection", i, float(deg[i]), np.asarray(frame)[0])
        if flats_late:
            yield from fields("flat", flats)
        yield ("scan-end", {"kind": "scan-end"})
    finally:
        sc.close()


def _frame_slice(sc, i):
    start, _, step = sc._frames.indices(1 << 62)
    k = start + i * step
    return slice(k, k + 1)


def replay(events, sender, rate=None, lose=(), repeat=(), swap=(), stop_after=None,
           clock=time.monotonic, sleep=time.sleep):
    """Sends `events` (from scan_events or synthetic ones) through `sender`,
    ``rate`` projections a second (None: as fast as it goes). Projections
    whose index is in ``lose`` are not sent, in ``repeat`` sent twice; each
    pair (i, j) in ``swap`` sends j in i's place and i in j's.
    ``stop_after``: the sender falls silent after that many projections
    (no scan-end), as a detector that stops. Returns the projections sent."""
    lose, repeat = set(lose), set(repeat)
    swap_with = {}
    for i, j in swap:
        swap_with[i], swap_with[j] = j, i
    held = {}
    sent = 0
    t0 = clock()
    for ev in events:
        kind = ev[0]
        if kind == "scan-start":
            sender.start(ev[1])
            t0 = clock()
            continue
        if kind == "scan-end":
            if stop_after is None:
                sender.end()
            return sent
        _, index, angle, frame = ev
        if kind != "projection":
            sender.frame(kind, index, angle, frame)
            continue
        if stop_after is not None and sent >= stop_after:
            continue
        if rate:
            wait = t0 + sent / rate - clock()
            if wait > 0:
                sleep(wait)
        sent += 1
        if index in lose:
            continue
        if index in swap_with and swap_with[index] > index:
            held[swap_with[index]] = (index, angle, frame)  # sent once its partner comes
            continue
        sender.frame(kind, index, angle, frame)
        if index in held:
            i, a, f = held.pop(index)
            sender.frame(kind, i, a, f)
        if index in repeat:
            sender.frame(kind, index, angle, frame)
    return sent


class ZmqSender:
    """Binds a PUSH (or PUB) socket at `address` (port 0: one the system
    gives; ``address`` then says which).

    PUB is an XPUB socket, which sends as PUB does and also hears each
    subscription: wait_for_subscriber() then tells when a subscriber's
    subscription has been taken in, after which nothing sent to it is
    dropped for joining late (a fixed pause is not enough on a loaded
    machine)."""

    def __init__(self, address="tcp://127.0.0.1:0", pattern="push", hwm=0, stamp=False):
        import zmq

        if pattern not in ("push", "pub"):
            raise ValueError("pattern must be 'push' or 'pub', not {!r}".format(pattern))
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.PUSH if pattern == "push" else zmq.XPUB)
        self.socket.setsockopt(zmq.SNDHWM, hwm)
        self.socket.setsockopt(zmq.LINGER, 2000)
        host, _, port = address.rpartition(":")
        if port == "0":
            self.socket.bind_to_random_port(host)
        else:
            self.socket.bind(address)
        self.address = self.socket.getsockopt(zmq.LAST_ENDPOINT).decode()
        self.pattern = pattern
        self.stamp = stamp  # each frame's header gets "sent": time.time()

    def wait_for_subscriber(self, timeout=30.0):
        """PUB: waits up to `timeout` s for a subscription; says whether one
        came. PUSH queues what it sends until a puller connects: True."""
        import zmq

        if self.pattern != "pub":
            return True
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not self.socket.poll(int(left * 1000) + 1, zmq.POLLIN):
                return False
            message = self.socket.recv()
            if message[:1] == b"\x01":  # subscribe (b"\x00" would be unsubscribe)
                return True

    def send_raw(self, parts):
        self.socket.send_multipart(parts, copy=False)

    def start(self, header):
        self.send_raw(protocol.encode(dict(header, kind="scan-start")))

    def frame(self, kind, index, angle, frame):
        head = {"kind": kind, "index": int(index)}
        if kind == "projection":
            head["angle"] = float(angle)
        if self.stamp:
            head["sent"] = time.time()
        self.send_raw(protocol.encode(head, frame))

    def end(self):
        self.send_raw(protocol.encode({"kind": "scan-end"}))

    def close(self):
        self.socket.close()
        self.context.term()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class FolderSender:
    """Writes scan.json, then one TIFF per frame straight under its final
    name (so a watcher sees files being written), then ``scan-end``."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder

    def start(self, header):
        tmp = os.path.join(self.folder, ".scan.json.tmp")
        with open(tmp, "w") as f:
            json.dump({k: v for k, v in header.items() if k != "kind"}, f)
        os.replace(tmp, os.path.join(self.folder, "scan.json"))

    def frame(self, kind, index, angle, frame):
        import tifffile

        prefix = {"projection": "proj"}.get(kind, kind)
        description = json.dumps({"angle": float(angle)}) if kind == "projection" else None
        tifffile.imwrite(os.path.join(self.folder, "{}_{:05d}.tif".format(prefix, index)),
                         np.asarray(frame), description=description, metadata=None)

    def end(self):
        open(os.path.join(self.folder, "scan-end"), "w").close()

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


class SwmrSender:
    """An exchange-layout HDF5 file written in SWMR mode as the scan goes:
    the datasets are made at scan start (empty, growing), each frame is
    appended and flushed, and the end sets /process/live/scan_ended."""

    def __init__(self, path):
        self.path = path
        self.f = None

    def start(self, header):
        import h5py

        rows, cols = header["shape"]
        dtype = np.dtype(header["dtype"])
        f = h5py.File(self.path, "w", libver="latest")
        chunk = (1, min(rows, 16), cols)  # a few rows of every frame read cheaply
        self.ds = {}
        for kind, name in (("dark", "data_dark"), ("flat", "data_white"), ("projection", "data")):
            self.ds[kind] = f.create_dataset("/exchange/" + name, (0, rows, cols), dtype,
                                             maxshape=(None, rows, cols), chunks=chunk)
        self.theta = f.create_dataset("/exchange/theta", (0,), "f8", maxshape=(None,),
                                      chunks=(1024,))
        self.theta.attrs["units"] = "degrees"
        if "n_projections" in header:
            f["/exchange"].attrs["n_projections"] = int(header["n_projections"])
        self.ended = f.create_dataset(SCAN_ENDED, (1,), "i1")
        self.written = f.create_dataset(FRAMES_WRITTEN, (3,), "i8")
        f.swmr_mode = True
        self.f = f

    def frame(self, kind, index, angle, frame):
        ds = self.ds[kind]
        n = ds.shape[0]
        ds.resize((n + 1,) + ds.shape[1:])
        ds[n] = frame
        ds.flush()
        # The angle after its frame: a reader counts min(len(data), len(theta)),
        # so it never takes a frame before the frame is whole.
        if kind == "projection":
            self.theta.resize((n + 1,))
            self.theta[n] = angle
            self.theta.flush()
        self.written[KIND_SLOT[kind]] = n + 1
        self.written.flush()

    def end(self):
        self.ended[0] = 1
        self.ended.flush()
        self.close()

    def close(self):
        if self.f is not None:
            self.f.close()
            self.f = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def make_sender(target, pattern="push"):
    """A sender from its target: tcp://... (ZeroMQ, bound), a path ending in
    .h5 (SWMR file), else a folder."""
    if target.startswith(("tcp://", "ipc://")):
        return ZmqSender(target, pattern)
    if target.endswith((".h5", ".hdf5", ".nxs")):
        return SwmrSender(target)
    return FolderSender(target)
