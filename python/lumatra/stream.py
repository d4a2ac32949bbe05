"""Live reconstruction: a few slices kept up to date while projections arrive.

    >>> with lumatra.Stream(2048, rows=[100, 1024, 1900], center=1023.5) as s:
    ...     for angle, frame in scan:                 # any order
    ...         s.add(frame_rows, angle)              # (n_rows, n_det) line integrals
    ...         slices = s.snapshot()                 # (n_rows, N, N) float32

A stream is the library's ``lumatra_stream`` (lumatra.h): each projection's
filtered spectrum is spread onto the Fourier grid of its pair of rows as it
comes, and a snapshot costs one transform of the grid. Each projection held is
weighted by the share of the half-turn it covers among those received, so a
slice with lost frames is the reconstruction of the angles that did arrive;
with every projection of an evenly sampled scan the snapshot is
``lumatra.reconstruct`` of the same rows (to float rounding).

One thread may add while another takes snapshots and changes the axis or
the rows; the library runs without the GIL.
"""

import ctypes
import math
import threading

import numpy as np

from . import _lib
from ._lib import lib
from ._core import LumatraError, Plan, raise_engine_error

__all__ = ["Stream"]

KEEP_ALL = 0
LAST_180 = 1
_WINDOWS = {None: KEEP_ALL, "all": KEEP_ALL, "180": LAST_180, 180: LAST_180}


class _Status(ctypes.Structure):
    _fields_ = [
        ("added", ctypes.c_int64),
        ("replaced", ctypes.c_int64),
        ("left", ctypes.c_int64),
        ("late", ctypes.c_int64),
        ("version", ctypes.c_int64),
        ("held", ctypes.c_int32),
        ("pending", ctypes.c_int32),
        ("newest", ctypes.c_double),
        ("largest_gap", ctypes.c_double),
    ]


_P = ctypes.POINTER
_PROTOTYPES = {
    "lumatra_stream_create": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p,
                                               ctypes.c_int32, _P(ctypes.c_void_p),
                                               _P(_lib.Error)]),
    "lumatra_stream_add": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p,
                                            ctypes.c_void_p, ctypes.c_int32, _P(_lib.Error)]),
    "lumatra_stream_snapshot": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, _P(_Status),
                                                 _P(_lib.Error)]),
    "lumatra_stream_get_status": (ctypes.c_int32, [ctypes.c_void_p, _P(_Status), _P(_lib.Error)]),
    "lumatra_stream_set_center": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_double,
                                                   _P(_lib.Error)]),
    "lumatra_stream_set_rows": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32,
                                                 ctypes.c_void_p, _P(_lib.Error)]),
    "lumatra_stream_end": (ctypes.c_int32, [ctypes.c_void_p, _P(_lib.Error)]),
    "lumatra_stream_destroy": (None, [ctypes.c_void_p]),
}


def _bind():
    missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
    if missing:
        raise LumatraError("the library at {} has no live reconstruction ({} missing); "
                           "rebuild it".format(_lib.path, ", ".join(missing)))
    for name, (restype, argtypes) in _PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


_bound = False


def _call(name, *args):
    err = _lib.Error()
    status = getattr(lib, name)(*args, ctypes.byref(err))
    if status != _lib.OK:
        raise_engine_error(err, status)


def _rows_array(rows):
    r = np.asarray(rows)
    if r.ndim == 0:
        r = r.reshape(1)
    if r.ndim != 1 or r.size == 0:
        raise LumatraError("rows must be one row number or a list of them, got {!r}".format(rows))
    if not np.issubdtype(r.dtype, np.integer):
        raise LumatraError("rows must be whole numbers, got {!r}".format(rows))
    if r.min() < 0 or r.max() > 2**31 - 1:
        raise LumatraError("rows must lie in 0 .. 2^31-1, got {!r}".format(rows))
    return np.ascontiguousarray(r, dtype=np.int32)


