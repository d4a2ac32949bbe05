"""Finding, loading and describing libLumatraIDL.so through ctypes.

Only the reentrant interface of ``lumatra.h`` is bound here. Every record is
laid out exactly as the header declares it; the records the library fills
are followed by spare bytes, so a library newer than this package, with a
longer record, still writes inside memory that Python owns.
"""

import ctypes
import os

LIBRARY_NAME = "libLumatraIDL.so"

# The oldest library this package can drive: the first with the reentrant
# interface. The major number must match, since a new major may change the
# records' layout.
REQUIRED_MAJOR = 1
REQUIRED_NUMBER = 10000

# Status codes and enumerations of lumatra.h.
OK = 0
ERR_ARGUMENT = 1
ERR_DATA = 2
ERR_MEMORY = 3
ERR_FFT = 4
ERR_CANCELLED = 5
ERR_IO = 6
ERR_PLAN = 7

MODE_ACCURATE = 0
MODE_FAITHFUL = 1
ANGLES_LISTED = 0
ANGLES_180 = 1
ANGLES_360 = 2
DEGREES = 0
RADIANS = 1
GRID_DEFAULT = -1
GRID_NATIVE = 0
GRID_CONVENTIONAL = 1
PLAN_MEASURE = 0
PLAN_ESTIMATE = 1
PLAN_PATIENT = 2
FILTER_ACCURATE = 1 << MODE_ACCURATE
FILTER_FAITHFUL = 1 << MODE_FAITHFUL
#: The engine's modes by the name every face gives them (a filter's bit in
#: the catalogue is 1 << the mode's number).
MODES = {"accurate": MODE_ACCURATE, "faithful": MODE_FAITHFUL}

TYPE_FLOAT32 = 0
TYPE_FLOAT64 = 1
TYPE_UINT8 = 2
TYPE_UINT16 = 3
TYPE_INT16 = 4
TYPE_UINT32 = 5
TYPE_INT32 = 6
INVALID_KEEP = 0
INVALID_REPAIR = 1
INVALID_CLIP = 2
LAYOUT_PROJECTIONS = 0
LAYOUT_SINOGRAMS = 1

_SPARE_BYTES = 1024


class Params(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("mode", ctypes.c_int32),
        ("n_ang", ctypes.c_int32),
        ("n_det", ctypes.c_int32),
        ("angle_layout", ctypes.c_int32),
        ("angle_unit", ctypes.c_int32),
        ("angles", ctypes.c_void_p),
        ("center", ctypes.c_double),
        ("sampl", ctypes.c_double),
        ("R", ctypes.c_double),
        ("max_pixel_size", ctypes.c_double),
        ("X0", ctypes.c_double),
        ("Y0", ctypes.c_double),
        ("image_grid", ctypes.c_int32),
        ("image_size", ctypes.c_int32),
        ("kernel_c", ctypes.c_double),
        ("ltbl", ctypes.c_int32),
        ("filter", ctypes.c_char * 16),
        ("threads", ctypes.c_int32),
        ("planning", ctypes.c_int32),
        ("wisdom_path", ctypes.c_char_p),
        ("check_finite", ctypes.c_int32),
        ("memory_limit", ctypes.c_int64),
    ]


class ParamsBuffer(ctypes.Structure):
    """lumatra_params followed by room for fields of a later library."""

    _fields_ = [("p", Params), ("_spare", ctypes.c_uint8 * _SPARE_BYTES)]


class PlanInfo(ctypes.Structure):
    _fields_ = [
        ("image_side", ctypes.c_int32),
        ("grid_side", ctypes.c_int32),
        ("padded_length", ctypes.c_int32),
        ("threads", ctypes.c_int32),
        ("sampl", ctypes.c_double),
        ("pixel_size", ctypes.c_double),
        ("kernel_width", ctypes.c_double),
        ("plan_bytes", ctypes.c_int64),
        ("per_thread_bytes", ctypes.c_int64),
        ("reconstruct_bytes", ctypes.c_int64),
        ("center", ctypes.c_double),
    ]


class PlanInfoBuffer(ctypes.Structure):
    _fields_ = [("info", PlanInfo), ("_spare", ctypes.c_uint8 * _SPARE_BYTES)]


