"""The tool's stages, each declaring itself: the corrections a band goes
through between the scan file and the engine, and the reconstruction
methods.

A stage is a record: its name, the option fields it reads (its parameters)
and the tool's flags that set them, when it is active, the rows it reads
above and below a band (its halo), the memory it holds per row of a band and
once per job, its call on a band, and its part of the run record (the
parameters) and of the record's counts. The band reader (`read_band`) walks
the active stages in order; the band sizing (`bands.memory_per_row`,
`bands.memory_fixed`) sums their memory; the run record and the outputs'
metadata take their parts from `record_fields` and `record_counts`. The
cluster's tasks call the same `read_band`, so a new stage reaches them
unasked.

A new correction is a function of its own (in `correct.py`, `stripes.py`,
... for Python callers, on plain arrays) and one `Stage` here, placed in
`CHAIN`; its option is a field of `correct.Correction` (or `ReconOptions`)
and a flag in `cli.py`. A new method is a function of `iterative.py` and one
`Method` in `METHODS`.
"""

from __future__ import annotations

import dataclasses
from typing import Callable, Optional

import numpy as np

from . import correct as _correct


def _zero(*args):
    return 0


def _nothing(*args):
    return {}


@dataclasses.dataclass(frozen=True)
class Stage:
    """One correction of the chain (see the module's text)."""

    name: str
    fields: tuple  # the option fields it reads ("correction.zingers", "center_slope", ...)
    flags: tuple  # the tool's flags that set them
    active: Callable  # (scan, options) -> bool
    call: Callable  # (band: Band, scan, options) -> None; changes band.data in place or anew
    halo_rows: Callable = _zero  # (scan, options) -> rows read above and below a band
    memory_per_row: Callable = _zero  # (scan, options, sizes: Sizes) -> bytes a band row adds
    memory_fixed: Callable = _zero  # (scan, options, sizes) -> bytes once per job
    record: Callable = _nothing  # (scan, options) -> the run record's parameters
    counts: Callable = _nothing  # (options, stats) -> the run record's counts
    #: Stages that may follow it which it can do in the same pass (their
    #: names, in order), and that pass: (band, scan, options) -> None. The
    #: walker takes it when exactly those stages come next.
    fuses: tuple = ()
    fused_call: Optional[Callable] = None


@dataclasses.dataclass(frozen=True)
class Sizes:
    """Bytes of one row at the stages' points of the chain."""

    raw: int  # one scan row of raw frames (angles x elements of the file's type)
    fields: int  # one row of the flats and darks, read and as float32
    sino: int  # one corrected float32 sinogram before any join
    joined: int  # one sinogram as the engine receives it
    slice: int  # one reconstructed slice


def sizes(scan, options, side):
    raw = scan.n_angles * scan.n_det * scan.dtype.itemsize
    fields = (scan.n_flats + scan.n_darks) * scan.n_det * (scan.dtype.itemsize + 4)
    sino = scan.n_angles * scan.n_det * 4
    joined = sino
    if options is not None and options.half_acquisition:
        from .options import geometry

        try:
            g = geometry(scan, options)
            joined = g.n_angles * g.n_det * 4
        except ValueError:  # a dry run whose axis is still to be found
            joined = 2 * sino
    return Sizes(raw=raw, fields=fields, sino=sino, joined=joined, slice=side * side * 4)


@dataclasses.dataclass
class Band:
    """A band on its way through the chain: scan rows r0:r1:step (the
    scan's own rows, before binning), read as rows a0:a1:step (with the
    halo); `data` holds projections (angles, rows, elements) until the
    `minus_log` stage and sinograms (rows, angles, elements) after it;
    `centres` the scan-row position of each output row (for a tilted axis)."""

    r0: int
    r1: int
    step: int
    a0: int
    a1: int
    data: np.ndarray
    stats: _correct.Stats
    centres: Optional[np.ndarray] = None
    #: Threads the stages' row loops use (None: every usable core).
    threads: Optional[int] = None
    #: The tilt moves the rows by whole elements only; the engine takes the
    #: rest (`tilt_axis_shifts`).
    whole_moves: bool = False


# ------------------------------------------------------------ the stages --

