"""Plans, reconstruction calls and the checks between numpy and the C library."""

import atexit
import collections
import concurrent.futures
import contextlib
import ctypes
import inspect
import math
import operator
import os
import re
import signal
import sys
import threading

import numpy as np

from . import _hints, _lib
from . import wisdom as _wisdom
from ._hints import LumatraWarning
from ._lib import lib

__all__ = ["LumatraError", "LumatraWarning", "Cancelled", "Plan", "reconstruct", "reconstruct_projections",
           "estimate", "clear_plan_cache", "library_version", "library_path"]


# ---------------------------------------------------------------- errors --

class LumatraError(ValueError):
    """A failure reported by the library, or input refused before reaching it.

    ``code`` is the library's status (``LumatraError.ARGUMENT``, ``DATA``, ...),
    the message the library's own text.
    """

    ARGUMENT = _lib.ERR_ARGUMENT
    DATA = _lib.ERR_DATA
    MEMORY = _lib.ERR_MEMORY
    FFT = _lib.ERR_FFT
    CANCELLED = _lib.ERR_CANCELLED
    IO = _lib.ERR_IO
    PLAN = _lib.ERR_PLAN

    def __init__(self, message, code=_lib.ERR_ARGUMENT):
        super().__init__(message)
        self.code = code


class LumatraMemoryError(LumatraError, MemoryError):
    """The machine could not give an allocation the library needed."""


class LumatraIOError(LumatraError, OSError):
    """A wisdom file could not be read or written."""

    def __init__(self, message, code=_lib.ERR_IO):
        # OSError's own constructor would take the message apart.
        LumatraError.__init__(self, message, code)

    def __str__(self):
        return self.args[0]


class Cancelled(LumatraError):
    """The progress callback asked to stop. ``done`` slices were finished
    (in a caller's ``out``, those slices are written, the rest untouched)."""

    def __init__(self, message, done=0):
        super().__init__(message, _lib.ERR_CANCELLED)
        self.done = done


# The fields Python folds into one argument, named each as the caller
# wrote it; every other field takes its keyword from the library's table.
_PYTHON_WORDS = {"X0": "shift[0]", "Y0": "shift[1]"}


def raise_engine_error(err, status):
    engine_text = err.message.decode("utf-8", errors="replace")
    if not engine_text:
        engine_text = lib.lumatra_status_text(status).decode("utf-8", errors="replace")
    # The engine names its own fields (kernel_c, R, image_size); a Python
    # caller reads the keywords it gave (kernel, region, size).
    text = _lib.in_words(engine_text, "python", _PYTHON_WORDS)
    try:
        _raise_as(text, status)
    except LumatraError as e:
        e.engine_message = engine_text
        raise


def _raise_as(text, status):
    if status == _lib.ERR_MEMORY:
        raise LumatraMemoryError(text, status)
    if status == _lib.ERR_IO:
        raise LumatraIOError(text, status)
    if status == _lib.ERR_CANCELLED:
        raise Cancelled(text)
    raise LumatraError(text, status)


def filters(mode=None):
    """The filter names the library offers in a mode ("accurate" or
    "faithful", any case; None: in either), in its catalogue's order."""
    try:
        return _lib.filter_names(mode)
    except ValueError as e:
        raise LumatraError(str(e)) from None


def library_version():
    """The loaded library's version text, e.g. ``"1.0.0"``."""
    return lib.lumatra_version_string().decode()


def library_path():
    """Where the loaded library was found."""
    return _lib.path


def wisdom_bytes():
    """The FFTW wisdom this process holds (every plan it has made adds its
    FFT plans), as the bytes of a wisdom file. Another process that imports
    them with ``add_wisdom`` before planning makes the same FFT plans, and
    so gives the same bits, whatever its own timings would have chosen."""
    status, err, data = _wisdom.export_raw()
    if status != _lib.OK:
        raise_engine_error(err, status)
    return data


def add_wisdom(data):
    """Imports wisdom bytes from ``wisdom_bytes`` (of this or another process)."""
    status, err = _wisdom.import_raw(data)
    if status != _lib.OK:
        raise_engine_error(err, status)


# --------------------------------------------------------------- options --

PLANNING = {"measure": _lib.PLAN_MEASURE, "estimate": _lib.PLAN_ESTIMATE,
            "patient": _lib.PLAN_PATIENT}
_GRIDS = {None: _lib.GRID_DEFAULT, "native": _lib.GRID_NATIVE,
          "conventional": _lib.GRID_CONVENTIONAL}

_INT32_MAX = 2**31 - 1


def _int32(name, value, low=-2**31):
    try:
        v = operator.index(value)
    except TypeError:
        raise LumatraError("{} must be an integer, not {!r}".format(name, value)) from None
    if not low <= v <= _INT32_MAX:
        # Checked here rather than by the library: ctypes would silently wrap
        # the number into 32 bits and the library would see another value.
        raise LumatraError("{} = {} is out of range".format(name, v))
    return v


def _real(name, value):
    if isinstance(value, (complex, np.complexfloating)):
        raise LumatraError("{} must be a real number, not {!r}".format(name, value))
    try:
        return float(value)
    except (TypeError, ValueError):
        raise LumatraError("{} must be a number, not {!r}".format(name, value)) from None


def _choice(name, value, table):
    key = value.lower() if isinstance(value, str) else value
    if key not in table:
        names = ", ".join(repr(k) for k in table if k is not None)
        raise LumatraError("unknown {} {!r}: one of {}".format(name, value, names))
    return table[key]