class Corrections(ctypes.Structure):
    """lumatra_corrections: the one-pass corrections' arguments (the library
    reads it, so no spare bytes; struct_size must match its own)."""

    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("n_angles", ctypes.c_int32),
        ("n_rows", ctypes.c_int32),
        ("n_columns", ctypes.c_int32),
        ("input_type", ctypes.c_int32),
        ("projections", ctypes.c_void_p),
        ("angle_stride", ctypes.c_int64),
        ("row_stride", ctypes.c_int64),
        ("flats", ctypes.c_void_p),
        ("n_flats", ctypes.c_int32),
        ("flat_positions", ctypes.c_void_p),
        ("dark", ctypes.c_void_p),
        ("invalid", ctypes.c_int32),
        ("floor", ctypes.c_float),
        ("fallback", ctypes.c_float),
        ("minus_log", ctypes.c_int32),
        ("output_layout", ctypes.c_int32),
        ("threads", ctypes.c_int32),
    ]


OPTION_INT32 = 0
OPTION_INT64 = 1
OPTION_DOUBLE = 2
OPTION_TEXT = 3
OPTION_ADDRESS = 4


class Option(ctypes.Structure):
    """A row of the library's table of options (lumatra_option)."""

    _fields_ = [
        ("field", ctypes.c_char_p),
        ("type", ctypes.c_int32),
        ("offset", ctypes.c_uint32),
        ("size", ctypes.c_uint32),
        ("record_default", ctypes.c_double),
        ("accurate", ctypes.c_double),
        ("faithful", ctypes.c_double),
        ("low", ctypes.c_double),
        ("high", ctypes.c_double),
        ("python", ctypes.c_char_p),
        ("flag", ctypes.c_char_p),
        ("idl", ctypes.c_char_p),
        ("doc", ctypes.c_char_p),
    ]


class Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int32), ("message", ctypes.c_char * 512)]


PROGRESS_FN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32)

_P = ctypes.POINTER
_PROTOTYPES = {
    "lumatra_version": (ctypes.c_uint32, []),
    "lumatra_version_string": (ctypes.c_char_p, []),
    "lumatra_params_default": (None, [_P(ParamsBuffer)]),
    "lumatra_plan_estimate": (ctypes.c_int32, [_P(ParamsBuffer), _P(PlanInfoBuffer), _P(Error)]),
    "lumatra_plan_create": (ctypes.c_int32, [_P(ParamsBuffer), _P(ctypes.c_void_p), _P(Error)]),
    "lumatra_plan_destroy": (None, [ctypes.c_void_p]),
    "lumatra_plan_image_side": (ctypes.c_int32, [ctypes.c_void_p]),
    "lumatra_plan_get_info": (ctypes.c_int32, [ctypes.c_void_p, _P(PlanInfoBuffer), _P(Error)]),
    # Array arguments are plain addresses: numpy hands them over without
    # building a ctypes array object per call.
    "lumatra_reconstruct": (
        ctypes.c_int32,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, PROGRESS_FN,
         ctypes.c_void_p, _P(Error)],
    ),
    "lumatra_reconstruct_shifted": (
        ctypes.c_int32,
        [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p,
         PROGRESS_FN, ctypes.c_void_p, _P(Error)],
    ),
    "lumatra_project": (
        ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, _P(Error)],
    ),
    "lumatra_tv_step": (
        ctypes.c_int32,
        [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
         ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_float, ctypes.c_float,
         ctypes.c_int32, _P(Error)],
    ),
    "lumatra_backproject": (
        ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, _P(Error)],
    ),
    "lumatra_tv_iterate": (
        ctypes.c_int32,
        [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
         ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_float,
         ctypes.c_float, ctypes.c_float, ctypes.c_int32, _P(Error)],
    ),
    "lumatra_wisdom_import": (ctypes.c_int32, [ctypes.c_char_p, _P(Error)]),
    "lumatra_wisdom_export": (ctypes.c_int32, [ctypes.c_char_p, _P(Error)]),
    "lumatra_wisdom_forget": (None, []),
    "lumatra_status_text": (ctypes.c_char_p, [ctypes.c_int32]),
    "lumatra_usable_cores": (ctypes.c_int32, []),
    "lumatra_memory_room": (ctypes.c_double, [ctypes.c_char_p, ctypes.c_int32]),
    "lumatra_filter_count": (ctypes.c_int32, []),
    "lumatra_filter_info": (ctypes.c_int32, [ctypes.c_int32, _P(ctypes.c_char_p),
                                             _P(ctypes.c_char_p), _P(ctypes.c_int32)]),
    "lumatra_filter_default": (ctypes.c_char_p, [ctypes.c_int32]),
    "lumatra_corrections_default": (None, [_P(Corrections)]),
    "lumatra_correct": (ctypes.c_int32, [_P(Corrections), ctypes.c_void_p,
                                         _P(ctypes.c_int64), _P(Error)]),
    "lumatra_option_count": (ctypes.c_int32, []),
    "lumatra_option_at": (ctypes.POINTER(Option), [ctypes.c_int32]),
}


