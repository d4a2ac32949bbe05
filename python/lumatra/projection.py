"""Forward projection of slices, and its adjoint, the unfiltered back-projection.

    >>> sino = lumatra.project(image, theta)           # (N, N) -> (n_angles, n_det)
    >>> bp = lumatra.backproject(sino, theta)          # (n_angles, n_det) -> (N, N)

Both run on the engine's Fourier grid (the slice's transform sampled on the
projections' polar lines with the reconstruction's kernel), in the frame of
``reconstruct``: the conventional grid, the axis on pixel (N//2, N//2), angles
in radians, element ``m`` at ``m - center = x cos(theta) + y sin(theta)``
(docs/geometry.md). The projection of pixel densities gives line integrals in
(density x element widths), so ``reconstruct(project(image, theta), theta)``
gives the image back. ``backproject`` is the exact transpose of ``project``
(``<project(x), y> == <x, backproject(y)>`` to float rounding): the sum over
the angles, without the ``pi/n_angles`` weight of a filtered back-projection.

A ``Projector`` keeps one geometry's plan for many calls (the iterative
methods use one).
"""

import ctypes

import numpy as np

from . import _lib
from ._core import (LumatraError, Plan, as_float32, check_option_names, check_out,
                    raise_engine_error)
from ._lib import lib

__all__ = ["Projector", "project", "backproject"]


class Projector:
    """Projection, back-projection and reconstruction of one geometry.

    ``Projector(n_angles, n_det, theta=None, center=None, size=None, **options)``:
    ``size`` is the slices' side N (default n_det); the other options are
    those of ``lumatra.Plan`` for the accurate mode (``threads``, ``planning``,
    ``kernel``, ``sampl``, ``filter``, ``degrees``, ``wisdom``). Results have
    the same bits at any thread count.
    """

    def __init__(self, n_angles, n_det, theta=None, center=None, size=None, *, plan=None,
                 **options):
        check_option_names(options.pop("_caller", "Projector"), options)
        if plan is not None:
            # A caller's plan, projected on as it is (and closed by its owner).
            self.plan, self._own = plan, False
            self.n_angles, self.n_det = plan.n_angles, plan.n_det
            self.image_shape = plan.image_shape
            self.sinogram_shape = (self.n_angles, self.n_det)
            return
        self._own = True
        for key in ("mode", "grid"):
            if options.get(key) not in (None, "accurate" if key == "mode" else "conventional"):
                raise LumatraError("projection works in the accurate mode on the conventional "
                                   "grid; {}={!r} is not possible".format(key, options[key]))
            options.pop(key, None)
        self.plan = Plan(n_angles, n_det, theta, center, size=size, mode="accurate",
                         grid="conventional", **options)
        self.n_angles, self.n_det = self.plan.n_angles, self.plan.n_det
        self.image_shape = self.plan.image_shape
        self.sinogram_shape = (self.n_angles, self.n_det)

    @classmethod
    def of_plan(cls, plan):
        """A projector on an existing ``lumatra.Plan`` of the accurate mode on
        the conventional grid (its geometry, tables and threads); the plan
        stays its owner's to close."""
        return cls(None, None, plan=plan)

    def close(self):
        if self._own:
            self.plan.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "<lumatra.Projector {} angles x {} elements, slices {}x{}>".format(
            self.n_angles, self.n_det, *self.image_shape)

    def _run(self, fn, data, out, in_shape, out_shape, what):
        a = as_float32(data, what)
        if a.ndim not in (2, 3) or a.shape[-2:] != in_shape:
            raise LumatraError("{} have shape {}; this projector takes {} or (n, {}, {})".format(
                what, a.shape, in_shape, *in_shape))
        n = 1 if a.ndim == 2 else a.shape[0]
        shape = out_shape if a.ndim == 2 else (n,) + out_shape
        if out is None:
            out = np.empty(shape, dtype=np.float32)
        else:
            check_out(out, shape, a)
        if n == 0:
            return out
        plan = self.plan
        err = _lib.Error()
        with plan._lock:
            if plan._handle is None:
                raise LumatraError("the projector is closed", _lib.ERR_PLAN)
            status = fn(plan._handle, a.ctypes.data, n, out.ctypes.data, ctypes.byref(err))
        if status != _lib.OK:
            raise_engine_error(err, status)
        return out

    def project(self, images, out=None):
        """``(N, N)`` -> ``(n_angles, n_det)``, or ``(n, N, N)`` -> ``(n, n_angles, n_det)``."""
        return self._run(lib.lumatra_project, images, out, self.image_shape,
                         self.sinogram_shape, "the slices")

    def backproject(self, sinograms, out=None):
        """The transpose of ``project``: ``(n_angles, n_det)`` -> ``(N, N)`` (or stacks)."""
        return self._run(lib.lumatra_backproject, sinograms, out, self.sinogram_shape,
                         self.image_shape, "the sinograms")

    def _checked_state(self, what, images, sinograms=()):
        for a in images:
            if (not isinstance(a, np.ndarray) or a.dtype != np.float32 or not a.flags.c_contiguous
                    or a.shape != images[0].shape or a.shape[-2:] != self.image_shape):
                raise LumatraError("{} takes float32 C-contiguous arrays of the slices' "
                                   "shape".format(what))
        n = images[0].shape[0] if images[0].ndim == 3 else 1
        for a in sinograms:
            if (not isinstance(a, np.ndarray) or a.dtype != np.float32 or not a.flags.c_contiguous
                    or a.shape != images[0].shape[:-2] + self.sinogram_shape):
                raise LumatraError("{} takes float32 C-contiguous sinograms of the slices' "
                                   "count and the projector's shape".format(what))
        return n

    def _state_call(self, fn, n, mu, args):
        mu = np.asarray(mu)
        if mu.dtype.kind not in "biuf":
            raise LumatraError("mu must hold real numbers, not {}".format(mu.dtype))
        if mu.size not in (1, n):
            raise LumatraError("mu has {} values; give one, or one for each of the {} "
                               "slices".format(mu.size, n))
        m = np.ascontiguousarray(np.broadcast_to(mu.astype(np.float32).reshape(-1), (n,)))
        if not np.all(np.isfinite(m)) or np.any(m < 0):
            raise LumatraError("mu must be finite and at least 0")
        plan = self.plan
        err = _lib.Error()
        with plan._lock:
            if plan._handle is None:
                raise LumatraError("the projector is closed", _lib.ERR_PLAN)
            status = fn(plan._handle, n, *args(m), ctypes.byref(err))
        if status != _lib.OK:
            raise_engine_error(err, status)

    def tv_step(self, x, xbar, qx, qy, grad_data, mu, sigma, tau, nonnegative=True):
        """One step of total-variation regularisation in place (see
        ``lumatra_tv_step`` in lumatra.h): stacks ``(n, N, N)`` of float32
        C-contiguous arrays, ``mu`` one weight a slice."""
        n = self._checked_state("tv_step", (x, xbar, qx, qy, grad_data))
        self._state_call(lib.lumatra_tv_step, n, mu, lambda m: (
            x.ctypes.data, xbar.ctypes.data, qx.ctypes.data, qy.ctypes.data,
            grad_data.ctypes.data, m.ctypes.data, float(sigma), float(tau),
            1 if nonnegative else 0))

    def tv_iterate(self, data, dual, x, xbar, qx, qy, mu, scale, sigma, tau, nonnegative=True):
        """One whole TV iteration in place (see ``lumatra_tv_iterate`` in
        lumatra.h): the data term's dual ``dual`` from ``scale * project(xbar)``
        and ``data``, then ``tv_step`` with ``scale * backproject(dual)``;
        slices ``(n, N, N)`` and sinograms ``(n, n_angles, n_det)`` float32
        C-contiguous."""
        n = self._checked_state("tv_iterate", (x, xbar, qx, qy), (data, dual))
        self._state_call(lib.lumatra_tv_iterate, n, mu, lambda m: (
            data.ctypes.data, dual.ctypes.data, x.ctypes.data, xbar.ctypes.data,
            qx.ctypes.data, qy.ctypes.data, m.ctypes.data, float(scale), float(sigma),
            float(tau), 1 if nonnegative else 0))

    def reconstruct(self, sinograms, out=None):
        """The direct reconstruction of the same geometry (``lumatra.reconstruct``)."""
        return self.plan.reconstruct(sinograms, out=out)


