"""Iterative reconstruction on the engine's projector: CGLS, SIRT and TV.

    >>> slices = lumatra.iterative(sinograms, theta, method="tv", iterations=100)

Sparse-view and low-dose scans are where a direct reconstruction streaks or
drowns in noise. Each iteration here costs one forward projection and one
back-projection on the Fourier grid (``lumatra.Projector``), O(N^2 log N) per
slice, plus a few array operations.

- ``"cgls"``: conjugate gradients on the least-squares problem
  ``min ||P x - b||^2``; stopping early regularises (the first iterations
  fit the large, smooth parts, later ones the noise).
- ``"sirt"``: ``x <- x + C P^T R (b - P x)`` with ``R``, ``C`` the inverse row
  and column sums of the projector, non-negative at every step.
- ``"tv"``: ``min_{x >= 0} 1/2 ||P x - b||^2 + weight * TV(x)`` (isotropic
  total variation of each slice) by the primal-dual method of Chambolle and
  Pock, its steps set from a bound of the projector's norm.

Images are in the frame of ``reconstruct`` (the conventional grid,
docs/geometry.md).
"""

import numpy as np

from ._core import LumatraError, check_option_names
from .projection import Projector

__all__ = ["iterative", "iterate", "noise_level", "tv_weight"]

METHODS = ("cgls", "sirt", "tv")
DEFAULT_ITERATIONS = {"cgls": 10, "sirt": 50, "tv": 100}


def noise_level(sinograms, bins=4):
    """The noise of sinograms ``(..., n_angles, n_det)``, per sinogram: the
    root mean square over the sinogram of the noise's standard deviation,
    ``(...)`` float64.

    The deviation comes from the median of second differences along the
    detector, which the projections' own edges do not move, taken over the
    rays of each of ``bins`` ranges of the line integral (equal numbers of
    rays), and the ranges' deviations are averaged in square. Counting noise
    grows with the line integral (on a CT slice 3 or 4 times from the
    thinnest rays to the thickest), and one median over the whole sinogram
    gives the typical ray's noise, 30-40 % below the mean square that a
    least-squares data term sees; rays of one range lie all over the
    sinogram, so that edges stay few among them.
    """
    s = np.asarray(sinograms, dtype=np.float64)
    lead = s.shape[:-2]
    if s.shape[-1] < 5 or s.shape[-2] < 1:
        return np.zeros(lead)
    d2 = np.abs(s[..., :-4] - 4.0 * s[..., 1:-3] + 6.0 * s[..., 2:-2] - 4.0 * s[..., 3:-1]
                + s[..., 4:]).reshape(lead + (-1,))
    mid = s[..., 2:-2].reshape(lead + (-1,))
    out = np.zeros(int(np.prod(lead, dtype=np.int64)))
    for i, (d, v) in enumerate(zip(d2.reshape(-1, d2.shape[-1]), mid.reshape(-1, mid.shape[-1]))):
        order = np.argsort(v, kind="stable")
        parts = np.array_split(d[order], min(bins, len(d)))
        # For white noise of deviation sigma, the fourth difference has
        # deviation sqrt(70) sigma, and a quarter of normal values lie within
        # 0.3186 deviations of 0: the lower quartile of |.| holds up where
        # up to three quarters of a range's rays are edges.
        sq = [np.quantile(q, 0.25) ** 2 * len(q) for q in parts]
        out[i] = np.sqrt(sum(sq) / len(d)) / (0.31864 * np.sqrt(70.0))
    return out.reshape(lead)


