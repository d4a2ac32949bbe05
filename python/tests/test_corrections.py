"""The corrections run before reconstruction, on data whose right answer is
known: a beam that drifts between flats, dead elements, zingers, stripes, a
sinusoidal phase object, blocks to bin."""

import math

import numpy as np
import pytest

import lumatra
import lumatra.phantom as ph
from lumatra import correct as K
from lumatra import phase as P
from lumatra import stripes as ST


def clean_sinogram(n_det=96, n_ang=120, radius=36.0):
    # An object without symmetry about the axis: a centred one has columns
    # nearly constant over the angles, which no stripe removal can tell from
    # a stripe.
    theta = np.arange(n_ang) * np.pi / n_ang
    s = ph.sinogram(ph.asymmetric(radius), theta, n_det, n_det / 2) / radius
    return s.astype(np.float32), theta


# ---------------------------------------------------------------- flat and dark

@pytest.mark.parametrize("positions", [[0, 39], [5, 30], [0, 13, 39]])
def test_flats_before_and_after_follow_a_drifting_beam(positions):
    n_ang, rows, cols = 40, 3, 16
    rng = np.random.default_rng(0)
    t_true = rng.uniform(0.2, 1.0, (n_ang, rows, cols)).astype(np.float32)
    # The beam brightens linearly with the projection number; each flat
    # records it at its own position.
    beam = lambda i: 1000.0 * (1.0 + 0.01 * i) * (1 + 0.1 * np.sin(np.arange(cols)))  # noqa: E731
    dark = np.full((rows, cols), 50.0, np.float32)
    raw = np.stack([dark + t_true[i] * beam(i) for i in range(n_ang)])
    flats = np.stack([dark + np.broadcast_to(beam(p), (rows, cols)) for p in positions])
    t = K.transmission(raw, flats, dark, flat_positions=positions)
    inside = slice(positions[0], positions[-1] + 1)
    np.testing.assert_allclose(t[inside], t_true[inside], rtol=1e-5)
    # One flat for the whole scan misses the drift by up to its 0.39 share.
    one = K.transmission(raw, flats[0], dark)
    assert np.abs(one[inside] / t_true[inside] - 1).max() > 0.05


def test_flat_positions_must_fit_the_flats():
    raw = np.ones((4, 2, 3), np.float32)
    with pytest.raises(ValueError, match="positions"):
        K.transmission(raw, np.ones((2, 2, 3)), None, flat_positions=[0])
    with pytest.raises(ValueError, match="increasing"):
        K.transmission(raw, np.ones((2, 2, 3)), None, flat_positions=[3, 1])
    with pytest.raises(ValueError, match="flats of"):
        K.transmission(raw, np.ones((4, 3)), None)


# ---------------------------------------------------------------- invalid values

@pytest.mark.parametrize("bad", [0.0, -3.0, np.nan, np.inf, 1e-7])
def test_a_dead_element_is_repaired_from_its_neighbours_by_default(bad):
    s, theta = clean_sinogram()
    t = np.exp(-s)[np.newaxis].copy()  # one row's transmissions (rows, angles, det)
    t[0, :, 40] = bad  # dead through the whole scan
    st = K.Stats()
    assert K.count_invalid(t) == s.shape[0]
    repaired = K.repair_invalid(t, stats=st)
    n = st.repaired
    assert n == s.shape[0]
    # Linear interpolation across one element of a smooth projection.
    # Linear interpolation across one element: off by a little where an
    # edge crosses it, against 11.5 for the floor.
    np.testing.assert_allclose(-np.log(repaired[0, :, 40]), s[:, 40], atol=0.06)
    clipped = K.clip_invalid(t, stats=st)
    assert st.clipped == n
    np.testing.assert_allclose(clipped[0, :, 40], K.DEFAULT_FLOOR)
    # The clipped element is an attenuation of 11.5 along every ray through
    # it: a ring in the slice that the repaired one does not have.
    rec = [lumatra.reconstruct(-np.log(x[0]), theta, 48.0, planning="estimate")
           for x in (repaired, clipped)]
    truth = lumatra.reconstruct(s, theta, 48.0, planning="estimate")
    err = [np.abs(r - truth).max() for r in rec]
    assert err[0] < 0.05 * np.abs(truth).max() < err[1]