def _raw(scan, options):
    return not scan.normalised


def _fields_of(band, scan, options):
    """The band's flat (one frame, or a stack at projection positions) and dark."""
    c = options.correction
    flats = scan.read_flats(band.a0, band.a1, band.step)
    positions = getattr(scan, "flat_positions", None)
    if positions is not None and flats is not None:
        flat = np.stack([_correct.reduce_frames(flats[g], c.flat_stat) for g in scan.flat_groups])
    else:
        flat = _correct.reduce_frames(flats, c.flat_stat)
        positions = None
    dark = _correct.reduce_frames(scan.read_darks(band.a0, band.a1, band.step), c.flat_stat)
    return flat, positions, dark


def _flat_dark(band, scan, options):
    flat, positions, dark = _fields_of(band, scan, options)
    band.data = _correct.transmission(band.data, flat, dark, flat_positions=positions,
                                      threads=band.threads)


def _flat_dark_invalid_log(band, scan, options):
    # Flat/dark, the invalid values, -ln and the transpose to sinograms in
    # the library's one pass: each value read once and written once.
    c = options.correction
    flat, positions, dark = _fields_of(band, scan, options)
    # On every core whatever band.threads says: the pass is a short burst
    # at memory speed (a band's worth in tens of milliseconds), where a
    # quarter of the cores made it ten times longer.
    band.data, n = _correct.sinograms_from_counts(
        band.data, flat, dark, flat_positions=positions, floor=c.floor, invalid=c.invalid)
    if c.repair:
        band.stats.repaired += n
    else:
        band.stats.clipped += n


def _zingers_on(scan, options):
    return bool(options.correction.zingers)


def _zingers(band, scan, options):
    # Along the angles: axis 0 of projections, 1 of sinograms (normalised input).
    axis = 1 if scan.normalised else 0
    _correct.remove_zingers(band.data, options.correction.zingers, axis=axis,
                            threads=band.threads, out=band.data, stats=band.stats)


def _repair_line(line, bad):
    good = ~bad
    if good.any():
        idx = np.arange(line.shape[0])
        line[bad] = np.interp(idx[bad], idx[good], line[good])
        return True
    return False


def _mend_nonfinite(sino, stats, repair):
    """Normalised input: any value is valid but a non-finite one, which is
    repaired along its line (0 for a line with no finite value) or set to 0."""
    bad = ~np.isfinite(sino)
    n = int(np.count_nonzero(bad))
    stats.nonfinite_input = n
    if not n:
        return
    if repair:
        lines = sino.reshape(-1, sino.shape[-1])
        for k in np.flatnonzero(bad.reshape(-1, sino.shape[-1]).any(axis=1)):
            b = ~np.isfinite(lines[k])
            if not _repair_line(lines[k], b):
                lines[k] = 0.0
        stats.repaired += n
    else:
        sino[bad] = 0.0


def _invalid(band, scan, options):
    c = options.correction
    if scan.normalised:
        # Memory-mapped input is read-only: the reader's copy is ours to mend.
        _mend_nonfinite(band.data, band.stats, c.repair)
    elif c.repair:
        _correct.repair_invalid(band.data, c.floor, threads=band.threads, out=band.data,
                                stats=band.stats)
    else:
        _correct.clip_invalid(band.data, c.floor, out=band.data, stats=band.stats)


def _invalid_counts(options, stats):
    c = options.correction
    out = {"repaired": int(stats.repaired)} if c.repair else {"set_to_floor": int(stats.clipped)}
    if stats.nonfinite_input:
        out["nonfinite_input"] = int(stats.nonfinite_input)
        if not c.repair:
            out["nonfinite_input_set_to_0"] = int(stats.nonfinite_input)
    return out


def _phase_on(scan, options):
    return options.correction.phase is not None and not scan.normalised


def _phase_halo(scan, options):
    from . import phase as _phase

    return _phase.halo_rows(*options.correction.phase)


def _phase(band, scan, options):
    from . import phase as _phase

    c = options.correction
    t = _phase.paganin(band.data, *c.phase)
    lo = (band.r0 - band.a0) // band.step
    t = t[:, lo:lo + len(range(band.r0, band.r1, band.step))]
    _correct.clip_invalid(t, c.floor, out=t)
    band.data = t


