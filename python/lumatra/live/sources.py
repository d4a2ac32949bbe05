"""Where a live scan's frames come from, as one sequence of events.

Each source's ``poll(timeout)`` returns the events that arrived within
``timeout`` seconds (perhaps none): ``Event(kind, index, angle, frame)``
with kind "scan-start" (``header`` holds the geometry), "dark", "flat",
"projection" or "scan-end". What cannot be read is counted in
``malformed`` and dropped; nothing a sender does ends the watcher.

    zmq:   ZmqSource("tcp://127.0.0.1:5555", pattern="pull" | "sub")
    hdf5:  SwmrSource("scan.h5")   an exchange-layout file written in SWMR mode
    tiffs: FolderSource("scan/")   scan.json first, then dark_*/flat_*/proj_*.tif
"""

import dataclasses
import json
import os
import re
import time
from typing import Optional

import numpy as np

from . import protocol

#: In an SWMR file: 0 while the scan runs, 1 once it has ended.
SCAN_ENDED = "/process/live/scan_ended"
#: In an SWMR file (optional): darks, flats and projections whole in the
#: file, written after each frame's data is flushed. A dataset's extent may
#: reach the reader before its new frame's data does; without this count the
#: projections are bounded by /exchange/theta (written after each frame) and
#: darks and flats by their extent.
FRAMES_WRITTEN = "/process/live/frames_written"
#: Which slot of FRAMES_WRITTEN counts each kind of frame.
KIND_SLOT = {"dark": 0, "flat": 1, "projection": 2}


@dataclasses.dataclass
class Event:
    kind: str
    index: int = -1
    angle: float = float("nan")  # degrees
    frame: Optional[np.ndarray] = None
    header: dict = dataclasses.field(default_factory=dict)
    arrival: float = 0.0  # time.monotonic() when the source saw it


def open_source(name, pattern="pull"):
    """A source from its name: tcp:// or ipc:// (ZeroMQ), a folder, or an
    HDF5 file."""
    if re.match(r"^(tcp|ipc|inproc)://", name):
        return ZmqSource(name, pattern)
    if os.path.isdir(name):
        return FolderSource(name)
    return SwmrSource(name)


class ZmqSource:
    """Connects to a sender's PUSH (pattern "pull") or PUB ("sub") socket."""

    def __init__(self, address, pattern="pull"):
        import zmq

        if pattern not in ("pull", "sub"):
            raise ValueError("pattern must be 'pull' or 'sub', not {!r}".format(pattern))
        self._zmq = zmq
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.PULL if pattern == "pull" else zmq.SUB)
        if pattern == "sub":
            self.socket.setsockopt(zmq.SUBSCRIBE, b"")
        self.socket.setsockopt(zmq.LINGER, 0)
        # A few dozen frames queue in the socket, not the default thousand
        # (8 GB of 2048 x 2048 frames): a watcher that falls behind holds a
        # PUSH sender back instead of filling the memory.
        self.socket.setsockopt(zmq.RCVHWM, 64)
        # A frame larger than the protocol allows is cut off by the socket.
        self.socket.setsockopt(zmq.MAXMSGSIZE, protocol.MAX_FRAME_BYTES + (1 << 20))
        self.socket.connect(address)
        self.address, self.pattern = address, pattern
        self.malformed = 0
        self.last_error = None
        self.scan_file = None  # frames are kept by the session

    def describe(self):
        return "ZeroMQ {} {}".format(self.pattern.upper(), self.address)

    def poll(self, timeout):
        zmq = self._zmq
        out = []
        if not self.socket.poll(int(max(0.0, timeout) * 1000)):
            return out
        while len(out) < 256:
            try:
                parts = self.socket.recv_multipart(zmq.NOBLOCK, copy=False)
            except zmq.Again:
                break
            now = time.monotonic()
            try:
                head, frame = protocol.decode([p.buffer for p in parts])
            except protocol.Malformed as e:
                self.malformed += 1
                self.last_error = str(e)
                continue
            out.append(Event(head["kind"], head.get("index", -1),
                             float(head.get("angle", float("nan"))), frame, head, now))
        return out

    def close(self):
        self.socket.close(0)
        self.context.term()


def _read_tiff(path):
    import tifffile

    with tifffile.TiffFile(path) as t:
        page = t.pages[0]
        description = page.description or ""
        return page.asarray(), description


class _Rescanned:
    """A source that is read by looking at it again (a folder, a file):
    `poll` repeats `_scan` every 10 ms until it returns events, the scan
    has ended (`_ended`) or `timeout` seconds pass."""

    _ended = False

    def poll(self, timeout):
        deadline = time.monotonic() + max(0.0, timeout)
        while True:
            out = self._scan()
            if out or time.monotonic() >= deadline or self._ended:
                return out
            time.sleep(min(0.01, max(0.0, deadline - time.monotonic())))


