"""What a new caller gets wrong without an error: angles in the other unit,
raw counts for line integrals, scikit-image's sinogram orientation. Each is
caught as the command-line tool catches it in a scan: a LumatraWarning, or a
refusal where the caller said exactly what the data are; and the right data
pass without a word."""

import warnings

import numpy as np
import pytest

import lumatra
from lumatra import phantom

N = 96
OPTS = {"planning": "estimate", "threads": 2}


@pytest.fixture(scope="module")
def scan():
    """Line integrals of a Shepp-Logan phantom over 180 degrees, the angles
    in degrees, and the raster they come from."""
    deg = np.arange(120) * 1.5
    p = phantom.shepp_logan(0.4 * N)
    sino = phantom.sinogram(p, np.radians(deg), N).astype(np.float32)
    return sino, deg, phantom.rasterize(p, N)


def _correlation(a, b):
    return float(np.corrcoef(np.ravel(a), np.ravel(b))[0, 1])


def _quiet(call):
    """The call's result and the LumatraWarnings it gave."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = call()
    return out, [str(w.message) for w in seen if issubclass(w.category, lumatra.LumatraWarning)]


# Each face that takes angles, called with (sinogram, angles, degrees=...).
def _reconstruct(s, th, **kw):
    return lumatra.reconstruct(s, th, **OPTS, **kw)


def _plan(s, th, **kw):
    with lumatra.Plan(*s.shape, th, **OPTS, **kw) as plan:
        return plan.reconstruct(s)


def _projections(s, th, **kw):
    return lumatra.reconstruct_projections(s[:, None, :], None, th, **OPTS, **kw)[0]


def _project(s, th, **kw):
    return lumatra.project(np.zeros((N, N), np.float32), th, **OPTS, **kw)


def _iterative(s, th, **kw):
    return lumatra.iterative(s, th, method="sirt", iterations=1, **OPTS, **kw)


def _find_center(s, th, **kw):
    return lumatra.find_center(s, th, band=1, **OPTS, **kw)


FACES = [_reconstruct, _plan, _projections, _project, _iterative, _find_center]


@pytest.mark.parametrize("face", FACES, ids=lambda f: f.__name__.strip("_"))
def test_degrees_passed_as_radians_warn_and_refuse_when_strict(scan, face):
    sino, deg, _ = scan
    _, said = _quiet(lambda: face(sino, deg))
    assert len(said) == 1 and "look like degrees" in said[0] and "degrees=True" in said[0]
    with pytest.raises(lumatra.LumatraError, match="look like degrees"):
        face(sino, deg, degrees=False)
    _, said = _quiet(lambda: face(sino, np.radians(deg)))
    assert said == []
    _, said = _quiet(lambda: face(sino, deg, degrees=True))
    assert said == []


@pytest.mark.parametrize("face", [_reconstruct, _project], ids=["reconstruct", "project"])
def test_radians_passed_as_degrees_warn(scan, face):
    sino, deg, _ = scan
    _, said = _quiet(lambda: face(sino, np.radians(deg), degrees=True))
    assert len(said) == 1 and "look like radians" in said[0]


def test_the_warning_points_at_the_callers_line(scan):
    sino, deg, _ = scan
    with pytest.warns(lumatra.LumatraWarning) as seen:
        lumatra.reconstruct(sino, deg, **OPTS)
    assert seen[0].filename == __file__


def test_the_unit_warning_marks_a_result_that_is_wrong(scan):
    # Why the warning matters: the slice is garbage, the right one is not.
    sino, deg, truth = scan
    wrong, _ = _quiet(lambda: lumatra.reconstruct(sino, deg, **OPTS))
    right = lumatra.reconstruct(sino, deg, degrees=True, **OPTS)
    assert _correlation(right, truth) > 0.95
    assert _correlation(wrong, truth) < 0.7


def _counts(sino):
    return np.round(4000 * np.exp(-sino / sino.max() * 2)).astype(np.uint16)


@pytest.mark.parametrize("make", [
    _counts,
    lambda s: _counts(s).astype(np.float32),
    lambda s: np.exp(-s / s.max() * 2).astype(np.float32),   # transmission, not -ln'd
], ids=["uint16 counts", "float counts", "transmission"])
def test_intensities_into_a_reconstruction_are_warned_about(scan, make):
    sino, deg, _ = scan
    raw = make(sino)
    for call in (lambda: lumatra.reconstruct(raw, deg, degrees=True, **OPTS),
                 lambda: lumatra.reconstruct_projections(np.repeat(raw[:, None, :], 3, axis=1),
                                                         theta=deg, degrees=True, **OPTS)):
        _, said = _quiet(call)
        assert len(said) == 1 and "intensities" in said[0] and "-ln" in said[0]


@pytest.mark.parametrize("make", [
    lambda s: s,
    lambda s: s + 0.5,                                      # an offset, still line integrals
    lambda s: s + np.random.default_rng(1).normal(0, 0.05 * s.max(), s.shape).astype(np.float32),
    lambda s: np.ones_like(s),
], ids=["exact", "offset", "noisy", "constant"])
def test_line_integrals_pass_without_a_word(scan, make):
    sino, deg, _ = scan
    _, said = _quiet(lambda: lumatra.reconstruct(make(sino), deg, degrees=True, **OPTS))
    assert said == []


def test_scikit_images_orientation_gets_a_hint(scan):
    sino, deg, _ = scan
    skimage_like = np.ascontiguousarray(sino.T)            # (n_det, n_angles)
    for call in (lambda: lumatra.reconstruct(skimage_like, deg, degrees=True, **OPTS),
                 lambda: lumatra.find_center(skimage_like, deg, degrees=True)):
        with pytest.raises(lumatra.LumatraError, match=r"\(n_det, n_angles\).*transposed"):
            call()


def test_a_square_sinogram_the_wrong_way_round_is_warned_about():
    p = phantom.shepp_logan(0.4 * N)
    theta = np.arange(N) * np.pi / N
    sino = phantom.sinogram(p, theta, N).astype(np.float32)
    truth = phantom.rasterize(p, N)
    wrong, said = _quiet(lambda: lumatra.reconstruct(sino.T.copy(), theta, **OPTS))
    assert len(said) == 1 and "(n_det, n_angles)" in said[0]
    assert _correlation(wrong, truth) < 0.5
    right, said = _quiet(lambda: lumatra.reconstruct(sino, theta, **OPTS))
    assert said == [] and _correlation(right, truth) > 0.95
    # find_center on it: a LumatraError or a warning, never a bare ValueError.
    try:
        _, said = _quiet(lambda: lumatra.find_center(sino.T.copy(), theta, band=1))
        assert any("(n_det, n_angles)" in w for w in said)
    except lumatra.LumatraError as e:
        assert "(n_det, n_angles)" in str(e)


def test_find_center_refuses_with_the_packages_error():
    for args in ((np.ones((3, 0, 16)),), (np.ones((8, 16)), np.zeros(3)),
                 (np.full((8, 16), np.nan), None)):
        with pytest.raises(lumatra.LumatraError):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                lumatra.find_center(*args)


@pytest.mark.parametrize("shape", [(0, 10, 16), (0, 90, 64)])
def test_an_empty_stack_gives_an_empty_volume(shape):
    with lumatra.Plan(*shape[1:], **OPTS) as plan:
        side = plan.image_shape
    out = lumatra.reconstruct(np.zeros(shape, np.float32), **OPTS)
    assert out.shape == (0,) + side and out.dtype == np.float32


def test_filters_takes_a_mode_in_any_case_and_refuses_an_unknown_one():
    assert lumatra.filters("Accurate") == lumatra.filters("accurate") != []
    assert lumatra.filters("FAITHFUL") == lumatra.filters("faithful") != []
    with pytest.raises(lumatra.LumatraError, match="unknown mode"):
        lumatra.filters("fast")


def test_dir_lists_every_public_name():
    missing = [n for n in lumatra.__all__ if n not in dir(lumatra)]
    assert missing == []
    for name in lumatra.__all__:
        getattr(lumatra, name)
