"""How a job is cut into bands of detector rows, and what they cost in memory.

A band is (first, count) over the selected rows, cut by `stages.band_plan`
(which the cluster's tasks use too). The memory model counts what the
pipeline holds at once (`memory_per_row` for every row in flight,
`memory_fixed` for the plan and what does not grow with the band);
`size_job` makes the job's plan and fits threads and band length into the
budget.
"""

from __future__ import annotations

import dataclasses
import math

from . import _shared
from . import stages as _stages
from .options import ReconOptions, estimate_plan, make_plan


class MemoryBudgetError(Exception):
    """The job does not fit the memory it may use, even in the smallest bands."""


def default_memory() -> int:
    """Half of the memory this process can still have, as the engine's own
    checks see it (`lumatra.memory_room`: the least of MemAvailable, the
    cgroup limits above the process less their usage, RLIMIT_AS and
    RLIMIT_DATA less what is mapped), so that a batch system's or a
    container's limit bounds the bands before the kernel's OOM killer does.
    The other half is left to what the model does not count (the
    interpreter's own growth, the file system's cache of the output)."""
    from ._core import memory_room

    room = memory_room().bytes
    if math.isinf(room):
        return 2 * 1024**3  # nothing bounds it: a modest budget, not all of swap
    return int(room) // 2


def fit_address_space():
    """Under a limit on the address space (ulimit -v, RLIMIT_AS or
    RLIMIT_DATA), malloc's arena per thread (64 MiB reserved each, unused
    but counted) would use the limit up long before the memory the bands
    are sized to, and a thread could then not be started at all: the
    threads share two arenas instead, and the tool's own threads (which
    only call into numpy and the engine) take stacks of 2 MiB, not the 8 MiB
    default. Does nothing without such a limit."""
    import ctypes
    import resource
    import threading

    limited = any(resource.getrlimit(r)[0] != resource.RLIM_INFINITY
                  for r in (resource.RLIMIT_AS, resource.RLIMIT_DATA))
    if not limited:
        return False
    try:
        threading.stack_size(2 * 1024 * 1024)
    except (ValueError, RuntimeError):
        pass
    try:
        m_arena_max = -8
        return bool(ctypes.CDLL(None).mallopt(m_arena_max, 2))
    except (OSError, AttributeError):
        return False


def default_memory_source() -> str:
    """What bounds the default budget, in words (for the tool's plan)."""
    from ._core import memory_room

    return memory_room().source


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


def rows_per_band(budget, per_row, fixed, n_selected, budget_name="--memory"):
    room = budget - fixed
    if room < per_row * min(2, n_selected):
        need = fixed + per_row * min(2, n_selected)
        raise MemoryBudgetError(
            f"the reconstruction needs at least {_shared.size_text(need)} "
            f"(plan {_shared.size_text(fixed)}, {_shared.size_text(per_row)} a row) but "
            f"{budget_name} allows {_shared.size_text(budget)}; allow more, or give fewer --threads")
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


def size_job(scan, options: ReconOptions, n_selected, budget, *, dry_run=False, note=None,
             budget_name="--memory"):
    """Sizes the job from the engine's estimate, then makes its one plan
    (none for a dry run: `Job.plan` is None) and cuts its rows into bands
    that fit `budget` bytes. With every core asked for (threads 0) and too
    little memory for their working space, fewer engine threads are used
    (`note` is told) instead of refusing the job. Raises MemoryBudgetError
    when even two rows do not fit (naming the budget `budget_name`)."""
    info = estimate_plan(scan, options)
    side = int(info["image_side"])
    per_row = memory_per_row(scan, side, options)
    fixed = memory_fixed(scan, info, n_selected, side, options)
    fit = threads_that_fit(budget, per_row, fixed, info, n_selected)
    if options.threads == 0 and fit is not None and fit < info["threads"]:
        if note is not None:
            note(f"{fit} engine threads instead of {info['threads']}, to fit "
                 f"{_shared.size_text(budget)}")
        options = dataclasses.replace(options, threads=fit)
        info = estimate_plan(scan, options)
        fixed = memory_fixed(scan, info, n_selected, side, options)
    k = min(rows_per_band(budget, per_row, fixed, n_selected, budget_name),
            band_cap(info["threads"]))
    plan = None if dry_run else make_plan(scan, options)
    return Job(plan=plan, options=options, info=info, side=side, per_row=per_row, fixed=fixed,
               budget=budget, bands=_stages.band_plan(n_selected, k))
