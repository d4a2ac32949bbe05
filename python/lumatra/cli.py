"""The lumatra command: raw scans in, a reconstructed volume and previews out.

    lumatra recon SCAN -o OUT      reconstruct (all rows, or --rows)
    lumatra center SCAN            estimate the rotation axis, contact sheet PNG
    lumatra synthetic OUT.h5       a synthetic scan to try the tool on

This module parses the command line, runs the commands and turns every
failure into a message and an exit status (the only place that does). The
work is below it: `options` (the job's options record and its plan), `bands`
(the memory model that sizes the bands), `stages` (a band's corrections and
method, and how rows are cut into bands), `pipeline` (reading, correcting,
reconstructing and writing in this process), `cluster` (the same bands on
Dask). The statuses and `UserError` are in `exits`, for the commands that
live elsewhere (`live/cli.py`).
"""

from __future__ import annotations

import argparse
import dataclasses
import logging
import math
import os
import shlex
import signal
import sys
import threading
import time

import numpy as np

from . import _core, _lib, _shared
from . import bands as _bands
from . import correct as _correct
from . import output as _output
from . import pipeline as _pipeline
from . import stages as _stages
from . import record as _record
from . import scan as _scan
from . import stripes as _stripes
from .exits import (EXIT_CLUSTER, EXIT_ENGINE, EXIT_INPUT, EXIT_INTERRUPTED, EXIT_MEMORY,
                    EXIT_MISSING, EXIT_OK, EXIT_OUTPUT, EXIT_USAGE, UserError)
from .live import cli as _live_cli
from ._version import __version__
from .options import ReconOptions

PROG = "lumatra"

# ---------------------------------------------------------------- logging

class Log:
    def __init__(self, level=1):
        self.level = level  # 0 quiet, 1 normal, 2 verbose

    def info(self, msg):
        if self.level >= 1:
            print(msg, file=sys.stderr, flush=True)

    def debug(self, msg):
        if self.level >= 2:
            print(msg, file=sys.stderr, flush=True)

    def warning(self, msg):
        print(f"{PROG}: warning: {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- parsing helpers

_UNITS = {"": 1, "b": 1, "k": 1024, "kb": 1000, "kib": 1024, "m": 1024**2, "mb": 1000**2,
          "mib": 1024**2, "g": 1024**3, "gb": 1000**3, "gib": 1024**3, "t": 1024**4,
          "tb": 1000**4, "tib": 1024**4}


def parse_memory(text) -> int:
    """'8G', '8GiB' (2**30 bytes each), '8GB' (10**9), '500M', '123456'
    (bytes).

    Not dask.utils.parse_bytes: it reads '8G' as 8 * 10**9 bytes, where
    this tool has always read it (as ulimit, free -g and batch systems
    mostly do) as 8 GiB; a memory limit that shrank by 7 % on an upgrade
    would be a silent change of every recorded run."""
    t = str(text).strip().lower().replace(" ", "")
    num = t.rstrip("abcdefghijklmnopqrstuvwxyz")
    unit = t[len(num):]
    try:
        value = float(num)
    except ValueError:
        value = float("nan")
    if unit not in _UNITS or not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"not a memory size: {text!r} (e.g. 8G, 500M)")
    return int(value * _UNITS[unit])


def parse_range(text, what="range"):
    """'A:B', 'A:B:S', ':B', 'A:' or a single 'N' -> (start, stop, step)
    with None for the blanks; python slice semantics."""
    t = str(text).strip()
    try:
        if ":" not in t:
            n = int(t)
            return (n, n + 1 if n != -1 else None, None)
        parts = t.split(":")
        if len(parts) > 3:
            raise ValueError
        vals = [int(p) if p.strip() else None for p in parts] + [None] * (3 - len(parts))
        if vals[2] is not None and vals[2] <= 0:
            raise ValueError
        return tuple(vals)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not a {what}: {text!r} (use N, A:B or A:B:STEP, end excluded)") from None


def number(*, integer=False, low=None, high=None, above=None, zero=False):
    """An argparse type: a finite number (a whole one with
    `integer`) at least `low`, above `above`, at most `high`; `zero` lets 0
    through as well (an option's "off" or "default"). Every value a
    command or its --config gives passes through it, so nothing that
    reaches a computation is NaN, infinite or out of its range."""
    def parse(text):
        t = str(text).strip()
        try:
            v = int(t) if integer else float(t)
        except ValueError:
            v = None
        if v is None or (not integer and not math.isfinite(v)):
            kind = "a whole number" if integer else "a finite number"
            raise argparse.ArgumentTypeError(f"not {kind}: {text!r}")
        if zero and v == 0:
            return v
        bounds = []
        if low is not None:
            bounds.append(f"at least {low:g}")
        if above is not None:
            bounds.append(f"above {above:g}")
        if high is not None:
            bounds.append(f"at most {high:g}")
        if ((low is not None and v < low) or (above is not None and v <= above)
                or (high is not None and v > high)):
            extra = " (or 0)" if zero else ""
            raise argparse.ArgumentTypeError(f"must be {' and '.join(bounds)}{extra}, not {text}")
        return v
    parse.__name__ = "integer" if integer else "number"
    return parse