def tv_weight(sinograms, n_angles=None):
    """The default TV weight for sinograms ``(..., n_angles, n_det)``.

    The gradient of the data term, ``P^T (P x - b)``, is a sum over the
    angles: its noise grows as ``sigma * sqrt(n_angles)`` for a sinogram
    noise ``sigma`` (``noise_level``), and the weight is a multiple of that,
    12 (times n_det/256 below 256 elements), chosen on Poisson-noisy phantoms and real CT slices at 60 and 90
    views and 1e4 and 1e5 counts a ray, where it beats SART's best number of
    sweeps in RMSE and SSIM everywhere (docs/accuracy.md). Noise-free data gives a small weight from
    the data's own scale, so that TV still removes the view streaks.
    """
    s = np.asarray(sinograms)
    n_ang = s.shape[-2] if n_angles is None else n_angles
    sigma = noise_level(s)
    scale = np.abs(s).reshape(s.shape[:-2] + (-1,)).max(axis=-1)
    floor = 1e-3 * scale / max(s.shape[-1], 1)
    # Below 256 elements the same structures are fewer pixels wide and TV's
    # flattening costs them more: at 128 the best multiple is a third of
    # 256's, at 184 two thirds.
    small = min(1.0, s.shape[-1] / 256.0)
    return _TV_FACTOR * small * np.sqrt(n_ang) * np.maximum(sigma, floor)


_TV_FACTOR = 12.0


def _gradient(x, gx, gy):
    # Forward differences along the columns (gx) and the rows (gy), zero at
    # the far edge.
    np.subtract(x[..., 1:], x[..., :-1], out=gx[..., :-1])
    gx[..., -1] = 0
    np.subtract(x[..., 1:, :], x[..., :-1, :], out=gy[..., :-1, :])
    gy[..., -1, :] = 0


def _div(gx, gy, out, tmp):
    """The divergence, -grad^T: q[k] - q[k-1] with q[-1] = 0 (the duals'
    last column and row stay 0, as the gradient's do)."""
    out[..., 0] = gx[..., 0]
    np.subtract(gx[..., 1:], gx[..., :-1], out=out[..., 1:])
    tmp[..., 0, :] = gy[..., 0, :]
    np.subtract(gy[..., 1:, :], gy[..., :-1, :], out=tmp[..., 1:, :])
    out += tmp
    return out


def tv_step_reference(x, xbar, qx, qy, grad_data, mu, sigma, tau, nonnegative=True):
    """The engine's TV step (``Projector.tv_step``) in numpy, in place, with
    the engine's float32 operations in its order (the duals scaled by the
    reciprocal of max(1, |q|/mu), mu's reciprocal taken first), so that the
    two agree to the bit."""
    f32 = np.float32
    sigma, tau = f32(sigma), f32(tau)
    mu = np.asarray(mu, f32)
    inv_mu = f32(1) / (mu.reshape((-1,) + (1,) * 2) if x.ndim == 3 else mu.reshape(()))
    gx = np.zeros_like(x)
    gy = np.zeros_like(x)
    _gradient(xbar, gx, gy)
    a = qx + sigma * gx
    b = qy + sigma * gy
    r = f32(1) / np.maximum(np.sqrt(a * a + b * b) * inv_mu, f32(1))
    np.multiply(a, r, out=qx)
    np.multiply(b, r, out=qy)
    div = _div(qx, qy, np.empty_like(x), np.empty_like(x))
    new = x - tau * (grad_data - div)
    if nonnegative:
        np.maximum(new, 0, out=new)
    xbar[...] = f32(2) * new - x
    x[...] = new


def tv_iteration_reference(P, data, dual, x, xbar, qx, qy, mu, scale, sigma, tau,
                           nonnegative=True):
    """The engine's TV iteration (``Projector.tv_iterate``) as the projector's
    calls and numpy, in place, with the engine's float32 operations in its
    order: the arithmetic it must agree with to the bit."""
    f32 = np.float32
    scale, sigma = f32(scale), f32(sigma)
    Ax = P.project(xbar)
    Ax *= scale
    Ax -= data
    Ax *= sigma
    dual += Ax
    dual *= f32(1.0 / (1.0 + float(sigma)))
    grad = P.backproject(dual)
    grad *= scale
    tv_step_reference(x, xbar, qx, qy, grad, mu, sigma, tau, nonnegative)


def _as_images(start, shape):
    a = np.asarray(start)
    if a.dtype.kind == "c":
        # numpy would drop the imaginary part with no more than a warning.
        raise LumatraError("start is complex; the first images must be real")
    if a.dtype.kind not in "biuf":
        raise LumatraError("start must hold real numbers, not {}".format(a.dtype))
    x = np.array(a, dtype=np.float32, copy=True)
    if x.shape != shape:
        raise LumatraError("start has shape {}; the slices have shape {}".format(x.shape, shape))
    if not np.all(np.isfinite(x)):
        raise LumatraError("start holds NaN or infinity", LumatraError.DATA)
    return x


