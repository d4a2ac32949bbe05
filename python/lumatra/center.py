"""Finding the rotation axis.

Two steps. A coarse estimate needs no reconstruction: the projection at 180
degrees is the mirror image of the one at 0 about the axis, so registering one
against the other's mirror gives the axis directly; a scan without such a pair
falls back on the centre of mass of each projection, which traces
axis + a*cos(theta) + b*sin(theta). Then one row is reconstructed at
candidate centres around the estimate, and the candidate whose slice has the
lowest histogram entropy wins (a wrong axis smears every edge into arcs,
which spreads the histogram), refined by a parabola through the best three.

Centres are in detector elements from element 0, the engine's convention:
element m of the projection at theta sees the line x*sin(theta) -
y*cos(theta) = m - center, so the projections at theta and theta + 180
degrees satisfy p180(m) = p0(2*center - m).
"""

from __future__ import annotations

import dataclasses
import math
from typing import Callable, Optional

import numpy as np


@dataclasses.dataclass
class CenterResult:
    coarse: float
    coarse_method: str  # "registration" or "centre of mass"
    candidates: np.ndarray
    values: np.ndarray  # sharpness measure of each candidate (lower is better)
    center: float
    images: list  # the candidate slices, for the contact sheet
    row: int


def _parabola_peak(y, i):
    """Sub-sample position of an extremum at index i from its neighbours."""
    if i <= 0 or i >= len(y) - 1:
        return float(i)
    a, b, c = y[i - 1], y[i], y[i + 1]
    den = a - 2 * b + c
    if den == 0:
        return float(i)
    return i + 0.5 * (a - c) / den


def register_opposite(p0, p180):
    """Axis from a pair of projections 180 degrees apart, (rows, n_det) each
    (or one row): the shift that best lays p0 over the mirrored p180."""
    p0 = np.atleast_2d(np.asarray(p0, np.float64))
    p180 = np.atleast_2d(np.asarray(p180, np.float64))
    n = p0.shape[-1]
    f = p180[:, ::-1]
    # Corrected projections are near zero beside the object, so zero padding
    # keeps the correlation linear; subtracting a mean would instead give
    # every shift a different overlap of background and bias the peak.
    a, b = p0, f
    m = 1 << (2 * n - 1).bit_length()
    cc = np.fft.irfft((np.fft.rfft(a, m) * np.conj(np.fft.rfft(b, m))).sum(axis=0), m)
    # cc[s] = sum_k a(k + s) b(k); shifts -(n-1)..n-1
    shifts = np.concatenate([np.arange(0, n), np.arange(-(n - 1), 0)])
    vals = np.concatenate([cc[:n], cc[m - (n - 1):]])
    order = np.argsort(shifts)
    shifts, vals = shifts[order], vals[order]
    i = int(np.argmax(vals))
    delta = shifts[0] + _parabola_peak(vals, i)
    return (n - 1 + delta) / 2.0


def centre_of_mass_fit(sinograms, theta):
    """Axis from the projections' centres of mass; sinograms (rows, n_angles,
    n_det) or (n_angles, n_det), theta in radians."""
    s = np.asarray(sinograms, np.float64)
    if s.ndim == 3:
        s = s.sum(axis=0)
    s = np.clip(s, 0, None)  # attenuation is never negative; noise below 0 only biases
    mass = s.sum(axis=1)
    ok = mass > 0.01 * mass.max() if mass.size and mass.max() > 0 else np.zeros(len(mass), bool)
    if ok.sum() < 3:
        raise ValueError("the projections are empty: no centre of mass to follow")
    m = (s[ok] * np.arange(s.shape[1])).sum(axis=1) / mass[ok]
    th = np.asarray(theta, np.float64)[ok]
    A = np.stack([np.ones_like(th), np.cos(th), np.sin(th)], axis=1)
    coef, *_ = np.linalg.lstsq(A, m, rcond=None)
    return float(coef[0])


def opposite_pair(theta, tolerance=None):
    """Indices (i, j) of the projections closest to 0 and 180 degrees apart,
    or None when no pair is within `tolerance` radians (default: a quarter of
    the mean angular step)."""
    th = np.asarray(theta, np.float64)
    if len(th) < 2:
        return None
    if tolerance is None:
        span = np.ptp(th)
        tolerance = 0.25 * span / max(len(th) - 1, 1)
    i = int(np.argmin(th))
    target = th[i] + math.pi
    j = int(np.argmin(np.abs(th - target)))
    if abs(th[j] - target) <= tolerance + 1e-12:
        return i, j
    return None


def entropy(image, lo, hi, bins=256):
    """Histogram entropy (nats) of the pixels inside the reconstruction circle,
    over a fixed range so candidates are compared on one scale."""
    img = np.asarray(image, np.float64)
    n0, n1 = img.shape
    yy, xx = np.ogrid[:n0, :n1]
    r = 0.95 * min(n0, n1) / 2.0
    inside = (yy - (n0 - 1) / 2.0) ** 2 + (xx - (n1 - 1) / 2.0) ** 2 <= r * r
    h, _ = np.histogram(np.clip(img[inside], lo, hi), bins=bins, range=(lo, hi))
    p = h[h > 0] / h.sum()
    return float(-(p * np.log(p)).sum())