def _package_dir():
    return os.path.dirname(os.path.abspath(__file__))


def candidates():
    """The places searched for the library, in order, as (path, why) pairs.

    LUMATRA_LIB, when set, is the only candidate: a caller who names a
    library must not silently get another one.
    """
    env = os.environ.get("LUMATRA_LIB")
    if env:
        path = os.path.join(env, LIBRARY_NAME) if os.path.isdir(env) else env
        return [(path, "LUMATRA_LIB")]
    here = _package_dir()
    found = [(os.path.join(here, LIBRARY_NAME), "next to the package")]
    try:
        from ._config import LIBRARY_DIRS  # written by `cmake --install`
    except ImportError:
        LIBRARY_DIRS = ()
    for d in LIBRARY_DIRS:
        found.append((os.path.normpath(os.path.join(here, d, LIBRARY_NAME)),
                      "the installation prefix"))
    # A source checkout: python/lumatra inside the repository, the library in
    # its default build directory.
    repo = os.path.dirname(os.path.dirname(here))
    if os.path.isfile(os.path.join(repo, "include", "lumatra.h")):
        found.append((os.path.join(repo, "build", LIBRARY_NAME), "the source tree's build/"))
    found.append((LIBRARY_NAME, "the system's library path"))
    return found


# How OpenMP's idle threads wait. Left to itself the runtime keeps them
# spinning between parallel regions; on a machine shared with other processes
# the spinning threads hold cores that the working ones then wait for, whole
# scheduler slices at a time (a 512 x 360 slice on 15 threads: 48 ms instead
# of 5; docs/performance.md, "Idle threads on a shared machine"). The runtime
# reads its settings once, when it is loaded, which is with this library
# unless another module loaded it first; a setting of the caller's stands, and
# the environment is given back as it was (no child process inherits it).
_WAIT_SETTINGS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")


def _cdll_waiting_passively(path):
    if any(name in os.environ for name in _WAIT_SETTINGS):
        return ctypes.CDLL(path)
    os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    try:
        return ctypes.CDLL(path)
    finally:
        del os.environ["OMP_WAIT_POLICY"]


def _load_one(path):
    """Loads and checks one library; returns (CDLL, None) or (None, reason)."""
    if os.sep in path and not os.path.exists(path):
        return None, "no such file"
    try:
        lib = _cdll_waiting_passively(path)
    except OSError as e:
        return None, "cannot be loaded ({})".format(e)
    for name in ("lumatra_version", "lumatra_plan_create"):
        if not hasattr(lib, name):
            return None, ("it has no {}: too old (from before the reentrant interface "
                          "of lumatra.h), or not Lumatra's".format(name))
    missing = [n for n in _PROTOTYPES if not hasattr(lib, n)]
    if missing:
        return None, "incomplete: it lacks {}".format(", ".join(missing))
    for name, (restype, argtypes) in _PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    number = lib.lumatra_version()
    if number // 10000 != REQUIRED_MAJOR or number < REQUIRED_NUMBER:
        return None, "version {} ({}); this package needs {}.x, at least {}".format(
            lib.lumatra_version_string().decode(errors="replace"), number, REQUIRED_MAJOR,
            REQUIRED_NUMBER)
    probe = ParamsBuffer()
    lib.lumatra_params_default(ctypes.byref(probe))
    size = probe.p.struct_size
    if size < ctypes.sizeof(Params):
        return None, ("too old: its parameter record has {} bytes, this package's "
                      "lumatra.h has {}".format(size, ctypes.sizeof(Params)))
    if size > ctypes.sizeof(ParamsBuffer):
        return None, "its parameter record has {} bytes, more than this package allows".format(
            size)
    return lib, None


