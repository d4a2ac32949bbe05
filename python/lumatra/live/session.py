"""A live scan: a source's frames corrected, fed to a ``lumatra.Stream``,
counted, kept, and shown.

Two threads: the ingest thread polls the source, corrects the shown rows of
each projection (flat and dark fields, the logarithm), adds them to the
stream and hands the whole frame to the keeper, which appends it to an
exchange-layout file (so that nothing received is lost, whatever happens
later); the view thread takes a snapshot whenever the stream changed and
publishes it, scaled down for the page. ``LiveSession.run`` returns when the
scan ends, the source has been silent for ``timeout`` seconds (the result is
then partial), or ``stop()`` is called.
"""

import collections
import math
import os
import queue
import threading
import time

import numpy as np

from ..stream import Stream

#: The side of the slices shown in the page (the stream's are scaled down).
DISPLAY_SIDE = 512


def default_rows(n_rows):
    """Three rows: a quarter, half and three quarters down the detector."""
    if n_rows < 3:
        return list(range(n_rows))
    return sorted({n_rows // 4, n_rows // 2, (3 * n_rows) // 4})


def shrink(image, side=DISPLAY_SIDE):
    """Block means down to at most `side` pixels a side (whole blocks).

    Sums of strided views, the rows' first: a mean over reshaped axes of
    length f runs numpy's reduction f elements at a time, about 3x slower
    for three 2048^2 slices, and this runs for every view."""
    n = image.shape[-1]
    f = max(1, math.ceil(n / side))
    if f == 1:
        return np.ascontiguousarray(image, dtype=np.float32)
    m = (n // f) * f
    a = np.asarray(image, dtype=np.float32)[..., :m, :m]
    rows = a[..., 0::f, :].copy()
    for i in range(1, f):
        rows += a[..., i::f, :]
    out = rows[..., 0::f].copy()
    for i in range(1, f):
        out += rows[..., i::f]
    out *= np.float32(1.0 / (f * f))
    return out


class FrameChunks:
    """A dataset of frames, one uncompressed chunk a frame, its chunks
    allocated in the file ahead of the frames (a block at a time, never
    filled) so that each frame goes to its chunk's place by os.pwrite: the
    interpreter's lock is released while the disk takes it, where a write
    through h5py holds it (and with it the ingest) for as long as the disk
    takes. At close the dataset is cut to the frames written. A frame's
    rows stay contiguous in its chunk, so reading a band of rows reads only
    those."""

    BLOCK = 64  # frames allocated at a time

    def __init__(self, f, name, shape, dtype):
        import h5py

        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self.frame_bytes = int(np.prod(self.shape)) * self.dtype.itemsize
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((1,) + self.shape)
        dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
        dcpl.set_fill_time(h5py.h5d.FILL_TIME_NEVER)
        space = h5py.h5s.create_simple((0,) + self.shape, (h5py.h5s.UNLIMITED,) + self.shape)
        dsid = h5py.h5d.create(f.id, name.encode(), h5py.h5t.py_create(self.dtype), space,
                               dcpl=dcpl)
        self.ds = h5py.Dataset(dsid)
        self.count = 0
        self.direct_bytes = 0  # of the frames' bytes, those written directly
        self._offsets = []
        self._aligned = None  # the page-aligned copy of a frame, for direct writes

    def _allocate(self, n):
        have = len(self._offsets)
        if n <= have:
            return
        new = max(n, have + self.BLOCK)
        self.ds.resize((new,) + self.shape)
        info = self.ds.id.get_chunk_info_by_coord
        self._offsets.extend(info((i,) + (0,) * len(self.shape)).byte_offset
                             for i in range(have, new))

    def write(self, fd, frames, direct=None):
        """Writes the frames at their chunks' places: through `direct` (a
        DirectWrites) the page-aligned head of each frame, from a reused
        page-aligned copy unless the frame is one already, and through `fd`
        the tail of less than a page: it is not padded to the page's end,
        since what follows the frame's bytes may be the file's next object.
        Everything through `fd` where the file system refuses direct writes
        or the chunk does not begin on a page (a frame under a page)."""
        from .._shared import DIRECT_ALIGNMENT, aligned_empty

        self._allocate(self.count + len(frames))
        head = self.frame_bytes - self.frame_bytes % DIRECT_ALIGNMENT
        for frame in frames:
            at = self._offsets[self.count]
            data = np.ascontiguousarray(frame, dtype=self.dtype)
            if data.nbytes != self.frame_bytes:  # would spill into the next chunk
                raise ValueError(f"a frame of shape {data.shape}, not {self.shape}")
            if direct is not None and direct.fd is not None and head and \
                    at % DIRECT_ALIGNMENT == 0:
                if data.ctypes.data % DIRECT_ALIGNMENT:
                    if self._aligned is None:
                        self._aligned = aligned_empty(self.shape, self.dtype)
                    np.copyto(self._aligned, data.reshape(self.shape), casting="no")
                    data = self._aligned
                flat = data.reshape(-1).view(np.uint8)
                if direct.takes(flat[:head], at) and direct.write(flat[:head], at):
                    self._pwrite(fd, flat[head:], at + head)
                    self.direct_bytes += head
                    self.count += 1
                    continue
            self._pwrite(fd, data, at)
            self.count += 1

    @staticmethod
    def _pwrite(fd, data, at):
        view = memoryview(data).cast("B")
        done = 0
        while done < len(view):
            done += os.pwrite(fd, view[done:], at + done)

    def close(self):
        self.ds.resize((self.count,) + self.shape)


class FrameKeeper:
    """Appends frames to an exchange-layout HDF5 file as they come, on a
    thread of its own: darks, flats, projections with their angles
    (/exchange/theta, degrees). Flushed every few frames and when closed, so
    that a stop at any moment leaves a readable file of what was received.
    ``backlog`` is the frames waiting for the disk; ``count`` the frames of
    each kind written."""

    #: Frames waiting for the disk are held in memory up to this many bytes;
    #: beyond, the ingest waits (and with it the source: a PUSH sender is
    #: held back, a PUB sender's frames beyond the socket's queue are lost
    #: and counted), so that a slow disk never fills the memory.
    QUEUE_BYTES = 1 << 30
    #: The frames are pushed to the disk every this many bytes (fdatasync):
    #: left to the page cache, a scan's frames would still be waiting to be
    #: written when it ends, and the volume's writing after the scan would
    #: share the disk with them; a stop of the machine would lose them.
    SYNC_BYTES = 64 << 20
    #: Frames go directly to the disk only while others wait behind them.
    DIRECT_WHEN_BEHIND = True

    def __init__(self, path, shape, dtype, flush_every=16):
        import h5py

        from .._shared import DIRECT_ALIGNMENT
        from ..output.commit import DirectWrites

        self.path = path
        tmp = path + ".part"
        self._tmp = tmp
        # Objects of a page or more (the frames' chunks) begin on a page, so
        # that a frame can go to the disk directly (DirectWrites): at 1 GB/s
        # the page cache's copy and its dirty-page throttling, not the disk,
        # would bound the keeping.
        self.f = h5py.File(tmp, "w", libver="latest", alignment_threshold=DIRECT_ALIGNMENT,
                           alignment_interval=DIRECT_ALIGNMENT)
        self.f.require_group("/exchange")
        self.frames = {}
        for kind, name in (("dark", "data_dark"), ("flat", "data_white"), ("projection", "data")):
            self.frames[kind] = FrameChunks(self.f, "/exchange/" + name, shape, dtype)
        # The frames' bytes go straight to the file; h5py writes the rest.
        self._fd = os.open(tmp, os.O_WRONLY)
        self._direct = DirectWrites(tmp)
        self.theta = self.f.create_dataset("/exchange/theta", (0,), "f8", maxshape=(None,),
                                           chunks=(1024,))
        self.theta.attrs["units"] = "degrees"
        self.index = self.f.create_dataset("/process/live/index", (0,), "i8", maxshape=(None,),
                                           chunks=(1024,))
        self.flush_every = flush_every
        frame_bytes = max(1, int(np.prod(shape)) * np.dtype(dtype).itemsize)
        self._q = queue.Queue(maxsize=max(8, self.QUEUE_BYTES // frame_bytes))
        self.error = None
        self.written = 0
        self._unsynced = 0
        self._thread = threading.Thread(target=self._run, name="lumatra-keeper", daemon=True)
        self._thread.start()

    @property
    def backlog(self):
        return self._q.unfinished_tasks

    def put(self, kind, index, angle, frame):
        self._q.put((kind, index, angle, frame))

    def _run(self):
        done = False
        while not done:
            # What has queued up is written in runs of one kind, one resize
            # and one write a run: a disk that fell behind catches up with
            # few calls, not one per frame.
            items = [self._q.get()]
            while len(items) < 64:
                try:
                    items.append(self._q.get_nowait())
                except queue.Empty:
                    break
            taken = len(items)
            if items[-1] is None:
                done = True
                items.pop()
            try:
                if self.error is None:
                    self._write_all(items)
            finally:
                # Only now are they out of the backlog: a reader of the kept
                # frames that waits for it would otherwise miss those being
                # written.
                for _ in range(taken):
                    self._q.task_done()

    def _write_all(self, items):
        try:
            k = 0
            while k < len(items):
                kind = items[k][0]
                run = [items[k]]
                while k + len(run) < len(items) and items[k + len(run)][0] == kind:
                    run.append(items[k + len(run)])
                self._write(kind, run)
                k += len(run)
            if self.written // self.flush_every != (self.written - len(items)) // \
                    self.flush_every:
                self.f.flush()
        except Exception as e:  # a full disk: reported, frames still counted as received
            self.error = e

    @property
    def count(self):
        return {kind: frames.count for kind, frames in self.frames.items()}

    def dataset(self, kind):
        """The h5py dataset of a kind; its first count[kind] frames are
        written (beyond, allocated ahead)."""
        return self.frames[kind].ds

    def _write(self, kind, run):
        frames = self.frames[kind]
        n, m = frames.count, len(run)
        if kind == "projection":
            # The angles first: a frame counted is always one with its angle.
            self.theta.resize((n + m,))
            self.theta[n:n + m] = [item[2] for item in run]
            self.index.resize((n + m,))
            self.index[n:n + m] = [item[1] for item in run]
        # Directly only when the disk has fallen behind (frames waiting): a
        # keeper that keeps up through the page cache leaves the frames there
        # for the volume's reading at the scan's end, which then needs no
        # disk; the page cache's copy bounds it near 450 MB/s, so at 1 GB/s
        # the frames go directly.
        behind = m > 1 or not self._q.empty() or not self.DIRECT_WHEN_BEHIND
        frames.write(self._fd, [item[3] for item in run], self._direct if behind else None)
        self.written += m
        self._unsynced += m * frames.frame_bytes
        if self._unsynced >= self.SYNC_BYTES:
            os.fdatasync(self._fd)
            self._unsynced = 0

    def close(self, complete=True):
        """Writes what is queued, closes the file and gives it its name
        (a partial scan's too: it holds what was received)."""
        if self.f is None:
            return self.path
        self._q.put(None)
        self._thread.join()
        try:
            for frames in self.frames.values():
                frames.close()
            n = self.frames["projection"].count
            if self.theta.shape[0] != n:  # a write that failed half-way
                self.theta.resize((n,))
                self.index.resize((n,))
        finally:
            self._direct.close()
            os.close(self._fd)
        self.f.attrs["complete"] = bool(complete)
        self.f.close()
        self.f = None
        os.replace(self._tmp, self.path)
        return self.path


class _Publisher:
    """Scales the view thread's snapshots down for the page on a thread of
    its own and publishes them as the session's view, the newest first: a
    snapshot given while another is being scaled replaces any still
    waiting. ``shown_latencies`` are ms from each projection's arrival to
    the view with it published."""

    def __init__(self, session):
        self.session = session
        self._cv = threading.Condition()
        self._waiting = None   # (slices, meta, arrivals) not yet taken
        self._busy = None      # the slices being scaled
        self._closed = False
        self._thread = threading.Thread(target=self._run, name="lumatra-publish", daemon=True)
        self._thread.start()

    def give(self, slices, meta, arrivals):
        with self._cv:
            if self._waiting is not None:
                # Superseded before it was shown: its projections are shown
                # with this one.
                arrivals = self._waiting[2] + arrivals
            self._waiting = (slices, meta, arrivals)
            self._cv.notify_all()

    def wait_free(self, slices):
        """Waits until `slices` is neither being scaled nor waiting."""
        if slices is None:
            return
        with self._cv:
            while not self._closed and (self._busy is slices or (
                    self._waiting is not None and self._waiting[0] is slices)):
                self._cv.wait(0.5)

    def _run(self):
        while True:
            with self._cv:
                while self._waiting is None and not self._closed:
                    self._cv.wait()
                if self._waiting is None:
                    return
                slices, meta, arrivals = self._waiting
                self._waiting = None
                self._busy = slices
            try:
                small = shrink(slices)
                view = dict(meta, slices=small, time=time.time())
                shown = time.monotonic()
                s = self.session
                with s._lock:
                    s.view = view
                    s.shown_latencies.extend((shown - t) * 1000.0 for t in arrivals)
            finally:
                with self._cv:
                    self._busy = None
                    self._cv.notify_all()

    def close(self):
        """Publishes what is waiting, then ends the thread."""
        with self._cv:
            self._closed = True
            self._cv.notify_all()
        self._thread.join()


class LiveSession:
    """Runs one scan from `source` (lumatra.live.sources) into a stream.

    rows: detector rows to show (None: default_rows); center: the rotation
    axis (None: from the scan's start message, else n_det/2); options: the
    engine's (mode, filter, threads, ...); window: "all" or "180"; keep:
    the exchange file the frames are kept in (None: none kept); timeout:
    seconds of silence after which the scan is taken as stopped (partial).
    """

    def __init__(self, source, rows=None, center=None, options=None, window="all", keep=None,
                 timeout=30.0, start_timeout=None, log=None):
        self.source = source
        self.want_rows = rows
        self.options = dict(options or {})
        self.window = window
        self.keep_path = keep
        self.timeout = float(timeout)
        self.start_timeout = self.timeout if start_timeout is None else float(start_timeout)
        self.log = log or (lambda msg: None)
        self.stream = None
        self.keeper = None
        self.header = None
        self.center = center
        self.rows = None
        self.paused = False
        self.ended = False      # the scan said it ended
        self.partial = False    # it stopped without saying so
        self.stopped = False    # stop() was called (Ctrl-C)
        self.failure = None
        self._stop = threading.Event()
        self._changed = threading.Event()
        self._lock = threading.Lock()          # the published view and the counters
        # (what, value) from the page, applied by the ingest thread: a row
        # change re-adds projections, which is the producer's part.
        self._control = queue.Queue()
        self._darks, self._flats = [], []
        self._dark_rows = None
        self._flat_rows = None
        self._raw = {}                          # index -> (angle, shown raw rows)
        self._seen = set()
        self._max_index = -1
        self._arrivals = collections.deque(maxlen=512)
        self._unshown = []                      # arrivals not yet in a snapshot
        self.view = None                        # dict: version, slices (shrunk), latency...
        self.counters = {"received": 0, "lost": 0, "late": 0, "dropped": 0, "malformed": 0,
                         "darks": 0, "flats": 0, "rate": 0.0, "latency_ms": None,
                         "expected": None, "backlog": 0, "backlog_max": 0}
        self.latencies = []     # ms from each projection's arrival to the first snapshot with it
        self.shown_latencies = []  # ms from its arrival to that snapshot published, scaled down
        self.update_times = []  # monotonic times of the views
        self.lags = []          # s behind a sender's stamp ("sent" in the header), when given

    # ----------------------------------------------------------- controls --

    def stop(self):
        self.stopped = True
        self._stop.set()

    def set_center(self, center):
        self._control.put(("center", float(center)))
        self._changed.set()

    def set_rows(self, rows):
        self._control.put(("rows", [int(r) for r in rows]))
        self._changed.set()

    def set_paused(self, paused):
        self.paused = bool(paused)
        self._changed.set()

    # -------------------------------------------------------------- ingest --

    def _start(self, header):
        self.header = header
        shape = tuple(header["shape"])
        self.n_rows, self.n_det = shape
        rows = self.want_rows if self.want_rows is not None else default_rows(self.n_rows)
        rows = [r for r in rows if 0 <= r < self.n_rows] or default_rows(self.n_rows)
        self.rows = list(rows)
        if self.center is None:
            self.center = header.get("center")
        if self.center is None:
            self.center = float(self.n_det // 2)
        self.stream = Stream(self.n_det, rows=self.rows, center=self.center, window=self.window,
                             **self.options)
        self.counters["expected"] = header.get("n_projections")
        if self.keep_path:
            self.keeper = FrameKeeper(self.keep_path, shape, np.dtype(header["dtype"]))
        self.log("scan started: {} x {} frames, rows {}".format(shape[0], shape[1], self.rows))

    def _fields(self, stack, rows):
        return np.mean([f[rows].astype(np.float64) for f in stack], axis=0)

    def _correct(self, raw_rows):
        """Line integrals of raw shown rows: -log((raw - dark) / (flat - dark)).
        Before any flat the brightest value of each row stands in for it (the
        beam beside the object), and the projections are corrected again
        when the flats come."""
        raw = raw_rows.astype(np.float64)
        dark = self._dark_rows if self._dark_rows is not None else 0.0
        if self._flat_rows is not None:
            flat = self._flat_rows
        else:
            flat = raw.max(axis=-1, keepdims=True)
        num = raw - dark
        den = np.maximum(flat - dark, 1e-6)
        return (-np.log(np.clip(num / den, 1e-6, None))).astype(np.float32)

    def _refields(self):
        rows = self.rows
        self._dark_rows = self._fields(self._darks, rows) if self._darks else None
        self._flat_rows = self._fields(self._flats, rows) if self._flats else None

    def _readd_all(self):
        """The projections held, corrected again (new fields or rows)."""
        if not self._raw:
            return
        idx = sorted(self._raw)
        angles = np.array([self._raw[i][0] for i in idx])
        data = np.stack([self._correct(self._raw[i][1]) for i in idx])
        self.stream.add(data, angles)

    def _projection(self, ev):
        c = self.counters
        frame = ev.frame
        if frame is None or frame.shape != (self.n_rows, self.n_det):
            c["dropped"] += 1
            return
        if ev.index in self._seen:
            c["dropped"] += 1  # a repeat: the first copy is kept
            return
        if not math.isfinite(ev.angle):
            c["dropped"] += 1
            return
        if ev.index < self._max_index:
            c["late"] += 1  # out of order: placed all the same
        self._max_index = max(self._max_index, ev.index)
        self._seen.add(ev.index)
        raw_rows = np.array(frame[self.rows], copy=True)
        self._raw[ev.index] = (ev.angle, raw_rows)
        self.stream.add(self._correct(raw_rows), ev.angle)
        c["received"] += 1
        self._arrivals.append(ev.arrival)
        with self._lock:
            self._unshown.append(ev.arrival)
        if self.keeper is not None:
            # After the stream has it: a keeper whose queue is full (a slow
            # disk) holds back the next frame, not this one's view.
            self.keeper.put("projection", ev.index, ev.angle, frame)
        sent = ev.header.get("sent") if ev.header else None
        if isinstance(sent, (int, float)):
            # A sender's wall-clock stamp: how far behind the source is read
            # (a lag that grows is a backlog).
            self.lags.append(time.time() - sent)
        self._changed.set()

    def _field(self, ev):
        if ev.frame is None or ev.frame.shape != (self.n_rows, self.n_det):
            self.counters["dropped"] += 1
            return
        stack = self._darks if ev.kind == "dark" else self._flats
        stack.append(np.array(ev.frame, copy=True))
        self.counters["darks" if ev.kind == "dark" else "flats"] += 1
        if self.keeper is not None:
            self.keeper.put(ev.kind, ev.index, float("nan"), ev.frame)
        self._refields()
        # Flats arriving after projections correct them again.
        self._readd_all()
        self._changed.set()

    def _apply_controls(self):
        while True:
            try:
                what, value = self._control.get_nowait()
            except queue.Empty:
                return
            try:
                if what == "center":
                    self.stream.set_center(value)
                    self.center = value
                elif what == "rows":
                    rows = [r for r in value if 0 <= r < self.n_rows]
                    if not rows:
                        continue
                    self.stream.set_rows(rows)
                    self.rows = rows
                    self._reload_rows()
            except Exception as e:
                self.log("control {} refused: {}".format(what, e))

    def _reload_rows(self):
        """New rows: their values of every projection held come from the
        kept frames (or, without a keeper, only later projections show)."""
        self._refields()
        if self.keeper is None:
            self._raw.clear()
            return
        # The keeper writes from its own thread: wait for what is queued.
        t0 = time.monotonic()
        while self.keeper.backlog and time.monotonic() - t0 < 5:
            time.sleep(0.005)
        ds = self.keeper.dataset("projection")
        n = self.keeper.count["projection"]
        if n == 0:
            self._raw.clear()
            return
        index = self.keeper.index[:n]
        theta = self.keeper.theta[:n]
        # h5py reads rows listed in increasing order, each once.
        unique = sorted(set(self.rows))
        band = ds[:, unique, :]
        rows_data = band[:, [unique.index(r) for r in self.rows], :]
        self._raw = {int(i): (float(a), np.asarray(rows_data[k])) for k, (i, a) in
                     enumerate(zip(index, theta))}
        self._readd_all()

    # ---------------------------------------------------------------- view --

    def _view_loop(self):
        # Scaling a snapshot down for the page takes about as long as the
        # snapshot itself (three 2048^2 slices): a thread of its own does it,
        # so that the next snapshot starts at once. Snapshots alternate
        # between two buffers; one is written while the other is scaled.
        publisher = _Publisher(self)
        buffers = [None, None]
        turn = 0
        last_version = None
        try:
            while not self._stop.is_set():
                self._changed.wait(0.05)
                self._changed.clear()
                if self.stream is None:
                    continue
                try:
                    if self.paused:
                        continue
                    st = self.stream.get_status()
                    if st["version"] == last_version:
                        continue
                    shape = (len(self.stream.rows),) + tuple(self.stream.image_shape)
                    publisher.wait_free(buffers[turn])
                    if buffers[turn] is None or buffers[turn].shape != shape:
                        buffers[turn] = np.empty(shape, np.float32)
                    # Every projection added before the snapshot starts is
                    # in it: each one's latency is from its arrival to the
                    # snapshot's end.
                    with self._lock:
                        taken, self._unshown = self._unshown, []
                    slices = self._snapshot(buffers[turn])
                    buffers[turn] = slices
                    done = time.monotonic()
                    status = self.stream.status
                    last_version = status["version"]
                    waited = [(done - t) * 1000.0 for t in taken]
                    with self._lock:
                        if waited:
                            self.counters["latency_ms"] = max(waited)
                            self.latencies.extend(waited)
                            self.update_times.append(done)
                    publisher.give(slices, {
                        "version": int(last_version), "rows": list(self.rows),
                        "center": float(self.center), "side": int(slices.shape[-1]),
                        "held": status["held"], "largest_gap": status["largest_gap"]},
                        taken)
                    turn = 1 - turn
                except Exception as e:
                    self.failure = e
                    self.log("view failed: {}".format(e))
                    self._stop.set()
        finally:
            publisher.close()

    def _snapshot(self, buffer):
        """The stream's slices into `buffer` (kept between views, so that a
        view costs no new pages)."""
        try:
            return self.stream.snapshot(out=buffer)
        except Exception:
            # The rows changed between the shape and the call: a new buffer.
            return self.stream.snapshot()

    def _update_rate(self):
        a = self._arrivals
        now = time.monotonic()
        recent = [t for t in a if now - t < 2.0]
        self.counters["rate"] = len(recent) / 2.0 if recent else 0.0
        if self.keeper is not None:
            b = self.keeper.backlog
            self.counters["backlog"] = b
            if b > self.counters["backlog_max"]:
                self.counters["backlog_max"] = b
        self.counters["malformed"] = getattr(self.source, "malformed", 0)
        expected = self.counters["expected"]
        top = self._max_index + 1
        if self.ended and expected:
            top = max(top, int(expected))
        self.counters["lost"] = max(0, top - len(self._seen))

    def snapshot_counters(self):
        with self._lock:
            c = dict(self.counters)
        c["dropped_total"] = c["dropped"] + c["malformed"]
        return c

    def run(self):
        """Ingests until the scan ends, falls silent, or stop(). Returns
        "ended", "partial" or "stopped"."""
        viewer = threading.Thread(target=self._view_loop, name="lumatra-view", daemon=True)
        viewer.start()
        last_event = time.monotonic()
        try:
            while not self._stop.is_set():
                events = self.source.poll(0.05)
                now = time.monotonic()
                if events:
                    last_event = now
                for ev in events:
                    if ev.kind == "scan-start":
                        if self.stream is None:
                            self._start(ev.header)
                        continue
                    if self.stream is None:
                        self.counters["dropped"] += 1  # a frame before the scan's start
                        continue
                    if ev.kind == "scan-end":
                        self.ended = True
                        self._stop.set()
                        break
                    if ev.kind == "projection":
                        self._projection(ev)
                    else:
                        self._field(ev)
                if self.stream is not None:
                    self._apply_controls()
                with self._lock:
                    self._update_rate()
                silent = now - last_event
                if self.stream is None and silent > self.start_timeout:
                    self.partial = True
                    break
                if self.stream is not None and silent > self.timeout:
                    self.partial = True
                    self.log("no frame for {:g} s: the scan is taken as stopped".format(
                        self.timeout))
                    break
        finally:
            self._stop.set()
            viewer.join()
            with self._lock:
                self._update_rate()
        if self.stream is not None:
            # The last view, with everything received.
            self._apply_controls()
            slices = self.stream.snapshot()
            with self._lock:
                self.view = {"version": int(self.stream.status["version"]), "rows": list(self.rows),
                             "center": float(self.center), "slices": shrink(slices),
                             "side": int(slices.shape[-1]), "time": time.time(),
                             "held": self.stream.status["held"],
                             "largest_gap": self.stream.status["largest_gap"]}
            self.final_slices = slices
        if self.stopped:
            return "stopped"
        return "ended" if self.ended else "partial"

    def linger(self, seconds, stop=None):
        """After the scan: keeps applying the page's controls (axis, rows,
        pause) to the projections received, for `seconds` or until `stop`
        (a threading.Event) is set."""
        if self.stream is None:
            return
        deadline = time.monotonic() + seconds
        last = self.stream.status["version"]
        while time.monotonic() < deadline and not (stop is not None and stop.is_set()):
            self._changed.wait(0.05)
            self._changed.clear()
            self._apply_controls()
            if self.paused or self.stream.get_status()["version"] == last:
                continue
            slices = self.stream.snapshot()
            last = self.stream.status["version"]
            with self._lock:
                self.view = {"version": int(last), "rows": list(self.rows),
                             "center": float(self.center), "slices": shrink(slices),
                             "side": int(slices.shape[-1]), "time": time.time(),
                             "held": self.stream.status["held"],
                             "largest_gap": self.stream.status["largest_gap"]}

    def close(self):
        complete = self.ended and not self.partial
        path = self.keeper.close(complete) if self.keeper is not None else None
        if self.stream is not None:
            self.stream.close()
        self.source.close()
        return path
