"""How low can any linear filter take the exact-data RMSE, on each source of
the comparison with scikit-image's iradon, without more noise than iradon?

    /usr/bin/python3 bench/accuracy/filter_bound.py [--sources analytic,ctsim,real]
        [--terms 12] [--filters sinc2,butterworth] [--json FILE]

The engine is linear in the sinogram, so a window written as a cosine series
W(f) = w_0 + sum_k 2 w_k cos(2 pi k f) (f in cycles per element) is the
engine's `ramp` filter applied to the sinogram convolved with the symmetric
taps w_k: one reconstruction per term, then a least-squares fit of the
weights to the reference image over the disc. That is the best window of
that length for the source (the detector is widened by `terms` empty
elements at either end for these reconstructions and the slice cut back, so
the taps lose nothing). The same fit
with the noise held at iradon's: white noise in the line integrals gives a
slice variance proportional to the integral of f^2 W(f)^2 over 0 .. 1/2;
iradon's is that of sinc2 times (iradon's noise / sinc2's)^2 = 1.09^2
(measured with Poisson counts on the analytic and ctsim's phantoms, see
docs/accuracy.md "Which filter"), and the fit's weight on the noise term is
raised until the window's noise is 0.99 of it. Also per source: the best
window whose 2-D response may differ between angle bins (0-2.5, 2.5-7.5, 7.5-15,
15-25, 25-35, 35-45 degrees from the pixel axes, `--angle-bins`), which
shows whether the direction of the projections against the pixel grid is
what a radial window misses. Last, the one window for all the sources
measured: the weights that minimise the largest ratio of a source's RMSE to
iradon's, with the noise held at iradon's (scipy's SLSQP on the quadratic
forms of the fits).

`--iradon-variants`: also iradon with cubic interpolation, and the best
window with iradon's own back-projection (linear interpolation; its filter
replaced by its sampled ramp times the same cosine series), which tells
whether iradon's lead on a source belongs to its filter or to its
back-projection.

`--finer`: also the best window when the slice is reconstructed on a grid
of half the pixel from the sinogram interpolated linearly to half elements
(so it carries the replica of the spectrum above the detector's Nyquist
frequency that iradon's linear interpolation carries), then taken back to
the pixel grid as pixel means (trapezoid weights 1/4, 1/2, 1/4 per axis).
That is not a filter but a different output: it measures what the band
limit of a slice sampled at the element pitch costs against the pixel-mean
rasters (odd detectors only, so that the axis stays on a sample); also
with its noise held at iradon's, both measured on one Poisson draw as
ctsim_compare.py makes them (the RMS difference from the exact slice).

Sources: the analytic Shepp-Logan and asymmetric phantoms at 512 x 360
(bench_accuracy.py), ctsim's Shepp-Logan and Herman at 367 x 360 and
727 x 720 (ctsim_compare.py: phm2pj, rasters by phm2if), the two pydicom CT
slices projected at 4x (real_ct.py).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import require_lumatra, append_json  # noqa: E402

IRADON_NOISE_OVER_SINC2 = 1.09
ANGLE_BINS = (0, 2.5, 7.5, 15, 25, 35, 45.01)


def taps(sino, k):
    """The sinogram convolved with taps 1 at +-k (zeros beyond its ends)."""
    if k == 0:
        return sino.copy()
    out = np.zeros_like(sino)
    out[:, k:] += sino[:, :-k]
    out[:, :-k] += sino[:, k:]
    return out


def pad(sino, K):
    """K zero elements at either end, so that the taps lose nothing."""
    return np.pad(sino, ((0, 0), (K, K)))


def padded_reconstruct(lum, sinos, theta, K):
    """Slices of the detector widened by K elements at either end (the axis
    moves with it), cut back to the original detector's square."""
    out = lum.reconstruct(np.stack(sinos).astype(np.float32), theta, filter="ramp", threads=4)
    return out[:, K:-K, K:-K]