def test_scattered_invalid_values_are_interpolated_as_np_interp_would():
    # Runs of invalid values inside a row, at both of its ends, and alone.
    rng = np.random.default_rng(3)
    t = rng.uniform(0.1, 1.0, (6, 40, 30)).astype(np.float32)
    mask = rng.random(t.shape) < 0.25
    mask[2, 5, :7] = True
    mask[3, 9, -5:] = True
    t[mask] = 0.0
    expect = t.copy()
    for line, bad in zip(expect.reshape(-1, 30), mask.reshape(-1, 30)):
        good = ~bad
        line[bad] = np.interp(np.flatnonzero(bad), np.flatnonzero(good), line[good])
    st = K.Stats()
    assert K.repair_invalid(t, out=t, stats=st) is t and st.repaired == int(mask.sum())
    np.testing.assert_allclose(t, expect, rtol=1e-6)


def test_a_line_with_nothing_valid_gets_the_fallback():
    t = np.full((2, 3, 5), 0.5, np.float32)
    t[1, 2, :] = np.nan
    st = K.Stats()
    t = K.repair_invalid(t, fallback=1.0, stats=st)
    assert st.repaired == 5
    assert np.all(t[1, 2] == 1.0) and np.all(t[0] == 0.5)


def test_repairing_refuses_a_read_only_array():
    t = np.zeros((2, 2, 2), np.float32)
    t.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        K.repair_invalid(t, out=t)
    assert K.count_invalid(K.repair_invalid(t, fallback=1.0)) == 0   # a copy is made


def test_the_default_correction_repairs_and_counts():
    c = K.Correction()
    assert c.invalid == "repair" and c.repair
    assert K.Correction(repair=False).invalid == "clip"
    with pytest.raises(ValueError, match="contradicts"):
        K.Correction(repair=True, invalid="clip")
    with pytest.raises(ValueError, match="repaired or clipped"):
        K.Correction(invalid="zero")


# ---------------------------------------------------------------- zingers

def test_zingers_are_found_and_replaced_and_clean_data_is_left_alone():
    s, _ = clean_sinogram()
    rng = np.random.default_rng(4)
    noisy = (s + rng.normal(0, 0.01, s.shape)).astype(np.float32)
    proj = np.repeat(noisy[:, np.newaxis, :], 2, axis=1)  # (angles, rows, det)
    hits = [(10, 0, 30), (50, 1, 60), (51, 1, 61), (90, 0, 5)]
    spiked = proj.copy()
    for a, r, k in hits:
        spiked[a, r, k] -= 1.5  # a zinger: far too many counts, so far too little attenuation
    st = K.Stats()
    K.remove_zingers(proj, 6.0, stats=st)
    assert st.zingers <= 2  # a Gaussian tail, not the object's edges
    st = K.Stats()
    mended = K.remove_zingers(spiked, 6.0, stats=st)
    assert len(hits) <= st.zingers <= len(hits) + 2
    for a, r, k in hits:
        assert abs(mended[a, r, k] - proj[a, r, k]) < 0.1
        assert spiked[a, r, k] == proj[a, r, k] - np.float32(1.5)   # the input left alone
    # Sinogram order: the same along its angle axis; in place when asked.
    sino = np.ascontiguousarray(proj.transpose(1, 0, 2))
    sino[0, 10, 30] -= 1.5
    st = K.Stats()
    assert K.remove_zingers(sino, 6.0, axis=1, out=sino, stats=st) is sino
    assert st.zingers >= 1 and abs(sino[0, 10, 30] - proj[10, 0, 30]) < 0.1


@pytest.mark.parametrize("kw, words", [(dict(threshold=0), "positive"), (dict(size=1), "at least 3"),
                                       (dict(axis=2), "along the angles")])
def test_zinger_parameters_are_checked(kw, words):
    with pytest.raises(ValueError, match=words):
        K.remove_zingers(np.zeros((5, 2, 4), np.float32), **kw)


# ---------------------------------------------------------------- stripes

# What each method may move elsewhere, as a share of the sinogram's peak: the
# wavelet-Fourier method also damps the object's own slowly varying columns.
OBJECT_CHANGE = {"sort": 0.01, "wavelet-fft": 0.025, "mean": 0.01}


