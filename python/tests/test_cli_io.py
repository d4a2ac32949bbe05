"""The command-line tool's reading, correction, writing and parsing, checked
without running a reconstruction."""

import json
import os

import h5py
import numpy as np
import pytest
import tifffile

import lumatra.phantom as ph
from lumatra import bands as B
from lumatra import center as C
from lumatra import cli
from lumatra import correct as K
from lumatra import stages
from lumatra import output as O
from lumatra import scan as S

from scan_fixtures import synthetic_scan, write_exchange, write_tiffs


@pytest.fixture(scope="module")
def scan():
    return synthetic_scan(n_det=48, n_angles=31, n_rows=5, dead=0)


# ---------------------------------------------------------------- correction

def test_exact_counts_give_the_sinograms_back():
    s = synthetic_scan(n_det=48, n_angles=31, n_rows=4, noise=False, dead=0, dtype=np.float64)
    flat = K.reduce_frames(s.flats, "mean")
    dark = K.reduce_frames(s.darks, "mean")
    st = K.Stats()
    sino = K.normalise(s.projections, flat, dark, sinograms=True, stats=st)
    assert st.clipped == 0
    np.testing.assert_allclose(sino, s.sinograms(), atol=2e-5)
    # By default in the projections' own layout; the stacks themselves are
    # averaged, as flats and darks taken together are.
    np.testing.assert_array_equal(K.normalise(s.projections, flat, dark),
                                  sino.transpose(1, 0, 2))
    np.testing.assert_allclose(K.normalise(s.projections, s.flats, s.darks, sinograms=True),
                               sino, rtol=1e-6, atol=1e-6)
    # Leaving out the dark subtraction is a visible error, so the test above
    # would notice a correction that skipped it.
    wrong = K.normalise(s.projections, flat, None, sinograms=True)
    assert np.abs(wrong - s.sinograms()).max() > 0.01


def test_median_of_flats_ignores_an_outlier_frame():
    flats = np.full((5, 2, 3), 1000.0)
    flats[2] = 60000.0  # one frame with a burst
    assert np.all(K.reduce_frames(flats, "median") == 1000.0)
    assert np.all(K.reduce_frames(flats, "mean") > 10000.0)


def test_bad_transmissions_go_to_the_floor_and_are_counted():
    # dark 10, flat 110: one value each of: below dark (t < 0), equal to dark
    # (t = 0), a tiny positive t, and a normal one; then a dead element
    # (flat = dark, 0/0) and a hot flat-less element (flat = dark, t = inf).
    raw = np.array([[[5.0, 10.0, 10.0 + 1e-5, 60.0, 10.0, 20.0]]])
    flat = np.array([[110.0, 110.0, 110.0, 110.0, 10.0, 10.0]])
    dark = np.full((1, 6), 10.0)
    floor = 1e-4
    st = K.Stats()
    sino = K.normalise(raw, flat, dark, floor=floor, sinograms=True, stats=st)
    assert st.clipped == 5
    assert np.all(np.isfinite(sino))
    expected = np.full(6, -np.log(np.float32(floor)), np.float32)
    expected[3] = -np.log(np.float32(0.5))
    np.testing.assert_allclose(sino[0, 0], expected, rtol=1e-6)


def test_repair_fills_dead_values_from_their_neighbours():
    raw = np.array([[[50.0, 0.0, 30.0, 40.0]]])  # element 1 dead
    flat = np.full((1, 4), 100.0)
    st = K.Stats()
    sino = K.normalise(raw, flat, None, repair=True, sinograms=True, stats=st)
    assert st.repaired == 1
    assert sino[0, 0, 1] == pytest.approx(-np.log(0.4), rel=1e-6)  # between 0.5 and 0.3


def test_ring_suppression_removes_a_stripe_and_keeps_the_object():
    s = synthetic_scan(n_det=64, n_angles=40, n_rows=1, noise=False, dead=0)
    clean = s.sinograms()
    striped = clean.copy()
    striped[0, :, 28] += 0.3  # one miscalibrated element: a ring in the slice
    K.suppress_rings(striped, 11)
    assert np.abs(striped[0, :, 28] - clean[0, :, 28]).max() < 0.3 / 5
    # Elsewhere only a small fraction of the object's values moves.
    others = np.delete(np.arange(64), 28)
    assert np.abs(striped[0][:, others] - clean[0][:, others]).mean() < 0.01 * clean.max()


