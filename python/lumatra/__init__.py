"""Lumatra: direct Fourier reconstruction of parallel-beam slices, from numpy.

    >>> import lumatra
    >>> slices = lumatra.reconstruct(sinograms)      # (n_slices, n_angles, n_det) -> (n_slices, N, N)

``reconstruct`` plans for its parameters (and keeps the last plans, so a
repeated call plans nothing; ``clear_plan_cache`` frees them); a ``Plan``
reconstructs many chunks of one geometry with one planning;
``reconstruct_projections`` takes projection-ordered data ``(n_angles,
n_rows, n_det)``; ``estimate`` tells a plan's image size, threads and memory
before anything is allocated. Every failure raises
``LumatraError`` (a ValueError) with the library's message.

The library libLumatraIDL.so is looked for in this order: the path in the
environment variable LUMATRA_LIB (only there, when set); next to this
package; the installation prefix's library directory (after ``cmake
--install``); a source checkout's ``build/``; the system's library path.
"""

from ._version import __version__
from ._core import (Cancelled, LumatraError, LumatraIOError, LumatraMemoryError, Plan,
                    clear_plan_cache, estimate, library_path, library_version, reconstruct,
                    reconstruct_projections)

__all__ = ["reconstruct", "reconstruct_projections", "Plan", "estimate", "clear_plan_cache",
           "LumatraError", "Cancelled",
           "LumatraMemoryError", "LumatraIOError", "library_version", "library_path",
           "__version__", "phantom"]


def __getattr__(name):
    # The phantom module is pure numpy and not needed to reconstruct: load it
    # on first use only.
    if name == "phantom":
        import importlib
        return importlib.import_module(".phantom", __name__)
    raise AttributeError("module 'lumatra' has no attribute {!r}".format(name))
