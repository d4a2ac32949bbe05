"""The tool on the scans beamline users bring: half acquisitions, tilted
axes, angles in the wrong unit, page-by-page TIFFs, sinograms with a NaN,
physical units, and the corrections chosen on the command line."""

import math

import h5py
import numpy as np
import pytest
import tifffile

import lumatra.phantom as ph
from lumatra import scan as S

from scan_fixtures import synthetic_scan, write_exchange
from test_cli import FAST, MODE, read_volume, run_main


def _truth(radius, side, r_max, rows):
    radii = r_max * (0.7 + 0.3 * np.cos(np.linspace(-1.3, 1.3, rows)))
    return np.stack([(2.0 / r_max) * ph.rasterize(ph.shepp_logan(r), side) for r in radii[:rows]])


@pytest.fixture(scope="module")
def half_and_twin(tmp_path_factory):
    """A half acquisition (axis at 30.5 of 256, 360 degrees) and its twin on a
    detector wide enough, made by the tool itself."""
    d = tmp_path_factory.mktemp("half")
    common = ["--span", "360", "--angles", "720", "--rows", "4", "--radius", "200", "-q"]
    assert run_main_plain("synthetic", d / "half.h5", "--axis", "30.5", *common) == 0
    assert run_main_plain("synthetic", d / "twin.h5", "--det", "450", "--axis", "224.5",
                          *common) == 0
    return d


def run_main_plain(*argv):
    from lumatra import cli

    return cli.main([str(a) for a in argv])


@pytest.mark.skipif(MODE != "accurate", reason="slices of the conventional grid")
def test_a_half_acquisition_is_found_joined_and_as_good_as_its_twin(tmp_path, capsys, half_and_twin):
    d = half_and_twin
    status, out, err = run_main(capsys, "center", d / "half.h5", "--no-sheet", *FAST)
    assert status == 0, err
    assert float(out.strip()) == pytest.approx(30.5, abs=0.25)
    status, _, err = run_main(capsys, "recon", d / "half.h5", "-o", tmp_path / "h.tif", "--center",
                              "auto", "--no-preview", *FAST[:-1])
    assert status == 0, err
    assert "half acquisition" in err
    half, meta = read_volume(tmp_path / "h.tif")
    assert meta["half_acquisition"] and meta["angle_span_deg"] == pytest.approx(360)
    status, _, err = run_main(capsys, "recon", d / "twin.h5", "-o", tmp_path / "t.tif", "--center",
                              "224.5", "--no-preview", *FAST)
    assert status == 0, err
    twin, _ = read_volume(tmp_path / "t.tif")
    # The joined width follows the axis found (450 or 451); both slices put
    # the axis on pixel side // 2.
    assert twin.shape == (4, 450, 450) and half.shape[1] in (450, 451)
    half = half[:, :450, :450]
    truth = _truth(200, 450, 200, 4)
    e_half = np.sqrt(np.mean((half - truth) ** 2))
    e_twin = np.sqrt(np.mean((twin - truth) ** 2))
    assert e_half < 1.5 * e_twin, (e_half, e_twin)
    # Kept apart, the far half of the object is seen over half the turn only.
    status, _, err = run_main(capsys, "recon", d / "half.h5", "-o", tmp_path / "k.tif", "--center",
                              "30.5", "--half-acquisition", "off", "--size", "450", "--no-preview",
                              *FAST)
    assert status == 0, err
    kept, meta = read_volume(tmp_path / "k.tif")
    assert not meta["half_acquisition"]
    assert np.sqrt(np.mean((kept - truth) ** 2)) > 1.5 * e_half