@pytest.mark.parametrize("method", ST.METHODS)
def test_each_stripe_method_removes_a_stripe_and_keeps_the_object(method):
    s, theta = clean_sinogram()
    striped = s.copy()
    striped[:, 30] += 0.15  # an element with its own offset
    striped[:, 61] *= 1.08  # one with its own gain
    out = ST.remove_stripes(striped[np.newaxis].copy(), method)[0]
    before = np.abs(striped - s)[:, [30, 61]].mean()
    after = np.abs(out - s)[:, [30, 61]].mean()
    assert after < 0.35 * before, (method, before, after)
    others = np.setdiff1d(np.arange(s.shape[1]), [29, 30, 31, 60, 61, 62])
    assert np.abs(out - s)[:, others].mean() < OBJECT_CHANGE[method] * s.max()
    # The ring in the slice goes with the stripe.
    rec = [lumatra.reconstruct(x, theta, 48.0, planning="estimate") for x in (s, striped, out)]
    assert np.abs(rec[2] - rec[0]).max() < 0.5 * np.abs(rec[1] - rec[0]).max()


def test_a_stripe_that_comes_and_goes_is_the_sorting_methods_case():
    s, _ = clean_sinogram()
    striped = s.copy()
    striped[40:80, 50] += 0.2  # a stripe over a third of the scan only
    out = ST.remove_stripes(striped.copy(), "sort", 11)
    assert np.abs(out - s)[40:80, 50].mean() < 0.4 * 0.2


@pytest.mark.parametrize("method, size, words", [("median", None, "unknown stripe removal"),
                                                 ("sort", 2, "at least 3"),
                                                 ("wavelet-fft", 0, "at least 1")])
def test_stripe_methods_are_chosen_by_name(method, size, words):
    with pytest.raises(ValueError, match=words):
        ST.remove_stripes(np.zeros((1, 8, 16), np.float32), method, size)


# ---------------------------------------------------------------- phase retrieval