def checked_angles(theta, n_ang, degrees, n_det=None):
    """theta as a contiguous float64 array of n_ang angles (the library reads
    exactly n_ang of them, so the length is checked here), and its unit
    checked as the command-line tool checks a scan's angles: degrees=None
    (radians) warns of angles that only make sense as degrees, False
    refuses them; True (degrees) warns of angles that look like radians."""
    a = np.asarray(theta)
    if a.dtype.kind == "c":
        raise LumatraError("theta is complex; the angles must be real")
    if a.dtype.kind not in "biuf":
        raise LumatraError("theta must hold numbers, not {}".format(a.dtype))
    a = np.ascontiguousarray(a, dtype=np.float64)
    if a.ndim != 1 or a.shape[0] != n_ang:
        hint = ""
        if a.ndim == 1 and n_det is not None and a.shape[0] == n_det != n_ang:
            # scikit-image's radon returns (n_det, n_angles).
            hint = (": the sinograms look like (n_det, n_angles), as scikit-image's radon "
                    "returns them; pass them transposed (sino.T, or "
                    "np.swapaxes(sinos, -1, -2) for a stack)")
        raise LumatraError("theta has shape {}; the sinograms have {} angles (rows): it needs "
                           "one angle for each{}".format(a.shape, n_ang, hint))
    if not np.all(np.isfinite(a)):
        bad = int(np.flatnonzero(~np.isfinite(a))[0])
        raise LumatraError("theta[{}] = {} is not finite".format(bad, a[bad]))
    if degrees is not None and not isinstance(degrees, (bool, np.bool_)):
        raise LumatraError("degrees must be True, False or None, not {!r}".format(degrees))
    span = float(np.ptp(a)) if a.size else 0.0
    if not degrees and _hints.looks_like_degrees(a):
        msg = ("theta spans {:.4g} radians ({:.3g} turns), which no parallel-beam scan needs; "
               "the angles look like degrees".format(span, span / (2 * np.pi)))
        if degrees is False:
            raise LumatraError(msg + ": pass degrees=True if they are")
        _hints.warn(msg + ": pass degrees=True if they are (degrees=False refuses such "
                    "angles instead of warning)")
    elif degrees and _hints.looks_like_radians(a):
        _hints.warn("theta spans {:.4g} degrees, which is no tomographic scan; the angles look "
                    "like radians: leave degrees=True out if they are".format(span))
    return a


# The library's table of options by Python keyword: the field each keyword
# fills and its type.
_ROWS = {row["python"]: row for row in _lib.option_table() if row["python"]}


def _set_numbers(p, given):
    """Numbers straight into the fields the table gives their keywords, as
    the field's type; None leaves the record's default."""
    for keyword, value in given.items():
        if value is None:
            continue
        row = _ROWS[keyword]
        number = (_int32(keyword, value) if row["type"] == _lib.OPTION_INT32
                  else _real(keyword, value))
        setattr(p, row["field"], number)


def make_params(n_ang, n_det, theta=None, center=None, *, degrees=None, mode="accurate",
                filter=None, kernel=None, sampl=None, size=None, threads=0, planning="measure",
                grid=None, region=None, max_pixel_size=None, shift=None, ltbl=None, wisdom=None,
                check_finite=True, memory_check=True):
    """Fills a parameter record; returns it with the buffers it points into."""
    buf = _lib.ParamsBuffer()
    lib.lumatra_params_default(ctypes.byref(buf))
    p = buf.p
    keep = []
    p.mode = _choice("mode", mode, _lib.MODES)
    p.n_ang = _int32("n_angles", n_ang)
    p.n_det = _int32("n_det", n_det)
    if theta is None:
        p.angle_layout = _lib.ANGLES_180
    else:
        angles = checked_angles(theta, p.n_ang, degrees, n_det) if p.n_ang > 0 else None
        p.angle_layout = _lib.ANGLES_LISTED
        p.angle_unit = _lib.DEGREES if degrees else _lib.RADIANS
        if angles is not None:
            keep.append(angles)
            p.angles = angles.ctypes.data
    if center is not None:
        c = _real("center", center)
        if not math.isfinite(c):
            raise LumatraError("center = {} is not finite".format(c))
        p.center = c
    if filter is not None:
        if not isinstance(filter, str):
            raise LumatraError("filter must be a name, not {!r}".format(filter))
        raw = filter.encode("ascii", errors="replace")
        if len(raw) >= _lib.Params.filter.size or b"\0" in raw:
            raise LumatraError("unknown filter {!r}".format(filter))
        p.filter = raw
    _set_numbers(p, dict(kernel=kernel, sampl=sampl, size=size, region=region,
                         max_pixel_size=max_pixel_size, ltbl=ltbl, threads=threads))
    p.image_grid = _choice("grid", grid, _GRIDS)
    if size is not None and grid is None:
        # A size means the conventional grid; in a mode without one the
        # library then says so instead of ignoring the size.
        p.image_grid = _lib.GRID_CONVENTIONAL
    if shift is not None:
        try:
            x0, y0 = shift
        except (TypeError, ValueError):
            raise LumatraError("shift must be a pair (X0, Y0), not {!r}".format(shift)) from None
        p.X0, p.Y0 = _real("shift[0]", x0), _real("shift[1]", y0)
    p.planning = _choice("planning", planning, PLANNING)
    if wisdom is not None:
        w = os.fsencode(wisdom)
        keep.append(w)
        p.wisdom_path = w
    p.check_finite = 1 if check_finite else 0
    if not memory_check:
        p.memory_limit = -1
    return buf, keep


# The engine's options as Python keywords: the keyword-only parameters of
# make_params, the one place that translates them. Plan, reconstruct,
# estimate and every face above them forward **options here.
_OPTIONS = tuple(name for name, p in inspect.signature(make_params).parameters.items()
                 if p.kind is inspect.Parameter.KEYWORD_ONLY)


def check_option_names(caller, options, own=()):
    """An unknown keyword named as Python would name it for the caller's own
    signature (a face that forwards **options to a Plan checks them first,
    so the message names the function the user called)."""
    for name in options:
        if name not in _OPTIONS and name not in own and name != "filter_name":
            raise TypeError("{}() got an unexpected keyword argument {!r}".format(caller, name))


def _params(caller, n_ang, n_det, theta, center, options):
    """make_params for a public function: an unknown keyword is named as
    Python would name it for the caller's own signature."""
    if "filter_name" in options:
        options = _from_filter_name(dict(options))
    check_option_names(caller, options)
    return make_params(n_ang, n_det, theta, center, **options)


def _from_filter_name(options):
    """scikit-image's spelling, filter_name=, with its meaning: a name is
    the filter of that name (its "ramp", "shepp-logan", "cosine", "hamming"
    and "hann" are all in the catalogue), and None its unfiltered
    back-projection, which a direct Fourier reconstruction does not offer."""
    name = options.pop("filter_name")
    if "filter" in options:
        raise LumatraError("give filter= or scikit-image's filter_name=, not both")
    if name is None:
        raise LumatraError("filter_name=None asks for scikit-image's unfiltered back-projection, "
                           "which this reconstruction has no filter for; leave filter out for "
                           "the mode's default, or use lumatra.Projector(...).backproject for "
                           "a back-projection without a filter")
    options["filter"] = name
    return options