def _phase_fixed(scan, options, s):
    from . import phase as _phase

    halo = _phase_halo(scan, options)
    # A chunk of padded projections: its spectra, the padded input and the
    # inverse transforms (see phase.paganin), and the halo rows read.
    return 2 * halo * (s.raw + 2 * s.sino) + 3 * _phase.CHUNK_SPECTRUM_BYTES


def _phase_record(scan, options):
    p = options.correction.phase
    return {"phase": "none" if p is None else
            "energy {} keV, distance {} m, pixel {} m, delta/beta {}".format(*p)}


def _minus_log(band, scan, options):
    # The transpose to sinograms and -ln in one pass, rows shared over the
    # cores (the same values as minus_log(to_sinograms(t)): ln of each one).
    from .cores import for_each_band

    t = band.data
    n_ang, n_rows, n_det = t.shape
    out = np.empty((n_rows, n_ang, n_det), np.float32)

    def rows(a, b):
        for r in range(a, b):
            np.log(t[:, r, :], out=out[r])
            np.negative(out[r], out=out[r])

    for_each_band(n_rows, rows, band.threads)
    band.data = out


def _binning_on(scan, options):
    c = options.correction
    return c.bin_rows > 1 or c.bin_columns > 1 or c.bin_angles > 1


def _binning(band, scan, options):
    c = options.correction
    band.data = _correct.bin_sinograms(band.data, c.bin_rows, c.bin_columns, c.bin_angles)


def _binning_per_row(scan, options, s):
    # A binned row is read as bin_rows scan rows: their frames and unbinned
    # sinograms beside the one row the base charges.
    b = options.correction.bin_rows
    return (b - 1) * (s.raw + s.fields + s.sino)


def _stripes_on(scan, options):
    c = options.correction
    return bool(c.stripes) or bool(c.rings)


def _stripes(band, scan, options):
    from . import stripes as _stripes_mod

    c = options.correction
    if c.stripes:
        _stripes_mod.remove_stripes(band.data, c.stripes, c.stripe_size or None)
    else:
        _stripes_mod.remove_stripes(band.data, "mean", c.rings)


def _tilt_on(scan, options):
    return bool(options.center_slope) and options.center is not None


def _tilt_axes(options, centres):
    return options.center + options.center_slope * (centres - options.center_row)


def _tilt(band, scan, options):
    from . import center as _center

    own = _tilt_axes(options, band.centres)
    if band.whole_moves:
        whole, _ = _center.split_shifts(own - options.center)
        band.data = _center.rows_moved_whole(band.data, whole)
    else:
        band.data = _center.align_rows(band.data, own, options.center)


def engine_takes_tilt(scan, options):
    """Whether the tilt's fractions of an element go to the engine as axis
    shifts (`read_band(whole_moves=True)`, `tilt_axis_shifts`): for the
    accurate mode's direct reconstruction without a half-acquisition join
    (which needs the rows on their axis). A phase ramp on the sinogram
    loses what a filter continues above the detector's Nyquist frequency
    (pixelmean's edges 18 % of the peak off); the engine moves the samples'
    places instead."""
    return (TILT.active(scan, options) and not HALF_ACQUISITION.active(scan, options)
            and options.mode == "accurate" and options.method == "direct")


def tilt_axis_shifts(options, r0, r1, step=1):
    """The axis shifts of rows r0:r1:step that `read_band(whole_moves=True)`
    leaves to the engine."""
    from .center import split_shifts

    own = _tilt_axes(options, row_centres(options, r0, r1, step))
    return split_shifts(own - options.center)[1]


def _half_on(scan, options):
    return bool(options.half_acquisition)


def _half(band, scan, options):
    from . import rotation as _rotation
    from .options import geometry

    theta = geometry(scan, dataclasses.replace(options, half_acquisition=False)).theta
    band.data = np.ascontiguousarray(
        _rotation.join_half_acquisition(band.data, theta, options.center).sinograms)


def _scale_on(scan, options):
    return options.value_scale != 1.0


def _scale(band, scan, options):
    band.data *= np.float32(options.value_scale)


def _fields(options, *names):
    c = options.correction
    return {n: getattr(c, n) for n in names}


