"""The package gives the library's own results: bit for bit against a C
program calling lumatra.h, against the legacy do_recon in the faithful
mode, and close to the object on analytic phantoms."""

import os
import sys

import numpy as np
import pytest

import lumatra
import fresh_process
from conftest import REPO, THREADS, run_c_reference

# Each case: keyword arguments of lumatra.reconstruct, and the same for the
# C program (its names are the fields of lumatra_params). FFTW's estimate
# planning picks the same transforms in both processes.
FAITHFUL = [
    ("defaults", {}, {}),
    ("fractional centre", {"center": 30.25}, {"center": 30.25}),
    ("filter and kernel", {"filter": "hann", "kernel": 4.2}, {"filter": "hann", "kernel": 4.2}),
    ("ram-lak, oversampling 2", {"filter": "ramlak", "sampl": 2.0},
     {"filter": "ramlak", "sampl": 2.0}),
]


def _theta_listed(n):
    # Irregular angles over 180 degrees: a listed theta must reach the
    # library as given, not as a layout code.
    return np.sort(np.random.default_rng(3).uniform(0, np.pi, n))


def _ours(tmp_path, sinograms, theta=None, **options):
    arrays = {"sinograms": sinograms}
    if theta is not None:
        arrays["theta"] = theta
    return fresh_process.run("reconstruct", tmp_path, arrays, options)["slices"]


@pytest.mark.parametrize("name,py,c", FAITHFUL, ids=[f[0] for f in FAITHFUL])
def test_faithful_matches_c_api_bit_for_bit(c_reference, tmp_path, sinos, name, py, c):
    ours = _ours(tmp_path, sinos[:3], mode="faithful", planning="estimate", threads=THREADS,
                 **py)
    ref = run_c_reference(c_reference, tmp_path, sinos[:3], mode=1, planning=1, threads=3, **c)
    assert ours.shape == ref.shape and ours.dtype == np.float32
    np.testing.assert_array_equal(ours, ref)


def test_listed_angles_match_c_api_bit_for_bit(c_reference, tmp_path, sinos, mode):
    theta = _theta_listed(sinos.shape[1])
    code = {"faithful": 1, "accurate": 0}[mode]
    ref = run_c_reference(c_reference, tmp_path, sinos, theta=theta, mode=code, planning=1)
    ours = _ours(tmp_path, sinos, theta, mode=mode, planning="estimate", threads=THREADS)
    np.testing.assert_array_equal(ours, ref)
    # The same angles in degrees are the same request, up to the rounding of
    # the conversion.
    deg = _ours(tmp_path, sinos, theta, degrees=True, mode=mode, planning="estimate",
                threads=THREADS)
    np.testing.assert_allclose(deg, ref, rtol=0, atol=1e-4 * np.abs(ref).max())


@pytest.mark.accurate
@pytest.mark.parametrize("py,c", [({}, {}), ({"size": 48, "center": 31.5},
                                            {"size": 48, "center": 31.5})],
                         ids=["defaults", "size and centre"])
def test_accurate_matches_c_api_bit_for_bit(c_reference, tmp_path, sinos, py, c):
    ours = _ours(tmp_path, sinos, mode="accurate", planning="estimate", threads=THREADS, **py)
    ref = run_c_reference(c_reference, tmp_path, sinos, mode=0, planning=1, **c)
    np.testing.assert_array_equal(ours, ref)


def test_single_sinogram_is_reconstructed_alone(sinos, mode):
    # The library works on pairs; an odd stack's last slice has no partner,
    # exactly like a single sinogram.
    opts = dict(mode=mode, planning="estimate", threads=THREADS)
    stack = lumatra.reconstruct(sinos[:3], **opts)
    one = lumatra.reconstruct(sinos[2], **opts)
    assert one.shape == stack.shape[1:] and one.dtype == np.float32
    np.testing.assert_array_equal(one, stack[2])


def test_faithful_matches_legacy_do_recon(tmp_path, sinos):
    """The faithful mode is the legacy arithmetic. Both run in one fresh
    process with measured planning, so the legacy face's transforms come
    from the wisdom the plan left and the two take the same FFT algorithms."""
    got = fresh_process.run("legacy", tmp_path, {"sinograms": sinos[:2]},
                            {"center": 32.0, "filter": "hann", "kernel": 6.0})
    np.testing.assert_array_equal(got["ours"], got["legacy"])


