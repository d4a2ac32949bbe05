"""360-degree scans, half acquisition and the rotation axis found, on
synthetic scans whose axis and object are known."""

import math
import warnings

import numpy as np
import pytest

import lumatra
import lumatra.phantom as ph
from lumatra import center as C
from lumatra import rotation as R

from scan_fixtures import rmse_inside


def scan(n_det, center, n_ang, span_deg, endpoint=False, radius=None, noise=0.0, rows=1, seed=0,
         phantom=ph.asymmetric):
    """Sinograms (rows, angles, n_det) of a phantom of `radius` about an axis at
    `center`, attenuation at most about 2, with Gaussian noise of `noise`."""
    theta = np.arange(n_ang) * math.radians(span_deg) / (n_ang - 1 if endpoint else n_ang)
    if radius is None:
        radius = 0.5 * n_det - abs(center - n_det / 2) - 6
    rng = np.random.default_rng(seed)
    s = np.stack([ph.sinogram(phantom(radius * (1 - 0.03 * k)), theta, n_det, center)
                  for k in range(rows)]) / radius
    return (s + rng.normal(0, noise, s.shape)).astype(np.float32), theta, radius


# ---------------------------------------------------------------- angles

@pytest.mark.parametrize("n, span, endpoint, full", [(720, 360, False, True), (721, 360, True, True),
                                                     (180, 180, False, False),
                                                     (181, 180, True, False), (700, 350, False, False)])
def test_a_full_turn_is_told_from_the_angles(n, span, endpoint, full):
    theta = np.arange(n) * math.radians(span) / (n - 1 if endpoint else n)
    assert R.is_full_turn(theta) == full
    assert math.degrees(R.angle_span(theta)) == pytest.approx(span + (span / (n - 1) if endpoint else 0),
                                                              rel=1e-9)


def test_a_full_turn_with_the_axis_inside_uses_every_projection():
    s, theta, radius = scan(128, 64.5, 720, 360, radius=50, noise=0.05, phantom=ph.shepp_logan)
    truth = ph.rasterize(ph.shepp_logan(radius), 128) / radius
    full = lumatra.reconstruct(s[0], theta, 64.5, planning="estimate")
    half = lumatra.reconstruct(s[0, :360], theta[:360], 64.5, planning="estimate")
    e_full, e_half = rmse_inside(full, truth), rmse_inside(half, truth)
    assert e_full < 0.85 * e_half  # twice the projections: about 1/sqrt(2) of the noise


# ---------------------------------------------------------------- half acquisition

@pytest.mark.parametrize("axis", [30.5, 30.2, 225.5, 224.7, 12.0])
def test_a_half_acquisition_is_as_good_as_a_full_detector(axis):
    n = 256
    s, theta, _ = scan(n, axis, 720, 360, radius=200, noise=0.02, phantom=ph.shepp_logan)
    j = R.join_half_acquisition(s, theta, axis)
    width = j.sinograms.shape[-1]
    assert width >= 2 * (max(axis, n - 1 - axis) - 1)  # the slice holds the whole object
    # Joined over half a turn, or (an axis between elements and half-elements)
    # the whole turn weighted across the overlap.
    assert j.sinograms.shape[-2] == len(j.theta)
    assert R.angle_span(j.theta) == pytest.approx(math.pi if len(j.theta) == 360 else 2 * math.pi)
    half = lumatra.reconstruct(j.sinograms, j.theta, j.center, planning="estimate")[0]
    # The twin: the same object on a detector wide enough, axis in its middle.
    twin_s, _, _ = scan(width, j.center, 720, 360, radius=200, noise=0.02, phantom=ph.shepp_logan,
                        seed=1)
    twin = lumatra.reconstruct(twin_s, theta, j.center, planning="estimate")[0]
    truth = ph.rasterize(ph.shepp_logan(200), width) / 200
    e_half, e_twin = rmse_inside(half, truth), rmse_inside(twin, truth)
    assert e_half < 1.5 * e_twin, (e_half, e_twin)
    # Without joining, the far side of the object is seen over half the angles only
    # and the projections end abruptly next to the axis: 1.41-1.54 times the error.
    plain = lumatra.reconstruct(s, theta, axis, planning="estimate", size=width)[0]
    assert rmse_inside(plain, truth) > 1.3 * e_half