@pytest.mark.parametrize("filter", [[], ["--filter", "pixelmean"]], ids=["default", "pixelmean"])
def test_a_tilted_axis_on_the_command_line_moves_every_row(tmp_path, capsys, filter):
    s = synthetic_scan(n_det=64, n_angles=91, n_rows=6, dead=0, noise=False, center_offset=1.0)
    write_exchange(tmp_path / "s.h5", s)
    status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / "tilt.tif", "--center",
                              "30+0.3*row", "--no-preview", "--keep-outside", *filter, *FAST)
    assert status == 0, err
    tilted, meta = read_volume(tmp_path / "tilt.tif")
    assert meta["center_slope"] == pytest.approx(0.3)
    for r in (0, 1, 2, 5):
        status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / f"r{r}.tif", "--rows",
                                  f"{r}:{r + 1}", "--center", 30 + 0.3 * r, "--no-preview",
                                  "--keep-outside", *filter, *FAST)
        assert status == 0, err
        own = read_volume(tmp_path / f"r{r}.tif")[0][0]
        # Whole elements by moving the rows, the rest by the engine's axis
        # shifts: the slice of the row's own axis. (A phase ramp on the rows
        # moved sharp edges by Fourier interpolation and lost what pixelmean
        # continues above Nyquist: 5 % of the peak off here, the default 0.8 %.)
        assert np.abs(tilted[r] - own).max() < 1e-4 * np.abs(own).max(), r
    (tmp_path / "axes.txt").write_text("0 30\n4 31.2\n")
    status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / "file.tif", "--center",
                              tmp_path / "axes.txt", "--no-preview", "--keep-outside", *filter, *FAST)
    assert status == 0, err
    assert np.allclose(read_volume(tmp_path / "file.tif")[0], tilted, atol=1e-6)


def test_the_per_row_axes_give_a_line(tmp_path, capsys):
    s = synthetic_scan(n_det=64, n_angles=121, n_rows=12, dead=0, center_offset=2.25)
    write_exchange(tmp_path / "s.h5", s)
    status, out, err = run_main(capsys, "center", s.path, "--no-sheet", "--per-row", "4", "--band",
                                "3", "--per-row-file", tmp_path / "rows.txt", *FAST)
    assert status == 0, err
    single, line = out.split()
    a, b = (float(v) for v in line.replace("*row", "").replace("+", " +").replace("-", " -").split())
    assert a == pytest.approx(s.center, abs=0.25) and abs(b) < 0.05
    assert len(np.loadtxt(tmp_path / "rows.txt", ndmin=2)) == 4


def test_radians_under_exchange_theta_are_never_silent(tmp_path, capsys):
    s = synthetic_scan(n_det=48, n_angles=91, n_rows=2, dead=0)
    write_exchange(tmp_path / "s.h5", s, theta_deg=s.theta)  # radians where degrees belong
    status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / "v.tif", "--no-preview",
                              *FAST[:-1])
    assert status == 0 and "warning" in err and "look like radians" in err
    _, meta = read_volume(tmp_path / "v.tif")
    assert meta["theta_last_deg"] == pytest.approx(180.0, abs=0.01)
    status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / "w.tif", "--no-preview",
                              "--theta-unit", "deg", *FAST)
    assert status == 4 and "--theta-unit rad" in err


def test_a_tiff_written_page_by_page_is_read_whole(tmp_path, capsys):
    s = synthetic_scan(n_det=48, n_angles=60, n_rows=2, dead=0)
    with tifffile.TiffWriter(tmp_path / "stack.tif") as w:
        for frame in s.projections:
            w.write(frame)
    tifffile.imwrite(tmp_path / "flats.tif", s.flats)
    status, _, err = run_main(capsys, "recon", tmp_path / "stack.tif", "--flats",
                              tmp_path / "flats.tif", "--angle-range", "180", "-o",
                              tmp_path / "v.tif", "--no-preview", *FAST[:-1])
    assert status == 0, err
    assert "60 angles" in err
    assert read_volume(tmp_path / "v.tif")[1]["n_angles"] == 60


def test_sinograms_with_a_nan_are_repaired_and_counted(tmp_path, capsys):
    sino = synthetic_scan(n_det=48, n_angles=60, n_rows=2, dead=0, noise=False).sinograms()
    sino[0, 0, 0] = np.nan
    np.save(tmp_path / "s.npy", sino)
    status, _, err = run_main(capsys, "recon", tmp_path / "s.npy", "--sinograms", "-o",
                              tmp_path / "v.tif", "--no-preview", *FAST[:-1])
    assert status == 0, err
    assert "Traceback" not in err and "1 of" in err and "replaced" in err
    assert np.all(np.isfinite(read_volume(tmp_path / "v.tif")[0]))