FLAT_DARK = Stage(
    "flat/dark", ("correction.flat_stat",), ("--flat-stat",), _raw, _flat_dark,
    record=lambda scan, o: _fields(o, "flat_stat"),
    fuses=("invalid values", "-log"), fused_call=_flat_dark_invalid_log)
ZINGERS = Stage(
    "zingers", ("correction.zingers",), ("--zingers",), _zingers_on, _zingers,
    record=lambda scan, o: _fields(o, "zingers"),
    counts=lambda o, st: {"zingers_replaced": int(st.zingers)})
INVALID = Stage(
    "invalid values", ("correction.invalid", "correction.floor"), ("--invalid", "--floor"),
    lambda scan, o: True, _invalid,
    record=lambda scan, o: _fields(o, "floor", "invalid", "repair"), counts=_invalid_counts)
PHASE = Stage(
    "phase retrieval", ("correction.phase",), ("--phase", "--pixel-size"), _phase_on, _phase,
    halo_rows=_phase_halo,
    # Its filtered copy, and its padded projections when they go one at a time.
    memory_per_row=lambda scan, o, s: s.sino + 48 * scan.n_det,
    memory_fixed=_phase_fixed, record=_phase_record)
MINUS_LOG = Stage("-log", (), (), _raw, _minus_log)
BINNING = Stage(
    "binning", ("correction.bin_rows", "correction.bin_columns", "correction.bin_angles"),
    ("--bin", "--bin-angles"), _binning_on, _binning, memory_per_row=_binning_per_row,
    record=lambda scan, o: _fields(o, "bin_rows", "bin_columns", "bin_angles"))
STRIPES = Stage(
    "stripes", ("correction.stripes", "correction.stripe_size", "correction.rings"),
    ("--stripes", "--stripe-size", "--rings"), _stripes_on, _stripes,
    record=lambda scan, o: {"rings": o.correction.rings,
                            "stripes": o.correction.stripes or "none",
                            "stripe_size": o.correction.stripe_size})
TILT = Stage(
    "tilt alignment", ("center_slope", "center_row"), ("--center A+B*row", "--center FILE"),
    _tilt_on, _tilt,
    record=lambda scan, o: {"center_slope": float(o.center_slope * o.correction.bin_columns)})
HALF_ACQUISITION = Stage(
    "half-acquisition join", ("half_acquisition",), ("--half-acquisition",), _half_on, _half,
    # The band before the join, alive while the joined copy is made (the
    # joined sinograms in flight are the base's, at their joined size).
    memory_per_row=lambda scan, o, s: s.sino,
    record=lambda scan, o: {"half_acquisition": bool(o.half_acquisition)})
SCALE = Stage("units", ("value_scale",), ("--pixel-size",), _scale_on, _scale)

#: The chain in the order a band of raw frames goes through it.
CHAIN = (FLAT_DARK, ZINGERS, INVALID, PHASE, MINUS_LOG, BINNING, STRIPES, TILT,
         HALF_ACQUISITION, SCALE)
#: Normalised input (sinograms or -log projections) is made finite before
#: zingers are looked for in it: a median over a NaN is no median.
_CHAIN_NORMALISED = (INVALID, ZINGERS) + CHAIN[5:]


def chain(scan, options):
    """The active stages for this scan and these options, in order."""
    order = _CHAIN_NORMALISED if scan.normalised else CHAIN
    return [s for s in order if s.active(scan, options)]


# ------------------------------------------------------------ the methods --

@dataclasses.dataclass(frozen=True)
class Method:
    """A reconstruction method: its name, parameters, the arrays it holds per
    row beside the band's sinograms and slices (count of sinogram-sized,
    count of slice-sized), whether it runs its own projector workers beside
    the plan's, its call and its part of the run record."""

    name: str
    fields: tuple
    flags: tuple
    arrays: tuple  # (sinogram-sized, slice-sized) arrays per row
    own_workers: bool
    call: Callable  # (plan, sinograms, out, progress, options) -> out
    record: Callable = _nothing


def _direct(plan, sinograms, out, progress, options, axis_shifts=None):
    return plan.reconstruct(sinograms, out=out, progress=progress,
                            circle=getattr(options, "circle", False), axis_shifts=axis_shifts)