def iterative(sinograms, theta=None, center=None, *, method="cgls", iterations=None,
              nonnegative=True, start=None, callback=None, weight=None, size=None,
              degrees=None, **options):
    """Reconstructs slices iteratively: ``(n_angles, n_det)`` -> ``(N, N)``,
    ``(n, n_angles, n_det)`` -> ``(n, N, N)``, float32.

    Parameters
    ----------
    sinograms, theta, center, degrees, size
        As for ``reconstruct`` (the conventional grid; ``size`` is N).
    method : {"cgls", "sirt", "tv"}
    iterations : int, optional
        Default 10 (cgls), 50 (sirt), 100 (tv).
    nonnegative : bool
        Densities at or above 0 (default True): enforced at every step by
        sirt and tv; for cgls only on the result (clipping between steps
        would undo the conjugate directions).
    start : array_like, optional
        The first image (default: the direct reconstruction).
    callback : callable, optional
        ``callback(k, x)`` after iteration k (1, 2, ...) with the current
        images (do not keep a reference: the array is updated in place);
        a truthy return value stops the iterations there.
    weight : float or array_like, optional
        The TV weight (per slice, or one for all); default ``tv_weight`` of
        the sinograms, from their noise.
    options
        Those of ``Projector`` (threads, planning, kernel, sampl, filter for
        the direct start, ...).
    """
    b = _checked_sinograms(sinograms)
    n_ang, n_det = b.shape[-2:]
    check_option_names("iterative", options)
    with Projector(n_ang, n_det, theta, center, size=size, degrees=degrees, **options) as P:
        return iterate(P, b, method=method, iterations=iterations, nonnegative=nonnegative,
                       start=start, callback=callback, weight=weight)


def _checked_sinograms(sinograms):
    b = np.asarray(sinograms)
    if b.dtype.kind not in "biuf":
        raise LumatraError("the sinograms must hold real numbers, not {}".format(b.dtype))
    b = np.ascontiguousarray(b, dtype=np.float32)
    if b.ndim not in (2, 3):
        raise LumatraError("sinograms have shape {}; expected (n_angles, n_det) or "
                           "(n, n_angles, n_det)".format(b.shape))
    if not np.all(np.isfinite(b)):
        raise LumatraError("the sinograms hold NaN or infinity", LumatraError.DATA)
    return b


def iterate(projector, sinograms, *, method="cgls", iterations=None, nonnegative=True,
            start=None, callback=None, weight=None):
    """``iterative`` on a ``Projector`` made by the caller (one geometry,
    many calls: the command-line tool's bands)."""
    method = str(method).lower()
    if method not in METHODS:
        raise LumatraError("unknown method {!r}: one of {}".format(method, ", ".join(METHODS)))
    if iterations is None:
        iterations = DEFAULT_ITERATIONS[method]
    if isinstance(iterations, bool) or not isinstance(iterations, (int, np.integer)) or iterations < 0:
        raise LumatraError("iterations must be a whole number at least 0, not {!r}".format(iterations))
    if callback is not None and not callable(callback):
        raise LumatraError("callback must be callable f(k, x), not {!r}".format(callback))
    P = projector
    b = _checked_sinograms(sinograms)
    if weight is not None:
        w = np.asarray(weight)
        if w.dtype.kind not in "biuf":
            raise LumatraError("weight must be a real number (or one a slice), not {!r}"
                               .format(weight))
        lam = w.astype(np.float64)
        if np.any(~np.isfinite(lam)) or np.any(lam < 0):
            raise LumatraError("weight must be finite and at least 0, not {!r}".format(weight))
        n_slices = b.shape[0] if b.ndim == 3 else 1
        if lam.size not in (1, n_slices):
            raise LumatraError("weight has {} values; give one, or one for each of the {} "
                               "slices".format(lam.size, n_slices))
    if b.shape[-2:] != P.sinogram_shape:
        raise LumatraError("sinograms have shape {}; the projector takes {}".format(
            b.shape, P.sinogram_shape))
    shape = b.shape[:-2] + P.image_shape
    x = P.reconstruct(b) if start is None else _as_images(start, shape)
    if method == "cgls":
        x = _cgls(P, b, x, iterations, callback)
        if nonnegative:
            np.maximum(x, 0, out=x)
        return x
    if nonnegative:
        np.maximum(x, 0, out=x)
    if method == "sirt":
        return _sirt(P, b, x, iterations, nonnegative, callback)
    lam = tv_weight(b) if weight is None else np.asarray(weight, dtype=np.float64)
    return _tv(P, b, x, iterations, nonnegative, callback, lam)