@pytest.mark.parametrize("correction", [K.Correction(), K.Correction(flat_stat="median", rings=7),
                                        K.Correction(repair=True, floor=1e-2)])
def test_bands_are_corrected_as_the_whole(tmp_path, correction):
    s = synthetic_scan(n_det=40, n_angles=21, n_rows=7, dead=12)
    write_exchange(tmp_path / "s.h5", s)
    with S.open_scan(S.ScanSource(str(tmp_path / "s.h5"))) as sc:
        whole, st = stages.read_corrected(sc, 0, 7, correction=correction)
        parts = [stages.read_corrected(sc, a, b, correction=correction)[0] for a, b in ((0, 2), (2, 3), (3, 7))]
    assert np.array_equal(whole, np.concatenate(parts))
    assert st.values == whole.size


# ---------------------------------------------------------------- reading

def _tiff_source(paths, **kw):
    proj, flats, darks, angles = paths
    return S.ScanSource(proj, kind="tiff", flats=flats, darks=darks, theta=angles, **kw)


def test_every_input_kind_gives_the_same_corrected_rows(tmp_path, scan):
    write_exchange(tmp_path / "s.h5", scan)
    sources = {
        "hdf5": S.ScanSource(str(tmp_path / "s.h5")),
        "tiff": _tiff_source(write_tiffs(tmp_path / "t", scan)),
        "folder": _tiff_source(write_tiffs(tmp_path / "f", scan, frames_as_folder=True)),
    }
    results = {}
    for name, source in sources.items():
        with S.open_scan(source) as sc:
            assert (sc.n_angles, sc.n_rows, sc.n_det) == scan.projections.shape
            np.testing.assert_allclose(sc.theta, scan.theta, atol=1e-12)
            assert np.array_equal(sc.read_projections(1, 4), scan.projections[:, 1:4])
            results[name] = stages.read_corrected(sc, 1, 4)[0]
    assert np.array_equal(results["hdf5"], results["tiff"])
    assert np.array_equal(results["hdf5"], results["folder"])
    # Normalised sinograms, as .npy and as an HDF5 dataset, are passed through.
    sino = results["hdf5"]
    np.save(tmp_path / "s.npy", sino)
    with h5py.File(tmp_path / "sino.h5", "w") as f:
        f["/sino"] = sino
    for source in (S.ScanSource(str(tmp_path / "s.npy"), kind="sinogram"),
                 S.ScanSource(str(tmp_path / "sino.h5"), kind="sinogram", data="/sino", theta=None)):
        with S.open_scan(source) as sc:
            assert (sc.n_rows, sc.n_angles, sc.n_det) == sino.shape
            assert np.array_equal(stages.read_corrected(sc, 0, 3)[0], sino)


def test_dataset_paths_crops_and_equal_angles(tmp_path, scan):
    with h5py.File(tmp_path / "o.h5", "w") as f:
        f["/entry/proj"] = scan.projections.astype(np.float32)
        f["/entry/flat"] = scan.flats
        f["/entry/angles"] = scan.theta  # radians
    source = S.ScanSource(str(tmp_path / "o.h5"), data="/entry/proj", flats="/entry/flat",
                      darks=None, theta="/entry/angles", theta_unit="rad",
                      projections=(0, None, 2), columns=(4, 40))
    with S.open_scan(source) as sc:
        assert (sc.n_angles, sc.n_det, sc.column_offset, sc.n_darks) == (16, 36, 4, 0)
        np.testing.assert_allclose(sc.theta, scan.theta[::2])
        assert np.array_equal(sc.read_projections(0, 2), scan.projections[::2, 0:2, 4:40])
    # Without angles in the file, equal steps are used only when asked for.
    with h5py.File(tmp_path / "o.h5", "a") as f:
        del f["/entry/angles"]
    with pytest.raises(S.InputError, match="no angles at /entry/angles"):
        S.open_scan(dataclasses_replace(source, projections=None))
    with S.open_scan(dataclasses_replace(source, projections=None, angle_range=360.0)) as sc:
        np.testing.assert_allclose(np.degrees(sc.theta[:2]), [0, 360.0 / 31])
    with S.open_scan(dataclasses_replace(source, projections=None, angle_range=180.0,
                                         angle_endpoint=True)) as sc:
        assert np.degrees(sc.theta[-1]) == pytest.approx(180.0)


