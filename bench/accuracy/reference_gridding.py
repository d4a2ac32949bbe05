"""Float64 models of the gridding reconstruction, for designing and checking
the accurate mode.

Two models share one spreading routine:

- `faithful()`: the arithmetic of recon_init/do_recon (src/engine.cpp) in
  double precision: power-of-two padding, the filter sampled at j/pdim,
  j = 1 .. pdim/2-1 only, the nearest-entry kernel table, footprints kept to
  grid rows and columns 1 .. M-1, the table-based deapodisation with its
  alternating sign. Not bit-identical (float rounding is not modelled), but
  within 0.1% of the image scale of the engine (largest pixel difference;
  float rounding moves table indices and footprint ends).
- `accurate()`: the accurate mode as designed in docs/accuracy.md, with every
  choice a parameter so that the choices can be measured.

Both reconstruct a pair of sinograms packed as one complex set, as the
engine does: real part the first slice, imaginary part the second. Angles
are in radians and follow lumatra.phantom's convention (detector coordinate
s = x cos(theta) + y sin(theta), the frame of scikit-image's iradon).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

import numpy as np

# The kernel catalogue of src/kernels.cpp, as the float values it stores:
# C, highest Legendre degree nt, eigenvalue, coefficients of P_0, P_2, ...
_CATALOGUE = {
    4.0: (16, 0.9958855, (5.239891, -5.308499, 1.184591, -0.1230763, 0.007371623,
                          -0.0002864074, 7.789983e-06, -1.5647e-07, 2.414647e-09)),
    4.2: (16, 0.9965789, (6.062942, -6.450252, 1.551875, -0.0175596, 0.01150712,
                          -0.0004903653, 1.464986e-05, -3.23511e-07, 5.492141e-09)),
    5.0: (18, 0.9993524, (11.15509, -13.84861, 4.289811, -0.6514303, 0.05844993,
                          -0.003447736, 0.0001435066, -4.43368e-06, 1.05604e-07,
                          -1.997173e-09)),
    6.0: (18, 0.9990188, (24.95593, -35.31124, 13.83722, -2.799028, 0.3437217,
                          -0.02818024, 0.001645842, -7.17916e-05, 2.42451e-06,
                          -6.520875e-08)),
    7.0: (20, 0.99998546, (57.67616, -89.31343, 41.67596, -10.53599, 1.662374,
                           -0.1780527, 0.01372983, -0.0007963169, 3.593372e-05,
                           -1.295941e-06, 3.817796e-08)),
}

# The engine's rounded constants (src/engine.cpp, src/filters.cpp).
_PI_ENGINE = 3.14159265359
_TWO_PI_ENGINE = 6.28318530718
_HALF_PI_ENGINE = 1.570796326795


def kernel_record(C: float):
    for key, (nt, lmbda, coefs) in _CATALOGUE.items():
        if abs(key - C) <= 0.01:
            return key, nt, float(np.float32(lmbda)), np.array(coefs, dtype=np.float32).astype(np.float64)
    raise ValueError(f"no kernel with C = {C}")


def legendre_even(nt: int, coefs: np.ndarray, x) -> np.ndarray:
    """sum_m coefs[m] P_2m(x) up to degree nt, by the recurrence of
    engine.cpp's legendre()."""
    x = np.asarray(x, dtype=np.float64)
    penult = np.ones_like(x)
    last = x.copy()
    y = np.full_like(x, coefs[0])
    for k in range(2, nt + 1):
        nxt = ((2 * k - 1) * x * last - (k - 1) * penult) / k
        if k % 2 == 0:
            y = y + coefs[k // 2] * nxt
        penult, last = last, nxt
    return y


def fast_len(n: int, radices=(2, 3, 5)) -> int:
    """Smallest even m >= n whose prime factors are all in `radices`."""
    m = max(int(n), 2)
    while True:
        if m % 2 == 0:
            r = m
            for p in radices:
                while r % p == 0:
                    r //= p
            if r == 1:
                return m
        m += 1


def next_pow2(n: int) -> int:
    p = 1
    while p < n:
        p <<= 1
    return p


# ---------------------------------------------------------------- filters

def spatial_ramp_response(P: int) -> np.ndarray:
    """DFT (length P) of the sampled spatial-domain ramp h[0] = 1/4,
    h[n] = -1/(pi n)^2 for odd n, 0 for even n, n = -P/2 .. P/2-1 placed
    cyclically. Real and even; about |j|/P, and at j = 0 the small positive
    value that makes the discrete zero frequency right."""
    n = np.arange(P)
    n = np.where(n > P // 2, n - P, n).astype(np.float64)
    h = np.zeros(P)
    h[0] = 0.25
    odd = (np.abs(n) % 2) == 1
    h[odd] = -1.0 / (np.pi * n[odd]) ** 2
    return np.real(np.fft.fft(h))


def apodisation(name: str, f: np.ndarray) -> np.ndarray:
    """Window on the ramp at f cycles per element (|f| <= 1/2)."""
    f = np.abs(f)
    if name in ("ramp", "ramlak", "none"):
        return np.ones_like(f)
    if name in ("shlo", "shepp", "sinc"):
        return np.sinc(f)
    if name in ("sinc2",):
        return np.sinc(f) ** 2
    if name.startswith("sinc^"):  # sinc(f)**p, for the study of the default
        return np.sinc(f) ** float(name[5:])
    if name == "butterworth":
        return 1.0 / (1.0 + (f / 0.41) ** 6)
    if name == "cosine":
        return np.cos(np.pi * f)
    if name == "hann":
        return 0.5 * (1.0 + np.cos(2 * np.pi * f))
    if name in ("hamm", "hamming"):
        return 0.54 + 0.46 * np.cos(2 * np.pi * f)
    raise ValueError(f"unknown filter {name!r}")


def filter_response(name: str, P: int, design: str = "spatial") -> np.ndarray:
    """Filter on the P-point DFT grid (index order of np.fft). `design`:
    'spatial' (the sampled spatial ramp times the window) or 'sampled'
    (|f| times the window, zero at f = 0: the faithful mode's way)."""
    f = np.fft.fftfreq(P)
    if design == "spatial":
        base = spatial_ramp_response(P)
    else:
        base = np.abs(f)
    return base * apodisation(name, f)


# ------------------------------------------------------------- spreading

def spread(M: int, U: np.ndarray, V: np.ndarray, z: np.ndarray, weight, L: float,
           edges: str = "wrap", chunk: int = 250_000, grid: Optional[np.ndarray] = None):
    """Adds z[n] * w(U[n] - iu) * w(V[n] - iv) to grid cells (iu, iv) for
    every cell with |U - iu| <= L/2 and |V - iv| <= L/2.

    edges: 'wrap' (cells taken modulo M) or 'engine' (only rows and columns
    1 .. M-1, as the engine keeps them). `weight(d)` gives the kernel at
    distances 0 <= d <= L/2.
    """
    H = np.zeros((M, M), dtype=np.complex128) if grid is None else grid
    W = int(math.floor(L)) + 2
    off = np.arange(W)
    L2 = 0.5 * L
    for s in range(0, U.size, chunk):
        u = U[s:s + chunk]
        v = V[s:s + chunk]
        zz = z[s:s + chunk]
        iu = np.ceil(u - L2)[:, None] + off
        iv = np.ceil(v - L2)[:, None] + off
        du = np.abs(u[:, None] - iu)
        dv = np.abs(v[:, None] - iv)
        wu = np.where(du <= L2, weight(np.minimum(du, L2)), 0.0)
        wv = np.where(dv <= L2, weight(np.minimum(dv, L2)), 0.0)
        if edges == "engine":
            wu = np.where((iu >= 1) & (iu <= M - 1), wu, 0.0)
            wv = np.where((iv >= 1) & (iv <= M - 1), wv, 0.0)
            iu = np.clip(iu, 0, M - 1)
            iv = np.clip(iv, 0, M - 1)
        iu = iu.astype(np.int64) % M
        iv = iv.astype(np.int64) % M
        idx = (iu[:, :, None] * M + iv[:, None, :]).ravel()
        w = (wu[:, :, None] * wv[:, None, :] * zz[:, None, None]).ravel()
        H.ravel()[:] += np.bincount(idx, weights=w.real, minlength=M * M) \
            + 1j * np.bincount(idx, weights=w.imag, minlength=M * M)
    return H


def kernel_function(C: float, L: float, table: str = "exact", ltbl: int = 512):
    """w(d), d in grid cells, of the PSWF kernel of width L (w(0) = 1).
    table: 'exact' (Legendre series), 'nearest' (the engine's table of
    ltbl intervals, nearest entry) or 'linear' (same table, interpolated)."""
    _, nt, _, coefs = kernel_record(C)
    p0 = legendre_even(nt, coefs, 0.0)
    if table == "exact":
        return lambda d: legendre_even(nt, coefs, np.clip(2.0 * d / L, 0.0, 1.0)) / p0
    tbl = legendre_even(nt, coefs, np.arange(ltbl + 1) / ltbl) / p0
    spacing = 2.0 * ltbl / L
    if table == "nearest":
        return lambda d: tbl[np.minimum((d * spacing + 0.5).astype(np.int64), ltbl)]
    if table == "linear":
        def lin(d):
            t = np.minimum(d * spacing, float(ltbl))
            i = np.minimum(t.astype(np.int64), ltbl - 1)
            f = t - i
            return tbl[i] * (1.0 - f) + tbl[i + 1] * f
        return lin
    raise ValueError(table)


def prolate_coefficients(c: float) -> np.ndarray:
    """Coefficients of P_0, P_2, ... of the prolate spheroidal function of
    order zero and bandwidth c on [-1, 1], 1 at 0: the lowest eigenvector of
    the prolate operator in the normalised even Legendre functions (the
    engine's prolate_coefficients, src/setup.cpp, solves the same matrix)."""
    n = int(c) + 30
    k = 2.0 * np.arange(n)
    diag = k * (k + 1) + c * c * (2 * k * (k + 1) - 1) / ((2 * k + 3) * (2 * k - 1))
    kk = k[:-1]
    off = c * c * (kk + 2) * (kk + 1) / ((2 * kk + 3) * np.sqrt((2 * kk + 1) * (2 * kk + 5)))
    _, vec = np.linalg.eigh(np.diag(diag) + np.diag(off, 1) + np.diag(off, -1))
    a = vec[:, 0] * np.sqrt(k + 0.5)
    p0 = np.cumprod(np.concatenate([[1.0], -(2 * np.arange(1, n) - 1) / (2.0 * np.arange(1, n))]))
    return a / (a @ p0)


def designed_kernel(q: float, tolerance: float = 1.2e-4):
    """(width L, bandwidth c) of the accurate mode's kernel for a grid
    oversampled q times (the engine's prolate_kernel_design): the periodic
    images of the field fall in the transform's stop band, which sinks about
    as exp(-pi L sqrt(1 - 1/q))."""
    guard = math.sqrt(1.0 - 1.0 / q) if q > 1.0 else 0.0
    L = 12.0 if guard == 0 else math.ceil(math.log(1.0 / tolerance) / (math.pi * guard) - 1e-9)
    L = min(12.0, max(3.0, L))
    return L, math.pi * L * (1.0 - 1.0 / (2.0 * max(q, 1.0)))


def prolate_kernel_function(c: float, L: float, table: str = "linear", ltbl: int = 512):
    """w(d) of the designed kernel (see kernel_function for `table`)."""
    coefs = prolate_coefficients(c)
    full = np.zeros(2 * coefs.size)
    full[::2] = coefs
    exact = lambda x: np.polynomial.legendre.legval(np.clip(x, 0.0, 1.0), full)  # noqa: E731
    if table == "exact":
        return lambda d: np.where(2.0 * d / L < 1.0, exact(2.0 * d / L), 0.0)
    tbl = exact(np.arange(ltbl + 1) / ltbl)
    tbl[ltbl] = 0.0
    spacing = 2.0 * ltbl / L

    def lin(d):
        t = np.minimum(d * spacing, float(ltbl))
        i = np.minimum(t.astype(np.int64), ltbl - 1)
        f = t - i
        return tbl[i] * (1.0 - f) + tbl[i + 1] * f
    return lin


def kernel_transform(weight, L: float, M: int, x: np.ndarray, nodes: int = 256) -> np.ndarray:
    """Continuous transform of the kernel at image offsets x (pixels) for a
    grid of M cells: integral of w(d) cos(2 pi d x / M) over |d| <= L/2, by
    Gauss-Legendre quadrature (the kernel is even)."""
    t, wq = np.polynomial.legendre.leggauss(nodes)
    d = 0.25 * L * (t + 1.0)  # nodes on [0, L/2]
    wd = weight(d) * wq * 0.25 * L
    return 2.0 * np.cos(2 * np.pi * np.outer(np.asarray(x, float), d) / M) @ wd


# ---------------------------------------------------------------- models

def _packed(sino1, sino2):
    s = np.asarray(sino1, dtype=np.float64)
    if sino2 is None:
        return s.astype(np.complex128)
    return s + 1j * np.asarray(sino2, dtype=np.float64)


@dataclass
class Geometry:
    """What a model used, for the report."""
    P: int
    Q: int
    M: int
    N: int
    L: float
    q: float
    pixel: float


def faithful(sino1, sino2, theta, center, *, sampl=1.25, R=1.0, max_pixel=1.0, C=6.0,
             ltbl=512, filter_name="shlo"):
    """The engine's reconstruction of a pair (legacy arithmetic, float64),
    on the native grid. Returns (complex image M0 x M0, Geometry).

    `theta` in radians in the phantom's convention; the engine reads its
    angles as theta_e with u cos(theta_e) + v sin(theta_e) = m - center, so
    the image comes out as phantom.rasterize_native shows it."""
    z = _packed(sino1, sino2)
    n_ang, n_det = z.shape
    pdim = next_pow2(n_det)
    D0 = R * n_det
    grid_value = sampl * D0 / max_pixel - 1
    M = 1
    it = int(grid_value)
    while it:
        M <<= 1
        it >>= 1
    h = M // 2
    M02 = int(math.floor(h / sampl - 0.5))
    M0 = 2 * M02 + 1
    q = M / M0
    L = 2 * C * q / _PI_ENGINE
    scale = D0 * q / pdim

    # The engine transforms with exponent +1 and moves the origin with
    # exp(-i 2 pi j center/pdim); conjugating both sides gives numpy's
    # forward transform and exp(+i ...) and a conjugated image, so the
    # engine's arithmetic is kept literally instead.
    cproj = np.zeros((n_ang, pdim), dtype=np.complex128)
    cproj[:, :n_det] = z
    cproj = np.conj(np.fft.fft(np.conj(cproj), axis=1))  # exponent +1
    j = np.arange(1, pdim // 2)
    filt = np.array([_engine_filter(filter_name, jj / pdim) for jj in j])
    F = filt * (_PI_ENGINE / pdim / n_ang) * np.exp(-1j * (_TWO_PI_ENGINE * center / pdim) * j)
    a = cproj[:, j] * F
    b = cproj[:, pdim - j] * np.conj(F)
    th = np.asarray(theta, dtype=np.float64)
    sj = scale * j
    U = (sj[None, :] * np.cos(th)[:, None] + M / 2).ravel()
    V = (sj[None, :] * np.sin(th)[:, None] + M / 2).ravel()
    w = kernel_function(C, L, "nearest", ltbl)
    H = spread(M, U, V, a.ravel(), w, L, edges="engine")
    H = spread(M, M - U, M - V, b.ravel(), w, L, edges="engine", grid=H)
    img = np.fft.fft2(H)  # exponent -1

    _, nt, lmbda, coefs = kernel_record(C)
    p0 = legendre_even(nt, coefs, 0.0)
    wtbl = legendre_even(nt, coefs, np.arange(ltbl + 1) / ltbl) / p0
    wtbl[0] = 1.0
    fac = ltbl / (M02 + 0.5)
    norm = math.sqrt(_HALF_PI_ENGINE / C / lmbda) / q
    i = np.arange(M02 + 1)
    idx = np.minimum((i * fac + 0.5).astype(np.int64), ltbl)
    half = norm * (-1.0) ** i / wtbl[idx]
    winv = np.concatenate([half[:0:-1], half])
    rows = (np.arange(M0) - M02) % M
    out = img[np.ix_(rows, rows)] * np.outer(winv, winv)
    return out, Geometry(pdim, pdim, M, M0, L, q, D0 / M0)


def _engine_filter(name, x):
    if name in ("shlo", "shepp"):
        return abs(math.sin(_PI_ENGINE * x) / _PI_ENGINE)
    if name == "hann":
        return abs(x) * 0.5 * (math.cos(_TWO_PI_ENGINE * x) + 1.0)
    if name in ("hamm", "hamming"):
        return (0.54 + 0.46 * math.cos(_TWO_PI_ENGINE * x)) * abs(x)
    if name in ("ramp", "ramlak"):
        return abs(x)
    raise ValueError(name)


def accurate(sino1, sino2, theta, center=None, *, N=None, sampl=1.5, C="designed",
             filter_name="sinc2", pad=2.0, gridded=1.25, window=None, table="linear",
             ltbl=512, deapod="quad", zero=True, nyquist="half", edges="wrap",
             design="spatial", grid="conventional", pixel=1.0, M=None, radices=(2, 3, 5)):
    """The accurate mode of a pair, on the conventional grid (N x N pixels of
    one element, axis on pixel N//2, iradon's orientation) or the native one
    (grid='native': the engine's orientation, N odd, axis on pixel N//2,
    `pixel` elements per pixel).

    pad: filtering length P = fast_len(pad * n_det).
    gridded: 'pad' grids all P spectral samples of the filtered rows; an
      integer Q, a float factor (Q = fast_len(factor * n_det)) or 'pdim'
      (the engine's next power of two) transforms the filtered rows back,
      keeps Q elements round the axis (or only `window` of them), and grids
      the Q-point spectrum of those. The defaults are the accurate mode's.
    zero: grid the zero frequency. nyquist: 'half' (the Nyquist sample split
      between +Q/2 and -Q/2), 'drop'.
    deapod: 'quad' (transform of the kernel by quadrature) or 'pswf' (the
      kernel's own shape at 2x/N, the eigenfunction property).
    C: a catalogue bandwidth (the kernel L = 2 C q / pi cells wide), or
      'designed' (the default): the kernel designed for the grid's q.
    """
    z = _packed(sino1, sino2)
    n_ang, n_det = z.shape
    if center is None:
        center = n_det // 2
    if N is None:
        N = n_det
    P = fast_len(int(math.ceil(pad * n_det)), radices)
    if M is None:
        M = fast_len(int(math.ceil(sampl * N)), radices)
    q = M / N
    if C == "designed":
        L, bandwidth = designed_kernel(q)
    else:
        L = 2 * C * q / math.pi

    rows = np.zeros((n_ang, P), dtype=np.complex128)
    rows[:, :n_det] = z
    spectra = np.fft.fft(rows, axis=1) * filter_response(filter_name, P, design)[None, :]
    if gridded == "pad":
        Q = P
        shift = float(center)  # element `center` is the origin
    else:
        if gridded == "pdim":
            Q = next_pow2(n_det)
        elif isinstance(gridded, float):
            Q = fast_len(int(math.ceil(gridded * n_det)), radices)
        else:
            Q = int(gridded)
        filt = np.fft.ifft(spectra, axis=1)  # filtered rows, element m at index m (mod P)
        # Q elements round the axis, s = -Q/2 .. Q/2-1, at index s mod Q.
        # Indices m < 0 and m >= n_det are the filtered rows' tails (linear
        # convolution for -(P - n_det) < m < P).
        c0 = int(np.round(center))
        s = np.arange(Q) - Q // 2
        m = c0 + s
        ok = (m > -(P - n_det)) & (m < P)
        if window is not None:
            ok &= np.abs(s) <= window / 2.0
        cols = np.zeros((n_ang, Q), dtype=np.complex128)
        cols[:, (s % Q)[ok]] = filt[:, m[ok] % P]
        spectra = np.fft.fft(cols, axis=1)
        shift = float(center) - c0  # the rest of the centre is a phase

    jk = np.concatenate([np.arange(0, (Q + 1) // 2), np.arange(-(Q // 2), 0)]).astype(np.float64)  # fft order
    wk = np.ones(Q)
    if not zero:
        wk[jk == 0] = 0.0
    if Q % 2 == 0:
        nyq = jk == -(Q // 2)
        if nyquist == "drop":
            wk[nyq] = 0.0
        elif nyquist == "half":
            # The Nyquist sample stands for -Q/2 and +Q/2 alike: half at each,
            # each with its own phase.
            wk[nyq] = 0.5
            jk = np.append(jk, Q // 2)
            wk = np.append(wk, 0.5)
    sel = wk != 0
    jk, wk = jk[sel], wk[sel]
    vals = spectra[:, jk.astype(np.int64) % Q] * (wk * np.exp(2j * np.pi * jk * shift / Q))[None, :]
    th = np.asarray(theta, dtype=np.float64)
    if grid == "conventional":
        cu, cv = -np.sin(th), np.cos(th)
        scale = M / Q
    else:
        cu, cv = np.cos(th), np.sin(th)
        scale = M * pixel / Q
    U = (scale * jk[None, :] * cu[:, None] + M / 2).ravel()
    V = (scale * jk[None, :] * cv[:, None] + M / 2).ravel()
    if C == "designed":
        w = prolate_kernel_function(bandwidth, L, table, ltbl)
        exact_w = prolate_kernel_function(bandwidth, L, "exact")
    else:
        w = kernel_function(C, L, table, ltbl)
        exact_w = kernel_function(C, L, "exact")
    H = spread(M, U, V, vals.ravel(), w, L, edges=edges)

    img = np.fft.ifft2(H) * (M * M)  # exponent +1
    x = np.arange(N) - N // 2
    if deapod == "quad":
        wh = kernel_transform(w if table != "nearest" else exact_w, L, M, x)
    elif C == "designed":
        raise ValueError("the designed kernel is deapodised by quadrature only")
    else:
        _, nt, _, coefs = kernel_record(C)
        wh = legendre_even(nt, coefs, np.clip(np.abs(2.0 * x / N), 0, 1))
        wh = wh / legendre_even(nt, coefs, 0.0) * kernel_transform(kernel_function(C, L), L, M, [0.0])[0]
    sign = np.exp(-1j * np.pi * x)  # the grid origin is cell M/2
    corr = sign / wh * math.sqrt(math.pi / (n_ang * Q))
    idx = x % M
    out = img[np.ix_(idx, idx)] * np.outer(corr, corr)
    return out, Geometry(P, Q, M, N, L, q, pixel)