def test_phase_retrieval_damps_each_frequency_as_the_formula_says():
    energy, distance, pixel, db = 20.0, 0.5, 2e-6, 200.0
    rows, cols = 16, 512
    lam = P.wavelength(energy)
    x = np.arange(cols)
    mid = slice(128, 384)  # far from the padded ends (the filter is 11 elements wide)
    for k in (8, 32, 64):  # cycles over the width
        wave = np.cos(2 * np.pi * k * x / cols)
        t = (1.0 + 0.01 * wave)[None, None, :].repeat(rows, 1)
        out = P.paganin(t.astype(np.float32), energy, distance, pixel, db)[0, rows // 2]
        expected = 0.01 / (1 + math.pi * lam * distance * db * (k / (cols * pixel)) ** 2)
        amp = np.dot(out[mid] - 1.0, wave[mid]) / np.dot(wave[mid], wave[mid])
        assert amp == pytest.approx(expected, rel=0.02), k
    # A uniform field passes unchanged.
    np.testing.assert_allclose(P.paganin(np.full((1, 8, 8), 0.7, np.float32), energy, distance,
                                         pixel, db), 0.7, rtol=1e-5)


def test_phase_retrieval_in_bands_needs_its_halo_only():
    rng = np.random.default_rng(2)
    t = (0.8 + 0.05 * rng.standard_normal((3, 160, 48))).astype(np.float32)
    args = (15.0, 0.2, 3e-6, 150.0)
    whole = P.paganin(t, *args)
    h = P.halo_rows(*args)
    r0, r1 = 60, 70
    assert h < r0
    band = P.paganin(t[:, r0 - h:r1 + h], *args)[:, h:h + r1 - r0]
    np.testing.assert_allclose(band, whole[:, r0:r1], atol=2e-4 * float(np.ptp(t)))


@pytest.mark.parametrize("args", [(0, 1, 1e-6, 100), (20, -1, 1e-6, 100), (20, 1, 0, 100),
                                  (20, 1, 1e-6, float("nan"))])
def test_phase_parameters_are_checked(args):
    with pytest.raises(ValueError, match="positive"):
        P.paganin(np.ones((1, 4, 4), np.float32), *args)


# ---------------------------------------------------------------- binning

@pytest.mark.parametrize("rows, columns, angles", [(2, 2, 1), (4, 4, 1), (1, 1, 3), (2, 4, 2)])
def test_binning_averages_whole_blocks_and_drops_the_rest(rows, columns, angles):
    a = np.arange(7 * 9 * 10, dtype=np.float32).reshape(7, 9, 10)  # (angles, rows, cols)
    theta = np.linspace(0, 1, 7)
    out, th = K.bin_projections(a, rows, columns, angles, theta=theta)
    na, nr, nc = 7 // angles, 9 // rows, 10 // columns
    assert out.shape == (na, nr, nc)
    expect = a[:na * angles, :nr * rows, :nc * columns].reshape(
        na, angles, nr, rows, nc, columns).mean(axis=(1, 3, 5))
    np.testing.assert_allclose(out, expect, rtol=1e-6)
    np.testing.assert_allclose(th, theta[:na * angles].reshape(na, angles).mean(axis=1))
    sino = K.bin_sinograms(a.transpose(1, 0, 2), rows, columns, angles)
    np.testing.assert_allclose(sino, expect.transpose(1, 0, 2), rtol=1e-6)


def test_binning_rounds_each_block_mean_once():
    # The mean over a whole block in double precision, rounded once: not a
    # mean of means, each rounded to float32 on the way.
    a = np.random.default_rng(11).random((6, 8, 12)).astype(np.float32)
    out = K.bin_projections(a, rows=4, columns=4, angles=2)
    expect = a.astype(np.float64).reshape(3, 2, 2, 4, 3, 4).mean(axis=(1, 3, 5)).astype(np.float32)
    np.testing.assert_array_equal(out, expect)


def test_binning_factors_are_checked():
    with pytest.raises(ValueError, match="whole number"):
        K.bin_projections(np.zeros((2, 2, 2)), rows=1.5)
    with pytest.raises(ValueError, match="leaves nothing"):
        K.bin_projections(np.zeros((2, 2, 2)), columns=4)


# ---------------------------------------------------------------- threads

def test_results_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(5)
    t = rng.uniform(0.05, 1.0, (30, 9, 40)).astype(np.float32)
    t[3, 4, 7] = 0
    st1, st7 = K.Stats(), K.Stats()
    one, many = K.repair_invalid(t, threads=1, stats=st1), K.repair_invalid(t, threads=7, stats=st7)
    assert st1.repaired == st7.repaired == 1
    assert np.array_equal(one, many)
    s1 = ST.remove_stripes(one.transpose(1, 0, 2).copy(), "sort", threads=1)
    s7 = ST.remove_stripes(many.transpose(1, 0, 2).copy(), "sort", threads=7)
    assert np.array_equal(s1, s7)
    assert np.array_equal(K.remove_zingers(one.copy(), threads=1), K.remove_zingers(many.copy(), threads=7))


# ---------------------------------------------------------------- the functions' shapes

def test_a_stack_of_flats_and_darks_without_positions_is_averaged():
    rng = np.random.default_rng(9)
    raw = rng.uniform(200, 900, (6, 3, 8)).astype(np.float32)
    flats = rng.uniform(950, 1050, (10, 3, 8)).astype(np.float32)
    darks = rng.uniform(5, 15, (4, 3, 8)).astype(np.float32)
    t = K.transmission(raw, flats, darks)
    expect = K.transmission(raw, flats.mean(axis=0), darks.mean(axis=0))
    np.testing.assert_allclose(t, expect, rtol=1e-6)


@pytest.mark.parametrize("call", [
    lambda d: K.repair_invalid(d),
    lambda d: K.clip_invalid(d),
    lambda d: K.remove_zingers(d),
    lambda d: K.normalise(d, np.full(d.shape[1:], 2.0, np.float32)),
], ids=["repair_invalid", "clip_invalid", "remove_zingers", "normalise"])
def test_corrections_return_arrays_and_leave_their_input_alone(call):
    d = np.random.default_rng(2).uniform(0.1, 1.0, (12, 2, 9)).astype(np.float32)
    d[3, 1, 4] = 0.0       # invalid
    d[6, 0, 2] = 50.0      # a zinger
    before = d.copy()
    out = call(d)
    assert isinstance(out, np.ndarray) and out.shape == d.shape and out.dtype == np.float32
    assert not np.shares_memory(out, d)
    np.testing.assert_array_equal(d, before)
    assert not np.array_equal(out, before)


def test_zingers_in_one_sinogram_are_found_along_its_angles():
    s, _ = clean_sinogram()                  # (angles, columns)
    spiked = s.astype(np.float32)
    spiked[40, 30] -= 1.5
    st = K.Stats()
    mended = K.remove_zingers(spiked, stats=st)
    assert st.zingers >= 1 and abs(mended[40, 30] - s[40, 30]) < 0.1


# ---------------------------------------------------------------- the library's one pass

def numpy_transmission(raw, flats, dark, positions):
    """The flat and dark field as whole-array numpy operations, the
    reference the library's pass must match bit for bit."""
    p = np.asarray(raw, np.float32)
    d = np.float32(0.0) if dark is None else dark
    f = flats - d
    if len(f) == 1:
        fa = f[0]
    else:
        j, w = K.flat_weights(len(p), positions)
        w32 = w.astype(np.float32)[:, None, None]
        fa = (1.0 - w32) * f[j] + w32 * f[j + 1]
    with np.errstate(divide="ignore", invalid="ignore"):
        return (p - d) / fa


def counts_with_faults(dtype, n_ang=23, rows=5, cols=37, seed=3):
    rng = np.random.default_rng(seed)
    raw = rng.uniform(120, 3000, (n_ang, rows, cols))
    raw[:, 2, 11] = 0          # a dead element: 0 after the dark
    raw[4, 1, :] = 50          # a whole line below the dark: nothing valid
    raw[7, 3, 0:3] = 10        # a run at the line's start
    raw[9, 0, cols - 2:] = 0   # and at its end
    flats = rng.uniform(3000, 3500, (2, rows, cols)).astype(np.float32)
    flats[:, 4, 20] = 100      # a dead flat: division by 0
    dark = np.full((rows, cols), 100, np.float32)
    return raw.astype(dtype), flats, dark


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.float64, np.int32])
@pytest.mark.parametrize("n_flats, with_dark", [(1, True), (2, True), (2, False)])
def test_the_flat_and_dark_field_is_numpys_to_the_bit(dtype, n_flats, with_dark):
    raw, flats, dark = counts_with_faults(dtype)
    flats = flats[:n_flats]
    dark = dark if with_dark else None
    positions = [2.0, 19.0][:n_flats] if n_flats > 1 else None
    got = K.transmission(raw, flats if n_flats > 1 else flats[0], dark, flat_positions=positions)
    want = numpy_transmission(raw, flats, dark, positions)
    np.testing.assert_array_equal(got, want)


