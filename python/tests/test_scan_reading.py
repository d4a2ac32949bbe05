"""Reading scans safely: the angles' unit, angles from the acquisition's
rotation, the order of a .npy, every page of a TIFF, flats before and after,
the pixel size. Some files are written by dxchange, a program that is not
this one, in the exchange layout."""

import contextlib
import io
import math
import warnings

import h5py
import numpy as np
import pytest

from lumatra import correct as K
from lumatra import stages
from lumatra import scan as S

from scan_fixtures import synthetic_scan, write_exchange


@pytest.fixture(scope="module")
def small():
    return synthetic_scan(n_det=32, n_angles=19, n_rows=3, dead=0)


def _dxchange():
    dx = pytest.importorskip("dxchange")
    return dx


def write_with_dxchange(path, s, theta=None):
    """projections, flats and darks through dxchange's own writer (it adds
    the file's 'implements' and groups as it sees fit; it writes a further
    dataset into an existing file only as an appendable one)."""
    dx = _dxchange()
    with contextlib.redirect_stdout(io.StringIO()):  # it prints about optional modules
        dx.write_hdf5(s.projections, fname=str(path), gname="exchange", dname="data", overwrite=True)
        dx.write_hdf5(s.flats, fname=str(path), gname="exchange", dname="data_white", appendaxis=0)
        dx.write_hdf5(s.darks, fname=str(path), gname="exchange", dname="data_dark", appendaxis=0)
        if theta is not None:
            dx.write_hdf5(np.asarray(theta, np.float64), fname=str(path), gname="exchange",
                          dname="theta", appendaxis=0)
    return str(path)


# ---------------------------------------------------------------- units

@pytest.mark.parametrize("values, units, expect_rad", [
    (lambda t: np.degrees(t), b"degrees", lambda t: t),
    (lambda t: np.degrees(t), "deg", lambda t: t),
    (lambda t: t, b"rad", lambda t: t),
    (lambda t: t, "Radians", lambda t: t),
    (lambda t: np.degrees(t), None, lambda t: t),
])
def test_the_units_attribute_is_honoured(tmp_path, small, values, units, expect_rad):
    path = write_with_dxchange(tmp_path / "s.h5", small, theta=values(small.theta))
    if units is not None:
        with h5py.File(path, "a") as f:
            f["/exchange/theta"].attrs["units"] = units
    with S.open_scan(S.ScanSource(path)) as sc:
        np.testing.assert_allclose(sc.theta, expect_rad(small.theta), atol=1e-12)
        assert not sc.notes


def test_radians_under_a_degrees_label_are_converted_with_a_note_or_refused(tmp_path):
    s = synthetic_scan(n_det=32, n_angles=91, n_rows=2, dead=0)
    path = write_with_dxchange(tmp_path / "s.h5", s, theta=s.theta)  # radians, no unit
    with S.open_scan(S.ScanSource(path)) as sc:
        np.testing.assert_allclose(sc.theta, s.theta)
        assert any("look like radians" in n and "180" in n for n in sc.notes)
    with pytest.raises(S.InputError, match="look like radians.*--theta-unit rad"):
        S.open_scan(S.ScanSource(path, theta_unit="deg"))
    with h5py.File(path, "a") as f:
        f["/exchange/theta"].attrs["units"] = "degrees"
    with S.open_scan(S.ScanSource(path)) as sc:  # a label is no proof: still converted, said so
        assert sc.notes and np.ptp(sc.theta) == pytest.approx(math.pi)


@pytest.mark.parametrize("values, radians", [([0, 1, 2, 3], True), (np.linspace(0, 6.3, 100), True),
                                             (np.linspace(0, 180, 181), False),
                                             (np.linspace(0, 10, 100), False), ([0, 1], False)])
def test_what_only_makes_sense_as_radians(values, radians):
    assert S.looks_like_radians(values) == radians


# ---------------------------------------------------------------- angles from the acquisition

@pytest.mark.parametrize("step, units, span", [(0.5, None, 180.0), (1.0, "deg", 360.0),
                                               (math.pi / 180, "rad", 180.0)])