def _with_options(fn, leading, trailing=()):
    """Gives fn (which takes **options) the signature it really has, for
    help() and introspection: `leading` parameters of its own, the engine's
    options, then its own keyword-only `trailing` ones."""
    own = inspect.signature(fn).parameters
    opts = [p for name, p in inspect.signature(make_params).parameters.items()
            if name in _OPTIONS]
    params = [own[n] for n in leading] + [own[n] for n in trailing] + opts
    fn.__signature__ = inspect.Signature(params)
    return fn


def _param_key(buf):
    """Every parameter of a filled record: the record's bytes with its
    pointers replaced by what they point to. Two records with one key make
    the same plan (a field added to the record is part of the key unasked)."""
    p = _lib.Params.from_buffer_copy(buf.p)
    p.angles = None
    p.wisdom_path = None
    angles = ctypes.string_at(buf.p.angles, 8 * buf.p.n_ang) if buf.p.angles else b""
    # A plan without a wisdom path reads LUMATRA_WISDOM when it is made.
    return (bytes(p), angles, buf.p.wisdom_path or b"",
            os.environb.get(b"LUMATRA_WISDOM", b""))


# -------------------------------------------------------------- progress --

def _tqdm_bar(total):
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return _TextBar(total)
    return tqdm(total=total, unit="slice", desc="lumatra")


class _TextBar:
    """What progress=True shows where tqdm is not installed."""

    def __init__(self, total):
        self.total, self.n = total, 0

    def update(self, k):
        self.n += k
        sys.stderr.write("\rlumatra: {}/{} slices".format(self.n, self.total))
        sys.stderr.flush()

    def close(self):
        sys.stderr.write("\n")


class _Progress:
    """A user's progress choice as one callable f(done, total) plus a close().

    ``offset`` and ``grand_total`` let one bar span the chunks of a larger job.
    """

    def __init__(self, progress, total):
        self.bar = None
        self.fn = None
        if progress is None or progress is False:
            pass
        elif progress is True:
            self.bar = _tqdm_bar(total)
            self.fn = self._update_bar
        elif callable(progress):
            self.fn = progress
        else:
            raise LumatraError("progress must be None, True or a callable f(done, total), "
                               "not {!r}".format(progress))

    def _update_bar(self, done, total):
        self.bar.update(done - self.bar.n)

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


class _Call:
    """State shared between a running C call, its progress callback (on a
    worker thread of the library) and the thread that waits for it."""

    def __init__(self, fn, offset, grand_total):
        self.fn = fn
        self.offset = offset
        self.grand_total = grand_total
        self.cancel = False     # set by the waiting thread on Ctrl-C
        self.stopped = False    # the user's callback returned a truthy value
        self.error = None       # the user's callback raised
        self.done = 0
        self.c_callback = _lib.PROGRESS_FN(self._callback)

    def _callback(self, user, done, total):
        self.done = done
        if self.cancel:
            return 1
        if self.fn is not None:
            try:
                if self.fn(self.offset + done, self.grand_total):
                    self.stopped = True
                    return 1
            except BaseException as e:  # noqa: B902 - ctypes would only print it
                self.error = e
                return 1
        return 0


# Signals a terminal or a job manager sends to a process. The helper thread
# blocks them (and the library's threads, which it starts, inherit the mask),
# so the kernel delivers them to the main thread and wakes it at once.
_ASYNC_SIGNALS = {getattr(signal, n) for n in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT",
                                               "SIGALRM", "SIGUSR1", "SIGUSR2")
                  if hasattr(signal, n)}


def _run_interruptibly(call, state):
    """Runs call() so that Ctrl-C stops it at the next pair of slices.

    While a C function runs, Python handles no signals in that thread. In the
    main thread, the call therefore goes to a helper thread and the main
    thread waits with a timeout, where KeyboardInterrupt (or whatever a
    signal handler raises) does arrive, wherever it lands: before the helper
    has begun, while it runs, or as it ends. The main thread then tells the
    callback to stop the library, waits for the call to return (the arrays
    and the plan stay in use until then), and re-raises.
    """
    if threading.current_thread() is not threading.main_thread():
        return call()
    gate = threading.Lock()   # orders the helper's start against a cancel
    begun = []
    done = threading.Event()
    outcome = []

    def worker():
        try:
            if hasattr(signal, "pthread_sigmask"):
                signal.pthread_sigmask(signal.SIG_BLOCK, _ASYNC_SIGNALS)
            with gate:
                if state.cancel:
                    return
                begun.append(True)
            outcome.append(call())
        except BaseException as e:  # noqa: B902 - handed to the waiting thread
            outcome.append(e)
        finally:
            done.set()

    interrupt = None
    try:
        threading.Thread(target=worker, name="lumatra-reconstruct", daemon=True).start()
        while not done.wait(0.1):
            pass
    except BaseException as e:  # noqa: B902 - Ctrl-C, or what a signal handler raises
        interrupt = e
    if interrupt is not None:
        # Further signals while the library stops change nothing.
        while True:
            try:
                with gate:
                    state.cancel = True
                    running = bool(begun)
                while running and not done.wait(0.1):
                    pass
                break
            except BaseException:  # noqa: B902
                continue
        raise interrupt
    if isinstance(outcome[0], BaseException):
        raise outcome[0]
    return outcome[0]


# ---------------------------------------------------------------- arrays --

def as_float32(data, what):
    """data as a C-contiguous float32 array: the array itself when it is one
    already, else one converted copy."""
    a = data if isinstance(data, np.ndarray) else np.asarray(data)
    kind = a.dtype.kind
    if kind == "c":
        raise LumatraError("{} are complex; pass real data (e.g. np.real or np.abs of "
                           "them)".format(what))
    if kind not in "biuf":
        raise LumatraError("{} must hold numbers, not {}".format(what, a.dtype))
    if a.dtype == np.float32 and a.dtype.isnative and a.flags.c_contiguous and a.flags.aligned:
        return a
    return np.ascontiguousarray(a, dtype=np.float32)