# --------------------------------------------------------- round trips --

def _round_trip(mode, n_det=160, n_ang=180):
    """Reconstructs the exact projections of the asymmetric phantom (no
    mirror or rotational symmetry); returns (slice, the phantom rastered on
    the slice's grid, mask of the region to compare)."""
    phantom = pytest.importorskip("lumatra.phantom")
    body = phantom.asymmetric(0.3 * n_det)
    theta = np.arange(n_ang) * np.pi / n_ang
    sino = phantom.sinogram(body, theta, n_det, subsamples=4)
    with lumatra.Plan(n_ang, n_det, mode=mode, planning="estimate", threads=THREADS) as plan:
        img = plan.reconstruct(sino)
        side = plan.image_shape[0]
        if mode == "faithful":
            truth = phantom.rasterize_native(body, side, plan.info["pixel_size"])
        else:
            truth = phantom.rasterize(body, side)
    jj, kk = np.mgrid[:side, :side] - side // 2
    return img, truth, jj**2 + kk**2 < (0.45 * side) ** 2


# Faithful: the legacy method's density offset (docs/geometry.md) is part of
# the error; the accurate mode has none.
@pytest.mark.parametrize("mode,bound", [("faithful", 0.035),
                                        pytest.param("accurate", 0.02,
                                                     marks=pytest.mark.accurate)])
def test_round_trip_rmse(mode, bound):
    img, truth, inside = _round_trip(mode)
    rmse = np.sqrt(np.mean((img - truth)[inside] ** 2))
    assert rmse < bound, rmse
    # The bound tells right from wrong: the slice mirrored (a swapped axis
    # or reversed angles) or shifted by two pixels fails it.
    for wrong in (img.T, img[::-1], np.roll(img, 2, axis=1)):
        assert np.sqrt(np.mean((wrong - truth)[inside] ** 2)) > bound



def _pixel_means_at_half_elements(sino, theta, center):
    """The pixel-mean filter spelled out (bench/accuracy/pixel_mean_window.py):
    the window, flat to 0.2 cycles per element and a raised cosine to 0 at
    0.8, times the pixel's response sinc(kx) sinc(ky) at each angle, made at
    half elements and sampled at the pixels."""
    sys.path.insert(0, os.path.join(REPO, "bench", "accuracy"))
    import pixel_mean_window as pm
    window = pm.window(0.2, 0.8)
    return pm.long_way_round(lumatra, sino, theta, center=center, response=lambda k, t: (
        window(k) * np.sinc(k * np.cos(t)) * np.sinc(k * np.sin(t))))

@pytest.mark.accurate
@pytest.mark.parametrize("n_det,n_ang,center", [(96, 90, 48.0), (95, 120, 46.3), (64, 200, 31.5)])
def test_pixel_mean_filter_is_the_slice_at_half_elements_taken_at_the_pixels(n_det, n_ang, center):
    # The filter extends the detector's spectrum above its Nyquist frequency
    # (transforms at half elements, a window round the axis twice as long,
    # bins beyond half the grid folded back): its slice must be the one made
    # the long way round, also with the axis between elements.
    from lumatra import phantom
    theta = np.arange(n_ang) * np.pi / n_ang
    sino = phantom.sinogram(phantom.shepp_logan(0.4 * n_det), theta, n_det, center)
    got = lumatra.reconstruct(sino.astype(np.float32), theta, center=center, filter="pixelmean",
                              planning="estimate")
    want = _pixel_means_at_half_elements(sino, theta, center)
    peak = np.abs(want).max()
    mask = phantom.disc_mask(n_det)
    assert np.sqrt(np.mean((got - want)[mask] ** 2)) < 1e-4 * peak
    assert np.abs(got - want)[mask].max() < 1e-3 * peak
    # Against the default filter's slice the difference is large: the
    # comparison sees the filter.
    assert np.sqrt(np.mean((lumatra.reconstruct(sino.astype(np.float32), theta, center=center)
                            - want)[mask] ** 2)) > 1e-3 * peak