def _iterative(plan, sinograms, out, progress, options):
    # `progress` is asked after every iteration whether to stop (Ctrl-C,
    # SIGTERM): the band then ends with lumatra.Cancelled, as the direct
    # reconstruction does, within one iteration of the signal.
    from ._core import Cancelled
    from .iterative import iterate
    from .projection import Projector

    stopped = []

    def stop(k, x):
        if progress is not None and progress(0, len(x)):
            stopped.append(k)
            return True
        return False

    x = iterate(Projector.of_plan(plan), sinograms, method=options.method,
                iterations=options.iterations, callback=stop)
    if stopped:
        raise Cancelled(f"stopped after iteration {stopped[0]} of the band")
    if out is None:
        out = x
    else:
        out[...] = x
    if getattr(options, "circle", False):
        out[..., ~plan.circle_mask()] = 0.0
    if progress is not None:
        progress(len(x), len(x))
    return out


def _iterations_record(options):
    return {"method": options.method, "iterations": options.iterations}


METHODS = {m.name: m for m in (
    Method("direct", (), (), (0, 0), False, _direct, lambda o: {"method": "direct"}),
    # Its residual, the projection of its search direction and one
    # temporary; its gradient, direction and one temporary.
    Method("cgls", ("iterations",), ("--iterations",), (3, 3), True, _iterative,
           _iterations_record),
    # One residual and one update.
    Method("sirt", ("iterations",), ("--iterations",), (1, 1), True, _iterative,
           _iterations_record),
    # The scaled data, the data dual and the projection; the gradient's two
    # duals, the extrapolated image and the back-projection.
    Method("tv", ("iterations",), ("--iterations",), (3, 4), True, _iterative,
           _iterations_record),
)}


def method(options):
    name = getattr(options, "method", "direct")
    try:
        return METHODS[name]
    except KeyError:
        raise ValueError(f"unknown method {name!r} (one of {', '.join(METHODS)})") from None


# ----------------------------------------------------------- the walkers --

def band_plan(n_selected, rows_per_band):
    """Bands as (first, count) over the selected rows. Every band but the last
    has an even count, so the engine pairs the same slices as in one call
    (pairs (0,1), (2,3), ...), which keeps banded and whole runs identical."""
    k = max(2, int(rows_per_band))
    k -= k % 2
    return [(i, min(k, n_selected - i)) for i in range(0, n_selected, k)]


def halo_rows(scan, options):
    """Rows read above and below a band, for every active stage."""
    return max([s.halo_rows(scan, options) for s in chain(scan, options)] + [0])


def correct_rows(scan, r0, r1, step, options, threads=None):
    """Scan rows r0:r1:step (before binning) through every active stage up to
    the binning and the stripes (not the tilt, join or units, which need the
    band's place in the volume: `read_band`). Returns (sinograms, Stats)."""
    stats = _correct.Stats()
    halo = halo_rows(scan, options)
    a0, a1 = max(0, r0 - halo * step), min(scan.n_rows, r1 + halo * step)
    if scan.normalised:
        data = np.array(scan.read_sinograms(r0, r1, step), dtype=np.float32, order="C")
    else:
        data = scan.read_projections(a0, a1, step)
    band = Band(r0, r1, step, a0, a1, data, stats, threads=threads)
    stages = chain(scan, options)
    i = 0
    while i < len(stages):
        s = stages[i]
        if s is BINNING:
            stats.values = band.data.size
        if s in (TILT, HALF_ACQUISITION, SCALE):
            break
        after = tuple(t.name for t in stages[i + 1:i + 1 + len(s.fuses)])
        if s.fused_call is not None and s.fuses and after == s.fuses:
            s.fused_call(band, scan, options)
            i += 1 + len(s.fuses)
            continue
        s.call(band, scan, options)
        i += 1
    if not _binning_on(scan, options):
        stats.values = band.data.size
    return band.data, stats


def row_centres(options, r0, r1, step=1):
    """The scan-row position of each of rows r0:r1:step (binned rows: the
    middle of the scan rows each averages)."""
    b = options.correction.bin_rows
    if b == 1:
        return np.arange(r0, r1, step, dtype=np.float64)
    return np.arange(r0, r1, step, dtype=np.float64) * b + (b - 1) / 2.0


