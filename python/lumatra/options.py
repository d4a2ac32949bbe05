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

    def plan_options(self):
        return dict(mode=self.mode, filter=self.filter, size=self.size, threads=self.threads,
                    planning=self.planning)


def make_plan(scan, options: ReconOptions, **override):
    """The engine's plan for the scan's geometry; `override` replaces plan
    options (e.g. planning="estimate" for a dry run)."""
    return Plan(scan.n_angles, scan.n_det, theta=scan.theta, center=options.center,
                **dict(options.plan_options(), **override))


def estimate_plan(scan, options: ReconOptions):
    """The figures of make_plan's plan (`Plan.info`), without making it."""
    return estimate(scan.n_angles, scan.n_det, theta=scan.theta, center=options.center,
                    **options.plan_options())