def numpy_repair(t, floor=K.DEFAULT_FLOOR):
    """The repair as numpy does it (repair_invalid takes the library's for
    contiguous float32 lines)."""
    lines = t.reshape(-1, t.shape[-1])
    return K._interpolate_lines(lines, K.invalid_mask(lines, floor), np.float32(floor)).reshape(t.shape)


@pytest.mark.parametrize("layout", ["lines", "a column axis", "float64"])
def test_repairing_gives_numpys_bits_in_every_layout(layout):
    # Zeros, negatives, NaN and infinities, alone and in runs reaching either
    # end of lines of several lengths: the library's repair (contiguous
    # float32 lines) and numpy's (any other layout) agree to the bit.
    rng = np.random.default_rng(3)
    t = rng.uniform(0.01, 2.0, (5, 7, 131)).astype(np.float32)
    kinds = np.array([0.0, -1.0, np.nan, np.inf, 1e-6], np.float32)
    bad = rng.random(t.shape) < 0.4
    t[bad] = rng.choice(kinds, int(bad.sum()))
    t[0, 0, :] = np.nan  # a line with nothing valid: the floor
    t[1, 2, :70] = 0.0
    want = numpy_repair(t)
    if layout == "lines":
        got = K.repair_invalid(t, threads=3)
    elif layout == "a column axis":
        got = np.swapaxes(K.repair_invalid(np.swapaxes(t, 1, 2).copy(), axis=1), 1, 2)
    else:
        got = K.repair_invalid(t.astype(np.float64))
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("invalid", ["repair", "clip"])
def test_one_pass_to_sinograms_is_the_numpy_chain(invalid):
    raw, flats, dark = counts_with_faults(np.uint16)
    positions = [0, 22]
    t = numpy_transmission(raw, flats, dark, positions)
    n = K.count_invalid(t)
    t = numpy_repair(t) if invalid == "repair" else K.clip_invalid(t)
    got, m = K._engine_pass(raw, flats, positions, dark, invalid, minus_log=False, sinograms=True)
    assert m == n > 0
    np.testing.assert_array_equal(got, K.to_sinograms(t))
    got, m = K.sinograms_from_counts(raw, flats, dark, positions, invalid=invalid)
    assert m == n and got.flags.c_contiguous
    assert_log_of(got, K.to_sinograms(t))
    into = np.full(got.shape, np.nan, np.float32)
    assert K.sinograms_from_counts(raw, flats, dark, positions, invalid=invalid, out=into)[0] is into
    np.testing.assert_array_equal(into, got)


def assert_log_of(got, t):
    # The C library's logarithm is within 1 ulp of the exact one (here:
    # the double logarithm rounded), numpy's float32 one within 4.
    exact = (-np.log(t.astype(np.float64))).astype(np.float32)
    np.testing.assert_array_max_ulp(got, exact, maxulp=1)
    np.testing.assert_array_max_ulp(got, -np.log(t), maxulp=4)