def check_out(out, shape, source):
    if not isinstance(out, np.ndarray):
        raise LumatraError("out must be a numpy array, not {}".format(type(out).__name__))
    if out.shape != shape:
        raise LumatraError("out has shape {}; this reconstruction needs {}".format(
            out.shape, shape))
    if out.dtype != np.float32 or not out.dtype.isnative:
        raise LumatraError("out must be float32, not {}".format(out.dtype))
    if not (out.flags.c_contiguous and out.flags.aligned):
        raise LumatraError("out must be C-contiguous")
    if not out.flags.writeable:
        raise LumatraError("out is read-only")
    if np.may_share_memory(out, source):
        raise LumatraError("out overlaps the sinograms")


# ------------------------------------------------------------------ plan --

_PLAN_DOC_OPTIONS = """theta : array_like of n_angles floats, optional
        Projection angles, in radians (degrees with ``degrees=True``). By
        default n_angles equal steps over 180 degrees from 0, i.e.
        ``np.arange(n_angles) * np.pi / n_angles``.
    center : float, optional
        Rotation axis in detector elements from element 0, fractions allowed.
        Default ``n_det // 2``.
    degrees : bool or None
        True: theta is in degrees (as scikit-image's ``iradon`` takes it).
        None (default): radians, with a ``LumatraWarning`` when the angles
        span more than two turns, as degrees read as radians do; False:
        radians, and such angles are refused (LumatraError).
    mode : {"accurate", "faithful"}
        "accurate" (the default): the zero frequency kept, projections padded
        so the filtering is linear, on the conventional grid below.
        "faithful": exactly the arithmetic of the legacy ``do_recon``, bit
        for bit, on the engine's own grid (odd side M0, see docs/geometry.md).
    filter : str, optional
        A name of the library's catalogue, ``lumatra.filters(mode)``: in both
        modes "shlo"/"shepp"/"shepp-logan", "hann", "hamm"/"hamming",
        "ramp"/"ramlak" (scikit-image's names for the same filters; its
        ``filter_name=`` is taken too, and its ``filter_name=None``, an
        unfiltered back-projection, is refused with a pointer); in
        the accurate mode only "sinc2" (its default), "butterworth" (as
        sharp as filtered back-projection, with less noise; docs/accuracy.md
        says which to choose when), "pixelmean" (each pixel the mean over
        its square: less error and noise than filtered back-projection,
        1.4-1.8 times the default's time) and "cosine". None (the default)
        is the mode's own ("sinc2", "shlo" in the faithful mode), as for
        every option here, not "no filter" as in scikit-image's iradon.
    kernel : float, optional
        Bandwidth of a catalogue prolate spheroidal kernel: 4, 4.2, 5, 6 or 7.
        By default the faithful mode takes 6 and the accurate mode a prolate
        kernel designed for its grid (docs/accuracy.md).
    sampl : float, optional
        Oversampling of the Fourier grid (1.25 in the faithful mode).
    size : int, optional
        Side N of the conventional grid (default n_det): N x N pixels of one
        detector element, the rotation axis on pixel (N//2, N//2).
    threads : int
        Worker threads; 0 (default) uses every core the process may use.
    planning : {"measure", "estimate", "patient"}
        FFTW planning rigour. "estimate" plans at once and gives the same
        bits in every process (wisdom the process holds is set aside while
        it plans); "measure" (default) plans slower and runs faster, and
        with the wisdom cache gives the same bits in every later process.
    progress : None, True or callable
        True shows a tqdm bar (a line on stderr without tqdm); a callable
        ``f(done, total)`` is called as slices finish (after each pair, from
        a worker thread) and stops the reconstruction by returning a truthy
        value, which raises ``lumatra.Cancelled``.
    grid : {None, "native", "conventional"}, optional
        The image grid; default the mode's own.
    region, max_pixel_size, shift, ltbl : optional
        The native grid's region diameter R (detector lengths), largest pixel
        size, centre shift (X0, Y0) and kernel table intervals
        (docs/geometry.md).
    wisdom : path, optional
        FFTW wisdom file read before and written after planning (default the
        environment variable LUMATRA_WISDOM, if set). Measured and patient
        plans also read and fill the per-user wisdom cache
        (``lumatra.wisdom``; ``LUMATRA_WISDOM_CACHE=off`` turns it off), so a
        later process plans at once and gives the same bits.
    check_finite : bool
        Scan all sinograms for NaN or infinity before the first slice
        (default True). Without the scan the engine still refuses a pair
        holding one, after writing the pairs before it.
    memory_check : bool
        Refuse (LumatraMemoryError, with what is needed and what the process
        can have) a plan or call needing more memory than available memory,
        a cgroup limit or RLIMIT_AS allow, before taking it (default True).
"""


def _with_table_docs(doc, rows):
    """`doc` with a paragraph for each keyword of the library's table of
    options that it does not describe, made from the row's line of doc: an
    engine option is documented in help() by its row alone, and the
    paragraphs above are the Python face's longer words for the others."""
    kinds = {_lib.OPTION_INT32: "int", _lib.OPTION_INT64: "int", _lib.OPTION_DOUBLE: "float",
             _lib.OPTION_TEXT: "str", _lib.OPTION_ADDRESS: "path"}
    described = set()
    for names in re.findall(r"^ *([a-z_][a-z_, ]*) :", doc, re.M):
        described.update(n.strip() for n in names.split(","))
    added = []
    for row in rows:
        keyword = row["python"]
        if keyword and keyword in _OPTIONS and keyword not in described:
            described.add(keyword)
            text = row["doc"][:1].upper() + row["doc"][1:]
            added.append("    {} : {}, optional\n        {}.\n".format(
                keyword, kinds.get(row["type"], "optional"), text))
    return doc + "".join(added)


_PLAN_DOC_OPTIONS = _with_table_docs(_PLAN_DOC_OPTIONS, _lib.option_table())


