"""How a job is cut into bands of detector rows, and what they cost in memory.

A band is (first, count) over the selected rows. The memory model counts
what the pipeline holds at once (`memory_per_row` for every row in flight,
`memory_fixed` for the plan and what does not grow with the band); `size_job`
makes the job's plan and fits threads and band length into the budget.
"""

from __future__ import annotations

import dataclasses
import os

from . import output as _output
from . import stages as _stages
from .options import ReconOptions, estimate_plan, make_plan


class MemoryBudgetError(Exception):
    """The job does not fit the memory it may use, even in the smallest bands."""


def default_memory() -> int:
    """Half of what the machine has available now."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024 // 2
    except OSError:
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2
    except (ValueError, OSError):
        return 2 * 1024**3


def band_plan(n_selected, rows_per_band):
    """Bands as (first, count) over the selected rows. Every band but the last
    has an even count, so the engine pairs the same slices as in one call
    (pairs (0,1), (2,3), ...), which keeps banded and whole runs identical."""
    k = max(2, int(rows_per_band))
    k -= k % 2
    return [(i, min(k, n_selected - i)) for i in range(0, n_selected, k)]


def memory_per_row(scan, side, options=None):
    """Bytes one row costs in the pipeline: its raw frames and flats being
    read, and up to three corrected sinograms (at the width the engine
    receives them) and three slices in flight (one being read, one
    reconstructed, one written). With `options`, also what the active stages
    and the method declare for every row (`stages.memory_per_row`)."""
    s = _stages.sizes(scan, options, side)
    base = s.raw + s.fields + 3 * (s.joined + s.slice)
    if options is None:
        return base
    return base + _stages.memory_per_row(scan, options, side)


def memory_fixed(scan, plan_info, n_selected, side, options=None):
    """Bytes that do not grow with the band: the plan, the engine's working
    memory, one row's correction temporaries, the preview cuts; with
    `options`, what the active stages and the method hold once per job
    (`stages.memory_fixed`: phase retrieval's halo rows and padded chunk, an
    iterative method's own projector workers)."""
    work = 3 * scan.n_angles * scan.n_det * 4
    previews = 2 * n_selected * side * 4 + side * side * 4
    if options is not None:
        work += _stages.memory_fixed(scan, options, side, plan_info)
    return int(plan_info["plan_bytes"]) + int(plan_info["reconstruct_bytes"]) + work + previews


def threads_that_fit(budget, per_row, fixed, info, n_selected):
    """How many engine workers the budget leaves room for beside two rows
    (None when the plan's figures do not say)."""
    per_thread = int(info.get("per_thread_bytes") or 0)
    if per_thread <= 0:
        return None
    rest = fixed - int(info["reconstruct_bytes"]) + per_row * min(2, n_selected)
    return max(1, int((budget - rest) // per_thread))


def band_cap(threads):
    """Bands no longer than needed to keep every engine worker on two pairs:
    a shorter band fills and drains the pipeline sooner (the first read and
    the last write are the parts nothing overlaps)."""
    return max(8, 4 * int(threads))


def rows_per_band(budget, per_row, fixed, n_selected):
    room = budget - fixed
    if room < per_row * min(2, n_selected):
        need = fixed + per_row * min(2, n_selected)
        raise MemoryBudgetError(
            f"the reconstruction needs at least {_output._size(need)} "
            f"(plan {_output._size(fixed)}, {_output._size(per_row)} a row) but "
            f"--memory allows {_output._size(budget)}; allow more, or give fewer --threads")
    return int(min(n_selected, room // per_row))


@dataclasses.dataclass
class Job:
    """A sized job: its plan (the caller closes it; None for a dry run), the
    options it was made with, the engine's figures for it (`info`, those of
    `Plan.info`), and the bands that fit the budget."""

    plan: object
    options: ReconOptions
    info: dict
    side: int
    per_row: int
    fixed: int
    budget: int
    bands: list


def size_job(scan, options: ReconOptions, n_selected, budget, *, dry_run=False, note=None):
    """Sizes the job from the engine's estimate, then makes its one plan
    (none for a dry run: `Job.plan` is None) and cuts its rows into bands
    that fit `budget` bytes. With every core asked for (threads 0) and too
    little memory for their working space, fewer engine threads are used
    (`note` is told) instead of refusing the job. Raises MemoryBudgetError
    when even two rows do not fit."""
    info = estimate_plan(scan, options)
    side = int(info["image_side"])
    per_row = memory_per_row(scan, side, options)
    fixed = memory_fixed(scan, info, n_selected, side, options)
    fit = threads_that_fit(budget, per_row, fixed, info, n_selected)
    if options.threads == 0 and fit is not None and fit < info["threads"]:
        if note is not None:
            note(f"{fit} engine threads instead of {info['threads']}, to fit "
                 f"{_output._size(budget)}")
        options = dataclasses.replace(options, threads=fit)
        info = estimate_plan(scan, options)
        fixed = memory_fixed(scan, info, n_selected, side, options)
    k = min(rows_per_band(budget, per_row, fixed, n_selected), band_cap(info["threads"]))
    plan = None if dry_run else make_plan(scan, options)
    return Job(plan=plan, options=options, info=info, side=side, per_row=per_row, fixed=fixed,
               budget=budget, bands=band_plan(n_selected, k))