def dataclasses_replace(source, **kw):
    import dataclasses
    return dataclasses.replace(source, **kw)


def _bad_inputs(tmp_path, scan):
    """(source, words the message must contain, missing?) for each way an input
    can be unusable."""
    good = str(tmp_path / "good.h5")
    write_exchange(good, scan)

    def h5(name, **datasets):
        p = str(tmp_path / name)
        write_exchange(p, scan, **datasets)
        return p

    garbage = tmp_path / "garbage.tif"
    garbage.write_bytes(b"II*\x00" + b"\xff" * 64)
    noise_h5 = tmp_path / "noise.h5"
    noise_h5.write_bytes(b"not hdf5 at all" * 10)
    (tmp_path / "empty").mkdir()
    short = tmp_path / "short.txt"
    np.savetxt(short, np.arange(5))
    tiffs = write_tiffs(tmp_path / "t", scan)
    return [
        (S.ScanSource(str(tmp_path / "nothing.h5")), "does not exist", True),
        (S.ScanSource(good, data="/exchange/other"), "no dataset /exchange/other", True),
        (S.ScanSource(h5("noflat.h5", exchange__data_white=None)), "no flat fields", True),
        (S.ScanSource(h5("badflat.h5", exchange__data_white=scan.flats[:, :3])),
         "flat fields /exchange/data_white have frames of 3 x", False),
        (S.ScanSource(h5("baddark.h5", exchange__data_dark=scan.darks[:, :, :7])),
         "dark fields", False),
        (S.ScanSource(h5("theta.h5", theta_deg=np.arange(30.0))), "has 30 angles but the scan has 31", False),
        (S.ScanSource(h5("nantheta.h5", theta_deg=np.full(31, np.nan))), "not all finite", False),
        (S.ScanSource(h5("flat2d.h5", exchange__data=scan.projections[0])), "expected (frames", False),
        (S.ScanSource(str(garbage), kind="tiff"), "as TIFF", False),
        (S.ScanSource(str(noise_h5)), "as HDF5", False),
        (S.ScanSource(str(tmp_path / "empty"), kind="tiff"), "no .tif or .tiff files", True),
        (_tiff_source(tiffs[:3] + (str(short),)), "has 5 angles but the scan has 31", False),
        (_tiff_source((tiffs[0], None, None, None)), "need flat fields", True),
        (_tiff_source((tiffs[0], str(tmp_path / "nope.tif"), None, None)), "does not exist", True),
        (S.ScanSource(good, projections=(40, None)), "selects none", False),
    ]


def test_unusable_inputs_are_named(tmp_path, scan):
    for source, words, missing in _bad_inputs(tmp_path, scan):
        with pytest.raises(S.InputError) as e:
            S.open_scan(source)
        assert words in str(e.value), (source, str(e.value))
        assert e.value.missing == missing, (source, str(e.value))


def test_a_damaged_frame_in_a_folder_is_reported_when_read(tmp_path, scan):
    proj, flats, darks, angles = write_tiffs(tmp_path, scan, frames_as_folder=True)
    with open(os.path.join(proj, "proj_7.tif"), "r+b") as f:
        f.truncate(40)
    with S.open_scan(_tiff_source((proj, flats, darks, angles))) as sc:
        with pytest.raises(S.InputError, match="frame 7"):
            sc.read_projections(0, 2)


# ---------------------------------------------------------------- writing

META = {"command": "lumatra recon a.h5 -o b", "center": 50.25}


@pytest.mark.parametrize("name", ["v.tif", "v.h5", "v"])
def test_volumes_round_trip_with_metadata_in_any_band_order(tmp_path, name):
    path = str(tmp_path / name)
    fmt = O.choose_format(path)
    vol = np.random.default_rng(3).standard_normal((5, 6, 6)).astype(np.float32)
    rows = [10, 12, 14, 16, 18]
    with O.make_writer(path, fmt, vol.shape, META, rows) as w:
        w.write(3, vol[3:])
        w.write(0, vol[:3])
        assert not os.path.exists(path)  # nothing under the name until complete
        w.commit()
    assert sorted(os.listdir(tmp_path)) == [name]
    if fmt == "tiff":
        with tifffile.TiffFile(path) as tf:
            assert len(tf.pages) == 5
            meta = tf.shaped_metadata[0]
            back = tf.asarray()
    elif fmt == "hdf5":
        with h5py.File(path) as f:
            back = f["/volume"][()]
            meta = dict(f["/volume"].attrs)
            assert list(meta["rows"]) == rows
    else:
        files = sorted(os.listdir(path))
        assert files == ["lumatra.json"] + [f"v_{r:05d}.tif" for r in rows]
        back = np.stack([tifffile.imread(os.path.join(path, f)) for f in files[1:]])
        meta = json.load(open(os.path.join(path, "lumatra.json")))
    assert back.dtype == np.float32 and np.array_equal(back, vol)
    assert meta["command"] == META["command"] and meta["center"] == META["center"]