def _square_side(shape, what):
    if len(shape) not in (2, 3) or shape[-1] != shape[-2]:
        raise LumatraError("{} have shape {}; expected (N, N) or (n, N, N)".format(what, shape))
    return shape[-1]


def project(image, theta, center=None, *, n_det=None, degrees=None, out=None, **options):
    """Projects slices: ``(N, N)`` -> ``(n_angles, n_det)``, ``(n, N, N)`` ->
    ``(n, n_angles, n_det)``, float32.

    theta : array_like
        Projection angles in radians (degrees with ``degrees=True``).
    center : float, optional
        Rotation axis in detector elements (default ``n_det // 2``).
    n_det : int, optional
        Detector elements (default N, the slices' side).
    Other options as for ``Projector``.
    """
    a = as_float32(image, "the slices")
    N = _square_side(a.shape, "the slices")
    theta = np.atleast_1d(np.asarray(theta, dtype=np.float64))
    check_option_names("project", options)
    with Projector(theta.size, N if n_det is None else n_det, theta, center, size=N,
                   degrees=degrees, **options) as p:
        return p.project(a, out=out)


def backproject(sinograms, theta=None, center=None, *, size=None, degrees=None, out=None,
                **options):
    """The transpose of ``project``: ``(n_angles, n_det)`` -> ``(N, N)``, or
    ``(n, n_angles, n_det)`` -> ``(n, N, N)``, float32; ``size`` is N (default
    n_det), theta by default equal steps over 180 degrees."""
    a = as_float32(sinograms, "the sinograms")
    if a.ndim not in (2, 3):
        raise LumatraError("sinograms have shape {}; expected (n_angles, n_det) or "
                           "(n, n_angles, n_det)".format(a.shape))
    n_ang, n_det = a.shape[-2:]
    check_option_names("backproject", options)
    with Projector(n_ang, n_det, theta, center, size=size, degrees=degrees, **options) as p:
        return p.backproject(a, out=out)
