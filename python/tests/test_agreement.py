"""The package gives the library's own results: bit for bit against a C
program calling lumatra.h, against the legacy do_recon in the faithful
mode, and close to the object on analytic phantoms."""

import ctypes

import numpy as np
import pytest

import lumatra
from conftest import THREADS, run_c_reference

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


@pytest.mark.parametrize("name,py,c", FAITHFUL, ids=[f[0] for f in FAITHFUL])
def test_faithful_matches_c_api_bit_for_bit(c_reference, tmp_path, sinos, name, py, c):
    ours = lumatra.reconstruct(sinos[:3], mode="faithful", planning="estimate",
                               threads=THREADS, **py)
    ref = run_c_reference(c_reference, tmp_path, sinos[:3], mode=1, planning=1, threads=3, **c)
    assert ours.shape == ref.shape
    np.testing.assert_array_equal(ours, ref)


def test_listed_angles_match_c_api_bit_for_bit(c_reference, tmp_path, sinos, mode):
    theta = _theta_listed(sinos.shape[1])
    code = {"faithful": 1, "accurate": 0}[mode]
    ours = lumatra.reconstruct(sinos, theta, mode=mode, planning="estimate", threads=THREADS)
    ref = run_c_reference(c_reference, tmp_path, sinos, theta=theta, mode=code, planning=1)
    np.testing.assert_array_equal(ours, ref)
    # The same angles in degrees are the same request.
    deg = lumatra.reconstruct(sinos, np.degrees(theta), degrees=True, mode=mode,
                              planning="estimate", threads=THREADS)
    np.testing.assert_allclose(deg, ours, rtol=0, atol=1e-4 * np.abs(ours).max())


@pytest.mark.accurate
@pytest.mark.parametrize("py,c", [({}, {}), ({"size": 48, "center": 31.5},
                                            {"size": 48, "center": 31.5})],
                         ids=["defaults", "size and centre"])
def test_accurate_matches_c_api_bit_for_bit(c_reference, tmp_path, sinos, py, c):
    ours = lumatra.reconstruct(sinos, mode="accurate", planning="estimate", threads=THREADS,
                               **py)
    ref = run_c_reference(c_reference, tmp_path, sinos, mode=0, planning=1, **c)
    np.testing.assert_array_equal(ours, ref)


def test_single_sinogram_is_the_first_slice_of_a_stack(sinos, mode):
    stack = lumatra.reconstruct(sinos[:2], mode=mode, planning="estimate", threads=THREADS)
    one = lumatra.reconstruct(sinos[0], mode=mode, planning="estimate", threads=THREADS)
    assert one.shape == stack.shape[1:] and one.dtype == np.float32
    np.testing.assert_array_equal(one, stack[0])


# ------------------------------------------------------- legacy do_recon --

class _SG(ctypes.Structure):
    _fields_ = [("n_ang", ctypes.c_int32), ("n_det", ctypes.c_int32), ("geom", ctypes.c_int32),
                ("angles", ctypes.POINTER(ctypes.c_float)), ("center", ctypes.c_float)]


_FILTER = ctypes.CFUNCTYPE(ctypes.c_float, ctypes.c_float)


class _GP(ctypes.Structure):
    _fields_ = [("pswf", ctypes.c_void_p), ("sampl", ctypes.c_float),
                ("MaxPixSiz", ctypes.c_float), ("R", ctypes.c_float), ("X0", ctypes.c_float),
                ("Y0", ctypes.c_float), ("fname", ctypes.c_char * 16), ("filter", ctypes.c_void_p),
                ("ltbl", ctypes.c_int32)]


def _rows(a):
    """Row-pointer array over a C-contiguous 2-D float32 array."""
    base, stride = a.ctypes.data, a.strides[0]
    return (ctypes.c_void_p * a.shape[0])(*[base + i * stride for i in range(a.shape[0])])


def _legacy_pair(s1, s2, center, filter_name, kernel):
    lib = ctypes.CDLL(lumatra.library_path())
    lib.get_pswf.argtypes = [ctypes.c_float, ctypes.POINTER(ctypes.c_void_p)]
    lib.get_filter.restype = ctypes.c_void_p
    lib.get_filter.argtypes = [ctypes.c_char_p]
    lib.recon_init.argtypes = [ctypes.POINTER(_GP), ctypes.POINTER(_SG),
                               ctypes.POINTER(ctypes.c_int32)]
    lib.do_recon.argtypes = [ctypes.c_void_p] * 4
    sg = _SG(n_ang=s1.shape[0], n_det=s1.shape[1], geom=1, center=center)
    gp = _GP(sampl=1.25, MaxPixSiz=1.0, R=1.0, ltbl=512)
    pswf = ctypes.c_void_p()
    lib.get_pswf(kernel, ctypes.byref(pswf))
    gp.pswf = pswf
    name = ctypes.create_string_buffer(filter_name.encode(), 16)
    gp.filter = lib.get_filter(name)
    m0 = ctypes.c_int32()
    lib.recon_init(ctypes.byref(gp), ctypes.byref(sg), ctypes.byref(m0))
    side = m0.value
    img1 = np.zeros((side, side), np.float32)
    img2 = np.zeros((side, side), np.float32)
    g1, g2 = _rows(s1), _rows(s2)
    # do_recon takes the images as addresses of their row-pointer arrays.
    r1, r2 = _rows(img1), _rows(img2)
    t1 = ctypes.c_void_p(ctypes.addressof(r1))
    t2 = ctypes.c_void_p(ctypes.addressof(r2))
    lib.do_recon(g1, g2, ctypes.byref(t1), ctypes.byref(t2))
    lib.recon_free()
    return img1, img2


def test_faithful_matches_legacy_do_recon(sinos):
    """The faithful mode is the legacy arithmetic. Both run in this process
    with measured planning, so the legacy transforms come from the wisdom
    the plan left and the two take the same FFT algorithms."""
    s1, s2 = np.ascontiguousarray(sinos[0]), np.ascontiguousarray(sinos[1])
    ours = lumatra.reconstruct(sinos[:2], mode="faithful", filter="hann", kernel=6.0,
                               center=32.0, planning="measure", threads=THREADS)
    img1, img2 = _legacy_pair(s1, s2, 32.0, "hann", 6.0)
    np.testing.assert_array_equal(ours[0], img1)
    np.testing.assert_array_equal(ours[1], img2)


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
                                        pytest.param("accurate", 0.03,
                                                     marks=pytest.mark.accurate)])
def test_round_trip_rmse(mode, bound):
    img, truth, inside = _round_trip(mode)
    rmse = np.sqrt(np.mean((img - truth)[inside] ** 2))
    assert rmse < bound, rmse
    # The bound tells right from wrong: the slice mirrored (a swapped axis
    # or reversed angles) or shifted by two pixels fails it.
    for wrong in (img.T, img[::-1], np.roll(img, 2, axis=1)):
        assert np.sqrt(np.mean((wrong - truth)[inside] ** 2)) > bound