class FolderSource(_Rescanned):
    """A folder filling with one TIFF per frame.

    ``scan.json`` (the scan-start header, written first) gives the frames'
    shape and dtype and may list the angles; ``dark_NNNNN.tif``,
    ``flat_NNNNN.tif`` and ``proj_NNNNN.tif`` are the frames, NNNNN their
    index; a projection's angle is its TIFF description's JSON "angle", else
    the scan's list. A file counts once it reads whole and has kept its size
    for one poll (a writer still writing it makes it grow or fail to read);
    names starting with a dot or ending in .tmp or .part are skipped. A file
    ``scan-end`` ends the scan.
    """

    _NAME = re.compile(r"^(dark|flat|proj)_(\d+)\.tiff?$")

    def __init__(self, folder):
        self.folder = folder
        self.scan_file = folder
        self.malformed = 0
        self.last_error = None
        self._started = False
        self._ended = False
        self._done = set()
        self._sizes = {}
        self._unreadable = {}
        self._end_seen = False
        self._header = None

    def describe(self):
        return "folder of TIFFs {}".format(self.folder)

    def _scan(self):
        out = []
        if not self._started:
            try:
                with open(os.path.join(self.folder, "scan.json"), "rb") as f:
                    head = json.loads(f.read().decode("utf-8"))
                head["kind"] = "scan-start"
                protocol.check_shape(head)
            except FileNotFoundError:
                return out
            except (ValueError, UnicodeDecodeError, protocol.Malformed):
                return out  # being written: read again next time
            self._header = head
            self._started = True
            out.append(Event("scan-start", header=head, arrival=time.monotonic()))
        try:
            names = sorted(os.listdir(self.folder))
        except OSError:
            return out
        shape = tuple(self._header["shape"])
        angles = self._header.get("angles")
        waiting = False  # a frame's file not yet taken: the scan has not ended
        for name in names:
            m = self._NAME.match(name)
            if not m or name in self._done:
                continue
            path = os.path.join(self.folder, name)
            try:
                size = os.stat(path).st_size
            except OSError:
                continue
            if self._sizes.get(name) != size:
                self._sizes[name] = size  # count it once it stays so for a poll
                waiting = True
                continue
            try:
                frame, description = _read_tiff(path)
            except Exception:
                # Still being written (looked at again when it changes), or
                # broken: after the scan's end a file that stays unreadable
                # is counted as malformed.
                if self._end_seen and self._unreadable.get(name) == size:
                    self._done.add(name)
                    self.malformed += 1
                    self.last_error = "{}: not a readable TIFF".format(name)
                    continue
                self._unreadable[name] = size
                waiting = True
                continue
            self._done.add(name)
            self._sizes.pop(name, None)
            kind = {"proj": "projection"}.get(m.group(1), m.group(1))
            index = int(m.group(2))
            if frame.shape != shape:
                self.malformed += 1
                self.last_error = "{}: shape {} instead of {}".format(name, frame.shape, shape)
                continue
            angle = float("nan")
            if kind == "projection":
                try:
                    angle = float(json.loads(description)["angle"])
                except (ValueError, KeyError, TypeError):
                    if angles is not None and index < len(angles):
                        angle = float(angles[index])
                if not np.isfinite(angle):
                    self.malformed += 1
                    self.last_error = "{}: no angle".format(name)
                    continue
            out.append(Event(kind, index, angle, frame, {}, time.monotonic()))
        if os.path.exists(os.path.join(self.folder, "scan-end")):
            self._end_seen = True
            if not out and not waiting:
                self._ended = True
                out.append(Event("scan-end", arrival=time.monotonic()))
        return out

    def close(self):
        pass


class SwmrSource(_Rescanned):
    """An exchange-layout HDF5 file written in SWMR mode: /exchange/data,
    /exchange/data_dark and /exchange/data_white growing along their first
    axis, /exchange/theta (degrees) growing with the data, and
    /process/live/scan_ended set to 1 when the scan ends. The file's
    attributes "shape" are not needed: the datasets say it."""

    def __init__(self, path):
        self.path = path
        self.scan_file = path
        self.malformed = 0
        self.last_error = None
        self._f = None
        self._seen = {"projection": 0, "dark": 0, "flat": 0}
        self._ended = False

    def describe(self):
        return "HDF5 file (SWMR) {}".format(self.path)

    def _open(self):
        import h5py

        try:
            f = h5py.File(self.path, "r", libver="latest", swmr=True)
        except (OSError, ValueError):
            return None  # not there yet, or not in SWMR mode yet
        try:
            data = f["/exchange/data"]
        except KeyError:
            f.close()
            return None
        self._f = f
        head = {"kind": "scan-start", "shape": list(data.shape[1:]), "dtype": data.dtype.str}
        for key in ("n_projections", "center"):
            if key in f["/exchange"].attrs:
                head[key] = f["/exchange"].attrs[key].item()
        return Event("scan-start", header=head, arrival=time.monotonic())

    def _scan(self):
        out = []
        if self._f is None:
            start = self._open()
            if start is None:
                return out
            out.append(start)
        f = self._f
        try:
            ended = f[SCAN_ENDED] if SCAN_ENDED in f else None
            if ended is not None:
                ended.refresh()
                ended = int(ended[0]) == 1
            written = None
            if FRAMES_WRITTEN in f:
                w = f[FRAMES_WRITTEN]
                w.refresh()
                written = w[:]
            for kind, name in (("dark", "/exchange/data_dark"), ("flat", "/exchange/data_white"),
                               ("projection", "/exchange/data")):
                if name not in f:
                    continue
                ds = f[name]
                ds.refresh()
                n = ds.shape[0]
                if written is not None:
                    n = min(n, int(written[KIND_SLOT[kind]]))
                theta = None
                if kind == "projection":
                    th = f["/exchange/theta"]
                    th.refresh()
                    n = min(n, th.shape[0])
                    theta = th
                first = self._seen[kind]
                if n <= first:
                    continue
                now = time.monotonic()
                frames = ds[first:n]
                angles = theta[first:n] if theta is not None else None
                for k in range(n - first):
                    out.append(Event(kind, first + k,
                                     float(angles[k]) if angles is not None else float("nan"),
                                     frames[k], {}, now))
                self._seen[kind] = n
        except (OSError, KeyError, ValueError) as e:
            self.last_error = str(e)
            return out
        if ended and not out:
            self._ended = True
            out.append(Event("scan-end", arrival=time.monotonic()))
        return out

    def close(self):
        if self._f is not None:
            self._f.close()
            self._f = None