def test_the_rotation_start_and_step_stand_in_for_missing_angles(tmp_path, step, units, span):
    n = int(round(span / (step if units != "rad" else 1.0) if units != "rad" else 180))
    s = synthetic_scan(n_det=24, n_angles=n, n_rows=2, dead=0)
    path = write_with_dxchange(tmp_path / "s.h5", s)
    with h5py.File(path, "a") as f:
        g = f.require_group("/process/acquisition/rotation")
        g["rotation_start"] = 10.0 if units != "rad" else 0.0
        g["rotation_step"] = step
        g["num_angles"] = n
        if units:
            g["rotation_step"].attrs["units"] = units
    with S.open_scan(S.ScanSource(path)) as sc:
        first = math.radians(10.0) if units != "rad" else 0.0
        per = math.radians(step) if units != "rad" else step
        np.testing.assert_allclose(sc.theta, first + per * np.arange(n), atol=1e-12)
        assert any("rotation_step" in note for note in sc.notes)
    with h5py.File(path, "a") as f:
        del f["/process/acquisition/rotation/num_angles"]
        f["/process/acquisition/rotation/num_angles"] = n + 1
    with pytest.raises(S.InputError, match=f"says {n + 1} projections"):
        S.open_scan(S.ScanSource(path))


def test_no_angles_anywhere_is_a_missing_input(tmp_path, small):
    path = write_with_dxchange(tmp_path / "s.h5", small)
    with pytest.raises(S.InputError, match="no angles") as e:
        S.open_scan(S.ScanSource(path))
    assert e.value.missing


# ---------------------------------------------------------------- .npy order

def test_a_npy_is_read_in_the_order_given_with_a_warning_when_its_shape_argues(tmp_path):
    rng = np.random.default_rng(0)
    proj = rng.random((90, 6, 64)).astype(np.float32)  # (angles, rows, elements)
    np.save(tmp_path / "p.npy", proj)
    with S.open_scan(S.ScanSource(str(tmp_path / "p.npy"), kind="sinogram")) as sc:
        assert (sc.n_rows, sc.n_angles) == (90, 6)
        assert any("--order projections" in n for n in sc.notes)
    src = S.ScanSource(str(tmp_path / "p.npy"), kind="sinogram", order="projections")
    with S.open_scan(src) as sc:
        assert (sc.n_angles, sc.n_rows, sc.n_det) == (90, 6, 64)
        assert not any("--order" in n for n in sc.notes)
        assert np.array_equal(sc.read_sinograms(1, 3), proj[:, 1:3].transpose(1, 0, 2))
    # Angles that fit only the other axis settle it.
    np.savetxt(tmp_path / "a.txt", np.linspace(0, 179, 90))
    with pytest.raises(S.InputError, match="--order projections"):
        S.open_scan(S.ScanSource(str(tmp_path / "p.npy"), kind="sinogram",
                                 theta=str(tmp_path / "a.txt")))


def test_sinograms_with_a_nan_are_repaired_not_refused(tmp_path):
    sino = np.ones((2, 30, 16), np.float32)
    sino[0, 0, 0] = np.nan
    sino[1, 4, 7] = np.inf
    np.save(tmp_path / "s.npy", sino)
    with S.open_scan(S.ScanSource(str(tmp_path / "s.npy"), kind="sinogram")) as sc:
        out, st = stages.read_corrected(sc, 0, 2)
    assert np.all(np.isfinite(out)) and st.repaired == 2 and st.nonfinite_input == 2
    assert np.allclose(out, 1.0)
    with S.open_scan(S.ScanSource(str(tmp_path / "s.npy"), kind="sinogram")) as sc:
        out, st = stages.read_corrected(sc, 0, 2, correction=K.Correction(invalid="clip"))
    assert out[0, 0, 0] == 0.0 and st.repaired == 0


# ---------------------------------------------------------------- TIFF pages

def _write_pages(path, frames, **kw):
    import tifffile

    with tifffile.TiffWriter(path) as w:
        for f in frames:
            w.write(f, **kw)


@pytest.mark.parametrize("kw", [dict(), dict(contiguous=False), dict(compression="zlib"),
                                dict(tile=(16, 16))])