def _cgls(P, b, x, iterations, callback):
    r = b - P.project(x)
    s = P.backproject(r)
    p = s.copy()
    gamma = float(np.vdot(s, s))
    for k in range(1, iterations + 1):
        if gamma == 0:
            break
        q = P.project(p)
        qq = float(np.vdot(q, q))
        if qq == 0:
            break
        alpha = np.float32(gamma / qq)
        x += alpha * p
        r -= alpha * q
        P.backproject(r, out=s)
        gamma_new = float(np.vdot(s, s))
        p *= np.float32(gamma_new / gamma)
        p += s
        gamma = gamma_new
        if callback is not None and callback(k, x):
            break
    return x


def _sirt(P, b, x, iterations, nonnegative, callback):
    # Inverse row sums (per ray) and column sums (per pixel); rays and
    # pixels the other side barely sees are left alone rather than divided
    # by almost nothing.
    rows = P.project(np.ones(P.image_shape, dtype=np.float32))
    cols = P.backproject(np.ones(P.sinogram_shape, dtype=np.float32))
    R = np.where(rows > 1e-3 * rows.max(), 1.0 / np.maximum(rows, 1e-30), 0).astype(np.float32)
    C = np.where(cols > 1e-3 * cols.max(), 1.0 / np.maximum(cols, 1e-30), 0).astype(np.float32)
    r = np.empty_like(b)
    g = np.empty_like(x)
    for k in range(1, iterations + 1):
        P.project(x, out=r)
        np.subtract(b, r, out=r)
        r *= R
        P.backproject(r, out=g)
        g *= C
        x += g
        if nonnegative:
            np.maximum(x, 0, out=x)
        if callback is not None and callback(k, x):
            break
    return x


def _norm_bound(P, shape):
    """A bound of ||P||^2: the largest row sum of P^T P (Schur's test, for a
    projector whose weights are nearly all positive), with a margin."""
    one = np.ones(P.image_shape, dtype=np.float32)
    return 1.05 * float(P.backproject(P.project(one)).max())


def _tv(P, b, x, iterations, nonnegative, callback, lam):
    # Chambolle-Pock for min 1/2 |A x - c|^2 + mu TV(x) with A = P/|P|,
    # c = b/|P|, mu = weight/|P|^2: then |[A; grad]|^2 <= 1 + 8, and
    # tau = sigma = 1/3 keep tau*sigma*|K|^2 below 1.
    norm2 = _norm_bound(P, x.shape)
    scale = np.float32(1.0 / np.sqrt(norm2))
    mu = np.asarray(lam, dtype=np.float64) / norm2
    if mu.ndim > 0 and x.ndim == 3:
        mu = mu.reshape(-1, 1, 1)
    # A weight of 0 leaves the gradient's duals at 0 (no TV at all).
    mu = np.maximum(mu, 1e-30).astype(np.float32)
    tau = sigma = np.float32(0.99 / 3.0)
    c = b * scale
    p = np.zeros_like(b)                 # dual of the data term
    qx = np.zeros_like(x)                # dual of the gradient
    qy = np.zeros_like(x)
    xbar = x.copy()
    mu_slices = np.broadcast_to(mu.reshape(-1), (x.shape[0] if x.ndim == 3 else 1,))
    for k in range(1, iterations + 1):
        # The data dual (the prox of F*(p) = 1/2 |p|^2 + <p, c>), the
        # gradient's duals and the primal step, pair by pair in the engine
        # (tv_iteration_reference spells it out).
        P.tv_iterate(c, p, x, xbar, qx, qy, mu_slices, scale, sigma, tau, nonnegative)
        if callback is not None and callback(k, x):
            break
    return x