def test_strided_views_are_read_where_they_lie():
    raw, flats, dark = counts_with_faults(np.float32, rows=8)
    view = raw[:, 1:7:2]  # rows apart: the library follows the strides
    got, _ = K._engine_pass(view, flats[:1, 1:7:2], None, dark[1:7:2], "repair",
                            minus_log=True, sinograms=True)
    same, _ = K._engine_pass(view.copy(), flats[:1, 1:7:2].copy(), None, dark[1:7:2].copy(),
                             "repair", minus_log=True, sinograms=True)
    np.testing.assert_array_equal(got, same)
    reversed_columns = raw[:, :, ::-1]
    back, _ = K._engine_pass(reversed_columns, flats[:1, :, ::-1], None, dark[:, ::-1])
    np.testing.assert_array_equal(back[:, :, ::-1], K.transmission(raw, flats[0], dark))


def test_in_place_and_the_overlaps_the_pass_refuses():
    raw, flats, dark = counts_with_faults(np.float32, n_ang=10, rows=10)
    want = K.transmission(raw, flats[0], dark)
    t = raw.copy()
    assert K.transmission(t, flats[0], dark, out=t) is t
    np.testing.assert_array_equal(t, want)
    before = raw.copy()
    with pytest.raises(ValueError, match="overlaps"):
        K._engine_pass(raw, flats[:1], None, dark, sinograms=True, out=raw)
    np.testing.assert_array_equal(raw, before)  # nothing written


@pytest.mark.parametrize("kw, words", [
    (dict(flats=np.ones((2, 6, 37), np.float32), positions=[0]), "flat positions"),
    (dict(flats=np.ones((1, 5, 36), np.float32)), "flats of shape"),
    (dict(flats=np.ones((1, 6, 37), np.float32), dark=np.ones((6, 36), np.float32)), "dark of"),
    (dict(flats=np.ones((2, 6, 37), np.float32), positions=[3, 3]), "increasing"),
    (dict(dark=np.ones((6, 37), np.float32)), "without flats"),
    (dict(floor=0.0), "floor"),
])
def test_the_pass_checks_its_arguments_before_reading(kw, words):
    raw = np.ones((4, 6, 37), np.uint16)
    with pytest.raises(ValueError, match=words):
        K._engine_pass(raw, **kw)


def test_the_pass_does_not_depend_on_the_thread_count():
    raw, flats, dark = counts_with_faults(np.uint16, n_ang=64, rows=7)
    one, _ = K._engine_pass(raw, flats, [0, 63], dark, "repair", minus_log=True,
                            sinograms=True, threads=1)
    many, _ = K._engine_pass(raw, flats, [0, 63], dark, "repair", minus_log=True,
                             sinograms=True, threads=7)
    np.testing.assert_array_equal(one, many)


def test_minus_log_is_within_one_unit_of_the_exact_value_over_the_floats():
    rng = np.random.default_rng(11)
    # Every binade from 2^-126 to 2^127, densely near 1 and near sqrt(1/2)
    # and sqrt(2), where the reduction changes side.
    bits = rng.integers(0x00800000, 0x7f800000, 200_000, dtype=np.uint32)
    near = np.array([np.sqrt(0.5), np.sqrt(2.0), 1.0, 2.0, 0.5], np.float32).view(np.uint32)
    bits = np.concatenate([bits, (near[:, None] + np.arange(-300, 300)).ravel().astype(np.uint32)])
    x = bits.view(np.float32).reshape(1, -1, 1000)
    got, _ = K._engine_pass(x, minus_log=True)
    exact = (-np.log(x.astype(np.float64))).astype(np.float32)
    np.testing.assert_array_max_ulp(got, exact, maxulp=1)


def test_minus_log_of_values_outside_the_normal_floats_is_the_c_librarys():
    x = np.full((1, 2, 8), 0.5, np.float32)
    x[0, 0, :6] = [0.0, -0.0, -1.0, np.inf, np.nan, 1e-40]
    got, n = K._engine_pass(x, minus_log=True)  # invalid values kept, and counted
    assert n == 6
    with np.errstate(divide="ignore", invalid="ignore"):
        want = -np.log(x.astype(np.float64)).astype(np.float32)
    np.testing.assert_array_equal(got[0, 0, :5], want[0, 0, :5])
    np.testing.assert_array_max_ulp(got[0, 0, 5:], want[0, 0, 5:], maxulp=1)
    np.testing.assert_array_max_ulp(got[0, 1], want[0, 1], maxulp=1)