def test_every_page_of_a_tiff_written_page_by_page_is_read(tmp_path, small, kw):
    frames = np.concatenate([small.projections] * 4)[:60]  # 60 frames
    _write_pages(tmp_path / "p.tif", frames, **kw)
    _write_pages(tmp_path / "f.tif", small.flats)
    src = S.ScanSource(str(tmp_path / "p.tif"), kind="tiff", flats=str(tmp_path / "f.tif"),
                       darks=None, theta=None, angle_range=180.0)
    with S.open_scan(src) as sc:
        assert sc.n_angles == 60 and sc.n_flats == len(small.flats)
        assert np.array_equal(sc.read_projections(0, 3), frames)


@pytest.mark.parametrize("second, words", [(np.zeros((4, 5), np.uint16), "4 x 5"),
                                           (np.zeros((3, 32), np.float32), "float32")])
def test_a_stack_whose_pages_disagree_is_refused(tmp_path, small, second, words):
    import tifffile

    with tifffile.TiffWriter(tmp_path / "p.tif") as w:
        w.write(small.projections[0])
        w.write(second)
    src = S.ScanSource(str(tmp_path / "p.tif"), kind="tiff", normalised=True, theta=None,
                       angle_range=180.0)
    with pytest.raises(S.InputError, match=f"page 1 .*{words}.*must agree"):
        S.open_scan(src)


def _imwrite(path, frames, **kw):
    import tifffile

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # "stored as RGB", it says
        tifffile.imwrite(path, frames, **kw)


def _dxchange_tiff(path, frames):
    dx = _dxchange()
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        dx.write_tiff(frames, fname=str(path)[:-len(".tiff")], overwrite=True)


# tifffile stores a (3 or 4, rows, columns) array whole as one page of
# separate colour planes; a stack of 2 or 5 frames as pages.
@pytest.mark.parametrize("n", [3, 4, 5])
@pytest.mark.parametrize("write", [
    _imwrite,
    lambda p, f: _imwrite(p, f, compression="zlib"),
    _dxchange_tiff,
], ids=["tifffile.imwrite", "tifffile.imwrite zlib", "dxchange.write_tiff"])
def test_a_few_flats_and_darks_written_whole_are_read_frame_by_frame(tmp_path, small, n, write):
    rng = np.random.default_rng(n)
    flats = rng.integers(900, 1100, (n,) + small.flats.shape[1:]).astype(small.flats.dtype)
    darks = rng.integers(0, 20, (n,) + small.flats.shape[1:]).astype(small.flats.dtype)
    _imwrite(tmp_path / "p.tif", small.projections)
    write(tmp_path / "flats.tiff", flats)
    write(tmp_path / "darks.tiff", darks)
    src = S.ScanSource(str(tmp_path / "p.tif"), kind="tiff", flats=str(tmp_path / "flats.tiff"),
                       darks=str(tmp_path / "darks.tiff"), theta=None, angle_range=180.0)
    with S.open_scan(src) as sc:
        assert (sc.n_flats, sc.n_darks) == (n, n)
        np.testing.assert_array_equal(sc.read_flats(0, 3), flats)
        np.testing.assert_array_equal(sc.read_darks(1, 3), darks[:, 1:3])


def test_a_tiff_without_angles_says_what_it_assumes(tmp_path, small):
    import tifffile

    tifffile.imwrite(tmp_path / "p.tif", small.projections)
    tifffile.imwrite(tmp_path / "f.tif", small.flats)
    src = S.ScanSource(str(tmp_path / "p.tif"), kind="tiff", flats=str(tmp_path / "f.tif"),
                       darks=None, theta=None)
    with S.open_scan(src) as sc:
        assert any("180 degrees" in n and "--angle-range 360" in n for n in sc.notes)


# ---------------------------------------------------------------- flats after, pixel size

