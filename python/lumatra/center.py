"""Finding the rotation axis.

The projection at theta + 180 degrees is the mirror image about the axis of
the one at theta, so registering one against the other's mirror gives the
axis with no reconstruction: over the whole detector at whole elements
(scored by the normalised squared difference over the elements both see, so
a half acquisition, whose two share a few dozen, is found too), then to a
fraction of an element by moving one with a phase ramp. A full turn
registers every projection of its first half with its opposite; half a turn
its first projections with its last ones. A scan with neither falls back on
the centre of mass of each projection, which traces axis + a*cos(theta) +
b*sin(theta).

Then one row is reconstructed at candidate centres around that value, for
the contact sheet and for a choice by sharpness (refine="image", for scans
whose opposite projections do not agree, e.g. a sample that moved). The
per-row axes of a tilted axis and the line through them: `centers_by_row`.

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

from .output.previews import contact_sheet_png
from .opposites import parabola_peak, register_mirrored


@dataclasses.dataclass
class CenterResult:
    coarse: float
    coarse_method: str  # "registration" or "centre of mass"
    candidates: np.ndarray
    values: np.ndarray  # sharpness measure of each candidate (lower is better)
    center: float
    images: list  # the candidate slices, for the contact sheet
    row: int
    warnings: list = dataclasses.field(default_factory=list)
    sharpest: Optional[float] = None  # the sharpest candidate (the answer with refine="image")
    half_acquisition: bool = False  # candidates joined from both halves of a full turn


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
    delta = shifts[0] + parabola_peak(vals, i)
    return (n - 1 + delta) / 2.0


def centre_of_mass_fit(sinograms, theta):
    """Axis from the projections' centres of mass; sinograms (rows, n_angles,
    n_det) or (n_angles, n_det), theta in radians."""
    s = np.asarray(sinograms, np.float64)
    if s.ndim == 3:
        s = s.sum(axis=0)
    s = np.clip(s, 0, None)  # attenuation is never negative; noise below 0 only biases
    mass = s.sum(axis=1)
    if len(mass) < 3:
        raise ValueError(f"{len(mass)} angles and none opposite another: following the "
                         "projections' centre of mass needs three at least")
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
    over a fixed range so candidates are compared on one scale.

    Not skimage.measure.shannon_entropy: it counts distinct values, and the
    float pixels of a slice are nearly all distinct, so every candidate
    would score about log2 of its pixel count."""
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
    signal, no interpolation blur that would favour whole-element shifts.
    (scipy.ndimage.fourier_shift gives the same float32 values but builds a
    ramp for the angle axis too: twice the time, 1.7 against 3.6 ms for
    361 x 512 on this project's test machine.)"""
    sino = np.asarray(sinogram, np.float64)
    n = sino.shape[-1]
    m = 1 << (2 * n - 1).bit_length()
    source = np.fft.rfft(sino, m)
    f = np.fft.rfftfreq(m)
    out = np.empty((len(shifts),) + sino.shape, np.float32)
    for k, d in enumerate(shifts):
        out[k] = np.fft.irfft(source * np.exp(2j * np.pi * f * d), m)[..., :n]
    return out


def split_shifts(shifts):
    """(whole, fraction) with shifts = whole + fraction, whole integers and
    |fraction| <= 1/2: a move by whole elements, and the rest for the
    engine's axis_shifts."""
    d = np.asarray(shifts, np.float64)
    whole = np.round(d)
    return whole.astype(np.int64), d - whole


def rows_moved_whole(sinograms, whole):
    """Sinograms (rows, n_angles, n_det), row k moved by whole[k] (an
    integer) elements: out[k][:, m] = sinograms[k][:, m + whole[k]], zero
    where that lies off the detector."""
    s = np.asarray(sinograms, np.float32)
    n = s.shape[-1]
    out = np.zeros(s.shape, np.float32)
    for k, w in enumerate(whole):
        w = int(w)
        lo, hi = max(0, -w), min(n, n - w)
        if hi > lo:
            out[k][..., lo:hi] = s[k][..., lo + w:hi + w]
    return out


def moved_whole(sinogram, whole):
    """Copies of `sinogram` (n_angles, n_det) moved by each of `whole`
    (integers) elements, as rows_moved_whole moves rows."""
    s = np.asarray(sinogram, np.float32)
    return rows_moved_whole(np.broadcast_to(s, (len(whole),) + s.shape), whole)


def search(sinogram, theta, start, half_width=4.0, step=0.5, fine_step=None,
           reconstruct: Optional[Callable] = None, score: Optional[Callable] = None,
           **options):
    """Reconstructs `sinogram` (n_angles, n_det) at centres start-half_width ..
    start+half_width (`start` itself among them) and returns (candidates,
    values, images, best): `score(image)` of each (lower is sharper; the
    histogram entropy by default), best the lowest. With `fine_step`, a
    second pass at that step around the first pass's best.

    By default every candidate goes through one plan made for a centre near
    `start`, in one call, each sinogram moved by the candidate's distance
    from that centre (the same slice as a plan made for the candidate: by
    whole elements and the engine's axis shifts in the accurate mode, by a
    phase ramp in the faithful one); `reconstruct(sinograms, theta,
    centers)` replaces that."""
    sino = np.ascontiguousarray(sinogram, np.float32)
    plan = None
    if reconstruct is None:
        from ._core import Plan

        base = float(np.round(start))
        plan = Plan(sino.shape[0], sino.shape[1], theta=theta, center=base, **options)

        if options.get("mode", "accurate") == "accurate":
            def reconstruct(s, th, centers):
                # Whole elements by moving the sinogram, the rest by moving
                # the samples' places in the engine: exact also for filters
                # that continue the spectrum above the detector's Nyquist
                # frequency, which a phase ramp on the sinogram loses.
                whole, fraction = split_shifts(np.asarray(centers, np.float64) - base)
                return plan.reconstruct(moved_whole(s, whole), axis_shifts=fraction)
        else:
            def reconstruct(s, th, centers):
                return plan.reconstruct(shifted(s, np.asarray(centers) - base))

    def run(cands):
        return list(np.asarray(reconstruct(sino, theta, cands)))

    try:
        k = int(math.floor(half_width / step + 1e-9))
        cands = start + step * np.arange(-k, k + 1)
        imgs = run(cands)
        if score is None:
            mid = imgs[len(imgs) // 2]
            lo, hi = np.percentile(mid, [0.1, 99.9])
            span = hi - lo if hi > lo else 1.0
            lo, hi = lo - 0.5 * span, hi + 0.5 * span

            def score(im):
                return entropy(im, lo, hi)
        vals = np.array([score(im) for im in imgs])
        i = int(np.argmin(vals))
        best = float(cands[i])
        if fine_step:
            kf = int(round(step / fine_step))
            fc = best + fine_step * np.arange(-kf, kf + 1)
            fc = fc[np.abs(fc - best) > 1e-9]
            fimgs = run(fc)
            fvals = np.array([score(im) for im in fimgs])
            cands = np.concatenate([cands, fc])
            vals = np.concatenate([vals, fvals])
            imgs = imgs + fimgs
            order = np.argsort(cands, kind="stable")
            cands, vals = cands[order], vals[order]
            imgs = [imgs[k] for k in order]
            near = np.flatnonzero(np.abs(cands - best) <= step + 1e-9)
            j = int(near[np.argmin(vals[near])])
            # Near its minimum the score is flat and its noise decides the
            # lowest candidate: the candidate nearest the vertex of the
            # parabola through the fine pass's scores is the steadier choice.
            if len(near) >= 5 and np.all(np.isfinite(vals[near])):
                a2, a1, _ = np.polyfit(cands[near] - best, vals[near], 2)
                if a2 > 0:
                    vertex = best - a1 / (2 * a2)
                    j = int(near[np.argmin(np.abs(cands[near] - vertex))])
            best = float(cands[j])
    finally:
        if plan is not None:
            plan.close()
    return cands, vals, imgs, best


def opposite_pairs(theta):
    """Which projections to register against which, and how far apart in
    angle each pair's two are from exactly 180 degrees.

    A full turn: every projection of the first half turn (indices `direct`)
    with the projection 180 degrees on (at angles `targets`, interpolated
    between its neighbours), mismatch 0. Half a turn: the first five
    projections with the last five, whose mirror images lie up to five
    steps and a half from them (`targets` None, `opposite` an index). Returns a list of dicts
    with keys direct, opposite, targets, mismatch."""
    from . import rotation as _rot

    th = np.asarray(theta, np.float64)
    if _rot.is_full_turn(th):
        half = np.flatnonzero(th < th.min() + math.pi - 1e-9)
        return [dict(direct=half, opposite=None, targets=th[half] + math.pi, mismatch=0.0)]
    if len(th) < 2:
        return []
    order = np.argsort(th, kind="stable")
    step = np.ptp(th) / max(len(th) - 1, 1)
    pairs = []
    for i in order[:5]:
        for j in order[::-1][:5]:
            mismatch = th[i] - (th[j] - math.pi)
            # Within a few steps, and a few degrees: farther from opposite
            # the two show different sides of the object.
            if i != j and abs(mismatch) <= min(5.5 * step, math.radians(10)) + 1e-12:
                pairs.append(dict(direct=np.array([i]), opposite=np.array([j]), targets=None,
                                  mismatch=float(mismatch)))
    return pairs


def _pair_rows(band, theta, pair):
    """(direct, opposite) rows of every row of the band for one pair."""
    from . import rotation as _rot

    d = band[:, pair["direct"], :]
    if pair["targets"] is not None:
        o = _rot.opposite_projection(band, theta, pair["targets"])
    else:
        o = band[:, pair["opposite"], :]
    n = band.shape[-1]
    return d.reshape(-1, n), np.asarray(o, np.float64).reshape(-1, n)


def coarse_estimate(band, theta):
    """(centre, method) from a band of corrected sinograms (rows, n_angles,
    n_det)."""
    c, method, _ = registration_estimate(band, theta)
    return c, method


MIN_ELEMENTS = 16  # the registration's least overlap (8) on each side of the axis


def _check_usable(band, theta):
    """Refuses (ValueError) data no axis can be found on: a detector too
    narrow to match anything over, fewer than two angles, values that are
    not finite, and projections with nothing along the detector (zero, or
    the same value at every element: every axis fits them alike)."""
    n_det = band.shape[-1]
    if n_det < MIN_ELEMENTS:
        raise ValueError(f"a detector of {n_det} elements is too narrow to find the axis on "
                         f"(at least {MIN_ELEMENTS})")
    if band.shape[-2] < 2 or len(np.asarray(theta)) < 2:
        raise ValueError(f"{band.shape[-2]} angle(s): the axis is found from projections seen "
                         "from different sides, at least two")
    if not np.all(np.isfinite(band)):
        raise ValueError("the sinograms hold values that are not finite")
    scale = float(np.abs(band).max()) if band.size else 0.0
    if scale == 0.0:
        raise ValueError("the sinograms are zero everywhere: there is nothing to find the axis on")
    along = np.ptp(band, axis=-1)  # each projection's range along the detector
    if float(along.max()) <= 1e-6 * scale:
        raise ValueError("every projection has the same value at every element (constant data): "
                         "any axis fits it, so none is found")


def registration_estimate(band, theta, min_overlap=None):
    """(centre, method, at_edge) by registering opposite projections over
    the whole detector, every row of the band together; a scan with no
    opposite projections falls back on the centres of mass."""
    band = np.asarray(band, np.float64)
    if band.ndim == 2:
        band = band[np.newaxis]
    _check_usable(band, theta)
    pairs = opposite_pairs(theta)
    if not pairs:
        return centre_of_mass_fit(band, theta), "centre of mass", False
    est, edges, mism = [], [], []
    for pair in pairs:
        c, _, edge = register_mirrored(*_pair_rows(band, theta, pair), min_overlap)
        est.append(c)
        edges.append(edge)
        mism.append(pair["mismatch"])
    # Half a turn: the first projections with the last ones, a step or more
    # from exactly opposite. The object turns by that mismatch between the
    # two, and the match moves with it by half the distance the content
    # travels along the detector in that angle (on exact data a sixth of an
    # element at 360 views on a head CT, 0.4 on an object off the axis),
    # so each pair's estimate is corrected by the content's speed, measured
    # by registering projections a few steps apart (with no mirror, which
    # needs no axis) at both ends of the turn.
    mism = np.asarray(mism)
    est = np.asarray(est)
    if np.any(np.abs(mism) > 1e-12):
        est = est - 0.5 * _content_speed(band, theta) * mism
    return float(np.mean(est)), "registration", any(edges)


def _content_speed(band, theta, span=math.radians(2.0)):
    """How fast (elements per radian) a half turn's content moves along the
    detector at its first angle, from the projections a few steps (about
    `span`) after the first and before the last: the projection at theta +
    180 degrees moving at -v as the one at theta moves at v, the two ends'
    mean is the speed at the turn's seam."""
    th = np.asarray(theta, np.float64)
    order = np.argsort(th, kind="stable")
    n_det = band.shape[-1]
    step = np.ptp(th) / max(len(th) - 1, 1)
    k = int(min(max(1, round(span / step)), (len(th) - 1) // 2))
    if k < 1:
        return 0.0

    def speed(i, j):  # b(m) = a(m + t) for a = projection i, b = projection j
        a = band[:, i, :].reshape(-1, n_det)
        b = band[:, j, :].reshape(-1, n_det)[:, ::-1]  # register_mirrored mirrors it back
        c, _, _ = register_mirrored(a, b)
        return -(2 * c - (n_det - 1)) / (th[j] - th[i])

    try:
        return 0.5 * (speed(order[0], order[k]) - speed(order[-1 - k], order[-1]))
    except ValueError:  # nothing to register
        return 0.0


def image_sharpness(image, full_turn, lo=None, hi=None):
    """How sharp a candidate slice is (lower is better). A wrong axis blurs
    a full-turn slice (each point becomes a ring), which lowers the energy
    of its gradient: its negative is the score. A half-turn slice is not
    blurred but has its phases scrambled (every Fourier magnitude stays, so
    no energy can tell); its edges become arcs that spread its histogram,
    whose entropy over the fixed range lo..hi is the score. Noise enters
    both alike at every candidate, since moving a sinogram does not change
    its noise."""
    img = np.asarray(image, np.float64)
    if not full_turn:
        return entropy(img, lo, hi)
    n0, n1 = img.shape
    yy, xx = np.ogrid[:n0, :n1]
    r = 0.45 * min(n0, n1)
    inside = (yy - (n0 - 1) / 2.0) ** 2 + (xx - (n1 - 1) / 2.0) ** 2 <= r * r
    gy, gx = np.gradient(img)
    return -float(((gx * gx + gy * gy)[inside]).sum())


def search_band(band, theta, row, half_width=4.0, step=0.5, fine_step=0.1,
                reconstruct=None, refine="registration", **options) -> CenterResult:
    """The whole search on a band of corrected sinograms (rows, n_angles,
    n_det): registration over the whole detector, refined to a fraction of
    an element; then one row (the band's mean, which the reconstruction's
    linearity allows and which lowers the noise) is reconstructed at
    candidates around it for the contact sheet. With refine="image" the
    sharpest candidate is the answer instead (for scans whose opposite
    projections do not match, e.g. a sample that moved)."""
    from . import rotation as _rot

    band = np.asarray(band, np.float32)
    if band.ndim == 2:
        band = band[np.newaxis]
    coarse, method, at_edge = registration_estimate(band, theta)
    n_det = band.shape[-1]
    warnings = []
    if at_edge:
        warnings.append(f"the best match of the opposite projections ({coarse:.2f}) needs the "
                        "smallest overlap the search allows: the axis may lie outside the detector")
    sino = band.mean(axis=0, dtype=np.float64).astype(np.float32)
    start = min(max(coarse, 1.0), n_det - 2.0)
    full = _rot.is_full_turn(theta)
    half_acquisition = reconstruct is None and bool(_rot.half_acquisition_side(start, n_det, theta))
    if half_acquisition:
        # A half acquisition's own row shows half the object: candidates are
        # shown joined from both halves of the turn. Their sharpness does not
        # judge the axis (the join itself, and with it the object's width,
        # changes with the axis), so the registration's value stands.
        side = _rot.join_half_acquisition(sino, theta, start).sinograms.shape[-1] + 2

        def reconstruct(s, th, centers, _opts=dict(options, size=side)):
            from ._core import reconstruct as _reconstruct

            out = []
            for c in centers:
                if not 0 <= c <= s.shape[-1] - 1:
                    # No join about an axis off the detector: a blank candidate.
                    out.append(np.zeros((side, side), np.float32))
                    continue
                j = _rot.join_half_acquisition(s, th, c)
                out.append(_reconstruct(j.sinograms, theta=j.theta, center=j.center,
                                        **_opts))
            return out
        full = False
        if refine == "image" and method == "registration":
            warnings.append("the sharpest slice cannot judge a half acquisition's axis (the "
                            "joined width changes with it): the registration's value is kept")
            refine = "registration"
    score = None
    if full:
        def score(im):
            return image_sharpness(im, True)
    cands, vals, imgs, best = search(sino, theta, start, half_width, step, fine_step,
                                     reconstruct=reconstruct, score=score, **options)
    by_image = refine == "image" or method != "registration"
    center = best if by_image else coarse
    if by_image:
        if abs(best - cands.min()) < 1e-9 or abs(best - cands.max()) < 1e-9:
            warnings.append(f"the sharpest candidate {best:.2f} lies at the edge of the range "
                            f"searched ({cands.min():.2f}..{cands.max():.2f}); search wider")
    res = CenterResult(coarse, method, cands, vals, center, imgs, row, warnings, best,
                       half_acquisition)
    return _with_chosen(res)


def _with_chosen(res):
    """Candidates made distinct at the labels' precision (the fine pass
    repeats some of the coarse pass's), keeping the one reported."""
    keys = np.round(res.candidates, 2)
    chosen = int(np.argmin(np.abs(res.candidates - res.center)))
    keep = []
    seen = {}
    for k, key in enumerate(keys):
        if key in seen:
            if k == chosen:
                keep[seen[key]] = k
            continue
        seen[key] = len(keep)
        keep.append(k)
    res.candidates = res.candidates[keep]
    res.values = res.values[keep]
    res.images = [res.images[k] for k in keep]
    return res


# ---------------------------------------------------------------- a tilted axis

@dataclasses.dataclass
class CenterLine:
    """The axis of every row as a straight line, center(row) = intercept +
    slope * row (rows of the scan as read, centres in detector elements)."""

    intercept: float
    slope: float
    rows: np.ndarray  # rows measured
    centers: np.ndarray  # their axes
    used: np.ndarray  # True for the rows the line was fitted to

    def __call__(self, row):
        return self.intercept + self.slope * np.asarray(row, np.float64)

    def __str__(self):
        return f"{self.intercept:.4f}{self.slope:+.6f}*row"


def fit_center_line(rows, centers):
    """A straight line through per-row axes, refitted once without the rows
    more than 4 robust deviations (and at least a quarter element) off the
    first fit, so one row with no contrast does not tilt the axis."""
    r = np.asarray(rows, np.float64)
    c = np.asarray(centers, np.float64)
    if len(r) < 2:
        return CenterLine(float(c[0]), 0.0, r, c, np.ones(len(r), bool))
    A = np.stack([np.ones_like(r), r], axis=1)
    coef, *_ = np.linalg.lstsq(A, c, rcond=None)
    res = c - A @ coef
    spread = max(1.4826 * np.median(np.abs(res)), 0.0625)
    used = np.abs(res) <= 4 * spread
    if used.sum() >= 2 and not used.all():
        coef, *_ = np.linalg.lstsq(A[used], c[used], rcond=None)
    return CenterLine(float(coef[0]), float(coef[1]), r, c, used)


def centers_by_row(sinograms, theta, rows=None, n_rows=5, band=5):
    """The axis measured on `n_rows` rows spread over the sinograms (rows,
    angles, n_det) (or the given `rows`), each by registration on a band of
    `band` rows around it, and the straight line through them."""
    s = np.asarray(sinograms)
    total = s.shape[0]
    if rows is None:
        k = min(n_rows, total)
        edge = min(band // 2, (total - 1) // 2)
        rows = np.unique(np.linspace(edge, total - 1 - edge, k).round().astype(int))
    rows = np.asarray(rows, int)
    found = []
    for r in rows:
        r0 = max(0, r - band // 2)
        r1 = min(total, r0 + band)
        found.append(registration_estimate(np.asarray(s[r0:r1], np.float64), theta)[0])
    return fit_center_line(rows, found)


def parse_center_line(text):
    """'A+B*row' (or 'A-B*row', spaces allowed) -> (A, B); None if the text
    is not of that form."""
    import re

    m = re.fullmatch(r"\s*([-+]?[0-9.eE+-]*[0-9.])\s*([-+])\s*([0-9.eE+-]+)\s*\*\s*row\s*", str(text))
    if not m:
        return None
    try:
        a, b = float(m.group(1)), float(m.group(3))
    except ValueError:
        return None
    if not (math.isfinite(a) and math.isfinite(b)):
        return None
    return a, (b if m.group(2) == "+" else -b)


def read_center_file(path):
    """Per-row axes from a text file: lines 'ROW CENTER' (# comments) ->
    the CenterLine through them (two or more rows), or one 'CENTER'."""
    try:
        v = np.loadtxt(path, dtype=np.float64, ndmin=2, comments="#")
    except (OSError, ValueError) as e:
        raise ValueError(f"cannot read axes from {path}: {e}") from None
    if v.size == 1:
        return CenterLine(float(v.ravel()[0]), 0.0, np.zeros(1), v.ravel(), np.ones(1, bool))
    if v.ndim != 2 or v.shape[1] != 2 or len(v) < 2 or not np.all(np.isfinite(v)):
        raise ValueError(f"{path} should hold lines 'ROW CENTER' (two or more), or one centre")
    return fit_center_line(v[:, 0], v[:, 1])


def align_rows(sinograms, centers, target):
    """Sinograms (rows, angles, n_det) moved, row by row, so that each row's
    axis `centers[k]` comes to `target` (one plan then serves a tilted axis):
    out[k][:, m] = sinograms[k][:, m + centers[k] - target], fractions of an
    element by a phase ramp. That loses what a filter continues above the
    detector's Nyquist frequency (pixelmean); in the accurate mode the exact
    way is whole elements here and the rest for the engine:
    ``whole, rest = split_shifts(centers - target)``, then
    ``plan.reconstruct(rows_moved_whole(sinograms, whole), axis_shifts=rest)``
    (what the tool does, `stages.engine_takes_tilt`)."""
    from .opposites import shift_rows

    s = np.asarray(sinograms, np.float32)
    out = np.empty_like(s)
    for k, c in enumerate(np.broadcast_to(np.asarray(centers, np.float64), (s.shape[0],))):
        d = float(c - target)
        whole = int(math.floor(d))
        moved = shift_rows(s[k], d - whole) if d != whole else s[k]
        out[k] = 0.0
        n = s.shape[-1]
        lo, hi = max(0, -whole), min(n, n - whole)
        if hi > lo:
            out[k][:, lo:hi] = moved[:, lo + whole:hi + whole]
    return out


def find_center(sinograms, theta=None, *, degrees=None, row=None, band=9, search=4.0,
                step=0.5, refine="registration", contact_sheet=None, **options) -> CenterResult:
    """The rotation axis of corrected sinograms, in detector elements from
    element 0.

    >>> res = lumatra.find_center(sinograms, theta)   # (rows, angles, n_det) or (angles, n_det)
    >>> res.center, res.warnings

    Opposite projections are registered over the whole detector (every
    projection of a full turn with its opposite, the first and last ones of
    half a turn; a half acquisition's few dozen shared elements are enough),
    on `band` rows around `row` (default the middle), and refined to a
    fraction of an element. Candidate slices `search` elements either side,
    `step` apart (and a fifth of that near the best), are reconstructed for
    `contact_sheet` (a PNG path) and ranked by sharpness; `refine="image"`
    takes the sharpest as the answer. `theta` in radians (degrees with
    `degrees=True`); None means equal steps over 180 degrees, with a warning.
    Other keywords go to the plan (mode, filter, threads, ...).

    Returns a `CenterResult`: `center`, `coarse` and its method,
    `candidates` and their `values`, `warnings` (also issued as Python
    warnings): the best match at the edge of the range searched."""
    import warnings as _warnings

    from . import _hints
    from ._core import LumatraError, as_float32, check_option_names, checked_angles

    # LumatraError (a ValueError) for every refusal, as the other faces give.
    s = as_float32(sinograms, "the sinograms")
    if s.ndim == 2:
        s = s[np.newaxis]
    if s.ndim != 3 or 0 in s.shape:
        raise LumatraError(f"sinograms of shape {s.shape}; expected (rows, angles, n_det) or "
                           "(angles, n_det)")
    check_option_names("find_center", options)
    n_rows, n_ang, n_det = s.shape
    if theta is None:
        _warnings.warn(f"no angles given: {n_ang} equal steps over 180 degrees assumed", stacklevel=2)
        theta = np.arange(n_ang) * np.pi / n_ang
        degrees = None
    th = checked_angles(theta, n_ang, degrees, n_det)
    if degrees:
        th = np.radians(th)
    if not np.all(np.isfinite(s)):
        raise LumatraError("the sinograms hold values that are not finite "
                           "(correct.repair_invalid mends them)", LumatraError.DATA)
    row = n_rows // 2 if row is None else int(row)
    if not 0 <= row < n_rows:
        raise LumatraError(f"row {row} is outside the sinograms' rows 0..{n_rows - 1}")
    r0 = max(0, row - band // 2)
    r1 = min(n_rows, r0 + max(1, band))
    hint = ""
    if _hints.looks_like_counts(s[r0:r1]):
        hint = ("the sinograms look like intensities (counts or transmission), not line "
                "integrals: take -ln(I/I0) first (lumatra.correct)")
    elif _hints.looks_transposed(s[row]):
        hint = ("the sinograms look like (n_det, n_angles), as scikit-image's radon returns "
                "them: pass them transposed (sino.T)")
    if hint:
        _hints.warn(hint)
    options.setdefault("planning", "estimate")
    try:
        with _warnings.catch_warnings():
            # The angles and the data were looked at above, once.
            _warnings.simplefilter("ignore", _hints.LumatraWarning)
            res = search_band(s[r0:r1], th, row, half_width=search, step=step,
                              fine_step=step / 5, refine=refine, **options)
    except LumatraError:
        raise
    except ValueError as e:
        raise LumatraError(f"no axis found: {e}" + (f"; {hint}" if hint else "")) from None
    for w in res.warnings:
        _warnings.warn(w, stacklevel=2)
    if contact_sheet is not None:
        contact_sheet_png(res, contact_sheet)
    return res


contact_sheet = contact_sheet_png  # the tool's name for it
