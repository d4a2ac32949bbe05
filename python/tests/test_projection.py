"""Projection, back-projection and the iterative methods from Python."""

import warnings

import numpy as np
import pytest

import lumatra
from lumatra import phantom

N = 128


def _noisy_scan(n_ang, n=N, seed=20240607):
    """A Shepp-Logan scan with Poisson noise (10^4 counts a ray, the thickest
    ray attenuated by exp(-2)), its angles and the reference raster."""
    theta = np.arange(n_ang) * np.pi / n_ang
    p = phantom.shepp_logan(0.45 * n)
    exact = phantom.sinogram(p, theta, n)
    k = 2.0 / exact.max()
    counts = np.maximum(np.random.default_rng(seed).poisson(1e4 * np.exp(-k * exact)), 1)
    return (-np.log(counts / 1e4) / k).astype(np.float32), theta, phantom.rasterize(p, n)


def _rmse(x, ref):
    m = phantom.disc_mask(ref.shape[-1])
    return float(np.sqrt(np.mean((x - ref)[..., m] ** 2)))


@pytest.mark.parametrize("make", [phantom.shepp_logan, phantom.asymmetric])
def test_projection_of_a_raster_is_nearer_its_line_integrals_than_radon(make):
    transform = pytest.importorskip("skimage.transform")
    theta = np.arange(90) * np.pi / 90
    p = make(0.45 * N)
    raster = phantom.rasterize(p, N)
    exact = phantom.sinogram(p, theta, N)
    ours = lumatra.project(raster, theta, planning="estimate")
    theirs = transform.radon(raster, theta=np.degrees(theta)).T
    err = np.sqrt(np.mean((ours - exact) ** 2))
    assert err < np.sqrt(np.mean((theirs - exact) ** 2))
    # A slice turned upside down is far from its line integrals.
    assert np.sqrt(np.mean((lumatra.project(raster[::-1], theta) - exact) ** 2)) > 3 * err


def test_backprojection_is_the_transpose_for_stacks():
    rng = np.random.default_rng(7)
    theta = np.sort(rng.uniform(0, np.pi, 37))
    x = rng.random((3, 50, 50), dtype=np.float32)
    y = rng.random((3, 37, 60), dtype=np.float32)
    with lumatra.Projector(37, 60, theta, 29.5, size=50, planning="estimate") as P:
        px, pty = P.project(x), P.backproject(y)
        assert px.shape == (3, 37, 60) and pty.shape == (3, 50, 50)
        assert np.vdot(px.astype(np.float64), y) == pytest.approx(
            np.vdot(x.astype(np.float64), pty), rel=1e-4)
        # 2-D input is one slice of the stack (its partner is no one).
        np.testing.assert_allclose(P.project(x[2]), px[2], rtol=0, atol=1e-4 * np.abs(px).max())
        out = np.empty((37, 60), np.float32)
        assert P.project(x[0], out=out) is out


def test_backproject_and_project_functions_agree_with_the_projector():
    rng = np.random.default_rng(8)
    theta = np.arange(20) * np.pi / 20
    x = rng.random((40, 40))          # float64 is converted
    s = lumatra.project(x, theta, planning="estimate")
    assert s.shape == (20, 40) and s.dtype == np.float32
    b = lumatra.backproject(s, theta, planning="estimate")
    with lumatra.Projector(20, 40, theta, planning="estimate") as P:
        np.testing.assert_array_equal(b, P.backproject(s))


def _tv_step_with_mu(mu):
    x = np.zeros((3, 16, 16), np.float32)
    with lumatra.Projector(10, 16, planning="estimate") as P:
        P.tv_step(x, x.copy(), x.copy(), x.copy(), x.copy(), mu, 0.1, 0.1)


@pytest.mark.parametrize("call, match", [
    (lambda: lumatra.project(np.zeros((4, 5)), [0.0]), "shape"),
    (lambda: lumatra.project(np.full((8, 8), np.nan), [0.0, 1.0]), "finite"),
    (lambda: lumatra.backproject(np.zeros(7), None), "shape"),
    (lambda: lumatra.Projector(10, 16, mode="faithful"), "accurate"),
    (lambda: lumatra.Projector(10, 16).project(np.zeros((15, 15))), "shape"),
    (lambda: lumatra.iterative(np.zeros((10, 16)), method="art"), "unknown method"),
    (lambda: lumatra.iterative(np.zeros((10, 16)), iterations=-1), "iterations"),
    (lambda: lumatra.iterative(np.zeros((10, 16)), method="tv", weight=-1), "weight"),
    (lambda: lumatra.iterative(np.zeros((10, 16)), start=np.zeros((4, 4))), "start"),
    # Misuse once met by numpy's own errors, or silently accepted.
    (lambda: lumatra.iterative(np.ones((3, 10, 16)), method="tv", iterations=1,
                               weight=[1.0, 2.0]), "weight has 2 values"),
    (lambda: lumatra.iterative(np.ones((3, 10, 16)), method="tv", weight="big"), "weight"),
    (lambda: lumatra.iterative(np.ones((2, 10, 16)), iterations=1,
                               start=np.zeros((2, 16, 16), complex)), "start is complex"),
    (lambda: lumatra.iterative(np.ones((10, 16)), iterations=1,
                               start=np.full((16, 16), np.inf)), "start"),
    (lambda: _tv_step_with_mu([1.0, 2.0]), "mu has 2 values"),
    (lambda: _tv_step_with_mu([np.nan] * 3), "mu must be finite"),
])
def test_bad_input_is_refused_with_a_message(call, match):
    with pytest.raises(lumatra.LumatraError, match=match):
        call()


