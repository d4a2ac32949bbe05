"""Lumatra: direct Fourier reconstruction of parallel-beam slices, from numpy.

    >>> import lumatra
    >>> slices = lumatra.reconstruct(sinograms)      # (n_slices, n_angles, n_det) -> (n_slices, N, N)

Before reconstruction: ``lumatra.correct`` (flat and dark fields, invalid
values, zingers, binning), ``lumatra.stripes`` (stripe removal by name),
``lumatra.phase`` (single-distance phase retrieval), ``lumatra.rotation``
(360-degree scans, ``join_half_acquisition``), ``lumatra.find_center`` and
``lumatra.centers_by_row`` (the rotation axis); docs/corrections.md.

``reconstruct`` plans for its parameters (and keeps the last plans, so a
repeated call plans nothing; ``clear_plan_cache`` frees them); a ``Plan``
reconstructs many chunks of one geometry with one planning;
``reconstruct_projections`` takes projection-ordered data ``(n_angles,
n_rows, n_det)``; ``estimate`` tells a plan's image size, threads and memory
before anything is allocated; ``filters(mode)`` lists the library's filter
names. ``project`` and ``backproject`` (a ``Projector`` for many calls) are
the forward projection and its transpose on the same grid, and
``iterative`` reconstructs with them (CGLS, SIRT, TV). Every failure raises
``LumatraError`` (a ValueError) with the library's message.

The library libLumatraIDL.so is looked for in this order: the path in the
environment variable LUMATRA_LIB (only there, when set); next to this
package; the installation prefix's library directory (after ``cmake
--install``); a source checkout's ``build/``; the system's library path.
"""

from ._version import __version__
from ._core import (Cancelled, LumatraError, LumatraIOError, LumatraMemoryError,
                    LumatraWarning, Plan, clear_plan_cache, estimate, filters, library_path,
                    library_version, memory_room, reconstruct, reconstruct_projections)
from .projection import Projector, backproject, project
from .iterative import iterative

__all__ = ["reconstruct", "reconstruct_projections", "Plan", "estimate", "clear_plan_cache",
           "filters",
           "LumatraError", "LumatraWarning", "Cancelled",
           "LumatraMemoryError", "LumatraIOError", "library_version", "library_path",
           "memory_room",
           "__version__", "phantom", "find_center", "centers_by_row", "join_half_acquisition",
           "correct", "stripes", "phase", "rotation", "center", "Projector", "project",
           "backproject", "iterative", "Stream"]

# Loaded on first use only: none of them is needed to reconstruct.
_SUBMODULES = ("phantom", "correct", "stripes", "phase", "rotation", "center")
_FROM_SUBMODULES = {"Stream": "stream", "find_center": "center", "centers_by_row": "center",
                    "join_half_acquisition": "rotation"}


def __getattr__(name):
    import importlib

    if name in _SUBMODULES:
        return importlib.import_module("." + name, __name__)
    if name in _FROM_SUBMODULES:
        return getattr(importlib.import_module("." + _FROM_SUBMODULES[name], __name__), name)
    raise AttributeError("module 'lumatra' has no attribute {!r}".format(name))


def __dir__():
    # The lazily loaded names too, so that dir() and completion show them.
    return sorted(set(globals()) | set(__all__))