def test_a_pixel_size_gives_slices_in_per_cm(tmp_path, capsys):
    s = synthetic_scan(n_det=48, n_angles=60, n_rows=2, dead=0)
    write_exchange(tmp_path / "s.h5", s)
    status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / "e.tif", "--no-preview", *FAST)
    plain, meta = read_volume(tmp_path / "e.tif")
    assert status == 0 and meta["units"].startswith("attenuation per detector element")
    status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / "cm.tif", "--pixel-size",
                              "6.5", "--no-preview", *FAST)
    cm, meta = read_volume(tmp_path / "cm.tif")
    assert status == 0 and meta["units"] == "1/cm"
    assert meta["detector_pixel_cm"] == pytest.approx(6.5e-4)
    np.testing.assert_allclose(cm, plain / 6.5e-4, rtol=1e-4, atol=1e-3 * np.abs(cm).max())


@pytest.mark.parametrize("args, check", [
    (["--stripes", "sort"], lambda m, v: m["stripes"] == "sort"),
    (["--stripes", "wavelet-fft", "--stripe-size", "2"], lambda m, v: m["stripe_size"] == 2),
    (["--zingers"], lambda m, v: m["zingers"] == 6.0),
    (["--invalid", "clip"], lambda m, v: m["invalid"] == "clip"),
    (["--bin", "2"], lambda m, v: m["bin_columns"] == 2 and v.shape[0] == 3),
    (["--bin-angles", "2"], lambda m, v: m["n_angles"] == 60 and m["bin_angles"] == 2),
    (["--phase", "20,0.3,100", "--pixel-size", "5"], lambda m, v: m["phase"].startswith("energy 20")),
])
def test_corrections_are_chosen_on_the_command_line(tmp_path, capsys, args, check):
    s = synthetic_scan(n_det=48, n_angles=60, n_rows=6, dead=3)
    write_exchange(tmp_path / "s.h5", s)
    status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / "v.tif", "--no-preview",
                              *args, *FAST)
    assert status == 0, err
    vol, meta = read_volume(tmp_path / "v.tif")
    assert check(meta, vol), meta
    assert np.all(np.isfinite(vol))


@pytest.mark.parametrize("args, words", [
    (["--phase", "20,0.3,100"], "--pixel-size"),
    (["--phase", "20,x,100"], "not a phase retrieval"),
    (["--bin", "3"], "invalid choice"),
    (["--stripes", "median"], "invalid choice"),
    (["--half-acquisition", "on", "--center", "20"], "360 degrees"),
    (["--center", "20+x*row"], "not a centre"),
])
def test_corrections_and_axes_refuse_what_makes_no_sense(tmp_path, capsys, args, words):
    s = synthetic_scan(n_det=48, n_angles=30, n_rows=2, dead=0)
    write_exchange(tmp_path / "s.h5", s)
    status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / "v.tif", *args, *FAST)
    assert status in (2, 4) and words in err, err
    assert not (tmp_path / "v.tif").exists()


# A full turn taken for half of one gives wrong slices: refused (status 4),
# unless the range is given outright.
@pytest.mark.parametrize("span, extra, warns, expect", [
    (360, [], True, 4),
    (180, [], False, 0),
    (360, ["--angle-range", "180"], False, 0),
])
def test_a_tiff_over_a_full_turn_without_angles_is_not_silent(tmp_path, capsys, span, extra,
                                                             warns, expect):
    s = synthetic_scan(n_det=64, n_angles=120, n_rows=3, dead=0)
    theta = np.arange(120) * math.radians(span) / 120
    proj = np.stack([ph.sinogram(ph.asymmetric(20), theta, 64, 33.2) / 20 for _ in range(3)], axis=1)
    counts = (s.flats.mean(axis=0) * np.exp(-proj)).astype(np.float32)
    tifffile.imwrite(tmp_path / "p.tif", counts)
    tifffile.imwrite(tmp_path / "f.tif", s.flats.astype(np.float32))
    status, _, err = run_main(capsys, "recon", tmp_path / "p.tif", "--flats", tmp_path / "f.tif",
                              "-o", tmp_path / "v.tif", "--no-preview", *extra, *FAST[:-1])
    assert status == expect, err
    assert "180 degrees" in err or extra  # what was assumed is always said
    assert ("--angle-range 360 (or --theta" in err) == warns
    assert (tmp_path / "v.tif").exists() == (expect == 0)