class Plan(_lib.HandleOwner):
    """One geometry, planned once, reconstructing any number of sinograms.

    ``Plan(n_angles, n_det, theta=None, center=None, **options)`` makes the
    tables and FFT plans; ``plan.reconstruct(sinograms)`` then costs no
    planning, so a volume reconstructed chunk by chunk pays for one.

    >>> with lumatra.Plan(720, 1024, mode="faithful", threads=8) as plan:
    ...     for i in range(0, n_slices, 64):
    ...         slices[i:i+64] = plan.reconstruct(sinograms[i:i+64])

    The library reconstructs consecutive slices in pairs and a slice's last
    bits depend on its partner: chunks starting at even offsets give the
    bits of one call on the whole volume.

    A plan frees its memory on ``close()`` or at the end of a ``with`` block.
    A plan runs one reconstruction at a time (concurrent calls from several
    threads wait for each other); different plans run at once in different
    threads, since the library runs without the GIL.

    Parameters
    ----------
    n_angles, n_det : int
        Rows (projection angles) and columns (detector elements) of each
        sinogram.
    {options}"""

    __doc__ = __doc__.format(options=_PLAN_DOC_OPTIONS)

    _DESTROY = "lumatra_plan_destroy"
    _spare = None
    _spare_lock = threading.Lock()  # one for every plan: held for a check only

    def __init__(self, n_angles, n_det, theta=None, center=None, *, progress=None, **options):
        self._handle = None
        self._lock = threading.Lock()
        buf, keep = _params("Plan", n_angles, n_det, theta, center, options)
        self._create(buf, keep, progress)

    @classmethod
    def _from_params(cls, buf, keep, progress=None):
        plan = cls.__new__(cls)
        plan._handle = None
        plan._lock = threading.Lock()
        plan._create(buf, keep, progress)
        return plan

    def _create(self, buf, keep, progress):
        _Progress(progress, 0).close()  # refuse a bad progress now, not at the first call
        theta = _listed_angles(buf)  # read while `keep` holds them
        err = _lib.Error()
        handle = ctypes.c_void_p()
        planning = {v: k for k, v in PLANNING.items()}.get(buf.p.planning, "measure")
        # The per-user wisdom cache: the plans of an earlier process for
        # these sizes, so this one plans at once and gives the same bits.
        with _wisdom.planning_session(planning) as session:
            status = lib.lumatra_plan_create(ctypes.byref(buf), ctypes.byref(handle),
                                             ctypes.byref(err))
        self.wisdom_from_cache = session.hit
        del keep
        if status != _lib.OK:
            raise_engine_error(err, status)
        self._handle = handle
        self.n_angles = buf.p.n_ang
        self.n_det = buf.p.n_det
        self.mode = {v: k for k, v in _lib.MODES.items()}[buf.p.mode]
        self.progress = progress
        self.info = self._get_info()
        side = self.info["image_side"]
        self.image_shape = (side, side)
        self._seen = _seen_circle(buf, theta, self.mode, self.info)

    def _fresh_output(self, shape):
        """The array for a result the caller gave no `out` for. A page of a
        new array costs a page fault when it is first written (a result of
        64 slices of 2048^2: 0.4-1.7 s, a third of a one-thread
        reconstruction; docs/performance.md, "A fresh output array"), so
        the plan keeps the array of its last result and gives it out again
        once nothing but the plan refers to it (no caller, no view of it):
        its pages are already there. The plan holds that one array until
        the next result of another shape, or close()."""
        with self._spare_lock:
            # getrefcount counts its own argument: 2 = only the plan.
            if (self._spare is not None and self._spare.shape == shape
                    and sys.getrefcount(self._spare) == 2):
                return self._spare
            self._spare = np.empty(shape, dtype=np.float32)
            return self._spare

    def _get_info(self):
        ib = _lib.PlanInfoBuffer()
        err = _lib.Error()
        status = lib.lumatra_plan_get_info(self._handle, ctypes.byref(ib), ctypes.byref(err))
        if status != _lib.OK:
            raise_engine_error(err, status)
        return {name: getattr(ib.info, name) for name, _ in _lib.PlanInfo._fields_}

    def close(self):
        """Frees the plan now (waiting for a reconstruction still running in
        another thread). Closing twice is harmless."""
        with self._lock:
            self._spare = None
            super().close()

    def __repr__(self):
        state = "closed" if self.closed else "image {}x{}".format(*self.image_shape)
        return "<lumatra.Plan {} angles x {} elements, {}, {}>".format(
            self.n_angles, self.n_det, self.mode, state)

    def output_shape(self, n_slices=None):
        """Shape of the result for n_slices sinograms (None: a single one)."""
        return self.image_shape if n_slices is None else (n_slices,) + self.image_shape

    def circle_mask(self):
        """``(N, N)`` bool: the pixels whose centre lies inside the circle the
        detector sees, the lines every projection measures (over 360 degrees
        those either half measures), around the rotation axis. Outside it a
        slice holds no measurement, only the filtering's continuation."""
        (j0, k0), pixel, radius = self._seen
        n0, n1 = self.image_shape
        j = (np.arange(n0) - j0)[:, None] * pixel
        k = (np.arange(n1) - k0)[None, :] * pixel
        return j * j + k * k <= radius * radius

    def reconstruct(self, sinograms, out=None, progress=None, circle=False, axis_shifts=None):
        """Reconstructs ``(n_angles, n_det)`` into ``(N, N)``, or
        ``(n_slices, n_angles, n_det)`` into ``(n_slices, N, N)``, float32;
        with ``circle=True`` (as scikit-image's ``iradon`` takes it) the
        pixels outside the circle the detector sees (``circle_mask``) are 0.

        ``axis_shifts`` (accurate mode; one number, or one per slice, each
        within half an element): slice k's rotation axis lies that far from
        the plan's centre. The slice is the one a plan at that centre makes
        (to float rounding inside ``circle_mask``; the corners, which hold
        the filtering's wrapped tails, within about 3e-4 of the peak): the
        engine moves the samples' places, which
        stays exact for the filters that continue the detector's spectrum
        above its Nyquist frequency (``pixelmean``), where moving the
        sinogram's values does not.

        Float32 C-contiguous input is read in place; anything else (lists,
        float64, integers, other strides or byte orders) is converted into
        one float32 copy first. ``out``, if given, must be a C-contiguous
        float32 array of the result's shape; it is filled and returned.
        ``progress`` overrides the plan's. Raises LumatraError (a ValueError)
        for bad input, Cancelled when the progress callback stops the call,
        and KeyboardInterrupt on Ctrl-C, once the pair of slices in hand is
        finished.
        """
        res = self._reconstruct(sinograms, out, self.progress if progress is None else progress,
                                axis_shifts=axis_shifts)
        if circle:
            self._zero_outside(res)
        return res

    def _zero_outside(self, res):
        """res[..., ~circle_mask()] = 0 with a where= copy, the slices shared
        over the cores: the boolean-mask assignment (an index of every
        outside pixel, one thread) cost more than the band's reconstruction."""
        outside = getattr(self, "_outside", None)
        if outside is None:
            outside = self._outside = ~self.circle_mask()
        block = res.reshape((-1,) + res.shape[-2:])

        def zero(a, b):
            np.copyto(block[a:b], np.float32(0.0), where=outside)

        from .cores import for_each_band

        for_each_band(block.shape[0], zero)

    def _reconstruct(self, sinograms, out, progress, offset=0, grand_total=None, bar=None,
                     axis_shifts=None):
        if self._handle is None:
            raise LumatraError("the plan is closed", _lib.ERR_PLAN)
        a = as_float32(sinograms, "the sinograms")
        if a.ndim not in (2, 3) or a.shape[-2:] != (self.n_angles, self.n_det):
            raise LumatraError(
                "sinograms have shape {}; this plan takes ({}, {}) or (n_slices, {}, {}) "
                "(n_angles, n_det)".format(a.shape, self.n_angles, self.n_det, self.n_angles,
                                           self.n_det))
        n = 1 if a.ndim == 2 else a.shape[0]
        if n > _INT32_MAX:
            raise LumatraError("{} sinograms are more than one call takes".format(n))
        shape = self.output_shape(None if a.ndim == 2 else n)
        if out is None:
            out = self._fresh_output(shape)
        else:
            check_out(out, shape, a)
        if n == 0:
            return out
        if axis_shifts is not None:
            given = np.asarray(axis_shifts, np.float64)
            if given.ndim > 1 or given.size not in (1, n):
                raise LumatraError("axis_shifts holds {} values for {} slices: one, or one a "
                                   "slice".format(given.size, n))
            shifts = np.ascontiguousarray(np.broadcast_to(given.reshape(-1), (n,)))
        own_bar = bar is None
        if own_bar:
            bar = _Progress(progress, n)
        state = _Call(bar.fn, offset, n if grand_total is None else grand_total)
        err = _lib.Error()
        try:
            with self._lock:
                if self._handle is None:
                    raise LumatraError("the plan is closed", _lib.ERR_PLAN)
                handle = self._handle

                def call():
                    if axis_shifts is not None:
                        return lib.lumatra_reconstruct_shifted(
                            handle, a.ctypes.data, n, shifts.ctypes.data, out.ctypes.data,
                            state.c_callback, None, ctypes.byref(err))
                    return lib.lumatra_reconstruct(handle, a.ctypes.data, n, out.ctypes.data,
                                                   state.c_callback, None, ctypes.byref(err))

                status = _run_interruptibly(call, state)
        finally:
            if own_bar:
                bar.close()
        if state.error is not None:
            raise state.error
        if status == _lib.ERR_CANCELLED:
            done = offset + state.done
            raise Cancelled("stopped by the progress callback after {} of {} slices".format(
                done, state.grand_total), done)
        if status != _lib.OK:
            raise_engine_error(err, status)
        return out