@pytest.mark.parametrize("call, name", [
    (lambda: lumatra.project(np.zeros((16, 16)), [0.0, 1.0], bogus=1), "project"),
    (lambda: lumatra.backproject(np.zeros((4, 16)), bogus=1), "backproject"),
    (lambda: lumatra.iterative(np.zeros((4, 16)), bogus=1), "iterative"),
    (lambda: lumatra.Projector(4, 16, bogus=1), "Projector"),
    (lambda: lumatra.find_center(np.ones((3, 8, 16)), bogus=1), "find_center"),
])
def test_an_unknown_keyword_names_the_function_called(call, name):
    with pytest.raises(TypeError, match=r"^{}\(\) got an unexpected keyword argument 'bogus'"
                       .format(name)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            call()


def test_noise_level_finds_white_noise_under_a_sinogram():
    clean = phantom.sinogram(phantom.shepp_logan(0.45 * N), np.arange(90) * np.pi / 90, N)
    noise = np.random.default_rng(1).normal(0, 0.3, clean.shape)
    from lumatra.iterative import noise_level
    assert noise_level(clean + noise) == pytest.approx(0.3, rel=0.2)
    assert noise_level(clean) < 0.03


@pytest.mark.parametrize("counts", [1e4, 1e5])
@pytest.mark.parametrize("thickest", [3.0, 4.0])
def test_noise_level_is_the_mean_square_noise_of_counts_that_vary_along_the_detector(
        counts, thickest):
    # Poisson noise grows with the line integral: through a disc of
    # attenuation up to `thickest`, e^thickest times the variance at the
    # middle as in the air beside it. One median of the whole sinogram read
    # the typical ray's noise, 30-40 % below the root mean square a
    # least-squares data term sees (and TV's weight with it).
    theta = np.arange(60) * np.pi / 60
    disc = [phantom.Ellipse(0.0, 0.0, 0.3 * N, 0.3 * N, 0.0, 1.0),
            phantom.Ellipse(0.07 * N, 0.0, 0.07 * N, 0.13 * N, 30.0, 0.5)]
    exact = phantom.sinogram(disc, theta, N)
    k = thickest / exact.max()
    c = np.maximum(np.random.default_rng(2).poisson(counts * np.exp(-k * exact)), 1)
    noisy = -np.log(c / counts) / k
    from lumatra.iterative import noise_level
    true = np.sqrt(np.mean((noisy - exact) ** 2))
    assert noise_level(noisy) == pytest.approx(true, rel=0.15)
    assert noise_level(np.stack([noisy, 2 * noisy])) == pytest.approx([true, 2 * true], rel=0.15)


@pytest.fixture(scope="module")
def sparse_scan():
    sino, theta, ref = _noisy_scan(60)
    direct = lumatra.reconstruct(sino, theta)
    return sino, theta, ref, _rmse(direct, ref)


@pytest.mark.parametrize("method, iterations, most", [
    ("cgls", 10, 0.9), ("sirt", 50, 0.9), ("tv", 100, 0.7)])
def test_iterative_methods_beat_the_direct_reconstruction_on_sparse_noisy_views(
        sparse_scan, method, iterations, most):
    sino, theta, ref, direct = sparse_scan
    x = lumatra.iterative(sino, theta, method=method, iterations=iterations, threads=2)
    assert x.shape == ref.shape and x.dtype == np.float32
    assert x.min() >= 0
    assert _rmse(x, ref) < most * direct


@pytest.mark.parametrize("method", ["cgls", "sirt", "tv"])
def test_callback_sees_every_iteration_and_can_stop(sparse_scan, method):
    sino, theta, _, _ = sparse_scan
    seen = []
    lumatra.iterative(sino, theta, method=method, iterations=6, threads=2,
                      callback=lambda k, x: seen.append((k, float(x.sum()))))
    assert [k for k, _ in seen] == [1, 2, 3, 4, 5, 6]
    assert len({s for _, s in seen}) == 6      # the image changes every time
    stopped = []
    lumatra.iterative(sino, theta, method=method, iterations=6, threads=2,
                      callback=lambda k, x: stopped.append(k) or k == 2)
    assert stopped == [1, 2]


def test_start_image_and_zero_iterations(sparse_scan):
    sino, theta, ref, _ = sparse_scan
    start = np.full(ref.shape, 0.5, np.float32)
    start[0, 0] = -1
    x = lumatra.iterative(sino, theta, method="sirt", iterations=0, start=start)
    assert x[0, 0] == 0 and x[1, 1] == 0.5          # clipped, not replaced
    direct = lumatra.reconstruct(sino, theta)
    np.testing.assert_array_equal(
        lumatra.iterative(sino, theta, method="cgls", iterations=0, nonnegative=False), direct)


def test_stacks_reconstruct_slice_by_slice(sparse_scan):
    sino, theta, _, _ = sparse_scan
    other = sino[:, ::-1].copy()
    stack = lumatra.iterative(np.stack([sino, other]), theta, method="tv", iterations=20, threads=2)
    one = lumatra.iterative(other, theta, method="tv", iterations=20, threads=2)
    np.testing.assert_allclose(stack[1], one, atol=1e-3 * float(np.abs(one).max()))


# Sides round the engine's four-pixel lanes (tails of 0 to 3 pixels, slices
# narrower than a lane), one slice and stacks, whole slices a thread (1 thread,
# or at least two slices a thread) and bands of rows (fewer slices).
@pytest.mark.parametrize("shape, nonnegative", [
    ((1, 1), True), ((2, 2), False), ((5, 5), True), ((33, 33), True), ((3, 7, 7), False),
    ((2, 8, 8), True), ((4, 9, 9), True), ((3, 33, 33), False), ((7, 34, 34), True)])
@pytest.mark.parametrize("threads", [1, 3])
def test_the_engines_tv_step_is_the_numpy_one(shape, nonnegative, threads):
    from lumatra.iterative import tv_step_reference

    rng = np.random.default_rng(11)
    arrays = [rng.standard_normal(shape).astype(np.float32) for _ in range(5)]
    n = shape[0] if len(shape) == 3 else 1
    mu = np.array([0.7, 0.2, 1.5, 3.0, 0.5, 1.0, 0.1][:n], np.float32)
    ref = [a.copy() for a in arrays]
    with lumatra.Projector(10, 33, size=shape[-1], planning="estimate", threads=threads) as P:
        for _ in range(2):
            P.tv_step(*arrays[:5], mu, 0.3, 0.25, nonnegative)
    for _ in range(2):
        tv_step_reference(*ref[:5], mu, 0.3, 0.25, nonnegative)
    for got, want in zip(arrays[:4], ref[:4]):
        np.testing.assert_array_equal(got, want)
    assert (arrays[0].min() >= 0) == nonnegative


# One slice (a pair with nothing beside it), pairs, an odd count; on one
# thread, on rounds of a pair a thread (left-over pairs at least half the
# threads take a worker each too: 5 on 2, 4 on 3), and on a remainder of pairs
# sharing every thread (1 on 3; 7 on 3, after a round).
@pytest.mark.parametrize("n, threads", [(1, 1), (1, 3), (2, 1), (3, 2), (5, 2), (4, 3), (7, 3)])
def test_the_engines_tv_iteration_is_the_calls_one_after_another(n, threads):
    from lumatra.iterative import tv_iteration_reference

    rng = np.random.default_rng(12)
    theta = np.arange(12) * np.pi / 12
    mu = np.array([0.7, 0.02, 1.5, 0.3, 0.05, 0.9, 0.2][:n], np.float32)
    with lumatra.Projector(12, 35, theta, size=33, planning="estimate", threads=threads) as P:
        images = [rng.random((n, 33, 33), dtype=np.float32) for _ in range(4)]
        sinos = [rng.random((n, 12, 35), dtype=np.float32) for _ in range(2)]
        ref_images = [a.copy() for a in images]
        ref_dual = sinos[1].copy()
        for _ in range(2):
            P.tv_iterate(sinos[0], sinos[1], *images, mu, 0.02, 0.33, 0.3, True)
            tv_iteration_reference(P, sinos[0], ref_dual, *ref_images, mu, 0.02, 0.33, 0.3, True)
        np.testing.assert_array_equal(sinos[1], ref_dual)
        for got, want in zip(images, ref_images):
            np.testing.assert_array_equal(got, want)


def test_a_refused_tv_iteration_writes_nothing():
    with lumatra.Projector(12, 33, planning="estimate") as P:
        arrays = [np.ones((2, 33, 33), np.float32) for _ in range(4)]
        data, dual = np.ones((2, 12, 33), np.float32), np.ones((2, 12, 33), np.float32)
        with pytest.raises(lumatra.LumatraError, match="mu.1."):
            P.tv_iterate(data, dual, *arrays, [0.5, 0.0], 0.1, 0.3, 0.3)
        with pytest.raises(lumatra.LumatraError, match="sinograms"):
            P.tv_iterate(data[:1], dual, *arrays, [0.5, 0.5], 0.1, 0.3, 0.3)
        assert all(np.all(a == 1) for a in arrays + [dual])
