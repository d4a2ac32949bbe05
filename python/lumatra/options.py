"""What a job of the tool asks for besides its scan, and the plan it makes.

The command line, the local pipeline and the cluster's tasks all read one
`ReconOptions`: a new option of the tool is a field here (and its flag in
`cli.py`); `plan_options` is what reaches the engine.
"""

from __future__ import annotations

import dataclasses

from . import correct as _correct
from ._core import Plan, estimate


@dataclasses.dataclass(frozen=True)
class ReconOptions:
    """Everything a band needs besides the scan: picklable, hashable (a
    worker keys its cached plans by it)."""

    correction: _correct.Correction = _correct.Correction()
    center: float | None = None  # in the (column-cropped) detector's elements; None = n_det//2
    mode: str = "accurate"
    filter: str | None = None
    size: int | None = None
    threads: int = 0
    planning: str = "measure"
    #: Join opposite projections of a full turn (axis near one end).
    half_acquisition: bool = False
    #: A tilted axis: the axis of scan row r is center + center_slope * (r -
    #: center_row) (elements of the corrected, binned detector per scan row);
    #: each row is moved onto `center` before the one plan reconstructs it.
    center_slope: float = 0.0
    center_row: float = 0.0
    #: Sinograms are multiplied by this (1 / the element width in cm gives
    #: slices in 1/cm).
    value_scale: float = 1.0
    wisdom: str | None = None  # FFTW wisdom file, so that every process plans alike
    method: str = "direct"       # or an iterative method of lumatra.iterative
    #: Slices 0 outside the circle the detector sees (`Plan.circle_mask`):
    #: nothing is measured there, and the filtering's continuation (up to a
    #: fifth of the peak for an object filling the field) would fill every
    #: format and stretch a uint16 range. False keeps it (--keep-outside).
    circle: bool = True
    iterations: int | None = None  # the method's default when None

    def plan_options(self):
        """The fields that are engine options (the library's table of
        options names them: mode, filter, size, threads, planning, ...),
        for Plan; the axis goes to the plan apart, per band."""
        opts = {f: getattr(self, f) for f in engine_fields()}
        if self.wisdom:
            opts["wisdom"] = self.wisdom
        return opts


def engine_fields():
    """ReconOptions' fields that are the engine's own options: those named
    by a Python keyword of the library's table of options (the axis apart,
    which each band resolves), so that a row added there and a field of the
    same name here reach every plan the tool makes."""
    from . import _lib

    keywords = {row["python"] for row in _lib.option_table()} - {"center", "wisdom"}
    return tuple(f.name for f in dataclasses.fields(ReconOptions) if f.name in keywords)


@dataclasses.dataclass(frozen=True)
class Geometry:
    """The sinograms the engine receives, after binning and the joining of a
    half acquisition: their angles (radians), width and axis."""

    n_angles: int
    n_det: int
    theta: object
    center: float | None


def geometry(scan, options: ReconOptions) -> Geometry:
    """What `stages.read_band` hands the engine for this scan and these
    options (`center` None stays the engine's default)."""
    import numpy as np

    from . import rotation as _rotation

    c = options.correction
    n_ang, n_det = scan.n_angles // c.bin_angles, scan.n_det // c.bin_columns
    theta = np.asarray(scan.theta, np.float64)
    if c.bin_angles > 1:
        theta = theta[:n_ang * c.bin_angles].reshape(n_ang, c.bin_angles).mean(axis=1)
    center = options.center
    if options.half_acquisition:
        if center is None:
            raise ValueError("a half acquisition needs its axis (--center, or auto)")
        j = _rotation.join_half_acquisition(np.zeros((n_ang, n_det), np.float32), theta, center)
        return Geometry(j.sinograms.shape[0], j.sinograms.shape[1], j.theta, j.center)
    return Geometry(n_ang, n_det, theta, center)


def make_plan(scan, options: ReconOptions, **override):
    """The engine's plan for the scan's geometry; `override` replaces plan
    options (e.g. planning="estimate" for a dry run)."""
    g = geometry(scan, options)
    return Plan(g.n_angles, g.n_det, theta=g.theta, center=g.center,
                **dict(options.plan_options(), **override))


def estimate_plan(scan, options: ReconOptions):
    """The figures of make_plan's plan (`Plan.info`), without making it."""
    g = geometry(scan, options)
    return estimate(g.n_angles, g.n_det, theta=g.theta, center=g.center,
                    **options.plan_options())