def load():
    """Returns (CDLL, path) of the first suitable library, or raises ImportError
    listing every place looked at and why each was not taken."""
    tried = []
    for path, why in candidates():
        lib, reason = _load_one(path)
        if lib is not None:
            return lib, path
        tried.append("  {} ({}): {}".format(path, why, reason))
    raise ImportError(
        "lumatra: no usable {} (the reentrant interface, version {}.x). Looked at:\n{}\n"
        "Build the library (cmake --build build) or set LUMATRA_LIB to its path.".format(
            LIBRARY_NAME, REQUIRED_MAJOR, "\n".join(tried)),
        name="lumatra")


lib, path = load()


class HandleOwner:
    """What owns one engine handle (`_handle`, None once freed): `closed`,
    `close()`, a ``with`` block and collection free it once, through the
    library function named by `_DESTROY`."""

    _DESTROY = ""
    _handle = None

    @property
    def closed(self):
        return self._handle is None

    def close(self):
        handle, self._handle = self._handle, None
        if handle is not None:
            getattr(lib, self._DESTROY)(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        # Interpreter shutdown may already have torn down the module.
        handle = getattr(self, "_handle", None)
        if handle is not None and lib is not None:
            self._handle = None
            getattr(lib, self._DESTROY)(handle)


def filter_catalogue():
    """The library's filter catalogue, in its order: (name, alias_of, modes)
    per entry, alias_of the name itself for a filter of its own, modes a
    tuple of "accurate" and/or "faithful". Every face offers these."""
    out = []
    for i in range(lib.lumatra_filter_count()):
        name, alias_of, modes = ctypes.c_char_p(), ctypes.c_char_p(), ctypes.c_int32()
        if lib.lumatra_filter_info(i, ctypes.byref(name), ctypes.byref(alias_of),
                                   ctypes.byref(modes)) != OK:
            continue
        offered = tuple(m for m, code in MODES.items() if modes.value & (1 << code))
        out.append((name.value.decode(), alias_of.value.decode(), offered))
    return out


def filter_names(mode=None):
    """The names a mode ("accurate", "faithful", any case; None: either) offers."""
    if mode is not None:
        key = mode.lower() if isinstance(mode, str) else mode
        if key not in MODES:
            # An unknown mode offers no filter; saying so beats an empty list.
            raise ValueError("unknown mode {!r}: one of {}".format(
                mode, ", ".join(repr(m) for m in MODES)))
        mode = key
    return [n for n, _, modes in filter_catalogue() if mode is None or mode in modes]


def default_filter(mode):
    """The filter a mode uses when none is named."""
    code = MODES[mode]
    return lib.lumatra_filter_default(code).decode()


def option_table():
    """The library's table of options, one dict a row in the record's order:
    field, type (OPTION_*), offset, size, record_default, accurate,
    faithful, low, high (NaN where a row has none) and the faces' names
    python, flag, idl ("" where a face has none) and doc. Every face of the
    package builds its keywords, flags, checks and words from these rows."""
    rows = []
    for i in range(lib.lumatra_option_count()):
        o = lib.lumatra_option_at(i).contents
        row = {name: getattr(o, name) for name, _ in Option._fields_}
        for k in ("field", "python", "flag", "idl", "doc"):
            row[k] = row[k].decode()
        rows.append(row)
    return rows


def in_words(text, face, names=None):
    """An engine message in a face's own words: every field of the table
    that `face` ("python", "flag", "idl") names otherwise is replaced, as a
    whole word, by that face's name; `names` adds or overrides {field:
    word} (a face that folds two fields into one argument names each)."""
    import re

    words = {row["field"]: row[face] for row in option_table()
             if row[face] and row[face] != row["field"]}
    words.update(names or {})
    if not words:
        return text
    pattern = re.compile(r"(?<![\w-])(" + "|".join(re.escape(f) for f in sorted(
        words, key=len, reverse=True)) + r")(?![\w-])")
    return pattern.sub(lambda m: words[m.group(1)], text)