def _parse_phase(text):
    try:
        e, d, r = (float(v) for v in str(text).split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not a phase retrieval: {text!r} (give KEV,METRES,DELTA/BETA, e.g. 25,0.3,300)") from None
    if not all(v > 0 and math.isfinite(v) for v in (e, d, r)):
        raise argparse.ArgumentTypeError(f"--phase needs three positive numbers, not {text!r}")
    return e, d, r


# The largest float32: slices are float32, and a range beyond it (or one
# whose width overflows) has no uint16 step.
_FLOAT32_MAX = float(np.finfo(np.float32).max)


def parse_value_range(text):
    """'LO:HI' -> (lo, hi), finite float32 values with LO < HI."""
    try:
        lo, hi = (float(t) for t in str(text).split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a value range: {text!r} (LO:HI, LO < HI)") from None
    if not (math.isfinite(lo) and math.isfinite(hi) and hi > lo):
        raise argparse.ArgumentTypeError(f"not a value range: {text!r} (LO:HI, LO < HI)")
    if max(abs(lo), abs(hi)) > _FLOAT32_MAX or not math.isfinite(hi - lo) or \
            (hi - lo) / 65535 < float(np.finfo(np.float32).tiny):
        raise argparse.ArgumentTypeError(
            f"the range {text} has no uint16 step: LO and HI must lie within "
            f"+-{_FLOAT32_MAX:.4g} (the slices are float32) and apart by more than "
            "the smallest float32 times 65535")
    return (lo, hi)


def parse_center(text):
    """A number, 'auto', 'A+B*row' (a tilted axis: the axis of scan row r is
    A + B*r) or the name of a text file of 'ROW CENTER' lines."""
    from . import center as _center

    if str(text).strip().lower() == "auto":
        return "auto"
    line = _center.parse_center_line(text)
    if line is not None:
        return line
    try:
        v = float(text)
    except ValueError:
        v = float("nan")
    if math.isfinite(v):
        return v
    if os.path.isfile(str(text)):
        try:
            fit = _center.read_center_file(str(text))
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
        return (fit.intercept, fit.slope)
    raise argparse.ArgumentTypeError(f"not a centre: {text!r} (a number of detector elements, "
                                     "auto, A+B*row, or a file of 'ROW CENTER' lines)")


# ---------------------------------------------------------------- commands

EXAMPLES = """\
examples:
  lumatra recon scan.h5 -o volume.tif
        every row of an HDF5 exchange file into one float32 TIFF, with
        previews volume.tif.xy.png, .xz.png and .yz.png beside it
  lumatra recon scan.h5 -o slices/ --rows 500:600 --center auto
        rows 500..599 into a folder of one TIFF per slice, axis estimated
  lumatra recon frames/ --flats flats.tif --darks darks.tif --angle-range 180 -o vol.h5
        a folder of TIFF frames over 180 degrees into HDF5 (/volume)
  lumatra recon scan.h5 -o vol.tif --dry-run
        geometry, memory and the band plan; reads nothing large
  lumatra center scan.h5 --row 1024
        the axis (printed alone on standard output) and scan_center.png
  lumatra synthetic scan.h5
        a synthetic scan (phantoms, flats, darks, noise) to try all this on
  lumatra recon scan.h5 -o vol.zarr --dtype uint16 --pixel-size 0.65
        an OME-Zarr pyramid of 16-bit values (range from a sample of slices),
        voxels of 0.65 um; --resume continues it after a kill
  lumatra recon --config vol.zarr.log.json --rows 0:100 -o part.nxs
        the run recorded beside vol.zarr again, on other rows, into NeXus
  lumatra recon scan.h5 -o vol.tif --method tv --iterations 100
        total-variation iterations from the direct slices (sparse, noisy views)
  lumatra reproject scan.h5 --center 1021.5
        the slices projected back against the data, angle by angle (a wrong
        axis, motion)
  lumatra recon scan.h5 -o vol.h5 --scheduler tcp://head:8786
        on a Dask cluster (docs/cluster.md); --workers 3 starts a local one
  python3 -m lumatra ...
        the same, from a source tree with PYTHONPATH=python and LUMATRA_LIB set

exit status: 0 success, 2 bad command line, 3 missing file or dataset,
4 unusable input (shapes, angles, unreadable file), 5 output refused or not
writable (exists, is an input, disk full), 6 reconstruction failed,
7 does not fit --memory, 8 Dask cluster unreachable or lost,
130 interrupted (143 on SIGTERM).
"""


def _add_scan_args(p, optional=False):
    # recon may take SCAN from --config.
    p.add_argument("scan", metavar="SCAN", nargs="?" if optional else None,
                   help="HDF5 file, multi-page TIFF, folder of TIFF frames, or .npy sinograms")
    g = p.add_argument_group("input")
    g.add_argument("--input-format", choices=("auto", "hdf5", "tiff", "sinogram"), default="auto",
                   help="kind of SCAN (default: from its name and content)")
    g.add_argument("--sinograms", action="store_true",
                   help="SCAN holds normalised sinograms (rows, angles, elements): HDF5 "
                        "dataset --data, or a .npy file")
    g.add_argument("--normalised", action="store_true",
                   help="the projections are already -log(I/I0): no flats, darks or logarithm")
    g.add_argument("--data", default="/exchange/data", metavar="DATASET",
                   help="HDF5 projections (default %(default)s)")
    g.add_argument("--flats", metavar="PATH",
                   help="flat fields: HDF5 dataset (default /exchange/data_white) or, for TIFF "
                        "input, a TIFF stack or folder")
    g.add_argument("--darks", metavar="PATH",
                   help="dark fields: HDF5 dataset (default /exchange/data_dark) or TIFF stack "
                        "or folder; none: zero")
    g.add_argument("--theta", metavar="PATH",
                   help="angles: HDF5 dataset (default /exchange/theta) or a text file, one "
                        "angle a line")
    g.add_argument("--theta-unit", choices=("deg", "rad"),
                   help="unit of the angles read (default: the dataset's units attribute, else "
                        "degrees; angles that only make sense as radians are then read as "
                        "radians with a warning, and refused when --theta-unit deg is given)")
    g.add_argument("--angle-range", type=number(above=0), metavar="DEG",
                   help="equal steps over DEG degrees instead of read angles (TIFF default 180)")
    g.add_argument("--angle-endpoint", action="store_true",
                   help="with --angle-range: the last projection is at DEG itself")
    g.add_argument("--projections", type=lambda t: parse_range(t, "projection range"),
                   metavar="A:B[:S]", help="use only these projections (angles)")
    g.add_argument("--columns", type=lambda t: parse_range(t, "column range"), metavar="A:B",
                   help="use only these detector columns (--center stays in full-detector "
                        "elements)")
    g.add_argument("--order", choices=_scan.ORDERS,
                   help=".npy or HDF5 sinogram input: (rows, angles, elements) 'sinograms' "
                        "(default) or (angles, rows, elements) 'projections'")
    g.add_argument("--flats-after", metavar="PATH",
                   help="flat fields taken after the scan (HDF5 dataset, or TIFF stack or "
                        "folder): each projection's flat is interpolated between --flats "
                        "(before) and these")
    g.add_argument("--pixel-size", type=number(above=0), metavar="UM",
                   help="detector element width in micrometres: slices in 1/cm (default: "
                        "from the file's measurement group when it has one)")
    g = p.add_argument_group("correction (docs/corrections.md)")
    g.add_argument("--flat-stat", choices=("mean", "median"), default="mean",
                   help="how flats and darks are combined (default mean)")
    g.add_argument("--floor", type=number(above=0), default=_correct.DEFAULT_FLOOR,
                   help="transmissions at or below this, or not finite (dead elements), are "
                        "invalid and counted (default %(default)g)")
    g.add_argument("--invalid", choices=_correct.INVALID_POLICIES, default="repair",
                   help="invalid values: 'repair' from their neighbours along the detector row "
                        "(default; a dead element leaves no ring) or 'clip' to the floor")
    g.add_argument("--repair", action="store_const", const="repair", dest="invalid",
                   help=argparse.SUPPRESS)  # the default now; kept for older command lines
    g.add_argument("--zingers", type=number(low=0), nargs="?", const=6.0, default=0.0, metavar="T",
                   help="replace outliers more than T robust deviations from their neighbours "
                        "over the angles (default 6 when given)")
    g.add_argument("--stripes", choices=_stripes.METHODS, metavar="METHOD",
                   help="stripe (ring) removal: " + ", ".join(_stripes.METHODS))
    g.add_argument("--stripe-size", type=number(integer=True, low=0), default=0, metavar="N",
                   help="the stripe method's width (the level for wavelet-fft; default "
                        + ", ".join(f"{k} {v}" for k, v in _stripes.DEFAULT_SIZE.items()) + ")")
    g.add_argument("--rings", type=number(integer=True, low=3, zero=True), nargs="?", const=11,
                   default=0, metavar="WIDTH",
                   help="the same as --stripes mean --stripe-size WIDTH (default 11 when given)")
    g.add_argument("--phase", type=_parse_phase, metavar="KEV,M,DELTA/BETA",
                   help="single-distance phase retrieval: energy in keV, sample-detector "
                        "distance in m and delta/beta (needs --pixel-size or the file's)")
    g.add_argument("--bin", type=int, default=1, choices=(1, 2, 4), metavar="B",
                   help="average B x B detector elements (rows and columns; 2 or 4)")
    g.add_argument("--bin-angles", type=number(integer=True, low=1), default=1, metavar="B",
                   help="average B consecutive projections")


# The tool's words for the engine's options that have a flag; an option of
# the library's table without one here is offered with the table's doc line.
_ENGINE_FLAG_HELP = {
    "mode": "engine mode (default accurate)",
    "size": "slice side in pixels of one element (accurate mode; default n_det)",
    "threads": "engine threads (default 0: every core this process may use)",
    "planning": "FFT planning rigour (default measure)",
}


def _engine_flags():
    """(flag, keyword, argparse keywords) for each engine option of the
    library's table that has a flag (the axis apart: each command reads its
    own --center): names from its choices in Python, numbers checked against
    the table's range, the default the Python keyword has."""
    import inspect

    defaults = {n: q.default for n, q in inspect.signature(_core.make_params).parameters.items()}
    accurate_only = [n for n in _lib.filter_names("accurate")
                     if n not in _lib.filter_names("faithful")]
    named = {
        "mode": dict(choices=tuple(_lib.MODES)),
        "planning": dict(choices=tuple(_core.PLANNING)),
        "filter": dict(choices=_lib.filter_names(), help=(
            "filter (default: {} accurate, {} faithful; {} the accurate mode's only)".format(
                _lib.default_filter("accurate"), _lib.default_filter("faithful"),
                ", ".join(accurate_only)))),
    }
    out = []
    for row in _lib.option_table():
        kw = row["python"]
        if not row["flag"] or kw == "center":
            continue
        argument = dict(named.get(kw) or dict(
            type=number(integer=row["type"] != _lib.OPTION_DOUBLE,
                        low=None if math.isnan(row["low"]) else row["low"],
                        high=None if math.isnan(row["high"]) else row["high"]),
            metavar="N"))
        argument.setdefault("help", _ENGINE_FLAG_HELP.get(kw, row["doc"]))
        argument["default"] = defaults.get(kw)
        out.append((row["flag"], kw, argument))
    return out


def _add_engine_args(p):
    g = p.add_argument_group("reconstruction")
    for flag, keyword, argument in _engine_flags():
        g.add_argument(flag, dest=keyword, **argument)
    g.add_argument("--no-wisdom-cache", action="store_true",
                   help="neither read nor add to the per-user cache of FFT plans (FFTW "
                        "wisdom; LUMATRA_WISDOM_CACHE=off does the same)")
    g.add_argument("--memory", type=parse_memory, metavar="SIZE",
                   help="memory the run may use, e.g. 8G (default half of what is available)")


# Words for a format's name in --output-format's help, where its name alone says too little.
_FORMAT_HELP = {"tiffs": "tiffs (folder)"}
# Words for a method's name in --method's help, where its name alone says too little.
_METHOD_HELP = {"tv": "tv (total variation, its weight from the data's noise)"}


def _iterative_methods():
    """The iterative methods of `stages.METHODS`, in its order."""
    return [m for m in _stages.METHODS if m != "direct"]


def _add_method_args(p):
    from .iterative import DEFAULT_ITERATIONS

    methods = _iterative_methods()
    g = p.add_argument_group("iterative reconstruction (accurate mode)")
    g.add_argument("--method", choices=tuple(_stages.METHODS), default="direct",
                   help="direct (default), or an iterative method on the engine's projector: "
                        + ", ".join(_METHOD_HELP.get(m, m) for m in methods)
                        + "; for sparse or noisy views")
    g.add_argument("--iterations", type=number(integer=True, low=0), metavar="K",
                   help="iterations of --method (default "
                        + ", ".join(f"{DEFAULT_ITERATIONS[m]} {m}" for m in methods) + ")")


def options_from_args(a, correction, **overrides):
    """The job's ReconOptions from the parsed command line: its correction,
    every engine option the command has a flag for (options.engine_fields)
    and its iterative method; `overrides` replace fields (e.g. the axis
    search's planning="estimate")."""
    from .options import engine_fields

    fields = {f: getattr(a, f) for f in engine_fields() + ("method", "iterations")
              if hasattr(a, f)}
    if hasattr(a, "keep_outside"):
        fields["circle"] = not a.keep_outside
    fields.update(overrides)
    return ReconOptions(correction=correction, **fields)


def _check_method_args(a):
    # A filter the mode does not have is the command line's mistake (status
    # 2), said before anything is read, not the engine's refusal later.
    if getattr(a, "filter", None) and getattr(a, "mode", None):
        offered = _lib.filter_names(a.mode)
        if a.filter.lower() not in offered:
            raise UserError(f"--filter {a.filter} is not one of the {a.mode} mode's filters "
                            f"({', '.join(offered)})", EXIT_USAGE)
    if a.method != "direct" and a.mode != "accurate":
        raise UserError(f"--method {a.method} needs --mode accurate (the projector's grid)",
                        EXIT_USAGE)
    if a.iterations is not None:
        if a.method == "direct":
            raise UserError("--iterations needs an iterative --method ({})".format(
                ", ".join(_iterative_methods())), EXIT_USAGE)
        if a.iterations < 0:
            raise UserError(f"--iterations must be at least 0, not {a.iterations}", EXIT_USAGE)


class _Parser(argparse.ArgumentParser):
    """A command line the parser refuses is one error line, like every
    other failure of the tool, with where the options are listed."""

    def error(self, message):
        self.exit(EXIT_USAGE, f"{PROG}: error: {message} (see {self.prog} --help)\n")


def build_parser():
    common = argparse.ArgumentParser(add_help=False)
    g = common.add_argument_group("messages")
    g.add_argument("-q", "--quiet", action="store_true", help="only warnings and errors")
    g.add_argument("-v", "--verbose", action="store_true", help="more detail")

    p = _Parser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Reconstruct tomographic scans with the Lumatra engine.", epilog=EXAMPLES)
    p.add_argument("--version", action="store_true", help="print the versions and exit")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")

    r = sub.add_parser("recon", parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter,
                       help="reconstruct a scan into a volume", epilog=EXAMPLES,
                       description="Reconstruct SCAN into OUT: a multi-page TIFF (.tif), an HDF5 "
                                   "file (.h5), a NeXus file (.nxs), an OME-Zarr image (.zarr) "
                                   "or a folder of one TIFF per slice; PNG previews and the "
                                   "run's record (OUT.log.json) beside it.")
    _add_scan_args(r, optional=True)
    r.add_argument("-o", "--output", metavar="OUT", help="where the volume goes")
    names = [_FORMAT_HELP.get(f, f) for f in _output.FORMATS]
    r.add_argument("--output-format", choices=_output.FORMATS,
                   help=", ".join(names[:-1]) + " or " + names[-1] + " (default: from OUT's name)")
    r.add_argument("--output-dataset", default="/volume", help="HDF5 dataset (default %(default)s)")
    r.add_argument("--overwrite", action="store_true",
                   help="replace an existing OUT (a file, or a folder this tool wrote)")
    g = r.add_argument_group("stored volume")
    g.add_argument("--dtype", choices=_output.DTYPES, default="float32",
                   help="stored values (default %(default)s); uint16 with a scale and offset")
    g.add_argument("--range", type=parse_value_range, metavar="LO:HI",
                   help="uint16: the values stored as 0 and 65535 (default the 0.01..99.99 "
                        "percentiles of a sample of slices); values outside are clipped")
    g.add_argument("--resume", action="store_true",
                   help="continue an unfinished run into the same Zarr store or folder of "
                        "slices, keeping the bands it finished")
    g.add_argument("--config", metavar="FILE",
                   help="take the options from a run's record (OUT.log.json) or a JSON or "
                        "TOML file of options; options given here win")
    r.add_argument("--no-preview", action="store_true", help="write no PNG previews")
    r.add_argument("--rows", type=lambda t: parse_range(t, "row range"), metavar="A:B[:S]",
                   help="detector rows to reconstruct (default all; end excluded); with --bin "
                        "B, rows of the binned detector (row k averages scan rows kB..kB+B-1), "
                        "while --center stays in elements of the unbinned detector")
    r.add_argument("--center", "--centre", type=parse_center, metavar="C|auto|A+B*row|FILE",
                   help="rotation axis in detector elements from element 0 (of the "
                        "unbinned detector, whatever --bin); auto (found by "
                        "registration); A+B*row or a file of 'ROW CENTER' lines for a tilted "
                        "axis (default n_det/2 rounded down)")
    r.add_argument("--keep-outside", action="store_true",
                   help="keep the slices' values outside the circle the detector sees (by "
                        "default 0: nothing is measured there)")
    r.add_argument("--half-acquisition", choices=("auto", "on", "off"), default="auto",
                   help="join opposite projections of a 360-degree scan whose axis lies near "
                        "one end of the detector into slices of twice the width (default auto: "
                        "when the axis lies within a quarter of the detector of an end)")
    _add_engine_args(r)
    _add_method_args(r)
    r.add_argument("--dry-run", action="store_true",
                   help="print the geometry, memory and band plan; read nothing large")
    r.add_argument("--progress", action="store_true",
                   help="show the progress bar even when standard error is not a terminal")
    g = r.add_argument_group("cluster (docs/cluster.md)")
    g.add_argument("--scheduler", metavar="ADDRESS",
                   help="run the bands on the Dask cluster whose scheduler is at ADDRESS "
                        "(tcp://host:8786) or described by a scheduler file; the scan must be "
                        "on a file system every worker sees")
    g.add_argument("--workers", type=number(integer=True, low=1), metavar="N",
                   help="run the bands on a local Dask cluster of N worker processes sharing "
                        "the cores (or --threads each)")
    g.add_argument("--chunk-rows", type=number(integer=True, low=2), metavar="K",
                   help="rows per cluster task (even; default from the workers and --memory)")
    g.add_argument("--connect-timeout", type=number(above=0), default=10.0, metavar="S",
                   help="give up on a scheduler that does not answer within S seconds "
                        "(default %(default)g)")
    # For the benchmark: read, reconstruct and write one after the other.
    r.add_argument("--no-overlap", action="store_true", help=argparse.SUPPRESS)

    c = sub.add_parser("center", parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter,
                       help="estimate the rotation axis", epilog=EXAMPLES,
                       description="Estimate the rotation axis of SCAN: register the projections "
                                   "180 degrees apart (or follow the centres of mass), then "
                                   "reconstruct one row at candidate centres and keep the "
                                   "sharpest. Prints the centre alone on standard output and "
                                   "writes a contact sheet of the candidates.")
    _add_scan_args(c)
    c.add_argument("--row", type=number(integer=True, low=0),
                   help="detector row to use (default the middle)")
    c.add_argument("--band", type=number(integer=True, low=1), default=9,
                   help="rows averaged around it (default 9)")
    c.add_argument("--search", type=number(above=0), default=4.0, metavar="W",
                   help="search centre +- W elements around the coarse estimate (default 4)")
    c.add_argument("--step", type=number(above=0), default=0.5,
                   help="candidate spacing (default 0.5)")
    c.add_argument("--refine", choices=("registration", "image"), default="registration",
                   help="the answer: the registration's (default) or the sharpest candidate's")
    c.add_argument("--per-row", type=number(integer=True, low=2), metavar="N",
                   help="also measure the axis on N rows spread over the scan and print the "
                        "straight line through them, A+B*row (a tilted axis; for --center)")
    c.add_argument("--per-row-file", metavar="FILE",
                   help="with --per-row: write the rows' axes as 'ROW CENTER' lines")
    c.add_argument("-o", "--output", metavar="PNG",
                   help="contact sheet (default SCANNAME_center.png in the current folder)")
    c.add_argument("--overwrite", action="store_true", help="replace an existing PNG")
    c.add_argument("--no-sheet", action="store_true", help="write no contact sheet")
    _add_engine_args(c)

    q = sub.add_parser("reproject", parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter,
                       help="check a reconstruction against its own data", epilog=EXAMPLES,
                       description="Reconstruct rows of SCAN, project the slices back with the "
                                   "engine's projector and compare with the data, angle by "
                                   "angle: a wrong rotation axis raises the residual at every "
                                   "angle (and the axis one element either side is tried too), "
                                   "motion or a bad frame raises it at a few.")
    _add_scan_args(q)
    q.add_argument("--rows", type=lambda t: parse_range(t, "row range"), metavar="A:B[:S]",
                   help="detector rows to check (default the middle 8)")
    q.add_argument("--center", "--centre", type=number(), metavar="C",
                   help="rotation axis in detector elements from element 0 (default n_det/2 rounded down)")
    q.add_argument("-o", "--output", metavar="CSV",
                   help="write the residual of every angle (angle, degrees, relative RMS)")
    q.add_argument("--overwrite", action="store_true", help="replace an existing CSV")
    _add_engine_args(q)
    _add_method_args(q)

    y = sub.add_parser("synthetic", parents=[common], help="write a synthetic scan to try the tool on",
                       description="Write an HDF5 exchange scan of Shepp-Logan phantoms (one per "
                                   "row, growing and shrinking through the volume) as a detector "
                                   "would record them: flats, darks, Poisson noise, an uneven gain "
                                   "and an axis off the detector's middle.")
    y.add_argument("output", metavar="OUT.h5")
    y.add_argument("--det", type=number(integer=True, low=16), default=256,
                   help="detector elements (default %(default)s)")
    y.add_argument("--angles", type=number(integer=True, low=2), default=361,
                   help="projections over 0..180 degrees inclusive (default %(default)s)")
    y.add_argument("--rows", type=number(integer=True, low=1), default=32,
                   help="detector rows (default %(default)s)")
    y.add_argument("--axis", type=number(), help="rotation axis (default det/2 + 2.7)")
    y.add_argument("--span", type=float, default=180.0, choices=(180.0, 360.0),
                   help="degrees turned (default 180; 360 excludes the end angle, and with "
                        "an --axis near an end the object reaches past the near end: a half "
                        "acquisition)")
    y.add_argument("--radius", type=number(above=0),
                   help="the largest phantom's radius in elements (default: what the detector "
                        "and axis leave room for)")
    y.add_argument("--seed", type=number(integer=True, low=0), default=0)
    y.add_argument("--overwrite", action="store_true", help="replace an existing OUT.h5")
    _live_cli.add_parsers(sub, common)  # watch, send (python/lumatra/live/cli.py)
    return p


def cmd_synthetic(a, argv, log):
    import h5py

    from . import phantom as ph

    if a.det < 16 or a.angles < 2 or a.rows < 1:
        raise UserError("--det must be at least 16, --angles 2, --rows 1", EXIT_USAGE)
    _output.check_target(a.output, [], a.overwrite)
    rng = np.random.default_rng(a.seed)
    axis = a.det / 2 + 2.7 if a.axis is None else a.axis
    if a.span == 360.0:
        theta = np.arange(a.angles) * (2 * np.pi / a.angles)
    else:
        theta = np.linspace(0.0, np.pi, a.angles)
    r_max = 0.5 * a.det - abs(axis - a.det / 2) - 4
    if a.span == 360.0 and min(axis, a.det - 1 - axis) < 0.25 * a.det:
        r_max = max(axis, a.det - 1 - axis) - 6  # the object reaches past the near end
    if a.radius is not None:
        if not 4 <= a.radius <= r_max:
            raise UserError(f"--radius {a.radius:g} must lie between 4 and {r_max:g}, what the "
                            "detector and axis leave room for", EXIT_USAGE)
        r_max = a.radius
    if r_max < 4:
        raise UserError(f"--axis {axis} leaves no room for an object on {a.det} elements", EXIT_USAGE)
    radii = r_max * (0.7 + 0.3 * np.cos(np.linspace(-1.3, 1.3, a.rows)))
    gain = 1.0 + 0.05 * np.sin(np.arange(a.det) / 6.0)
    flat, dark = 5000.0 * gain, 100.0
    tmp = _output.temp_name(a.output)
    try:
        with h5py.File(tmp, "w") as f:
            d = f.create_dataset("/exchange/data", (a.angles, a.rows, a.det), np.uint16)
            for r, radius in enumerate(radii):
                sino = (2.0 / r_max) * ph.sinogram(ph.shepp_logan(radius), theta, a.det, axis)
                d[:, r, :] = rng.poisson(dark + flat * np.exp(-sino))
            f["/exchange/data_white"] = rng.poisson(np.broadcast_to(dark + flat, (10, a.rows, a.det))
                                                    ).astype(np.uint16)
            f["/exchange/data_dark"] = rng.poisson(dark, (5, a.rows, a.det)).astype(np.uint16)
            f["/exchange/theta"] = np.degrees(theta)
            f["/exchange"].attrs["rotation_axis"] = axis
        _output.place_file(tmp, a.output, a.overwrite)
    except OSError as e:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise _output.OutputError(_output.describe_os_error(e, a.output)) from None
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    log.info(f"wrote {a.output}: {a.angles} angles x {a.rows} rows x {a.det} elements, "
             f"rotation axis {axis:g}")
    return EXIT_OK


def _source_from_args(a) -> _scan.ScanSource:
    kind = "sinogram" if a.sinograms else a.input_format
    if kind == "auto":
        try:
            kind = _scan.guess_kind(a.scan) if os.path.exists(a.scan) else "auto"
        except _scan.InputError:
            kind = "auto"
    hdf5 = kind in ("hdf5", "sinogram", "auto")
    return _scan.ScanSource(
        path=a.scan, kind=kind, data=a.data,
        flats=a.flats if a.flats else ("/exchange/data_white" if hdf5 else None),
        darks=a.darks if a.darks else ("/exchange/data_dark" if hdf5 else None),
        theta=a.theta if a.theta else ("/exchange/theta" if hdf5 else None),
        theta_unit=a.theta_unit, angle_range=a.angle_range, angle_endpoint=a.angle_endpoint,
        normalised=a.normalised or kind == "sinogram",
        projections=a.projections, columns=a.columns,
        flats_after=a.flats_after or (_default_flats_after(a.scan) if hdf5 else None),
        order=a.order, pixel_size=None if a.pixel_size is None else a.pixel_size * 1e-4)


def _default_flats_after(path):
    """/exchange/data_white_post when the file has it (flats after the scan)."""
    try:
        import h5py

        with h5py.File(path, "r") as f:
            return "/exchange/data_white_post" if "/exchange/data_white_post" in f else None
    except (OSError, ValueError):
        return None


def _correction_from_args(a, pixel_cm=None):
    if not (a.floor > 0 and math.isfinite(a.floor)):
        raise UserError(f"--floor must be a positive number, not {a.floor:g}", EXIT_USAGE)
    if a.rings and a.rings < 3:
        raise UserError(f"--rings needs a width of at least 3 elements, not {a.rings}", EXIT_USAGE)
    if a.zingers < 0 or not math.isfinite(a.zingers):
        raise UserError(f"--zingers needs a positive threshold, not {a.zingers:g}", EXIT_USAGE)
    if a.bin_angles < 1:
        raise UserError(f"--bin-angles must be at least 1, not {a.bin_angles}", EXIT_USAGE)
    if a.stripe_size and a.stripe_size < (1 if a.stripes == "wavelet-fft" else 3):
        raise UserError(f"--stripe-size {a.stripe_size} is too small for {a.stripes}", EXIT_USAGE)
    phase = None
    if a.phase is not None:
        if pixel_cm is None:
            raise UserError("--phase needs the detector's pixel size: give --pixel-size "
                            "(micrometres)", EXIT_USAGE)
        energy, distance, delta_beta = a.phase
        phase = (energy, distance, pixel_cm * 1e-2, delta_beta)
    return _correct.Correction(flat_stat=a.flat_stat, floor=a.floor, rings=a.rings or 0,
                               invalid=a.invalid, zingers=a.zingers, stripes=a.stripes,
                               stripe_size=a.stripe_size, phase=phase, bin_rows=a.bin,
                               bin_columns=a.bin, bin_angles=a.bin_angles)


def _to_binned(c, b):
    """A detector position (elements) in the elements of a detector binned
    by b: binned element k covers elements k*b .. k*b+b-1."""
    return (c - (b - 1) / 2.0) / b


def _from_binned(c, b):
    return c * b + (b - 1) / 2.0


def _resolve_axis(a, scan, options, rows, log):
    """The job's axis options (centre, tilt, half acquisition) in the
    corrected detector's elements, and a note for the log."""
    from . import rotation as _rotation

    b = options.correction.bin_columns
    off = scan.column_offset
    note = ""
    center, slope, center_row = None, 0.0, 0.0
    if a.center == "auto":
        if a.dry_run:
            note = " (auto: estimated when run)"
        else:
            mid = rows[len(rows) // 2] * options.correction.bin_rows
            res, _ = _estimate_center(scan, mid, 9, options, 4.0, 0.5, log)
            center = res.center
            for w in res.warnings:
                log.warning(w)
            note = (f" (found on row {res.row} by {res.coarse_method})")
    elif isinstance(a.center, tuple):
        intercept, per_row = a.center
        center_row = float(rows[len(rows) // 2] * options.correction.bin_rows)
        center = _to_binned(intercept + per_row * center_row - off, b)
        slope = per_row / b
        note = f" at row {center_row:g}, tilted {per_row:+.5g} an element a row"
    elif a.center is not None:
        center = _to_binned(a.center - off, b)
    g = _options_geometry(scan, options)
    half = False
    if a.half_acquisition == "on":
        if not _rotation.is_full_turn(g.theta):
            few = f" ({len(g.theta)} angles, 4 at least)" if len(g.theta) < 4 else ""
            raise UserError("--half-acquisition on needs a scan over 360 degrees; these angles "
                            f"span {np.degrees(_rotation.angle_span(g.theta)):.4g}{few}",
                            EXIT_INPUT)
        if center is None and not a.dry_run:
            raise UserError("--half-acquisition on needs the axis: give --center C or auto",
                            EXIT_USAGE)
        half = True
    elif a.half_acquisition == "auto" and center is not None:
        side = _rotation.half_acquisition_side(center, g.n_det, g.theta)
        if side:
            half = True
            log.info(f"half acquisition: the axis {(_from_binned(center, b) + off):.2f} lies near "
                     f"the {'first' if side < 0 else 'last'} element of a 360-degree scan; "
                     "opposite projections are joined (--half-acquisition off to keep them apart)")
    if half and center is None:
        half = False  # a dry run with an axis still to find
    if half and not 0 <= center <= g.n_det - 1:
        # Opposite projections are joined around the axis, so it must lie
        # on the detector; said here rather than as the joining's traceback.
        given = _from_binned(center, b) + off
        raise UserError(f"--center {given:g} lies outside the detector's elements "
                        f"{off:g}..{_from_binned(g.n_det - 1, b) + off:g}, so the opposite "
                        "projections of this 360-degree scan cannot be joined around it (half "
                        "acquisition): give an axis on the detector, or --half-acquisition off "
                        "to reconstruct the full turn around it as it is", EXIT_INPUT)
    return dataclasses.replace(options, center=center, center_slope=slope,
                               center_row=center_row, half_acquisition=half), note


def _stuck_elements(raw):
    """Elements whose count is the same in every projection while both
    neighbours' counts vary, as every live element's do (counting noise):
    dead or stuck, and in the flats too, they pass as transmission 1."""
    std = np.asarray(raw, np.float64).std(axis=0)
    k = np.flatnonzero(std == 0)
    k = k[(k > 0) & (k < len(std) - 1)]
    return k[(std[k - 1] > 0) & (std[k + 1] > 0)]


def _check_middle_row(scan, correction, log, dry_run):
    """The middle row tells what the whole scan would hide: a full turn
    taken for half of one (with the angles assumed over 180 degrees), and
    elements stuck through the scan, which ring."""
    from . import rotation as _rotation

    if dry_run:
        return
    mid = scan.n_rows // 2
    if not scan.normalised and not correction.stripes and not correction.rings:
        try:
            stuck = _stuck_elements(scan.read_projections(mid, mid + 1)[:, 0, :])
        except _scan.InputError:
            # A row that cannot be read fails the run itself, which names
            # its band; this look at it is only advice.
            stuck = ()
        if len(stuck):
            shown = ", ".join(str(int(k) + scan.column_offset) for k in stuck[:10])
            log.warning(f"{len(stuck)} detector element(s) ({shown}{', ...' if len(stuck) > 10 else ''}) "
                        f"give the same count in every projection of row {mid}: dead or stuck "
                        "(in the flats too), they pass as transmission 1 and leave rings; "
                        "--stripes sort removes them")
    if not scan.angles_assumed:
        return
    sino, _ = _stages.read_corrected(scan, mid, mid + 1, 1, correction)
    if _rotation.looks_like_full_turn(sino[0]):
        # Written anyway, the slices would be wrong with exit 0; the angles
        # said outright (even --angle-range 180) are taken as they are.
        raise UserError("no angles given, and the projections half the scan apart are mirror "
                        "images of each other, as in a scan over 360 degrees, not 180: give "
                        "--angle-range 360 (or --theta FILE); --angle-range 180 reconstructs it "
                        "as 180 degrees all the same", EXIT_INPUT)


def _check_phase_halo(scan, correction, log):
    """Phase retrieval reads rows beyond each band, as far as its filter
    reaches; beyond the scan's own rows it sees the edge rows repeated."""
    if correction.phase is None or scan.normalised:
        return
    from . import phase as _phase

    halo = _phase.halo_rows(*correction.phase)
    if halo > scan.n_rows:
        log.warning(f"phase retrieval's filter reaches {halo} rows either side of a row, more "
                    f"than the scan's {scan.n_rows}: near its top and bottom it sees the edge "
                    "rows repeated; check --phase (distance, delta/beta) and the pixel size")


def _rotation_span(theta):
    from . import rotation as _rotation

    return _rotation.angle_span(theta)


def _options_geometry(scan, options):
    from .options import geometry

    return geometry(scan, dataclasses.replace(options, half_acquisition=False))


def _memory(a):
    return a.memory if a.memory else _bands.default_memory()


def _memory_name(a):
    """The budget's name in a refusal: the flag, or where the default came from."""
    if a.memory:
        return "--memory"
    return f"the default --memory (half of {_bands.default_memory_source()})"


def _command_line(argv):
    return " ".join([PROG] + [shlex.quote(x) for x in argv])


class _LineProgress:
    """Progress as whole lines, for a standard error that is a log file and
    not a terminal (a batch job's): a bar's carriage-return frames would
    pile up there. A line at each tenth of the slices and at least every
    `every` seconds, with the time so far and an estimate of the rest (from
    the rate so far, so it is known once the first band is done)."""

    def __init__(self, total, log, every=60.0, plan=None):
        import threading

        self.total, self.log, self.every = max(1, int(total)), log, every
        if plan is not None:
            self._say_estimate(plan)
        self.done = 0
        self.t0 = self.last = time.monotonic()
        self.next_tenth = 1
        self.lock = threading.Lock()

    def _say_estimate(self, plan):
        """An estimate before the first band: one pair of slices through the
        job's own plan, timed now (a pair's share of the run, at most a few
        tenths of a second); the reading, corrections and writing that
        overlap with it come on top."""
        zeros = np.zeros((2,) + (plan.n_angles, plan.n_det), np.float32)
        t = time.monotonic()
        plan.reconstruct(zeros)
        pair = time.monotonic() - t
        self.log.info(f"about {pair * (self.total + 1) / 2:.3g} s of reconstruction for "
                      f"{self.total} slices ({pair:.2f} s a pair, timed now), and reading, "
                      "corrections and writing beside it")

    def update(self, k):
        with self.lock:
            self.done += int(k)
            now = time.monotonic()
            tenth = 10 * self.done // self.total
            if tenth < self.next_tenth and now - self.last < self.every:
                return
            self.next_tenth = tenth + 1
            self.last = now
            spent = now - self.t0
            left = spent * (self.total - self.done) / max(1, self.done)
            rest = f", about {left:.3g} s to go" if self.done < self.total else ""
            self.log.info(f"reconstructed {self.done} of {self.total} slices "
                          f"({100 * self.done // self.total} %) in {spent:.1f} s{rest}")

    def close(self):
        pass


def _bar(total, log, force, plan=None):
    if log.level == 0:
        return None
    if not sys.stderr.isatty():
        return _LineProgress(total, log, plan=plan)
    if not force:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return _LineProgress(total, log)
    return tqdm(total=total, unit="slice", desc="reconstructing", file=sys.stderr,
                dynamic_ncols=True, smoothing=0.1)


def _select_rows(a_rows, n_rows):
    rows = range(n_rows)[slice(*a_rows)] if a_rows else range(n_rows)
    if len(rows) == 0:
        raise UserError(f"--rows {_shared.range_text(a_rows)} selects none of the scan's "
                        f"{n_rows} rows", EXIT_INPUT)
    return rows


def _estimate_center(scan, row, band_rows, options, half_width, step, log, refine="registration"):
    from . import center as _center

    b = options.correction.bin_rows
    n_rows = scan.n_rows // b
    row_b = min(row // b, n_rows - 1)
    r0 = max(0, row_b - band_rows // 2)
    r1 = min(n_rows, r0 + max(1, band_rows))
    log.info(f"estimating the axis on rows {r0 * b}..{r1 * b - 1}")
    plain = dataclasses.replace(options, center=None, center_slope=0.0, half_acquisition=False)
    band, stats = _stages.read_band(scan, plain, r0, r1)
    opts = dict(options.plan_options(), planning="estimate")
    try:
        res = _center.search_band(band, _options_geometry(scan, plain).theta, row,
                                  half_width=half_width, step=step, fine_step=step / 5,
                                  refine=refine, **opts)
    except ValueError as e:  # data no axis can be found on
        bad = stats.nonfinite_input + stats.repaired
        why = (f" (after {bad} values that were not finite were mended)" if bad else "")
        raise UserError(f"cannot find the axis on rows {r0 * b}..{r1 * b - 1}: {e}{why}; give "
                        "it with --center C", EXIT_INPUT) from None
    return res, stats


def _targets(a, fmt):
    """The output and the files beside it, each checked against the inputs."""
    paths = [a.output, _output.record_path(a.output)]
    if not a.no_preview:
        paths += list(_output.preview_paths(a.output).values())
    return paths


def _absolute(path):
    return os.path.abspath(path) if path and os.path.exists(path) else path


def _encoding(a, fmt, scan, options, rows, plan, log, timings):
    """How the values are stored: uint16 over --range, over the range an
    unfinished run used, or over the robust range of a sample of slices
    reconstructed now."""
    if a.dtype != "uint16":
        return _output.Encoding(a.dtype), None
    if a.range:
        lo, hi = a.range
        return _output.Encoding.for_range("uint16", lo, hi), "given"
    if a.resume:
        kept = _output.recorded_encoding(a.output, fmt)
        if kept is not None and kept.dtype == "uint16":
            return kept, "kept from the run being continued"
    t = time.monotonic()
    picks = [rows[i] for i in _output.sample_rows(len(rows))]
    # The sample rows read one by one and reconstructed in one call, so the
    # engine works on all their pairs at once (the pairing only moves the
    # sample's last bits; the volume's slices are made again in the run).
    sino = np.concatenate([_stages.read_band(scan, options, r, r + 1)[0] for r in picks])
    slices = list(_stages.reconstruct_band(plan, sino, options=options))
    # The range where the values are counted against it: inside the circle
    # (and 0, what lies outside it) or, with the outside kept, the square.
    lo, hi = _output.robust_range(slices, inside=options.circle)
    if options.circle:
        lo, hi = min(lo, 0.0), max(hi, 0.0)
    timings["range"] = time.monotonic() - t
    log.info(f"uint16 range {lo:.6g}..{hi:.6g} (0.01..99.99 % of {len(picks)} slices)")
    return _output.Encoding.for_range("uint16", lo, hi), f"0.01..99.99 % of rows {picks}"


def _axis_record(a, note):
    """How the run's axis was found, for its record."""
    if a.center == "auto":
        return {"method": "estimated (lumatra center's search)", "note": note.strip(" ()")}
    if isinstance(a.center, (tuple, list)):
        return {"method": "given, tilted: centre A + B * row", "A": float(a.center[0]),
                "B": float(a.center[1])}
    if a.center is not None:
        return {"method": "given"}
    return {"method": "default: the middle of the detector (n_det // 2)"}


def _check_kept_inputs(a, w, scan, options, rows, log):
    """Refuses to continue an output whose kept slices were made from other
    data: the first and the last kept band whose data checksums the earlier
    run noted are read again and compared (what a scan replaced by another
    of the same size, dates and angles differs in)."""
    noted = w.kept_inputs()
    if not noted:
        if w.resumed:
            log.warning(f"{w.tmp} notes no checksums of the data its slices were made from (made "
                        "by a cluster's workers, or by an older version); it is continued on "
                        "the scan's size, dates and angles alone")
        return
    for first, count, want in {noted[0], noted[-1]}:
        sel = rows[first:first + count]
        _, got = w.read_checksum.take(_stages.read_band, scan, options, sel.start, sel.stop,
                                      sel.step)
        if got != want:
            # An input refusal (status 4), so the unfinished copy is kept.
            raise _scan.InputError(
                f"{a.scan} does not hold the data the kept slices of {w.tmp} were made from "
                f"(rows {sel.start}..{sel.stop - 1} read differently): it is not continued "
                "(--overwrite starts again)")


def _resume_bands(todo, k):
    """Bands of at most k rows over the runs still to be made (each run
    starts on an even slice, so the engine pairs slices as in one run)."""
    return [(first + f, c) for first, count in todo for f, c in _stages.band_plan(count, k)]


class _RecordedLog:
    """The command's log, keeping every warning it prints for the run's
    record (the record says what the console said)."""

    def __init__(self, log):
        self._log = log
        self.level = log.level
        self.warnings = []

    def info(self, msg):
        self._log.info(msg)

    def debug(self, msg):
        self._log.debug(msg)

    def warning(self, msg):
        if msg not in self.warnings:
            self.warnings.append(msg)
        self._log.warning(msg)


@dataclasses.dataclass
class _ReconJob:
    """What `recon` resolved before reading anything large: the scan (open),
    the options with the axis found, the sized bands and the plan, where and
    how the volume goes, the metadata of the outputs."""

    a: object
    argv: list
    log: _RecordedLog
    source: object
    fmt: str
    scan: object
    options: ReconOptions
    rows: range
    plan: object
    info: dict
    bands: list
    shape: tuple
    geometry: dict
    axis: dict
    voxel: tuple
    voxel_unit: object
    need: int
    budget: int
    messages: list  # the geometry, memory and output lines, as printed
    timings: dict
    started: float
    t_start: float
    window: object = None  # the previews' value window, once written
    per_row: int = 0  # bytes a row and bytes that do not grow with the band (bands.size_job)
    fixed: int = 0


def cmd_recon(a, argv, log):
    """Parse (done by main), job, run, report."""
    import contextlib
    import warnings

    log = _RecordedLog(log)
    _bands.fit_address_space()
    with contextlib.ExitStack() as stack, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # Warnings of the library's own (a wisdom cache ignored, angles that
        # look like degrees) are the command's warnings: on its console and
        # in its record.
        stack.callback(_replay_warnings, caught, log)
        job = _recon_job(a, argv, log, stack, caught)
        if a.dry_run:
            for line in job.messages:
                print(line)
            return EXIT_OK
        made, seconds = _recon_run(job, caught)
        return _recon_report(job, made, seconds)


def _replay_warnings(caught, log):
    while caught:
        log.warning(str(caught.pop(0).message))


def _recon_job(a, argv, log, stack, caught):
    started = time.time()
    t_start = time.monotonic()
    timings = {}
    if a.scan is None or a.output is None:
        raise UserError("recon needs SCAN and -o OUT (on the command line or in --config)",
                        EXIT_USAGE)
    if a.scheduler and a.workers:
        raise UserError("give --scheduler or --workers, not both", EXIT_USAGE)
    if a.workers is not None and a.workers < 1:
        raise UserError(f"--workers must be at least 1, not {a.workers}", EXIT_USAGE)
    if a.chunk_rows is not None and a.chunk_rows < 2:
        raise UserError(f"--chunk-rows must be at least 2, not {a.chunk_rows}", EXIT_USAGE)
    if a.range and a.dtype != "uint16":
        raise UserError(f"--range sets the uint16 scale; it means nothing for --dtype {a.dtype}",
                        EXIT_USAGE)
    _check_method_args(a)
    source = _source_from_args(a)
    _correction_from_args(a, pixel_cm=1.0)  # the command line's own mistakes first
    fmt = _output.choose_format(a.output, a.output_format)
    if a.resume and fmt not in _output.RESUMABLE:
        raise UserError(f"--resume continues a Zarr store or a folder of slices, not {fmt} "
                        "output", EXIT_USAGE)
    # A dry run writes nothing, so an output already there does not stop it
    # (it is named in the plan instead); an input as the output still does.
    replace = a.overwrite or a.dry_run
    inputs = _output.scan_inputs(source)
    for pth in _targets(a, fmt):
        _output.check_target(pth, inputs, replace, resume=a.resume)
    scan = stack.enter_context(_scan.open_scan(source))
    timings["open"] = time.monotonic() - t_start
    for n in scan.notes:
        log.warning(n)
    correction = _correction_from_args(a, scan.pixel_size)
    _check_middle_row(scan, correction, log, a.dry_run)
    _check_phase_halo(scan, correction, log)
    b = correction.bin_rows
    if scan.n_angles < 2 or scan.n_det < 2:
        raise UserError(f"{a.scan} holds {scan.n_angles} angle(s) of {scan.n_det} element(s); "
                        "a reconstruction needs at least 2 of each", EXIT_INPUT)
    if scan.n_rows // b < 1 or scan.n_det // b < 2 or scan.n_angles // a.bin_angles < 2:
        raise UserError(f"binning by {b} (angles by {a.bin_angles}) leaves nothing of a scan "
                        f"of {scan.n_angles} x {scan.n_rows} x {scan.n_det}", EXIT_USAGE)
    rows = _select_rows(a.rows, scan.n_rows // b)
    pixel_cm = None if scan.pixel_size is None else scan.pixel_size * correction.bin_columns
    options = options_from_args(a, correction,
                                value_scale=1.0 if pixel_cm is None else 1.0 / pixel_cm)
    off = scan.column_offset
    t = time.monotonic()
    options, center_note = _resolve_axis(a, scan, options, rows, log)
    center = options.center
    axis = _axis_record(a, center_note)
    if a.center == "auto" and not a.dry_run:
        timings["centre"] = time.monotonic() - t
    if fmt in _output.RESUMABLE and a.planning != "estimate" and not (
            os.environ.get("LUMATRA_WISDOM")):
        # Measured FFT plans may differ from one process to the next; the
        # wisdom kept with the unfinished output makes a run that
        # continues it plan (and round) as this one does.
        options = dataclasses.replace(options, wisdom=_output.resumable_temp_name(a.output)
                                      + ".fftw-wisdom")
    t = time.monotonic()
    # What the writer holds comes off the budget the bands are cut to.
    from .options import estimate_plan

    est_side = int(estimate_plan(scan, options)["image_side"])
    held = _output.writer_memory(fmt, (len(rows), est_side, est_side),
                                 _output.Encoding(a.dtype))
    job = _bands.size_job(scan, options, len(rows), max(1, _memory(a) - held),
                          dry_run=a.dry_run, note=log.info, budget_name=_memory_name(a))
    timings["plan"] = time.monotonic() - t
    if job.plan is not None:
        stack.callback(job.plan.close)
    plan, options, info, side, bands = job.plan, job.options, job.info, job.side, job.bands
    bc = correction.bin_columns
    eff_center = _from_binned(scan.n_det // bc // 2 if center is None else center, bc) + off
    axis["center"] = float(eff_center)
    shape = (len(rows), side, side)
    # The voxel in micrometres when the detector's pixel size is known
    # (--pixel-size or the file), else in detector elements.
    pixel = float(info["pixel_size"])
    element, voxel_unit = ((scan.pixel_size * 1e4, "micrometer")
                           if scan.pixel_size is not None else (1.0, None))
    voxel = (element * correction.bin_rows * rows.step, element * bc * pixel,
             element * bc * pixel)
    geometry = {
        "software": f"lumatra {__version__}",
        "library": _core.library_version(),
        "command": _command_line(argv),
        "input": os.path.abspath(a.scan),
        "rows_start": int(rows.start), "rows_stop": int(rows.stop),
        "rows_step": int(rows.step),
        "n_angles": int(scan.n_angles), "n_det": int(scan.n_det),
        "column_offset": int(off),
        "center": float(eff_center),
        "theta_first_deg": float(np.degrees(scan.theta[0])),
        "theta_last_deg": float(np.degrees(scan.theta[-1])),
        "mode": a.mode, "filter": a.filter or _default_filter(a.mode),
        "image_side": int(side), "pixel_size": pixel,
        "voxel_size": list(voxel), "voxel_unit": voxel_unit or "detector element",
        "units": ("1/cm" if pixel_cm is not None else
                  "attenuation per detector element width (no pixel size known: give "
                  "--pixel-size for 1/cm)"),
        "detector_pixel_cm": None if scan.pixel_size is None else float(scan.pixel_size),
        "slice_pixel_cm": (None if pixel_cm is None
                           else float(pixel_cm * info["pixel_size"])),
        "angle_span_deg": float(np.degrees(_rotation_span(scan.theta))),
        # Each stage's parameters, as it declares them.
        **_stages.record_fields(scan, options),
    }
    msg = (f"memory: plan {_shared.size_text(job.fixed)}, {_shared.size_text(job.per_row)} a row, "
           f"{len(bands)} band(s) of up to {bands[0][1]} rows, within "
           f"{_shared.size_text(job.budget)}; engine threads {info['threads']}")
    itemsize = _output.Encoding(a.dtype).itemsize
    levels = _output.pyramid_shapes(shape) if fmt == "zarr" else [shape]
    need = itemsize * sum(int(np.prod(s, dtype=np.int64)) for s in levels)
    out_msg = f"output: {a.output} ({fmt}, {a.dtype}, {_shared.size_text(need)})"
    if fmt == "zarr":
        out_msg += f", {len(levels)} level(s) down to {levels[-1][1]} x {levels[-1][2]}"
    if a.dry_run:
        if not a.overwrite and os.path.lexists(a.output):
            out_msg += " exists: the run needs --overwrite"
        messages = [scan.describe(),
                    f"rows: {rows.start}..{rows[-1]} step {rows.step} ({len(rows)} rows)",
                    f"centre: {eff_center:.2f}{center_note}",
                    f"plan: {a.mode} mode, filter {a.filter or _default_filter(a.mode)}, "
                    f"slices {side} x "
                    f"{side}, pixel {info['pixel_size']:.4g} elements, Fourier grid "
                    f"{info['grid_side']}, padded length {info['padded_length']}",
                    msg, out_msg]
        if a.workers or a.scheduler:
            messages += _cluster_plan(a, scan, options, rows, shape, fmt, need, job)
    else:
        messages = [scan.describe(),
                    f"rows {rows.start}..{rows[-1]}"
                    + (f" step {rows.step}" if rows.step != 1 else "")
                    + (f" of the detector binned by {b}" if b > 1 else "")
                    + f" ({len(rows)}), centre {eff_center:.2f}{center_note}, {a.mode} mode, "
                    f"slices {side} x {side} of {info['pixel_size']:.4g} "
                    + ("elements" if bc == 1 else f"elements binned by {bc}")
                    + (f", in 1/cm (element {scan.pixel_size * bc * 1e4:.4g} um)"
                       if pixel_cm is not None else
                       ", in attenuation per element (no pixel size: --pixel-size for 1/cm)"),
                    msg, out_msg]
        _replay_warnings(caught, log)
        for line in messages:
            log.info(line)
    return _ReconJob(a=a, argv=argv, log=log, source=source, fmt=fmt, scan=scan,
                     options=options, rows=rows, plan=plan, info=info, bands=bands,
                     shape=shape, geometry=geometry, axis=axis, voxel=voxel,
                     voxel_unit=voxel_unit, need=need, budget=int(job.budget),
                     messages=messages, timings=timings, started=started, t_start=t_start,
                     per_row=int(job.per_row), fixed=int(job.fixed))


def _recon_record(job, resolved, ident, encoding, range_from, stats, writer, made, status):
    """The run's record: what was asked and resolved, what every stage
    did, every warning printed, and how the run ended."""
    a = job.a
    counts = {**_stages.record_counts(job.scan, job.options, stats)}
    if writer is not None:
        counts["clipped_on_storing"] = int(writer.clipped)
        counts["slices_kept_from_earlier_run"] = int(getattr(writer, "resumed", 0))
    counts["slices_made"] = int(made)
    job.timings["total"] = time.monotonic() - job.t_start
    rec = _record.build(
        argv=job.argv, command_line=_command_line(job.argv), options=resolved,
        scan_ident=ident, axis=job.axis,
        output={"path": os.path.abspath(a.output), "format": job.fmt,
                "shape": list(job.shape), **(encoding.attrs() if encoding else {}),
                "range_from": range_from, "voxel_size": list(job.voxel),
                "voxel_unit": job.voxel_unit},
        timings=job.timings, counts=counts, software=f"lumatra {__version__}",
        library=_core.library_version(), started=job.started, given=getattr(a, "given", None))
    rec["status"] = status
    rec["stages"] = [s.name for s in _stages.chain(job.scan, job.options)]
    rec["method"] = _stages.method(job.options).record(job.options)
    rec["warnings"] = list(job.log.warnings)
    return rec


def _recon_run(job, caught):
    """Writes the volume and its record; returns (slices made, seconds). A
    run that stops (an error, Ctrl-C, SIGTERM) leaves a record saying so
    beside where the output would be (`record.interrupted_path`)."""
    a, scan, rows, fmt, log = job.a, job.scan, job.rows, job.fmt, job.log
    options, plan, bands = job.options, job.plan, job.bands
    if not a.resume:
        _output.check_space(a.output, job.need)
    encoding, range_from = None, None
    stats, w, made = _correct.Stats(), None, 0
    resolved, ident = None, None
    try:
        encoding, range_from = _encoding(a, fmt, scan, options, rows, plan, log, job.timings)
        ident = _record.scan_identity(job.source, scan)
        resolved = _record.resolved_options(
            a, scan=os.path.abspath(a.scan), output=os.path.abspath(a.output),
            flats=_absolute(job.source.flats), darks=_absolute(job.source.darks),
            theta=_absolute(job.source.theta), input_format=job.source.kind,
            output_format=fmt, center=float(job.axis["center"]),
            threads=int(job.info["threads"]),
            rows=(int(rows.start), int(rows.stop), int(rows.step)),
            memory=job.budget, size=int(job.shape[1]),
            filter=a.filter or _default_filter(a.mode),
            range=list(encoding.range) if encoding.range else None)
        fp = _record.fingerprint(ident, resolved, _core.library_version())
        previews = None if a.no_preview else _output.PreviewCollector(job.shape)
        t0 = time.monotonic()
        with _output.make_writer(a.output, fmt, job.shape, job.geometry, rows, a.output_dataset,
                                 encoding=encoding, resume=a.resume, fingerprint=fp,
                                 overwrite=a.overwrite, voxel=job.voxel,
                                 unit=job.voxel_unit) as w:
            if getattr(w, "complete", False):
                log.info(f"{a.output} is already complete; nothing to do")
                w.commit()
                return None, None
            todo = w.pending()
            if fmt in _output.RESUMABLE:
                w.read_checksum = _record.ReadChecksum(scan)
            if a.resume:
                _check_kept_inputs(a, w, scan, options, rows, log)
                kept = len(rows) - sum(c for _, c in todo)
                log.info(f"resuming {a.output}: {kept} of {len(rows)} slices kept"
                         + (f", {w.redone} did not read back intact and are made again"
                            if getattr(w, "redone", 0) else ""))
                bands = _resume_bands(todo, bands[0][1])
                if previews is not None:
                    for first, count in w.done_runs():
                        previews.add(first, w.values(first, count))
            bar = _bar(sum(c for _, c in bands), log, a.progress,
                       None if (a.scheduler or a.workers or options.method != "direct") else plan)
            try:
                if a.scheduler or a.workers:
                    stats = _run_on_cluster(a, job.source, options, rows, w, scan,
                                            _cluster_band_cap(a, job, rows, bands),
                                            bar.update if bar else None, previews, log,
                                            todo if a.resume else None)
                else:
                    stats = _pipeline.run_recon(scan, options, rows, w, plan, bands,
                                                progress=(bar.update if bar else None),
                                                previews=previews, overlap=not a.no_overlap)
            except BaseException:
                if fmt in _output.RESUMABLE:
                    log.info(f"the finished bands are kept in {w.tmp}; the same command "
                             "with --resume continues the run")
                raise
            finally:
                if bar is not None:
                    bar.close()
            made = sum(c for _, c in bands)
            job.timings.update(stats.busy)
            t1 = time.monotonic()
            _report_corrections(stats, options.correction, log)
            if w.clipped:
                where = (f"outside {encoding.range[0]:.6g}..{encoding.range[1]:.6g}"
                         if encoding.range else "beyond the type's range or not finite")
                log.warning(f"{w.clipped} values {where} were stored clipped ({a.dtype})")
            _replay_warnings(caught, log)
            sidecars, window = (previews.sidecars(a.output) if previews is not None
                                else ([], None))
            rec = _recon_record(job, resolved, ident, encoding, range_from, stats, w, made,
                                "complete")
            sidecars.append(_output.json_sidecar(_output.record_path(a.output), rec))
            w.commit(sidecars, rec)
            job.timings["commit"] = time.monotonic() - t1
        job.window = window
        _record.remove_interrupted(_output.record_path(a.output))
        return made, time.monotonic() - t0
    except BaseException as e:
        if w is None:
            # Stopped before the writer's block could abort it: what the
            # writer began under a temporary name of this process goes too.
            _output.remove_own_temporaries(a.output)
        _replay_warnings(caught, log)
        status = ("interrupted (SIGTERM)" if isinstance(e, _pipeline.Terminated) else
                  "interrupted (Ctrl-C)" if isinstance(e, KeyboardInterrupt) else
                  f"failed: {type(e).__name__}: {e}")
        try:
            rec = _recon_record(job, resolved, ident, encoding, range_from, stats, w, made,
                                status)
            _record.write_interrupted(_output.record_path(a.output), rec)
        except Exception as e2:  # noqa: BLE001 - the run's own error is the one to report
            log.warning(f"the record of the stopped run could not be written: {e2}")
        raise


def _report_corrections(stats, correction, log):
    """What the corrections did, on the console: values the chain had to
    replace (zero, negative or not finite) are a warning, not hidden by -q."""
    summary = stats.summary(correction.floor)
    if not summary:
        return
    if stats.repaired or stats.clipped or stats.nonfinite_input:
        log.warning(summary)
    else:
        log.info(summary)


def _recon_report(job, made, seconds):
    a, log = job.a, job.log
    if made is None:
        return EXIT_OK
    log.info(f"wrote {a.output}: {made} slices in {seconds:.2f} s "
             f"({made / max(seconds, 1e-9):.3g} slices/s)")
    if not a.no_preview and job.window is not None:
        lo, hi = job.window
        log.info(f"previews: {', '.join(_output.preview_paths(a.output).values())} "
                 f"(window {lo:.4g}..{hi:.4g})")
    log.info(f"record: {_output.record_path(a.output)}")
    log.debug("busy: " + ", ".join(f"{k} {v:.2f} s" for k, v in job.timings.items()))
    return EXIT_OK


def _default_filter(mode):
    from ._lib import default_filter

    return default_filter(mode)


def _cluster_plan(a, scan, options, rows, shape, fmt, need, job):
    """The dry run's lines for a cluster: --workers N plans for N workers
    (none is started), --scheduler asks the scheduler how many it has."""
    from . import cluster as _cluster

    task_s = connect_s = None
    if a.workers:
        nodes = a.workers
        threads = a.threads or max(1, _cluster.worker_threads() // a.workers)
    else:
        try:
            t0 = time.monotonic()
            with _cluster.connect(a.scheduler, timeout=a.connect_timeout,
                                  wait_workers=a.connect_timeout) as session:
                found = _cluster.check_workers(session, [], None)
                connect_s = time.monotonic() - t0
                task_s = _cluster.measure_task_seconds(session)
        except _cluster.ClusterError as e:
            raise UserError(str(e), EXIT_CLUSTER) from None
        nodes = len(found)
        threads = a.threads or min(info["threads"] for info in found.values())
    folder = os.path.dirname(os.path.abspath(a.output)) or "."
    # A worker's band is at most what fits one of its two task slots in the
    # memory a node is given (--memory, the budget the job was sized to).
    try:
        # two bands beside the worker's one plan
        cap = _bands.rows_per_band(job.budget, 2 * job.per_row, job.fixed, len(rows))
    except _bands.MemoryBudgetError:
        cap = job.bands[0][1]
    k = min(a.chunk_rows or _cluster.default_band_rows(len(rows), nodes, threads), cap)
    return _cluster.plan_lines(scan, options, rows, shape, fmt, 0, need, job.per_row,
                               job.fixed, nodes, threads, k, folder, task_seconds=task_s,
                               connect_seconds=connect_s)


def _cluster_band_cap(a, job, rows, bands):
    """The longest band a worker may take: what the memory budget holds for
    one of a worker's two task slots (--memory is one worker node's; the
    local cluster of --workers N shares this machine's among N), not the
    single process's own band, which its reading pipeline keeps short."""
    try:
        # two bands beside the worker's one plan
        return _bands.rows_per_band(job.budget // max(1, a.workers or 1), 2 * job.per_row,
                                    job.fixed, len(rows))
    except _bands.MemoryBudgetError:
        return bands[0][1]


def _run_on_cluster(a, source, options, rows, writer, scan, max_rows, progress, previews, log,
                    todo=None):
    from . import cluster as _cluster
    from ._core import wisdom_bytes

    import distributed  # noqa: F401 - sets its loggers up, before they are quietened

    # Losing the scheduler is reported once, as the error below, not also
    # by the client's own log and its tracebacks.
    for name in ("distributed.client", "asyncio"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    # The job's plan is made in this process: its FFTW wisdom makes the
    # workers' FFT plans the same as the client's, so are the bits.
    # The client's memory budget may have cut its own threads; workers have
    # theirs. The wisdom file kept beside an unfinished output may be on no
    # worker's file system: they get the client's wisdom itself.
    options = dataclasses.replace(options, threads=a.threads, wisdom=None)
    try:
        return _cluster.run_recon(source, options, rows, writer, scheduler=a.scheduler,
                                  workers=a.workers, chunk_rows=a.chunk_rows, max_rows=max_rows,
                                  connect_timeout=a.connect_timeout, progress=progress,
                                  previews=previews, log=log,
                                  expect=(scan.n_angles, scan.n_rows, scan.n_det),
                                  wisdom=wisdom_bytes(), todo=todo)
    except _cluster.ClusterError as e:
        raise UserError(str(e), EXIT_CLUSTER) from None


# Candidate slices one `lumatra center` reconstructs and shows.
MAX_CANDIDATES = 401


def cmd_center(a, argv, log):
    from . import center as _center

    source = _source_from_args(a)
    _correction_from_args(a, pixel_cm=1.0)
    sheet = kept_sheet = None
    if not a.no_sheet:
        base = os.path.basename(a.scan.rstrip(os.sep))
        stem = os.path.splitext(base)[0] or "scan"
        sheet = a.output or f"{stem}_center.png"
        # An input as the sheet is refused whatever --overwrite says; a
        # sheet of an earlier run is kept, and the centre printed all the
        # same, so that C=$(lumatra center scan.h5) works every time.
        _output.check_target(sheet, _output.scan_inputs(source), True)
        if os.path.lexists(sheet) and not a.overwrite:
            kept_sheet, sheet = sheet, None
    with _scan.open_scan(source) as scan:
        row = scan.n_rows // 2 if a.row is None else a.row
        if not 0 <= row < scan.n_rows:
            raise UserError(f"--row {row} is outside the scan's rows 0..{scan.n_rows - 1}", EXIT_INPUT)
        # Every candidate is a slice kept for the contact sheet: a search wider
        # than the detector finds nothing more, and its candidates' slices
        # would only fill the memory.
        if a.search > scan.n_det:
            raise UserError(f"--search {a.search:g} reaches beyond the detector's {scan.n_det} "
                            "elements on either side of the estimate; give at most "
                            f"{scan.n_det}", EXIT_USAGE)
        n_candidates = int(2 * a.search / a.step) + 1
        if n_candidates > MAX_CANDIDATES:
            raise UserError(f"--search {a.search:g} with --step {a.step:g} makes {n_candidates} "
                            f"candidate slices; at most {MAX_CANDIDATES}: give a larger --step "
                            "or a smaller --search", EXIT_USAGE)
        log.info(scan.describe())
        for n in scan.notes:
            log.warning(n)
        correction = _correction_from_args(a, scan.pixel_size)
        _check_middle_row(scan, correction, log, False)
        options = options_from_args(a, correction, planning="estimate")
        res, _ = _estimate_center(scan, row, max(1, a.band), options, a.search, a.step, log,
                                  refine=a.refine)
        off = scan.column_offset
        bc = correction.bin_columns

        def full(c):
            return _from_binned(c, bc) + off
        res.coarse = full(res.coarse)
        res.candidates = full(res.candidates)
        res.center = full(res.center)
        if res.sharpest is not None:
            res.sharpest = full(res.sharpest)
        for w in res.warnings:
            log.warning(w)
        sharpest = ("" if res.half_acquisition else
                    f"; sharpest of {len(res.candidates)} candidates {res.sharpest:.2f}")
        log.info(f"{res.coarse_method} {res.coarse:.2f}{sharpest}; chosen {res.center:.2f}"
                 + (" (a half acquisition: candidates joined)" if res.half_acquisition else ""))
        if sheet:
            _center.contact_sheet(res, sheet)
            log.info(f"contact sheet: {sheet}")
        elif kept_sheet:
            log.warning(f"{kept_sheet} exists and is left as it is (--overwrite replaces it, "
                        "-o names another, --no-sheet makes none)")
        print(f"{res.center:.2f}")
        if a.per_row:
            line = _per_row(scan, options, a, log, full)
            print(line)
    return EXIT_OK


def _per_row(scan, options, a, log, full):
    """The axis on --per-row rows and the line through them, 'A+B*row' in
    the scan's rows and full-detector elements."""
    from . import center as _center

    if a.per_row < 2:
        raise UserError(f"--per-row needs at least 2 rows, not {a.per_row}", EXIT_USAGE)
    b = options.correction.bin_rows
    n = scan.n_rows // b
    band = max(1, min(a.band, n))
    edge = min(band // 2, (n - 1) // 2)
    picks = np.unique(np.linspace(edge, n - 1 - edge, min(a.per_row, n)).round().astype(int))
    found = []
    plain = dataclasses.replace(options, center=None)
    theta = _options_geometry(scan, plain).theta
    for r in picks:
        r0 = max(0, r - band // 2)
        r1 = min(n, r0 + band)
        sino, _ = _stages.read_band(scan, plain, r0, r1)
        try:
            c, method, edge_hit = _center.registration_estimate(sino, theta)
        except ValueError as e:  # data no axis can be found on
            raise UserError(f"cannot find the axis on rows {_from_binned(r0, b):g}.."
                            f"{_from_binned(r1 - 1, b):g}: {e}", EXIT_INPUT) from None
        found.append(full(c))
        log.info(f"row {_from_binned(r, b):g}: axis {full(c):.3f} ({method})"
                 + (" at the edge of the range" if edge_hit else ""))
    scan_rows = np.array([_from_binned(r, b) for r in picks])
    fit = _center.fit_center_line(scan_rows, found)
    if not fit.used.all():
        log.warning(f"rows {', '.join(f'{r:g}' for r in scan_rows[~fit.used])} are off the line "
                    "and were left out of the fit")
    if a.per_row_file:
        _output.check_target(a.per_row_file, _scan.input_paths(scan.source), a.overwrite)
        with open(a.per_row_file, "w") as f:
            f.write("# row center (detector elements), from lumatra center --per-row\n")
            for r, c in zip(scan_rows, found):
                f.write(f"{r:g} {c:.4f}\n")
        log.info(f"per-row axes: {a.per_row_file}")
    return str(fit)


def _residuals(P, sino, method, iterations):
    """The reconstruction's reprojection residual per angle, relative to the
    data's RMS, and the whole residual's."""
    from .iterative import iterate

    if method == "direct":
        x = P.reconstruct(sino)
    else:
        x = iterate(P, sino, method=method, iterations=iterations)
    r = P.project(x) - sino
    scale = float(np.sqrt(np.mean(np.square(sino, dtype=np.float64)))) or 1.0
    per_angle = np.sqrt(np.mean(np.square(r, dtype=np.float64), axis=(0, 2))) / scale
    return per_angle, float(np.sqrt(np.mean(np.square(r, dtype=np.float64)))) / scale


def cmd_reproject(a, argv, log):
    from .projection import Projector

    _check_method_args(a)
    if a.mode != "accurate":
        raise UserError("reproject needs --mode accurate (the projector's grid)", EXIT_USAGE)
    source = _source_from_args(a)
    _correction_from_args(a, pixel_cm=1.0)  # the command line's own mistakes first
    if a.output:
        _output.check_target(a.output, _output.scan_inputs(source), a.overwrite)
    with _scan.open_scan(source) as scan:
        correction = _correction_from_args(a, scan.pixel_size)
        if a.rows is None:
            mid = scan.n_rows // 2
            rows = range(max(0, mid - 4), min(scan.n_rows, mid + 4))
        else:
            rows = _select_rows(a.rows, scan.n_rows)
        if len(rows) == 0:
            raise UserError("--rows selects no rows", EXIT_USAGE)
        log.info(scan.describe())
        # The data as the direct method reads them, whatever --method checks.
        options = options_from_args(a, correction, planning="estimate", method="direct",
                                    iterations=None)
        sino, _ = _stages.read_band(scan, options, rows.start, rows.stop, rows.step)
        off = scan.column_offset
        g = _options_geometry(scan, options)
        center = (g.n_det // 2 if a.center is None else a.center - off)
        results = {}
        for c in (center - 1.0, center, center + 1.0):
            with Projector(g.n_angles, g.n_det, g.theta, c, **options.plan_options()) as P:
                results[c] = _residuals(P, sino, a.method, a.iterations)
        per_angle, total = results[center]
        degrees = np.degrees(np.asarray(g.theta, dtype=np.float64))
        med = float(np.median(per_angle))
        print(f"rows {rows.start}:{rows.stop}:{rows.step}, axis {center + off:.2f}: "
              f"residual {total:.4f} of the data's RMS (median angle {med:.4f}, "
              f"worst {float(per_angle.max()):.4f} at {degrees[int(per_angle.argmax())]:.2f} deg)")
        for c in (center - 1.0, center + 1.0):
            print(f"  axis {c + off:.2f}: residual {results[c][1]:.4f}")
        best = min(results, key=lambda c: results[c][1])
        if best != center:
            print(f"the axis at {best + off:.2f} fits the data better: the axis given may be "
                  f"wrong (lumatra center finds it)")
        odd = np.flatnonzero(per_angle > 3 * med) if med > 0 else np.array([], int)
        if odd.size:
            shown = ", ".join(f"{degrees[i]:.2f}" for i in odd[:10])
            print(f"{odd.size} angle(s) at more than 3x the median residual (motion or a bad "
                  f"frame?): {shown}{' ...' if odd.size > 10 else ''} deg")
        if a.output:
            with open(a.output, "w") as f:
                f.write("angle,degrees,residual\n")
                for i, (d, v) in enumerate(zip(degrees, per_angle)):
                    f.write(f"{i},{d:.6f},{v:.6g}\n")
            log.info(f"per-angle residuals: {a.output}")
    return EXIT_OK


def _print_version():
    try:
        lib = f"library {_core.library_version()} ({_core.library_path()})"
    except Exception as e:  # the library may be missing; the version still prints
        lib = f"library not loaded: {e}"
    print(f"{PROG} {__version__}, {lib}")


def _fit_address_space(a, log):
    """Under an address-space limit (ulimit -v, a batch system's vmem) every
    thread costs its stack and, in glibc, a malloc arena of 64 MiB reserved
    for itself: at 600 MiB a 15-core run cannot start its threads (and
    OpenMP ends the process when it cannot). The arenas are kept to two and
    the engine's threads to what a quarter of the room left holds in stacks."""
    import resource

    soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    if soft == resource.RLIM_INFINITY:
        return
    try:
        import ctypes

        ctypes.CDLL(None).mallopt(-8, 2)  # M_ARENA_MAX
    except (OSError, AttributeError):
        pass
    threads = getattr(a, "threads", None)
    if threads is None:
        return
    stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
    if stack == resource.RLIM_INFINITY or stack > 64 << 20:
        stack = 8 << 20
    try:
        with open("/proc/self/status") as f:
            mapped = next(int(x.split()[1]) << 10 for x in f if x.startswith("VmSize:"))
    except (OSError, StopIteration, ValueError):
        return
    from .cores import usable_cores

    most = max(1, (soft - mapped) // 4 // (stack + (1 << 20)))
    if (threads or usable_cores()) > most:
        log.info(f"engine threads {most}: the address-space limit (ulimit -v) leaves room "
                 f"for {most} threads' stacks")
        a.threads = most


def _fail(message, status):
    print(f"{PROG}: error: {message}", file=sys.stderr, flush=True)
    return status


def _recon_parser(parser):
    for action in parser._subparsers._group_actions:
        return action.choices["recon"]


def _subparser(parser, command):
    for action in parser._subparsers._group_actions:
        return action.choices.get(command)


def _negative_values(parser, argv):
    """`--range -0.01:0.05` as typed: argparse takes a value that starts
    with '-' for an option unless it reads as a plain negative number, so a
    value option followed by '-DIGIT...' or '-.' is joined into one
    `--option=value` token."""
    sub = _subparser(parser, argv[0]) if argv else None
    if sub is None:
        return argv
    out = []
    i = 0
    while i < len(argv):
        tok = argv[i]
        act = sub._option_string_actions.get(tok)
        if (act is not None and act.nargs != 0 and tok.startswith("--") and i + 1 < len(argv)
                and len(argv[i + 1]) > 1 and argv[i + 1][0] == "-"
                and (argv[i + 1][1].isdigit() or argv[i + 1][1] == ".")):
            out.append(f"{tok}={argv[i + 1]}")
            i += 2
            continue
        out.append(tok)
        i += 1
    return out


def _config_defaults(parser, argv):
    """recon --config FILE: the file's options become the defaults, so the
    command line still overrides them. Returns them ({} without a file)."""
    if not argv or argv[0] != "recon":
        return {}
    pre = argparse.ArgumentParser(add_help=False)
    pre.add_argument("--config")
    known, _ = pre.parse_known_args(argv[1:])
    if not known.config:
        return {}
    recon = _recon_parser(parser)
    config = _record.load_config(known.config, recon._actions)
    given = {x.split("=")[0] for x in argv}
    if given & {"-o", "--output"} and "--output-format" not in given:
        # A new OUT's name says its format, as it would without the file.
        config.pop("output_format", None)
    recon.set_defaults(**config)
    return config


_NOT_GIVEN = object()


def _given_options(argv, config):
    """The options a run was given, {dest: value}: those of the command
    line (found by parsing it again with every default a marker) over those
    of its --config file."""
    parser = build_parser()
    sub = _subparser(parser, argv[0]) if argv else None
    if sub is None:
        return {}
    for act in sub._actions:
        act.default = _NOT_GIVEN
    try:
        ns = parser.parse_args(_negative_values(parser, argv))
    except SystemExit:
        return dict(config)
    given = dict(config)
    given.update({k: v for k, v in vars(ns).items()
                  if v is not _NOT_GIVEN and k not in ("command", "version")})
    return given


def cmd_watch(a, argv, log):
    """`lumatra watch` (live/cli.py); it ends by running this tool's recon
    command on what arrived, so it is handed `main` rather than importing
    the face it is a part of."""
    return _live_cli.cmd_watch(a, argv, log, run_tool=main)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    try:
        config = _config_defaults(parser, argv)
    except _record.ConfigError as e:
        return _fail(e, EXIT_USAGE)
    try:
        a = parser.parse_args(_negative_values(parser, argv))
    except SystemExit as e:
        return int(e.code or 0)
    if a.command == "recon":
        a.given = _given_options(argv, config)
    if a.version:
        _print_version()
        return EXIT_OK
    if not a.command:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    log = Log(0 if a.quiet else (2 if a.verbose else 1))
    _fit_address_space(a, log)
    if getattr(a, "no_wisdom_cache", False):
        from . import wisdom as _wisdom

        _wisdom.set_cache(False)
    # tifffile reports damaged files through logging as well as by raising;
    # the raised error is the one the user sees.
    logging.getLogger("tifffile").setLevel(logging.CRITICAL)

    def on_term(signum, frame):
        raise _pipeline.Terminated()

    old_term = None
    if threading.current_thread() is threading.main_thread():
        old_term = signal.signal(signal.SIGTERM, on_term)
    try:
        try:
            fn = {"recon": cmd_recon, "center": cmd_center, "reproject": cmd_reproject,
                  "synthetic": cmd_synthetic, "watch": cmd_watch,
                  "send": _live_cli.cmd_send}[a.command]
            return fn(a, argv, log)
        except _pipeline.Terminated:
            print(f"{PROG}: terminated; nothing was left under the output's name", file=sys.stderr)
            return 143
        except KeyboardInterrupt:
            print(f"{PROG}: interrupted; nothing was left under the output's name", file=sys.stderr)
            return EXIT_INTERRUPTED
        except UserError as e:
            return _fail(e, e.status)
        except _scan.InputError as e:
            return _fail(e, EXIT_MISSING if e.missing else EXIT_INPUT)
        except _output.OutputError as e:
            return _fail(e, EXIT_OUTPUT)
        except _bands.MemoryBudgetError as e:
            return _fail(e, EXIT_MEMORY)
        except _core.Cancelled:
            print(f"{PROG}: interrupted; nothing was left under the output's name", file=sys.stderr)
            return EXIT_INTERRUPTED
        except MemoryError as e:
            return _fail(f"out of memory ({e}); give a smaller --memory or fewer --threads",
                         EXIT_MEMORY)
        except RuntimeError as e:
            if "can't start new thread" not in str(e):
                raise
            return _fail("could not start a thread: the process's address-space or thread "
                         "limit (ulimit -v, ulimit -u) is reached; give fewer --threads or "
                         "raise the limit", EXIT_MEMORY)
        except _core.LumatraError as e:
            # In the tool's own words: its flags where the library's table
            # of options gives one (--size for image_size).
            text = _lib.in_words(getattr(e, "engine_message", str(e)), "flag")
            return _fail(f"reconstruction failed: {text}", EXIT_ENGINE)
        except OSError as e:
            return _fail(_output.describe_os_error(e, getattr(a, "output", None) or "the output"),
                         EXIT_OUTPUT)
    finally:
        if old_term is not None:
            signal.signal(signal.SIGTERM, old_term)


if __name__ == "__main__":
    sys.exit(main())