def read_band(scan, options, r0, r1, step=1, threads=None, whole_moves=False):
    """Rows r0:r1:step as the sinograms the plan takes (rows, angles,
    elements) and the Stats of their correction: every active stage in
    order. With row binning b the rows are binned rows (binned row k
    averages scan rows k*b .. k*b+b-1). With `whole_moves` (where
    `engine_takes_tilt`) a tilted axis's rows are moved by whole elements
    only, the rest being `tilt_axis_shifts` for the reconstruction."""
    b = options.correction.bin_rows
    if b == 1:
        sino, stats = correct_rows(scan, r0, r1, step, options, threads)
    elif step == 1:
        sino, stats = correct_rows(scan, r0 * b, r1 * b, 1, options, threads)
    else:
        parts, stats = [], _correct.Stats()
        for r in range(r0, r1, step):
            part, st = correct_rows(scan, r * b, r * b + b, 1, options, threads)
            parts.append(part)
            stats.add(st)
        sino = np.concatenate(parts)
    band = Band(r0, r1, step, r0, r1, sino, stats, row_centres(options, r0, r1, step),
                whole_moves=whole_moves)
    for s in chain(scan, options):
        if s in (TILT, HALF_ACQUISITION, SCALE):
            s.call(band, scan, options)
    return band.data, stats


def reconstruct_band(plan, sinograms, out=None, progress=None, options=None, axis_shifts=None):
    """The band's slices by the options' method (direct by default);
    `axis_shifts` (the direct method only) as `tilt_axis_shifts` gives them."""
    if axis_shifts is not None:
        return method(options).call(plan, sinograms, out, progress, options,
                                    axis_shifts=axis_shifts)
    return method(options).call(plan, sinograms, out, progress, options)


def memory_per_row(scan, options, side):
    """Bytes every active stage and the method add per row of a band."""
    s = sizes(scan, options, side)
    extra = sum(st.memory_per_row(scan, options, s) for st in chain(scan, options))
    n_sino, n_slice = method(options).arrays
    return extra + n_sino * s.joined + n_slice * s.slice


def memory_fixed(scan, options, side, plan_info):
    """Bytes every active stage and the method hold once per job."""
    s = sizes(scan, options, side)
    extra = sum(st.memory_fixed(scan, options, s) for st in chain(scan, options))
    if method(options).own_workers:
        # The method's projector has workers of its own beside the plan's.
        extra += int(plan_info["reconstruct_bytes"])
    return extra


def record_fields(scan, options):
    """Every stage's parameters for the run record and the outputs' metadata
    (inactive stages too: the record says what was off)."""
    out = {}
    order = _CHAIN_NORMALISED if scan.normalised else CHAIN
    for s in order:
        out.update(s.record(scan, options))
    out["outside_circle"] = "zero" if getattr(options, "circle", False) else "kept"
    return out


def record_counts(scan, options, stats):
    """What the active stages did (the counts the console reports)."""
    out = {"values_corrected": int(stats.values)}
    for s in chain(scan, options):
        out.update(s.counts(options, stats))
    return out


def correct_band(scan, r0, r1, step=1, correction: _correct.Correction = _correct.Correction()):
    """Rows r0:r1:step of `scan` as corrected sinograms (rows, angles,
    columns) float32 C-contiguous, and the Stats of their correction. Rows
    are the scan's own (before binning): with row binning b, r0 and the band
    length should be multiples of b. The chain is the tool's own (`CHAIN`,
    up to the stripes), for a Python caller with a scan of the tool's; the
    corrections as plain functions on arrays are `lumatra.correct`'s."""
    from .options import ReconOptions

    return correct_rows(scan, r0, r1, step, ReconOptions(correction=correction))


def read_corrected(scan, r0, r1, step=1, correction: _correct.Correction = _correct.Correction()):
    """Sinograms of rows r0:r1:step of `scan`, (rows, n_angles, n_det)
    float32 C-contiguous, and the Stats of their correction."""
    return correct_band(scan, r0, r1, step, correction)