@pytest.mark.parametrize("name", ["v.tif", "v.h5", "v.nxs", "v", "v.zarr"])
def test_a_failed_run_leaves_nothing_and_an_old_output_untouched(tmp_path, name):
    path = str(tmp_path / name)
    fmt = O.choose_format(path)
    with O.make_writer(path, fmt, (2, 4, 4), META) as w:
        w.write(0, np.ones((2, 4, 4)))
        w.commit()
    before = sorted(os.listdir(tmp_path))
    # Writers replace an output only when asked to (the tool's --overwrite).
    with pytest.raises(O.OutputError, match="exists"):
        O.make_writer(path, fmt, (2, 4, 4), META)
    with pytest.raises(KeyboardInterrupt):
        with O.make_writer(path, fmt, (2, 4, 4), META, overwrite=True) as w:
            w.write(0, np.zeros((1, 4, 4)))
            raise KeyboardInterrupt
    # The old output is kept; a folder output keeps its unfinished copy
    # under a hidden name for --resume, a single file leaves nothing.
    resumable = fmt in O.RESUMABLE
    hidden = [os.path.basename(O.resumable_temp_name(path))] if resumable else []
    assert sorted(os.listdir(tmp_path)) == sorted(before + hidden)
    with O.make_writer(path, fmt, (2, 4, 4), META, overwrite=True) as w:
        w.write(0, np.zeros((1, 4, 4)))
        with pytest.raises(RuntimeError, match="never written"):
            w.commit()
    assert sorted(os.listdir(tmp_path)) == before
    # A complete new volume replaces the old one.
    with O.make_writer(path, fmt, (2, 4, 4), META, overwrite=True) as w:
        w.write(0, np.full((2, 4, 4), 7.0))
        w.commit()
    assert sorted(os.listdir(tmp_path)) == before


def test_targets_existing_inputs_and_missing_folders(tmp_path):
    inp = tmp_path / "scan.h5"
    inp.write_bytes(b"x")
    out = tmp_path / "v.tif"
    out.write_bytes(b"x")
    link = tmp_path / "link.h5"
    link.symlink_to(inp)
    with pytest.raises(O.OutputError, match="exists .*--overwrite"):
        O.check_target(str(out), [str(inp)], overwrite=False)
    O.check_target(str(out), [str(inp)], overwrite=True)
    for target in (inp, link):
        with pytest.raises(O.OutputError, match="is an input"):
            O.check_target(str(target), [str(inp)], overwrite=True)
    with pytest.raises(O.OutputError, match="does not exist"):
        O.check_target(str(tmp_path / "no" / "v.tif"), [], overwrite=False)
    with pytest.raises(O.OutputError, match="no space left on device"):
        O.check_space(str(tmp_path / "v.tif"), 1 << 60)


def test_format_from_name_or_flag():
    cases = {"a.tif": "tiff", "a.TIFF": "tiff", "a.h5": "hdf5", "a.nxs": "nexus", "dir/": "tiffs",
             "slices": "tiffs", "a.zarr": "zarr", "a.ome.zarr/": "zarr"}
    for name, fmt in cases.items():
        assert O.choose_format(name) == fmt, name
    assert O.choose_format("a.dat", "hdf5") == "hdf5"
    with pytest.raises(O.OutputError, match="cannot tell"):
        O.choose_format("a.dat")


def test_previews_use_one_window_and_show_the_object(tmp_path):
    n = 32
    vol = np.zeros((8, n, n), np.float32)
    vol[:, 8:24, 8:24] = np.linspace(1, 2, 8)[:, None, None]
    pc = O.PreviewCollector(vol.shape)
    for i in (4, 0):
        pc.add(i, vol[i:i + 4])
    paths, (lo, hi) = pc.write(str(tmp_path / "v.tif"))
    from PIL import Image

    xy = np.asarray(Image.open(paths["xy"]))
    xz = np.asarray(Image.open(paths["xz"]))
    assert xy.shape == (n, n) and xy[16, 16] == 255 and xy[0, 0] == 0
    assert xz.shape[1] == n and xz.shape[0] >= 8  # a cut through 8 slices, stretched
    assert lo == pytest.approx(0.0) and hi == pytest.approx(vol[4].max())