def test_flats_after_the_scan_are_interpolated_over_the_projections(tmp_path):
    s = synthetic_scan(n_det=24, n_angles=21, n_rows=2, dead=0, noise=False, dtype=np.float32)
    drift = 1.0 + 0.2 * np.arange(21) / 20  # the beam brightens by a fifth over the scan
    dark = s.darks.mean(axis=0)
    proj = dark + (s.projections - dark) * drift[:, None, None]
    after = dark + (s.flats - dark) * 1.2
    write_exchange(tmp_path / "s.h5", s, **{"exchange__data": proj, "exchange__data_white_post": after})
    exact = stages.read_corrected(S.open_scan(S.ScanSource(str(tmp_path / "s.h5"))), 0, 2)[0]
    src = S.ScanSource(str(tmp_path / "s.h5"), flats_after="/exchange/data_white_post")
    with S.open_scan(src) as sc:
        assert sc.flat_positions == [0.0, 20.0]
        both = stages.read_corrected(sc, 0, 2)[0]
    truth = s.sinograms()
    assert np.abs(both - truth).max() < 1e-3
    assert np.abs(exact - truth).max() > 0.1  # the flats before alone miss the drift


@pytest.mark.parametrize("value, units, cm", [(6.5, "um", 6.5e-4), (6.5, None, 6.5e-4),
                                              (0.0065, "mm", 6.5e-4), (6.5e-6, "m", 6.5e-4)])
def test_the_pixel_size_is_read_from_the_measurement_group(tmp_path, small, value, units, cm):
    write_exchange(tmp_path / "s.h5", small)
    with h5py.File(tmp_path / "s.h5", "a") as f:
        d = f.create_dataset("/measurement/instrument/detector/pixel_size_x", data=value)
        if units:
            d.attrs["units"] = units
    with S.open_scan(S.ScanSource(str(tmp_path / "s.h5"))) as sc:
        assert sc.pixel_size == pytest.approx(cm)
    with S.open_scan(S.ScanSource(str(tmp_path / "s.h5"), pixel_size=1e-4)) as sc:
        assert sc.pixel_size == pytest.approx(1e-4)  # the user's value wins


# ---------------------------------------------------------------- direct reads

@pytest.mark.parametrize("chunks", [None, (7, 3, 16), (50, 1, 40), (1, 9, 40), (3, 2, 7)],
                         ids=["contiguous", "blocks", "rows", "projections", "odd"])
@pytest.mark.parametrize("sel", [
    (slice(None), 0, 9, 1, 0, None),
    (slice(None), 2, 9, 3, 5, 33),
    (slice(4, 41), 1, 2, 1, 0, 40),
    (slice(0, 50, 2), 3, 8, 1, 1, 39),
    (slice(49, 50), 8, 9, 1, 39, 40),
], ids=["all", "step+crop", "frames", "frame-step", "corner"])
def test_direct_band_reads_equal_h5pys(tmp_path, chunks, sel):
    """Uncompressed datasets are read by the tool itself (chunk by chunk, on
    several threads): the same values as h5py's for every layout and band."""
    data = np.random.default_rng(2).integers(0, 60000, (50, 9, 40)).astype(">u2")
    with h5py.File(tmp_path / "s.h5", "w") as f:
        f.create_dataset("d", data=data, chunks=chunks)
    with h5py.File(tmp_path / "s.h5", "r") as f:
        st = S._H5Stack(f["d"], "projections")
        frames, r0, r1, step, c0, c1 = sel
        got = st.band(frames, r0, r1, step, c0, c1)
        assert st._layout is not None  # the direct path was taken
        want = f["d"][frames, r0:r1:step, c0:(c1 or 40)]
    assert got.dtype == want.dtype and np.array_equal(got, want)


@pytest.mark.parametrize("how", ["compressed", "unwritten chunks"])
def test_direct_band_reads_fall_back_or_refuse(tmp_path, how):
    data = np.arange(50 * 9 * 40, dtype=np.uint16).reshape(50, 9, 40)
    path = tmp_path / "s.h5"
    with h5py.File(path, "w") as f:
        if how == "compressed":
            f.create_dataset("d", data=data, chunks=(10, 3, 40), compression="gzip")
        elif how == "unwritten chunks":
            d = f.create_dataset("d", shape=data.shape, dtype=np.uint16, chunks=(10, 3, 40),
                                 fillvalue=7)
            d[:10] = data[:10]
    with h5py.File(path, "r") as f:
        st = S._H5Stack(f["d"], "projections")
        want = f["d"][:, 0:9, :]
        assert np.array_equal(st.band(slice(None), 0, 9), want)