def _unusable(kind):
    rng = np.random.default_rng(5)
    return {"zero": np.zeros((4, 180, 64)), "nan": np.full((4, 180, 64), np.nan),
            "two elements": rng.random((4, 180, 2)), "two angles": rng.random((4, 2, 64)),
            "constant": np.full((4, 180, 64), 0.7),
            "constant, 360 degrees": np.full((4, 360, 64), 0.7)}[kind].astype(np.float32)


@pytest.mark.parametrize("kind, span, words", [
    ("zero", 180, "zero everywhere"), ("zero", 360, "zero everywhere"),
    ("nan", 180, "not finite"), ("nan", 360, "not finite"),
    ("two elements", 180, "2 elements"), ("two elements", 360, "2 elements"),
    ("two angles", 180, "three at least"),  # 90 degrees apart: neither opposite nor three
    ("constant", 180, "constant data"), ("constant, 360 degrees", 360, "constant data")])
def test_no_axis_is_found_on_data_that_have_none(tmp_path, capsys, kind, span, words):
    # An axis found on such data would be noise or an arbitrary pick; the
    # tool says so and why (and had tracebacks for all but the constant
    # data, which got an axis).
    path = tmp_path / "s.npy"
    np.save(path, _unusable(kind))
    angles = ["--angle-range", str(span)]
    halves = ["auto", "on"] if span == 360 else ["auto"]
    for argv in ([["recon", path, "-o", tmp_path / "v.tif", "--center", "auto",
                   "--half-acquisition", h, *angles] for h in halves]
                 + [["center", path, "--no-sheet", *angles]]):
        status, _, err = run_main(capsys, *argv)
        # Status 4 (unusable input); 2 where a search option already cannot fit.
        assert status in (2, 4) and words in err and "Traceback" not in err, (argv, status, err)
        assert not (tmp_path / "v.tif").exists()


def test_a_half_acquisition_with_its_axis_by_the_detectors_end_gets_its_candidates():
    # Candidates a few elements either side of an axis 2.5 elements from the
    # end reach past it: blank slices for those, not the joining's refusal.
    from lumatra import center as C
    from test_full_turn import scan

    s, theta, _ = scan(128, 2.5, 360, 360, radius=110, noise=0.01, rows=3)
    res = C.search_band(s, theta, 1, planning="estimate")
    # The overlap (5 elements) is below the least the registration takes:
    # the nearest it can, with a warning.
    assert res.half_acquisition and "outside the detector" in res.warnings[0]
    assert any(not np.any(im) for im in res.images) and len(res.images) == len(res.candidates)


def test_the_tools_axis_of_half_a_turn_with_an_object_off_it(tmp_path, capsys):
    # The tool's search is the library's: on half a turn of an object off the
    # axis it was 0.38 element off at 360 views.
    import dataclasses

    n, axis, views = 256, 128.3, 360
    obj = [dataclasses.replace(e, y0=e.y0 + 0.2 * n) for e in ph.asymmetric(0.25 * n)]
    theta = np.arange(views) * np.pi / views
    s = (ph.sinogram(obj, theta, n, axis, subsamples=4) / (0.25 * n)).astype(np.float32)
    np.save(tmp_path / "s.npy", np.repeat(s[None], 3, axis=0))
    status, out, err = run_main(capsys, "center", tmp_path / "s.npy", "--no-sheet",
                                "--angle-range", "180")
    assert status == 0, err
    assert float(out.split()[-1]) == pytest.approx(axis, abs=0.05)