def iradon_ramp_times_term(sino, k):
    """The sinogram filtered as iradon filters it (its sampled ramp, padded
    to a power of two at least twice the detector), times term k."""
    n = sino.shape[1]
    P = max(64, int(2 ** np.ceil(np.log2(2 * n))))
    h = np.zeros(P)
    j = np.arange(1, P // 2 + 1, 2)
    h[0] = 0.25
    h[j] = -1 / (np.pi * j) ** 2
    h[-j] = h[j]
    H = 2 * np.real(np.fft.fft(h)) * term(np.fft.fftfreq(P), k)
    return np.fft.ifft(np.fft.fft(sino, P, axis=1) * H[None], axis=1).real[:, :n]


def twice_sampled(sino):
    """Linear interpolation at half elements: 2 n - 1 samples."""
    n = sino.shape[1]
    out = np.zeros((sino.shape[0], 2 * n - 1))
    out[:, ::2] = sino
    out[:, 1::2] = 0.5 * (sino[:, :-1] + sino[:, 1:])
    return out


def pixel_means_from_half_grid(img):
    """The pixel means on the original grid from a grid of half the pixel
    (2 N - 1 samples a side, every other one on an original centre)."""
    w = np.array([0.25, 0.5, 0.25])
    N = (img.shape[-1] + 1) // 2
    p = np.pad(img, ((0, 0), (1, 1), (1, 1)))
    return sum(w[a] * w[b] * p[:, a:a + 2 * N - 1:2, b:b + 2 * N - 1:2]
               for a in range(3) for b in range(3))


def term(f, k):
    return np.ones_like(f) if k == 0 else 2 * np.cos(2 * np.pi * k * f)


def noise_gram(terms, n=20001):
    f = np.linspace(0, 0.5, n)
    c = np.stack([term(f, k) for k in range(terms + 1)])
    return np.trapz(f ** 2 * c[:, None] * c[None], f, axis=-1)


def sinc2_noise(n=20001):
    f = np.linspace(0, 0.5, n)
    return np.trapz(f ** 2 * np.sinc(f) ** 4, f)


def sources(which, tmp):
    """(label, sinogram n_ang x n_det, reference, mask, theta)."""
    for w in which.split(","):
        if w == "analytic":
            import bench_accuracy as ba
            import metrics
            c = ba.Case(512, 360)
            x, y = metrics.conventional_points(512)
            m = metrics.disc(x, y, 512 / 2 - 1)
            for ph, label in (("shepp", "Shepp-Logan"), ("asym", "asymmetric")):
                yield (f"analytic {label} 512x360", c.sino[ph], c.raster("conventional", 512, 1.0)[ph],
                       m, c.theta)
        elif w == "ctsim":
            import ctsim_compare as cc
            for n, nv in ((367, 360), (727, 720)):
                for ph in ("shepp-logan", "herman"):
                    sino, ref = cc.simulate(ph, n, nv, tmp)
                    yield f"ctsim {ph} {n}x{nv}", sino, ref, cc.disc(n), np.arange(nv) * np.pi / nv
        elif w == "real":
            import real_ct as rc
            for name in rc.IMAGES:
                img, unit, sino = rc.cached_sinogram(name, 720)
                n = img.shape[0]
                y, x = np.mgrid[:n, :n] - n // 2
                # in HU, so that the figures read as real_ct.py's
                yield (f"real {name} {n}x720", sino * 1000 / unit, img * 1000 / unit,
                       np.hypot(x, y) <= n / 2.0 - 1, np.arange(720) * np.pi / 720)
        else:
            sys.exit(f"unknown source {w} (analytic, ctsim, real)")


def fit(A, ref, G=None, budget=None):
    """Least-squares weights; with G and budget, those whose noise w'Gw is
    at most budget."""
    if G is None:
        return np.linalg.lstsq(A, ref, rcond=None)[0]
    return capped_solve(A.T @ A, A.T @ ref, G, budget)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sources", default="analytic,ctsim,real")
    ap.add_argument("--terms", type=int, default=12)
    ap.add_argument("--filters", default="sinc2,butterworth")
    ap.add_argument("--angle-bins", action="store_true", help="also the best angle-dependent window")
    ap.add_argument("--iradon-variants", action="store_true",
                    help="also iradon with cubic interpolation and with the best window (see above)")
    ap.add_argument("--finer", action="store_true",
                    help="also the best window on a grid of half the pixel (see above)")
    ap.add_argument("--json", default=None)
    a = ap.parse_args()
    from skimage.transform import iradon
    lum = require_lumatra()
    K = a.terms
    G = noise_gram(K)
    budget = (0.99 * IRADON_NOISE_OVER_SINC2) ** 2 * sinc2_noise()
    f10 = np.linspace(0, 0.5, 11)
    rows, forms = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for label, sino, ref, m, theta in sources(a.sources, tmp):
            rmse = lambda img: float(np.sqrt(np.mean((img[m] - ref[m]) ** 2)))  # noqa: E731
            B = padded_reconstruct(lum, [taps(pad(sino, K), k) for k in range(K + 1)], theta, K)
            A = np.stack([b[m] for b in B], 1).astype(np.float64)
            forms.append((A.T @ A, A.T @ ref[m], float(ref[m] @ ref[m]), m.sum()))
            best = fit(A, ref[m])
            capped = fit(A, ref[m], G, budget)
            row = dict(source=label, iradon=rmse(iradon(sino.T, theta=np.degrees(theta))),
                       best=rmse_fit(A, best, ref[m]), best_at_iradon_noise=rmse_fit(A, capped, ref[m]),
                       best_noise=float(np.sqrt(best @ G @ best / sinc2_noise()) / IRADON_NOISE_OVER_SINC2),
                       window_best=[round(float(v), 3) for v in window(best, f10)],
                       window_at_iradon_noise=[round(float(v), 3) for v in window(capped, f10)])
            for flt in a.filters.split(","):
                row[flt] = rmse(lum.reconstruct(sino[None].astype(np.float32), theta, filter=flt)[0])
            if a.angle_bins:
                deg = np.degrees(theta) % 90
                deg = np.minimum(deg, 90 - deg)
                stack = []
                for lo, hi in zip(ANGLE_BINS[:-1], ANGLE_BINS[1:]):
                    sel = ((deg >= lo) & (deg < hi)).astype(np.float64)[:, None]
                    stack += [taps(pad(sino * sel, K), k) for k in range(K + 1)]
                Bb = padded_reconstruct(lum, stack, theta, K)
                Ab = np.stack([b[m] for b in Bb], 1).astype(np.float64)
                row["best_by_angle"] = rmse_fit(Ab, fit(Ab, ref[m]), ref[m])
            if a.iradon_variants:
                deg = np.degrees(theta)
                row["iradon_cubic"] = rmse(iradon(sino.T, theta=deg, interpolation="cubic"))
                Bi = [iradon(iradon_ramp_times_term(sino, k).T, theta=deg, filter_name=None)
                      for k in range(K + 1)]
                Ai = np.stack([b[m] for b in Bi], 1)
                row["iradon_best_window"] = rmse_fit(Ai, fit(Ai, ref[m]), ref[m])
            if a.finer and sino.shape[1] % 2 == 1:
                fine = twice_sampled(sino)
                # the element is half as long, so densities per new unit are halved
                Bf = pixel_means_from_half_grid(
                    2 * padded_reconstruct(lum, [taps(pad(fine, K), k) for k in range(K + 1)], theta, K))
                Af = np.stack([b[m] for b in Bf], 1).astype(np.float64)
                row["best_finer"] = rmse_fit(Af, fit(Af, ref[m]), ref[m])
                # its noise, from one Poisson draw as ctsim_compare.py makes
                # them, against iradon's from the same draw
                import ctsim_compare as cc
                ns = cc.noisy(sino, np.random.default_rng(cc.SEED))
                nf = twice_sampled(ns)
                Bn = pixel_means_from_half_grid(
                    2 * padded_reconstruct(lum, [taps(pad(nf, K), k) for k in range(K + 1)], theta, K))
                D = np.stack([b[m] for b in Bn], 1).astype(np.float64) - Af
                Nf = D.T @ D / D.shape[0]
                deg = np.degrees(theta)
                ir_noise = rmse_between(iradon(ns.T, theta=deg), iradon(sino.T, theta=deg), m)
                wf = capped_solve(Af.T @ Af, Af.T @ ref[m], Nf, (0.99 * ir_noise) ** 2)
                row["best_finer_at_iradon_noise"] = rmse_fit(Af, wf, ref[m])
                row["iradon_noise"] = ir_noise
            rows.append(row)
            print(f"{label:34s} iradon {row['iradon']:.5g} | best window {row['best']:.5g} "
                  f"({row['best'] / row['iradon']:.3f} x, noise {row['best_noise']:.2f} x iradon's) | "
                  f"at iradon's noise {row['best_at_iradon_noise']:.5g} "
                  f"({row['best_at_iradon_noise'] / row['iradon']:.3f} x)"
                  + (f" | by angle {row['best_by_angle']:.5g} ({row['best_by_angle'] / row['iradon']:.3f} x)"
                     if "best_by_angle" in row else "")
                  + (f" | iradon cubic {row['iradon_cubic']:.5g}, iradon best window "
                     f"{row['iradon_best_window']:.5g} ({row['iradon_best_window'] / row['iradon']:.3f} x)"
                     if "iradon_cubic" in row else "")
                  + (f" | finer grid {row['best_finer']:.5g} ({row['best_finer'] / row['iradon']:.3f} x), "
                     f"at iradon's noise {row['best_finer_at_iradon_noise']:.5g} "
                     f"({row['best_finer_at_iradon_noise'] / row['iradon']:.3f} x)"
                     if "best_finer" in row else "")
                  + " | " + " ".join(f"{flt} {row[flt]:.5g} ({row[flt] / row['iradon']:.3f} x)"
                                     for flt in a.filters.split(",")), flush=True)
            print(f"{'':34s} window at f = 0, 0.05 .. 0.5: best {row['window_best']}", flush=True)
            print(f"{'':34s} at iradon's noise {row['window_at_iradon_noise']}", flush=True)
    if len(rows) > 1:
        w = common_window(forms, [r["iradon"] for r in rows], G, budget)
        common = dict(source="one window for all", window=[round(float(v), 3) for v in window(w, f10)],
                      weights=[float(v) for v in w],
                      ratios={r["source"]: float(np.sqrt(max(quad(F, w), 0.0)) / r["iradon"])
                              for F, r in zip(forms, rows)},
                      noise=float(np.sqrt(w @ G @ w / sinc2_noise()) / IRADON_NOISE_OVER_SINC2))
        rows.append(common)
        print(f"one window for all, noise {common['noise']:.2f} x iradon's: "
              + ", ".join(f"{k} {v:.3f} x" for k, v in common["ratios"].items()), flush=True)
        print(f"{'':34s} window at f = 0, 0.05 .. 0.5: {common['window']}", flush=True)
    append_json(a.json, rows)


def quad(form, w):
    """Mean squared error of the weights w from a fit's quadratic form."""
    AtA, Atb, btb, n = form
    return (w @ AtA @ w - 2 * w @ Atb + btb) / n


def common_window(forms, iradon_rmse, G, budget, rounds=400):
    """Weights minimising max_s RMSE_s / iradon_s with w'Gw <= budget: the
    capped fit of a weighted sum of the sources' forms, the weights moved
    towards the worst source (multiplicative weights); the best round."""
    scaled = [(AtA / (n * r * r), Atb / (n * r * r)) for (AtA, Atb, _, n), r in zip(forms, iradon_rmse)]
    lam = np.full(len(forms), 1.0 / len(forms))
    best, best_w = np.inf, None
    for _ in range(rounds):
        AtA = sum(l * a for l, (a, _) in zip(lam, scaled))
        Atb = sum(l * b for l, (_, b) in zip(lam, scaled))
        w = capped_solve(AtA, Atb, G, budget)
        ratios = np.array([quad(F, w) / r ** 2 for F, r in zip(forms, iradon_rmse)])
        if ratios.max() < best:
            best, best_w = ratios.max(), w
        lam *= np.exp(20.0 * (ratios - ratios.max()) + 2.0 * ratios)
        lam /= lam.sum()
    return best_w


def capped_solve(AtA, Atb, G, budget):
    """The least-squares weights from normal equations, with the noise term's
    weight raised (bisection) until w'Gw <= budget."""
    w = np.linalg.lstsq(AtA, Atb, rcond=None)[0]
    if w @ G @ w <= budget:
        return w
    scale = np.trace(AtA) / np.trace(G)
    lo, hi = 0.0, 1.0
    while True:
        w = np.linalg.solve(AtA + hi * scale * G, Atb)
        if w @ G @ w <= budget:
            break
        hi *= 4
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        w = np.linalg.solve(AtA + mid * scale * G, Atb)
        lo, hi = (mid, hi) if w @ G @ w > budget else (lo, mid)
    return np.linalg.solve(AtA + hi * scale * G, Atb)


def rmse_between(a, b, m):
    return float(np.sqrt(np.mean((a[m] - b[m]) ** 2)))


def rmse_fit(A, w, ref):
    return float(np.sqrt(np.mean((A @ w - ref) ** 2)))


def window(w, f):
    return sum(w[k] * term(f, k) for k in range(len(w)))


if __name__ == "__main__":
    main()