class Stream(_lib.HandleOwner):
    """Slices of chosen detector rows, reconstructed as projections arrive.

    ``Stream(n_det, rows, center=None, *, window="all", plan=None, **options)``
    takes the options of ``lumatra.Plan`` (mode, filter, sampl, threads,
    planning, ...); or give ``plan=`` an existing Plan (its geometry and
    options; its angles are not used). ``window="180"`` keeps only the last
    180 degrees of a continuously rotating scan (angles then unwrapped).

    ``add(data, angle)``: ``data`` is one projection's shown rows
    ``(n_rows, n_det)`` with one angle, or a block ``(n, n_rows, n_det)``
    with n angles, in degrees; line integrals (after flat/dark correction
    and the logarithm). A projection at an angle already held replaces it.
    ``snapshot()`` returns the slices ``(n_rows, N, N)`` and sets ``status``.
    """

    _DESTROY = "lumatra_stream_destroy"

    def __init__(self, n_det=None, rows=(0,), center=None, *, window="all", plan=None,
                 **options):
        global _bound
        if not _bound:
            _bind()
            _bound = True
        self._handle = None
        self._reader = threading.Lock()
        if window not in _WINDOWS:
            raise LumatraError("window must be 'all' or '180', got {!r}".format(window))
        self.window = "180" if _WINDOWS[window] == LAST_180 else "all"
        own_plan = plan is None
        if own_plan:
            if n_det is None:
                raise LumatraError("Stream needs n_det (or a plan)")
            # The plan's angles are never used: each projection brings its own.
            plan = Plan(16, n_det, None, center, **options)
        elif options or center is not None:
            raise LumatraError("give either plan= or the plan's options, not both")
        try:
            r = _rows_array(rows)
            handle = ctypes.c_void_p()
            _call("lumatra_stream_create", plan._handle, int(r.size), r.ctypes.data,
                  _WINDOWS[window], ctypes.byref(handle))
            self._handle = handle
            self.n_det = plan.n_det
            self.mode = plan.mode
            self.image_shape = plan.image_shape
            self._rows = [int(x) for x in r]
            self._center = float(center) if center is not None else math.floor(self.n_det / 2)
            self.status = self.get_status()
        finally:
            if own_plan:
                plan.close()

    # ------------------------------------------------------------ producer --

    def add(self, data, angle):
        """Adds one projection ``(n_rows, n_det)`` at ``angle`` degrees, or a
        block ``(n, n_rows, n_det)`` at ``n`` angles."""
        handle = self._live()
        a = np.asarray(data)
        if a.dtype != np.float32 or not a.flags.c_contiguous:
            a = np.ascontiguousarray(a, dtype=np.float32)
        # The library refuses a block of another row count (rows changed by
        # the reader meanwhile) rather than read past it.
        shape = (len(self._rows), self.n_det)
        if a.ndim == 2:
            a = a[None]
        if a.ndim != 3 or a.shape[1:] != shape:
            raise LumatraError("projection rows have shape {}; this stream takes {} or "
                               "(n,) + {} (n_rows, n_det)".format(np.shape(data), shape, shape))
        angles = np.ascontiguousarray(np.atleast_1d(np.asarray(angle, dtype=np.float64)))
        if angles.ndim != 1 or angles.size != a.shape[0]:
            raise LumatraError("{} projections need {} angles, got {}".format(
                a.shape[0], a.shape[0], angles.size))
        if a.shape[0] == 0:
            return
        _call("lumatra_stream_add", handle, int(a.shape[0]), angles.ctypes.data, a.ctypes.data,
              int(a.shape[1]))

    def end(self):
        """No more projections (later adds are refused); snapshots still work."""
        _call("lumatra_stream_end", self._live())

    # -------------------------------------------------------------- reader --

    def snapshot(self, out=None):
        """The current slices ``(n_rows, N, N)`` float32 (``out`` if given);
        ``self.status`` becomes the counters they were made with."""
        st = _Status()
        with self._reader:  # the rows change only under this lock
            shape = (len(self._rows),) + tuple(self.image_shape)
            if out is None:
                out = np.empty(shape, dtype=np.float32)
            elif (not isinstance(out, np.ndarray) or out.shape != shape
                  or out.dtype != np.float32 or not out.flags.c_contiguous
                  or not out.flags.writeable):
                raise LumatraError("out must be a writable C-contiguous float32 array of "
                                   "shape {}".format(shape))
            _call("lumatra_stream_snapshot", self._live(), out.ctypes.data, ctypes.byref(st))
        self.status = _status_dict(st)
        return out

    def get_status(self):
        """The counters now: added, replaced, left (the 180-degree window),
        late, version, held, pending, newest (degrees), largest_gap (degrees)."""
        st = _Status()
        _call("lumatra_stream_get_status", self._live(), ctypes.byref(st))
        return _status_dict(st)

    @property
    def center(self):
        return self._center

    def set_center(self, center):
        """Moves the rotation axis: every projection held is gridded again
        at the next snapshot."""
        c = float(center)
        with self._reader:
            _call("lumatra_stream_set_center", self._live(), c)
        self._center = c

    @property
    def rows(self):
        return list(self._rows)

    def set_rows(self, rows):
        """Shows other rows. The projections held are dropped (the stream
        keeps only the rows it shows): add them again with the new rows."""
        r = _rows_array(rows)
        with self._reader:
            _call("lumatra_stream_set_rows", self._live(), int(r.size), r.ctypes.data)
        self._rows = [int(x) for x in r]

    # ----------------------------------------------------------------- life --

    def _live(self):
        h = self._handle
        if h is None:
            raise LumatraError("the stream is closed", _lib.ERR_PLAN)
        return h

    def __repr__(self):
        return "<lumatra.Stream rows {} of {} elements, {}, {}>".format(
            self._rows, self.n_det, self.mode, "closed" if self.closed else "open")


def _status_dict(st):
    return {name: getattr(st, name) for name, _ in _Status._fields_}