# --------------------------------------------------------- entry points --

class _PlanCache:
    """The plans of the last few one-shot calls, so that calling
    ``reconstruct`` again with the same parameters costs no planning and no
    fresh working memory (the plan keeps its workers' grids). A plan is lent
    to one call at a time: a second thread asking for the same key meanwhile
    gets a plan of its own, kept or closed when it is returned."""

    def __init__(self, size):
        self.size = size
        self.made = 0  # plans made for borrowers, for a worker's statistics
        self._lock = threading.Lock()
        self._idle = collections.OrderedDict()

    def borrow(self, caller, n_ang, n_det, theta, center, options, salt=()):
        """(key, plan) for these parameters; `salt` joins the key what else
        decides a plan's bits (a cluster worker: the wisdom it imported,
        which the FFT plans made after the import follow)."""
        buf, keep = _params(caller, n_ang, n_det, theta, center, options)
        key = (_param_key(buf), tuple(salt))
        with self._lock:
            plan = self._idle.pop(key, None)
        if plan is None:
            plan = Plan._from_params(buf, keep)
            with self._lock:
                self.made += 1
        return key, plan

    def give_back(self, key, plan):
        # A plan kept here holds no result array for a caller who is gone.
        plan._spare = None
        evicted = []
        with self._lock:
            if self.size > 0 and key not in self._idle:
                self._idle[key] = plan
                while len(self._idle) > self.size:
                    evicted.append(self._idle.popitem(last=False)[1])
            else:
                evicted.append(plan)
        for p in evicted:
            p.close()

    def clear(self):
        with self._lock:
            plans = list(self._idle.values())
            self._idle.clear()
        for p in plans:
            p.close()

    def forget_after_fork(self):
        # The engine's threads do not exist in a forked child: its plans are
        # dropped without being destroyed.
        for p in self._idle.values():
            p._handle = None
        self._idle = collections.OrderedDict()
        self._lock = threading.Lock()

    def __len__(self):
        return len(self._idle)


_plan_cache = _PlanCache(2)
atexit.register(_plan_cache.clear)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_plan_cache.forget_after_fork)


@contextlib.contextmanager
def borrowed_plan(caller, n_ang, n_det, theta, center, options, salt=()):
    """The plan of these parameters from the package's one cache of plans
    (the one `reconstruct` keeps), lent for the block; `salt` joins its key
    what else decides the plan's bits."""
    key, plan = _plan_cache.borrow(caller, n_ang, n_det, theta, center, options, salt)
    try:
        yield plan
    finally:
        _plan_cache.give_back(key, plan)


def plan_cache_counts():
    """(plans made for one-shot calls and borrowers, plans kept now)."""
    return _plan_cache.made, len(_plan_cache)


def clear_plan_cache():
    """Frees the plans kept by ``reconstruct`` and ``reconstruct_projections``
    (they are freed at exit anyway). Each holds its tables and its workers'
    working memory, up to a few GB for large slices."""
    _plan_cache.clear()


MemoryRoom = collections.namedtuple("MemoryRoom", "bytes source")


def memory_room():
    """The memory this process can still have, as the engine's own checks see
    it: a ``MemoryRoom(bytes, source)``, ``bytes`` the least of MemAvailable,
    the cgroup (v1 and v2) memory limits above the process less their usage,
    and RLIMIT_AS / RLIMIT_DATA less what is mapped (an int; ``math.inf``
    when nothing bounds it), ``source`` which of them, in words. A default
    memory budget is best a share of this."""
    text = ctypes.create_string_buffer(128)
    room = lib.lumatra_memory_room(text, len(text))
    return MemoryRoom(room if math.isinf(room) else int(room), text.value.decode(errors="replace"))