# ---------------------------------------------------------------- parsing and planning

def test_memory_sizes():
    assert cli.parse_memory("8G") == 8 * 2**30
    assert cli.parse_memory("8GB") == 8 * 10**9
    assert cli.parse_memory("1.5m") == int(1.5 * 2**20)
    assert cli.parse_memory("4096") == 4096
    for bad in ("", "G", "-1G", "8X", "nanG", "0"):
        with pytest.raises(Exception, match="not a memory size"):
            cli.parse_memory(bad)


def test_row_ranges():
    cases = {"5": (5, 6, None), "2:8": (2, 8, None), ":8": (None, 8, None), "2:": (2, None, None),
             "0:100:4": (0, 100, 4), "-1": (-1, None, None)}
    for text, expect in cases.items():
        assert cli.parse_range(text) == expect
        assert len(range(50)[slice(*expect)]) >= 1 or text == "0:100:4"
    for bad in ("a", "1:2:0", "1:2:3:4", "1.5"):
        with pytest.raises(Exception, match="not a range"):
            cli.parse_range(bad)


def test_bands_pair_slices_as_one_call_would():
    for n in range(1, 12):
        for k in range(1, 14):
            bands = stages.band_plan(n, k)
            assert sum(c for _, c in bands) == n
            assert [f for f, _ in bands] == list(np.cumsum([0] + [c for _, c in bands])[:-1])
            assert all(c % 2 == 0 for _, c in bands[:-1])
            assert all(f % 2 == 0 for f, _ in bands)
            assert all(c <= max(k, 2) for _, c in bands)


def test_memory_budget_sets_the_band_and_refuses_what_cannot_fit(tmp_path):
    s = synthetic_scan(n_det=64, n_angles=50, n_rows=40, dead=0)
    write_exchange(tmp_path / "s.h5", s)
    with S.open_scan(S.ScanSource(str(tmp_path / "s.h5"))) as sc:
        per_row = B.memory_per_row(sc, 64)
        info = {"plan_bytes": 10**6, "reconstruct_bytes": 10**6}
        fixed = B.memory_fixed(sc, info, 40, 64)
        assert B.rows_per_band(fixed + 10 * per_row, per_row, fixed, 40) == 10
        assert B.rows_per_band(10**12, per_row, fixed, 40) == 40
        with pytest.raises(B.MemoryBudgetError, match="needs at least"):
            B.rows_per_band(fixed + per_row, per_row, fixed, 40)


# ---------------------------------------------------------------- centre estimates

@pytest.mark.parametrize("offset", [-7.25, 0.0, 0.5, 3.3, 11.8])
def test_coarse_centre_from_opposite_projections_and_centres_of_mass(offset):
    n_det = 128
    center = n_det // 2 + offset
    p = ph.asymmetric(40)
    theta = np.linspace(0, np.pi, 91)  # includes 180 degrees
    sino = ph.sinogram(p, theta, n_det, center)
    assert C.opposite_pair(theta) == (0, 90)
    assert C.register_opposite(sino[0], sino[90]) == pytest.approx(center, abs=0.15)
    half = np.arange(90) * np.pi / 90  # no 180-degree partner anywhere
    assert C.opposite_pair(half) is None
    assert C.centre_of_mass_fit(ph.sinogram(p, half, n_det, center), half) == pytest.approx(center, abs=0.05)


def test_candidate_sinograms_are_moved_by_exactly_their_shift():
    sino = ph.sinogram(ph.asymmetric(30), np.linspace(0, np.pi, 20), 96, 50.0)
    moved = C.shifted(sino, [3, -2, 0.5])
    np.testing.assert_allclose(moved[0][:, :-3], sino[:, 3:], atol=1e-4)  # m -> m + 3
    np.testing.assert_allclose(moved[1][:, 2:], sino[:, :-2], atol=1e-4)
    twice = C.shifted(moved[2], [0.5])[0]
    np.testing.assert_allclose(twice[:, 10:-10], sino[:, 11:-9], atol=2e-3 * sino.max())