def element_means(image, theta, n_det, center, f=4):
    """Projections of `image` (its pixels squares) as an integrating detector
    measures them: every element the mean over its width, at an axis
    anywhere (the image projected at f times the resolution, each element
    the integral between its edges)."""
    N = image.shape[0]
    fine = np.ascontiguousarray(np.kron(image, np.ones((f, f))), np.float32)
    cf = f * (N // 2) + (f - 1) / 2.0
    p = np.asarray(lumatra.project(fine, theta, center=cf, n_det=f * N, planning="estimate"),
                   np.float64) / f
    cum = np.concatenate([np.zeros((len(theta), 1)), np.cumsum(p, axis=1)], axis=1)
    edges = np.arange(f * N + 1) - 0.5
    m = np.arange(n_det)
    lo, hi = (np.stack([np.interp(cf + f * (m - center + d), edges, row) for row in cum])
              for d in (-0.5, 0.5))
    return ((hi - lo) / f).astype(np.float32)


@pytest.mark.parametrize("fraction", [0.25, 0.1, 0.75])
def test_a_half_acquisition_between_elements_is_as_good_as_on_one(fraction):
    # A flat disc, whose slice near the axis is accurate enough to show the
    # join: moving the mirrored projections onto the direct ones' elements
    # (a phase ramp on projections cut inside the object) gave 5 times the
    # error there at a quarter element.
    N, n, whole = 160, 100, 20.0
    image = ph.rasterize([ph.Ellipse(0.0, 0.0, 0.45 * N, 0.4 * N, 0.0, 1.0)], N)
    theta = np.arange(360) * 2 * math.pi / 360
    yy, xx = np.mgrid[:N, :N] - N // 2
    r = np.hypot(yy, xx)
    errors = []
    for axis in (whole, whole + fraction):
        j = R.join_half_acquisition(element_means(image, theta, n, axis), theta, axis)
        rec = lumatra.reconstruct(j.sinograms, j.theta, j.center, planning="estimate", size=N)
        errors.append([np.sqrt(np.mean((rec - image)[m] ** 2)) for m in (r < N / 2 - 1, r < 12)])
    (whole_all, whole_near), (off_all, off_near) = errors
    assert off_all < 1.05 * whole_all, errors
    assert off_near < 1.2 * whole_near, errors


def test_the_overlap_is_blended_without_a_seam():
    # A flat object wider than the detector: the joined projection must be
    # flat across the overlap, whatever the two halves' edges.
    n, axis = 64, 10.5
    theta = np.arange(40) * 2 * math.pi / 40
    s = np.ones((40, n), np.float32)
    j = R.join_half_acquisition(s, theta, axis)
    a, b = j.overlap
    assert b - a + 1 == pytest.approx(2 * axis + 1, abs=1)
    np.testing.assert_allclose(j.sinograms, 1.0, atol=1e-5)


@pytest.mark.parametrize("theta, center, words", [
    (np.linspace(0, math.pi, 30, endpoint=False), 5.0, "360 degrees"),
    (np.linspace(0, 2 * math.pi, 30, endpoint=False), 70.0, "outside the detector"),
    (np.linspace(0, 2 * math.pi, 29, endpoint=False), 5.0, "29 angles")])
def test_joining_refuses_what_it_cannot_join(theta, center, words):
    with pytest.raises(ValueError, match=words):
        R.join_half_acquisition(np.zeros((30, 64), np.float32), theta, center)


@pytest.mark.parametrize("center, side", [(10.0, -1), (53.0, 1), (32.0, 0), (20.0, 0)])
def test_a_half_acquisition_is_recognised_from_the_axis(center, side):
    assert R.half_acquisition_side(center, 64, np.arange(90) * 4 * math.pi / 180) == side
    assert R.half_acquisition_side(center, 64, np.arange(90) * math.pi / 90) == 0  # half a turn


# ---------------------------------------------------------------- the axis

# (n_det, axis, angles, span, endpoint, noise): half and full turns, the axis
# in the middle, off it, and near an end (half acquisition).
AXIS_CASES = [
    (256, 131.5, 720, 360, False, 0.03),
    (256, 131.5, 721, 360, True, 0.03),
    (256, 145.3, 361, 180, True, 0.03),
    (256, 118.2, 360, 180, False, 0.03),
    (128, 57.75, 180, 180, False, 0.03),
    (256, 30.5, 720, 360, False, 0.03),
    (256, 30.2, 720, 360, False, 0.03),
    (256, 224.6, 720, 360, False, 0.03),
]


@pytest.mark.parametrize("n, axis, n_ang, span, endpoint, noise", AXIS_CASES)
def test_the_axis_is_found_within_a_quarter_element(n, axis, n_ang, span, endpoint, noise):
    half = min(axis, n - 1 - axis) < n / 4
    s, theta, _ = scan(n, axis, n_ang, span, endpoint, radius=200 if half else None, noise=noise,
                       rows=5)
    res = C.search_band(s, theta, 2, planning="estimate")
    assert res.center == pytest.approx(axis, abs=0.25), (res.coarse, res.center)
    assert res.coarse_method == "registration" and not res.warnings
    # The contact sheet frames the value printed, and no two labels agree.
    labels = [f"{c:.2f}" for c in res.candidates]
    assert len(set(labels)) == len(labels)
    assert f"{res.center:.2f}" in labels
    assert len(res.images) == len(res.candidates)


@pytest.mark.parametrize("views", [360, 720])
@pytest.mark.parametrize("dx, dy", [(0.2, 0.1), (0.0, 0.2), (-0.15, 0.15)])
def test_half_a_turn_finds_the_axis_of_an_object_off_it(views, dx, dy):
    # Half a turn registers its first projections with its last ones, a few
    # steps short of opposite; an object away from the axis moves across the
    # detector in those steps, which pulled the axis by up to 0.38 element
    # at 360 views (0.19 at 720).
    import dataclasses

    n, axis = 256, 128.3
    obj = [dataclasses.replace(e, x0=e.x0 + dx * n, y0=e.y0 + dy * n)
           for e in ph.asymmetric(0.25 * n)]
    theta = np.arange(views) * math.pi / views
    s = (ph.sinogram(obj, theta, n, axis, subsamples=4) / (0.25 * n)).astype(np.float32)
    res = C.search_band(s[np.newaxis], theta, 0, planning="estimate")
    assert res.center == pytest.approx(axis, abs=0.05)
    # With noise of about 1e4 counts a ray, nine rows as the tool takes them.
    noisy = s + np.random.default_rng(3).normal(0, 0.012, (9,) + s.shape).astype(np.float32)
    assert C.search_band(noisy, theta, 4, planning="estimate").center == pytest.approx(axis, abs=0.1)


@pytest.mark.parametrize("n, axis, n_ang, span, endpoint, noise",
                         [c for c in AXIS_CASES if min(c[1], c[0] - 1 - c[1]) >= c[0] / 4])
def test_the_sharpest_slice_agrees_with_the_registration(n, axis, n_ang, span, endpoint, noise):
    # Judged by the measure that suits the turn: blur for a full turn, the
    # histogram's spread for half a turn.
    s, theta, _ = scan(n, axis, n_ang, span, endpoint, noise=noise, rows=5)
    res = C.search_band(s, theta, 2, refine="image", planning="estimate")
    assert res.center == res.sharpest == pytest.approx(axis, abs=0.25)


def test_a_half_acquisition_keeps_the_registration_when_asked_for_the_sharpest():
    s, theta, _ = scan(256, 30.5, 720, 360, radius=200, noise=0.03, rows=3)
    res = C.search_band(s, theta, 1, refine="image", planning="estimate")
    assert res.half_acquisition and res.center == pytest.approx(30.5, abs=0.25)
    assert any("cannot judge" in w for w in res.warnings)


def test_the_centre_of_mass_is_the_fallback_without_opposite_projections():
    s, theta, _ = scan(128, 66.4, 90, 160, noise=0.0, rows=1)
    c, method, _ = C.registration_estimate(s, theta)
    assert method == "centre of mass" and c == pytest.approx(66.4, abs=0.1)


def test_an_axis_beyond_the_detector_is_reported_at_the_edge():
    # Opposite projections that only the last few elements could match.
    s, theta, _ = scan(128, 126.0, 360, 360, radius=60, rows=1)
    s = s[..., :118]  # the axis now lies beyond the last element
    c, _, at_edge = C.registration_estimate(s, theta, min_overlap=8)
    assert at_edge


def test_the_public_search_warns_and_checks():
    s, theta, _ = scan(96, 50.25, 181, 180, True, rows=3)
    res = lumatra.find_center(s, theta, band=3)
    assert res.center == pytest.approx(50.25, abs=0.1)
    res_deg = lumatra.find_center(s, np.degrees(theta), degrees=True, band=3)
    assert res_deg.center == pytest.approx(res.center)
    with pytest.warns(UserWarning, match="180 degrees assumed"):
        lumatra.find_center(s[0], None)
    bad = s.copy()
    bad[0, 0, 0] = np.nan
    for args, words in (((bad, theta), "not finite"), ((s, theta[:-1]), "181 angles"),
                        ((s[0, 0], theta), "expected")):
        with pytest.raises(ValueError, match=words):
            lumatra.find_center(*args)


def test_a_tilted_axis_is_found_row_by_row_and_fitted():
    rows, n = 24, 128
    theta = np.arange(361) * math.pi / 360
    axis = lambda r: 60.3 + 0.05 * r  # noqa: E731
    rng = np.random.default_rng(7)
    s = np.stack([ph.sinogram(ph.asymmetric(40), theta, n, axis(r)) / 40 for r in range(rows)])
    s = (s + rng.normal(0, 0.02, s.shape)).astype(np.float32)
    s[11] = rng.normal(0, 0.02, s[11].shape)  # one row with nothing in it
    line = C.centers_by_row(s, theta, rows=np.arange(1, rows, 2), band=1)
    assert line.slope == pytest.approx(0.05, abs=0.005)
    assert line.intercept == pytest.approx(60.3, abs=0.1)
    assert not line.used.all()  # the empty row was left out
    # Moved onto one axis, every row reconstructs as with its own.
    aligned = C.align_rows(s[:4], axis(np.arange(4)), 60.3)
    one = lumatra.reconstruct(aligned, theta, 60.3, planning="estimate")
    own = np.stack([lumatra.reconstruct(s[r], theta, axis(r), planning="estimate") for r in range(4)])
    assert np.abs(one - own)[:, 20:-20, 20:-20].max() < 0.02 * np.abs(own).max()


# ---------------------------------------------------------------- axes between elements

def _own_plans(sinos, theta, axes, **options):
    return np.stack([lumatra.reconstruct(s, theta, c, planning="estimate", **options)
                     for s, c in zip(sinos, axes)])


@pytest.mark.parametrize("options", [{"filter": "sinc2"}, {"filter": "pixelmean"},
                                     {"filter": "pixelmean", "grid": "native", "shift": (0.05, -0.03)}])
def test_a_slices_axis_shift_gives_the_slice_of_a_plan_at_that_axis(options):
    # Three slices: a pair whose two axes differ, and one alone.
    n, base = 96, 48.0
    theta = np.arange(180) * math.pi / 180
    shifts = np.array([0.3, -0.45, 0.5])
    sinos = np.stack([ph.sinogram(ph.asymmetric(36), theta, n, base + d, subsamples=4) / 36
                      for d in shifts]).astype(np.float32)
    with lumatra.Plan(180, n, theta=theta, center=base, planning="estimate", **options) as plan:
        got = plan.reconstruct(sinos, axis_shifts=shifts)
        inside = plan.circle_mask()
        assert np.array_equal(plan.reconstruct(sinos, axis_shifts=0.0), plan.reconstruct(sinos))
    own = _own_plans(sinos, theta, base + shifts, **options)
    assert np.abs(got - own)[:, inside].max() < 2e-5 * np.abs(own).max()


@pytest.mark.parametrize("options, shifts, words", [
    ({"mode": "faithful"}, [0.1, 0.1], "accurate mode only"),
    ({}, [0.1, 0.6], r"axis_shifts\[1\] = 0.6"),
    ({}, [np.nan, 0.0], "at most half an element"),
    ({}, [0.1, 0.2, 0.3], "3 values for 2 slices")])
def test_axis_shifts_the_engine_cannot_honour_are_refused(options, shifts, words):
    theta = np.arange(90) * math.pi / 90
    sinos = np.ones((2, 90, 64), np.float32)
    with lumatra.Plan(90, 64, theta=theta, planning="estimate", **options) as plan:
        with pytest.raises(lumatra.LumatraError, match=words):
            plan.reconstruct(sinos, axis_shifts=shifts)


@pytest.mark.parametrize("filter", ["sinc2", "pixelmean"])
def test_the_axis_searchs_candidates_are_the_slices_of_their_own_axes(filter):
    # The candidates lie between elements of the plan's axis; a sinogram
    # moved by a phase ramp loses what pixelmean continues above the
    # detector's Nyquist frequency (3 % of the peak off here), sinc2 less (0.15 %).
    n, axis = 96, 48.3
    theta = np.arange(180) * math.pi / 180
    sino = (ph.sinogram(ph.asymmetric(36), theta, n, axis, subsamples=4) / 36).astype(np.float32)
    cands, _, imgs, _ = C.search(sino, theta, axis, half_width=1.0, step=0.5, filter=filter,
                                 planning="estimate")
    own = _own_plans([sino] * len(cands), theta, cands, filter=filter)
    inside = lumatra.Plan(180, n, theta=theta, planning="estimate").circle_mask()
    assert np.abs(np.stack(imgs) - own)[:, inside].max() < 1e-4 * np.abs(own).max()


@pytest.mark.parametrize("text, value", [("60.5+0.01*row", (60.5, 0.01)), ("60.5 - 2e-3 * row", (60.5, -0.002)),
                                         ("-3+1*row", (-3.0, 1.0)), ("60.5", None), ("a+b*row", None),
                                         ("60.5+0.01*col", None)])
def test_a_centre_line_is_read_from_its_text(text, value):
    got = C.parse_center_line(text)
    assert got == (pytest.approx(value) if value else None)


def test_a_centre_file_gives_the_line_through_its_rows(tmp_path):
    p = tmp_path / "axes.txt"
    p.write_text("# row center\n0 50.0\n10 51.0\n20 52.0\n")
    line = C.read_center_file(str(p))
    assert (line.intercept, line.slope) == (pytest.approx(50.0), pytest.approx(0.1))
    p.write_text("1 2 3\n")
    with pytest.raises(ValueError, match="ROW CENTER"):
        C.read_center_file(str(p))


def _disc(radius):
    return [ph.Ellipse(0.0, 0.0, radius, radius, 0.0, 1.0)]  # the same from every side


@pytest.mark.parametrize("span, phantom, warns", [(360, ph.asymmetric, True), (360, ph.shepp_logan, True),
                                                  (180, ph.asymmetric, False), (180, ph.shepp_logan, False),
                                                  (360, _disc, False)])
def test_theta_none_on_a_full_turn_is_not_silent(span, phantom, warns):
    s, _, _ = scan(96, 49.3, 240, span, noise=0.02, rows=1, phantom=phantom)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        lumatra.reconstruct(s, planning="estimate")
    hit = [w for w in seen if "360 degrees" in str(w.message)]
    assert bool(hit) == warns