def estimate(n_angles, n_det, theta=None, center=None, **options):
    """What a ``Plan`` with these parameters would be and cost, found without
    allocating anything large or planning any FFT: a dict with the keys of
    ``Plan.info`` (``image_side``, ``grid_side``, ``padded_length``,
    ``threads`` the plan would start, ``sampl``, ``pixel_size``,
    ``kernel_width``, ``center`` the rotation axis used (the default
    resolved), and in bytes ``plan_bytes`` held by the plan,
    ``per_thread_bytes`` each worker's working memory and
    ``reconstruct_bytes`` what a call adds to the plan). Parameters that a
    plan would refuse raise the same LumatraError here."""
    buf, keep = _params("estimate", n_angles, n_det, theta, center, options)
    ib = _lib.PlanInfoBuffer()
    err = _lib.Error()
    status = lib.lumatra_plan_estimate(ctypes.byref(buf), ctypes.byref(ib), ctypes.byref(err))
    del keep
    if status != _lib.OK:
        raise_engine_error(err, status)
    return {name: getattr(ib.info, name) for name, _ in _lib.PlanInfo._fields_}


def _listed_angles(buf):
    """A parameter record's listed angles in radians (a copy), or None."""
    p = buf.p
    if p.angle_layout != _lib.ANGLES_LISTED or not p.angles or p.n_ang <= 0:
        return None
    theta = np.frombuffer(ctypes.string_at(p.angles, 8 * p.n_ang), np.float64).copy()
    return np.radians(theta) if p.angle_unit == _lib.DEGREES else theta