def shifted(sinogram, shifts):
    """Copies of `sinogram` (n_angles, n_det) moved by each of `shifts`
    elements along the detector (out[k][:, m] = sinogram[:, m + shifts[k]]),
    by a phase ramp on a zero-padded transform: exact for the sampled
    signal, no interpolation blur that would favour whole-element shifts."""
    sino = np.asarray(sinogram, np.float64)
    n = sino.shape[-1]
    m = 1 << (2 * n - 1).bit_length()
    source = np.fft.rfft(sino, m)
    f = np.fft.rfftfreq(m)
    out = np.empty((len(shifts),) + sino.shape, np.float32)
    for k, d in enumerate(shifts):
        out[k] = np.fft.irfft(source * np.exp(2j * np.pi * f * d), m)[..., :n]
    return out


def search(sinogram, theta, start, half_width=4.0, step=0.5, fine_step=None,
           reconstruct: Optional[Callable] = None, **options):
    """Reconstructs `sinogram` (n_angles, n_det) at centres start-half_width ..
    start+half_width and returns (candidates, values, images, best). With
    `fine_step`, a second pass at that step around the first pass's best.

    By default every candidate goes through one plan made for a centre near
    `start`, in one call, each sinogram moved by the candidate's distance
    from that centre (the same slice as a plan made for the candidate);
    `reconstruct(sinograms, theta, centers)` replaces that."""
    sino = np.ascontiguousarray(sinogram, np.float32)
    plan = None
    if reconstruct is None:
        import lumatra

        base = float(np.round(start))
        plan = lumatra.Plan(sino.shape[0], sino.shape[1], theta=theta, center=base, **options)

        def reconstruct(s, th, centers):
            return plan.reconstruct(shifted(s, np.asarray(centers) - base))

    def run(cands):
        return list(np.asarray(reconstruct(sino, theta, cands)))

    try:
        cands = start + np.arange(-half_width, half_width + step / 2, step)
        imgs = run(cands)
        mid = imgs[len(imgs) // 2]
        lo, hi = np.percentile(mid, [0.1, 99.9])
        span = hi - lo if hi > lo else 1.0
        lo, hi = lo - 0.5 * span, hi + 0.5 * span
        vals = np.array([entropy(im, lo, hi) for im in imgs])
        i = int(np.argmin(vals))
        best = float(cands[0] + step * _parabola_peak(vals, i))
        if fine_step:
            fc = best + np.arange(-2 * step, 2 * step + fine_step / 2, fine_step)
            fimgs = run(fc)
            fvals = np.array([entropy(im, lo, hi) for im in fimgs])
            j = int(np.argmin(fvals))
            best = float(fc[0] + fine_step * _parabola_peak(fvals, j))
            cands = np.concatenate([cands, fc])
            vals = np.concatenate([vals, fvals])
            imgs = imgs + fimgs
            order = np.argsort(cands, kind="stable")
            cands, vals = cands[order], vals[order]
            imgs = [imgs[k] for k in order]
    finally:
        if plan is not None:
            plan.close()
    return cands, vals, imgs, best


def coarse_estimate(band, theta):
    """(centre, method) from a band of corrected sinograms (rows, n_angles,
    n_det)."""
    pair = opposite_pair(theta)
    if pair is not None:
        i, j = pair
        return register_opposite(band[:, i, :], band[:, j, :]), "registration"
    return centre_of_mass_fit(band, theta), "centre of mass"


def find_center(band, theta, row, half_width=4.0, step=0.5, fine_step=0.1,
                reconstruct=None, **options) -> CenterResult:
    """The whole search on a band of corrected sinograms (rows, n_angles,
    n_det); the middle of the band (averaged over the band, which the
    reconstruction's linearity allows and which lowers the noise) is the row
    reconstructed."""
    coarse, method = coarse_estimate(band, theta)
    sino = band.mean(axis=0, dtype=np.float64).astype(np.float32)
    n_det = band.shape[-1]
    start = min(max(coarse, 1.0), n_det - 2.0)
    cands, vals, imgs, best = search(sino, theta, start, half_width, step, fine_step,
                                     reconstruct=reconstruct, **options)
    return CenterResult(coarse, method, cands, vals, best, imgs, row)


def contact_sheet(result: CenterResult, path, thumb=192, columns=6):
    """A PNG of every candidate slice, labelled with its centre and value,
    the chosen one framed; one display window for all."""
    from PIL import Image, ImageDraw

    from .output import to_uint8, window, _temp_name
    import os

    imgs = result.images
    lo, hi = window(imgs[int(np.argmin(result.values))])
    n = len(imgs)
    cols = min(columns, n)
    rows = (n + cols - 1) // cols
    label_h = 26
    head_h = 22
    sheet = Image.new("L", (cols * (thumb + 4) + 4, head_h + rows * (thumb + label_h + 4) + 4), 0)
    draw = ImageDraw.Draw(sheet)
    draw.text((6, 5), f"row {result.row}: coarse {result.coarse:.2f} ({result.coarse_method}), "
                      f"chosen {result.center:.2f}; value = histogram entropy, lower is sharper",
              fill=255)
    best = int(np.argmin(np.abs(result.candidates - result.center)))
    for k, im in enumerate(imgs):
        r, c = divmod(k, cols)
        x = 4 + c * (thumb + 4)
        y = head_h + 4 + r * (thumb + label_h + 4)
        t = Image.fromarray(to_uint8(im, lo, hi), mode="L").resize((thumb, thumb), Image.BILINEAR)
        sheet.paste(t, (x, y))
        if k == best:
            draw.rectangle([x - 2, y - 2, x + thumb + 1, y + thumb + 1], outline=255, width=2)
        draw.text((x + 2, y + thumb + 2), f"c={result.candidates[k]:.2f}", fill=255)
        draw.text((x + 2, y + thumb + 13), f"H={result.values[k]:.4f}", fill=200)
    tmp = _temp_name(path)
    try:
        sheet.save(tmp, format="PNG")
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