def _seen_circle(buf, theta, mode, info):
    """((row, column) of the rotation axis in pixels, pixel size and radius
    in detector elements) of the circle a plan's detector sees: the lines
    at distance up to the axis's from the nearer end of the detector (plus
    half an element), or from the farther end over a full turn, where each
    line is measured by one half or the other."""
    from .opposites import is_full_turn

    p = buf.p
    n = p.n_det
    c = float(info["center"])
    full = theta is not None and is_full_turn(theta)
    near, far = sorted((c + 0.5, n - 0.5 - c))
    radius = far if full else near
    side = info["image_side"]
    pixel = float(info["pixel_size"])
    native = p.image_grid == _lib.GRID_NATIVE or (p.image_grid == _lib.GRID_DEFAULT
                                                  and mode == "faithful")
    if native:
        # The centre pixel shows the point (X0, Y0) * pdim/2 from the axis.
        half = 0.5 * info["padded_length"]
        m02 = (side - 1) / 2.0
        axis = (m02 - p.X0 * half / pixel, m02 - p.Y0 * half / pixel)
    else:
        axis = (side // 2, side // 2)
    return axis, pixel, radius


def reconstruct(sinograms, theta=None, center=None, *, progress=None, out=None, circle=False,
                **options):
    """Reconstructs slices from sinograms.

    >>> slices = lumatra.reconstruct(sinograms)            # (n_slices, N, N) float32

    Parameters
    ----------
    sinograms : array_like, ``(n_angles, n_det)`` or ``(n_slices, n_angles, n_det)``
        Line integrals (``-ln(I/I0)``, see ``lumatra.correct``), real numbers;
        float32 C-contiguous arrays are used in place, anything else is
        converted into one float32 copy. Data that look like intensities, or
        like scikit-image's ``(n_det, n_angles)`` sinograms, are reconstructed
        with a ``LumatraWarning``.
    out : ndarray, optional
        C-contiguous float32 array of the result's shape, filled and returned.
    circle : bool
        True: the pixels outside the circle the detector sees are 0 (as
        scikit-image's ``iradon`` with ``circle=True`` gives them; without,
        they hold the filtering's continuation, up to a fifth of the peak
        for an object that fills the field). Default False.
    {options}
    Returns
    -------
    ndarray of float32, ``(N, N)`` or ``(n_slices, N, N)``.

    Raises
    ------
    LumatraError (a ValueError)
        Bad input: wrong dimensions, complex data, a theta of the wrong
        length, NaN or infinity in the data, an unknown filter, ... with the
        library's message. ``Cancelled`` (a LumatraError) when the progress
        callback stops the call; KeyboardInterrupt on Ctrl-C.

    The plans of the last two parameter sets are kept (see
    ``clear_plan_cache``), so a repeated call costs what a reused ``Plan``
    costs; to hold a geometry's plan explicitly, make a ``Plan``.
    """
    a = as_float32(sinograms, "the sinograms")
    if a.ndim not in (2, 3):
        raise LumatraError("sinograms have shape {}; expected (n_angles, n_det) or "
                           "(n_slices, n_angles, n_det)".format(a.shape))
    n_ang, n_det = a.shape[-2:]
    if a.size:
        if theta is None:
            _warn_if_full_turn(a)
        _warn_of_layout(a, theta)
    key, plan = _plan_cache.borrow("reconstruct", n_ang, n_det, theta, center, options)
    try:
        return plan.reconstruct(a, out=out, progress=progress, circle=circle)
    finally:
        _plan_cache.give_back(key, plan)


reconstruct.__doc__ = reconstruct.__doc__.format(options=_PLAN_DOC_OPTIONS)


def _warn_of_layout(a, theta):
    """Warnings for data that reconstruct without an error into garbage:
    intensities instead of line integrals, a sinogram the other way round."""
    if _hints.looks_like_counts(a):
        _hints.warn("the sinograms look like intensities (counts or transmission), not line "
                    "integrals: every value is above 0 and the detector's edges are brighter "
                    "than its middle; reconstruct -ln(I/I0), e.g. lumatra.correct.minus_log("
                    "lumatra.correct.transmission(projections, flats, darks))")
    elif theta is None or np.size(theta) == a.shape[-2]:
        if _hints.looks_transposed(a):
            _hints.warn("the sinograms look like (n_det, n_angles), as scikit-image's radon "
                        "returns them: each row's sum should be the same at every angle, but "
                        "the columns' sums are; pass them transposed (sino.T, or "
                        "np.swapaxes(sinos, -1, -2) for a stack)")


def _warn_if_full_turn(a):
    """theta=None means equal steps over 180 degrees; a scan over 360
    reconstructed so is garbage, and its sinogram says so (projections half
    the scan apart are mirror images). One slice is looked at."""
    import warnings

    from .opposites import looks_like_full_turn

    one = a if a.ndim == 2 else a[a.shape[0] // 2]
    if looks_like_full_turn(one):
        warnings.warn("theta=None takes the {} angles as equal steps over 180 degrees, but "
                      "projections half the scan apart are mirror images of each other, as in a "
                      "scan over 360 degrees: pass theta (e.g. np.arange(n) * 2 * np.pi / n)"
                      .format(a.shape[-2]), stacklevel=3)


def _selected_rows(rows, n_rows):
    if rows is None:
        return list(range(n_rows))
    if isinstance(rows, slice):
        return list(range(*rows.indices(n_rows)))
    if isinstance(rows, (int, np.integer)):
        rows = [rows]
    sel = []
    for r in rows:
        i = _int32("rows", r)
        if not -n_rows <= i < n_rows:
            raise LumatraError("row {} is outside the projections' {} rows".format(i, n_rows))
        sel.append(i % n_rows)
    return sel


def _runs(rows):
    """Splits row indices into (position, first, stop) runs of consecutive
    rows, so each run is read by one plain slice (memmaps and h5py datasets
    read those fastest, and h5py takes no unsorted index lists)."""
    runs = []
    for pos, r in enumerate(rows):
        if runs and r == runs[-1][2]:
            runs[-1][2] += 1
        else:
            runs.append([pos, r, r + 1])
    return runs


def reconstruct_projections(projections, rows=None, theta=None, center=None, *,
                            chunk_rows=None, out=None, progress=None, **options):
    """Reconstructs rows of projection-ordered data ``(n_angles, n_rows, n_det)``.

    The data must be line integrals, ``-ln(I/I0)``: a scan's raw counts
    (``exchange/data``) go through ``lumatra.correct.transmission`` and
    ``minus_log`` first (or the command-line tool, which does both).
    Intensities are reconstructed as given, with a ``LumatraWarning``.

    ``projections`` may be a numpy array, a memmap, an h5py dataset or
    anything with ``.shape`` and slicing. The selected rows (``rows``: None
    for all, an int, a slice, or a sequence of row numbers) are read
    ``chunk_rows`` at a time, each chunk transposed into a reused float32
    buffer of ``(chunk_rows, n_angles, n_det)`` and reconstructed with a
    single Plan, so the volume is never copied whole. The result is
    ``(n_selected, N, N)`` float32 in the order of ``rows`` (``out`` may
    provide it); it equals ``reconstruct(projections[:, rows, :].transpose(1, 0, 2))``.

    ``theta``, ``center`` and the other keywords are those of ``reconstruct``.
    ``chunk_rows`` (rounded up to an even number, so that the slices come out
    bit for bit as from one call) defaults to eight times the plan's threads
    (four pairs a worker, so that a call does not wait on its slowest worker
    after every pair), at most 256 MiB of buffer; two such buffers are used,
    so that the next chunk is read while one is reconstructed.
    """
    shape = tuple(getattr(projections, "shape", ()))
    if len(shape) != 3:
        raise LumatraError("projections have shape {}; expected (n_angles, n_rows, n_det)"
                           .format(shape))
    n_ang, n_rows, n_det = shape
    dtype = np.dtype(getattr(projections, "dtype", np.float32))
    if dtype.kind == "c":
        raise LumatraError("the projections are complex; pass real data")
    if dtype.kind not in "biuf":
        raise LumatraError("the projections must hold numbers, not {}".format(dtype))
    sel = _selected_rows(rows, n_rows)

    def read(chunk, buf):
        for pos, first, stop in _runs(chunk):
            block = np.asarray(projections[:, first:stop, :])
            if block.dtype.kind == "c":
                raise LumatraError("the projections are complex; pass real data")
            np.copyto(buf[pos:pos + stop - first], block.transpose(1, 0, 2), casting="unsafe")
        return buf

    key, plan = _plan_cache.borrow("reconstruct_projections", n_ang, n_det, theta, center,
                                   options)
    try:
        oshape = plan.output_shape(len(sel))
        if out is None:
            out = np.empty(oshape, dtype=np.float32)
        else:
            # Writing into the projections would change chunks not yet read.
            check_out(out, oshape,
                       projections if isinstance(projections, np.ndarray) else np.empty(0))
        if not sel:
            return out
        if chunk_rows is None:
            per_row = max(1, n_ang * n_det * 4)
            chunk_rows = max(8, 8 * plan.info["threads"])
            chunk_rows = max(1, min(chunk_rows, (256 << 20) // per_row))
        chunk_rows = _int32("chunk_rows", chunk_rows, low=1)
        # The library reconstructs slices in pairs, and a slice's last bits
        # depend on its partner: chunks of even length pair the rows as one
        # call on the whole selection would.
        chunk_rows = min(chunk_rows + chunk_rows % 2, len(sel))
        starts = list(range(0, len(sel), chunk_rows))
        # Two buffers: the next chunk is read (numpy's copies run without
        # the GIL) while the library reconstructs this one.
        bufs = [np.empty((chunk_rows, n_ang, n_det), dtype=np.float32)
                for _ in range(min(2, len(starts)))]
        bar = _Progress(progress, len(sel))
        try:
            with concurrent.futures.ThreadPoolExecutor(1, "lumatra-read") as reader:
                pending = reader.submit(read, sel[:chunk_rows], bufs[0])
                for k, start in enumerate(starts):
                    buf = pending.result()
                    n = min(chunk_rows, len(sel) - start)
                    if k == 0:
                        _warn_of_layout(buf[:n], theta)
                    if k + 1 < len(starts):
                        nxt = starts[k + 1]
                        pending = reader.submit(read, sel[nxt:nxt + chunk_rows],
                                                bufs[(k + 1) % 2])
                    plan._reconstruct(buf[:n], out[start:start + n], None, offset=start,
                                      grand_total=len(sel), bar=bar)
        finally:
            bar.close()
        return out
    finally:
        _plan_cache.give_back(key, plan)


_with_options(Plan.__init__, ("self", "n_angles", "n_det", "theta", "center"), ("progress",))
_with_options(estimate, ("n_angles", "n_det", "theta", "center"))
_with_options(reconstruct, ("sinograms", "theta", "center"), ("progress", "out", "circle"))
_with_options(reconstruct_projections, ("projections", "rows", "theta", "center"),
              ("chunk_rows", "out", "progress"))
