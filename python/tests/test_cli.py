"""The lumatra command end to end, on synthetic scans it makes itself, with
the real package and library: accuracy, centre search, banding, every kind
of failure, interruption and a full disk."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest
import tifffile

import lumatra
from lumatra import bands as B
from lumatra import cli
from lumatra import correct as K
from lumatra import stages
from lumatra import scan as S

from scan_fixtures import rmse_inside, synthetic_scan, write_exchange, write_tiffs

from tool_runs import MODE, PYTHON_DIR, command, run_main

FAST = ["--mode", MODE, "--planning", "estimate", "--threads", "2", "-q"]


def native_grid(n_angles, n_det):
    """(M0, pixel) of the faithful mode's grid, None for the accurate mode's."""
    if MODE == "accurate":
        return None
    with lumatra.Plan(n_angles, n_det, mode=MODE, planning="estimate", threads=1) as p:
        return p.info["image_side"], p.info["pixel_size"]


def finish(proc, timeout=300):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def memory_for(scan_path, rows_per_band, n_selected):
    """A --memory that gives bands of `rows_per_band` rows, from the same
    accounting the command does."""
    with S.open_scan(S.ScanSource(scan_path)) as sc:
        with lumatra.Plan(sc.n_angles, sc.n_det, theta=sc.theta, planning="estimate",
                          threads=2, mode=MODE) as plan:
            side = plan.image_shape[0]
            fixed = B.memory_fixed(sc, plan.info, n_selected, side)
            per_row = B.memory_per_row(sc, side)
    return fixed + rows_per_band * per_row + per_row // 2


def read_volume(path):
    if str(path).endswith(".h5"):
        with h5py.File(path) as f:
            return f["/volume"][()], dict(f["/volume"].attrs)
    if os.path.isdir(path):
        names = sorted(n for n in os.listdir(path) if n.endswith(".tif"))
        meta = json.load(open(os.path.join(path, "lumatra.json")))
        return np.stack([tifffile.imread(os.path.join(path, n)) for n in names]), meta
    with tifffile.TiffFile(path) as tf:
        return tf.asarray(), tf.shaped_metadata[0]


@pytest.fixture(scope="module")
def noisy(tmp_path_factory):
    """Poisson counts, 6 dead pixels, uneven gain, axis 3.3 elements off the
    detector's middle, 0..180 degrees inclusive."""
    d = tmp_path_factory.mktemp("noisy")
    return write_exchange(d / "scan.h5", synthetic_scan(n_det=128, n_angles=181, n_rows=7))


# ---------------------------------------------------------------- accuracy

# RMSE inside the reconstruction circle, in units of the phantom's outer
# density, for the noisy scan above: the engine's own error on exact
# projections (its density offset, the filter's smoothing of the edges; at
# most 0.074 in the faithful mode), plus what the counting noise adds. Without
# --repair, the dead pixels' values at the floor leave streaks (0.30).
RMSE_BOUND = {"faithful": 0.10, "accurate": 0.08}
NOISE_ALLOWANCE = 0.03
RMSE_CLIPPED = 0.35


def test_the_full_command_reconstructs_the_scan(tmp_path, capsys, noisy):
    out = tmp_path / "vol.tif"
    status, _, err = run_main(capsys, "recon", noisy.path, "-o", out, "--center", noisy.center,
                              "--repair", *FAST[:-1])
    assert status == 0, err
    assert "6 of 162176 values" in err and "replaced from their neighbours" in err  # the dead pixels, counted
    vol, meta = read_volume(out)
    grid = native_grid(181, 128)
    side = 128 if grid is None else grid[0]
    assert vol.shape == (7, side, side) and vol.dtype == np.float32
    errors = [rmse_inside(vol[r], noisy.truth(r, grid)) / noisy.scale for r in range(7)]
    exact = lumatra.reconstruct(noisy.sinograms(), noisy.theta, noisy.center, mode=MODE,
                                planning="estimate", threads=2)
    floor = [rmse_inside(exact[r], noisy.truth(r, grid)) / noisy.scale for r in range(7)]
    assert max(errors) < RMSE_BOUND[MODE], errors
    assert all(e < f + NOISE_ALLOWANCE for e, f in zip(errors, floor)), (errors, floor)
    assert meta["center"] == pytest.approx(noisy.center)
    assert meta["command"].startswith("lumatra recon ") and "--repair" in meta["command"]
    assert meta["n_angles"] == 181 and meta["rows_stop"] == 7

    # The volume is exactly what the engine makes of the corrected rows (0
    # outside the circle the detector sees, as the tool stores it by default).
    with S.open_scan(S.ScanSource(noisy.path)) as sc:
        sino, _ = stages.read_corrected(sc, 0, 7, correction=K.Correction(repair=True))
    direct = lumatra.reconstruct(sino, noisy.theta, noisy.center, planning="estimate", threads=2,
                                 mode=MODE, circle=True)
    assert np.array_equal(vol, direct)

    from PIL import Image
    for cut, shape in (("xy", (side, side)), ("xz", (64, side)), ("yz", (64, side))):
        png = np.asarray(Image.open(tmp_path / f"vol.tif.{cut}.png"))
        assert png.shape == shape and png.dtype == np.uint8
        assert png.std() > 20  # a window that shows the object, not a flat grey

    clipped = tmp_path / "clipped.h5"
    status, _, err = run_main(capsys, "recon", noisy.path, "-o", clipped, "--center",
                              noisy.center, "--no-preview", *FAST)
    assert status == 0, err
    vol, _ = read_volume(clipped)
    assert np.all(np.isfinite(vol))
    errors = [rmse_inside(vol[r], noisy.truth(r, grid)) / noisy.scale for r in range(7)]
    assert max(errors) < RMSE_CLIPPED, errors
    assert sorted(os.listdir(tmp_path)) == ["clipped.h5", "clipped.h5.log.json", "vol.tif",
                                            "vol.tif.log.json", "vol.tif.xy.png",
                                            "vol.tif.xz.png", "vol.tif.yz.png"]


def test_banded_runs_and_every_format_agree_bit_for_bit(tmp_path, capsys, noisy):
    tiffs = write_tiffs(tmp_path / "in", synthetic_scan(n_det=128, n_angles=181, n_rows=7))
    common = ["--center", noisy.center, "--no-preview", "--rows", "1:7", *FAST]
    runs = {
        "whole.h5": [noisy.path, "--memory", "4G"],
        "bands.h5": [noisy.path, "--memory", memory_for(noisy.path, 2, 6)],
        "folder": [noisy.path, "--memory", memory_for(noisy.path, 5, 6)],
        "tiff.tif": [tiffs[0], "--flats", tiffs[1], "--darks", tiffs[2], "--theta", tiffs[3]],
    }
    vols = {}
    for name, args in runs.items():
        status, _, err = run_main(capsys, "recon", args[0], "-o", tmp_path / name, *args[1:], *common)
        assert status == 0, (name, err)
        vols[name] = read_volume(tmp_path / name)[0]
        assert len(vols[name]) == 6
    for name in runs:
        assert np.array_equal(vols[name], vols["whole.h5"]), name


def test_the_log_reports_the_bands(tmp_path, capsys, noisy):
    status, _, err = run_main(capsys, "recon", noisy.path, "-o", tmp_path / "v.h5", "--memory",
                              memory_for(noisy.path, 2, 7), "--no-preview", *FAST[:-1])
    assert status == 0, err
    assert re.search(r"4 band\(s\) of up to 2 rows", err), err


# ---------------------------------------------------------------- centre

@pytest.mark.parametrize("offset,endpoint", [(3.3, True), (-5.6, True), (0.0, True), (2.45, False)])
def test_centre_search_finds_the_axis(tmp_path, capsys, offset, endpoint):
    s = write_exchange(tmp_path / "scan.h5",
                       synthetic_scan(n_det=128, n_angles=181, n_rows=5, center_offset=offset,
                                      endpoint=endpoint, seed=7))
    sheet = tmp_path / "sheet.png"
    status, out, err = run_main(capsys, "center", s.path, "-o", sheet, "--repair", *FAST)
    assert status == 0, err
    assert float(out.strip()) == pytest.approx(s.center, abs=0.5)
    from PIL import Image
    assert Image.open(sheet).size[0] > 500

    status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / "v.tif", "--center",
                              "auto", "--repair", "--no-preview", *FAST)
    assert status == 0, err
    assert read_volume(tmp_path / "v.tif")[1]["center"] == pytest.approx(s.center, abs=0.5)


# ---------------------------------------------------------------- failures

def _failures(tmp_path, noisy):
    """(arguments, exit status, words of the one error line)."""
    s = synthetic_scan(n_det=32, n_angles=21, n_rows=3, dead=0)
    good = write_exchange(tmp_path / "good.h5", s).path
    badshape = write_exchange(tmp_path / "badshape.h5", s, exchange__data_white=s.flats[:, :2]).path
    badtheta = write_exchange(tmp_path / "badtheta.h5", s, theta_deg=np.arange(20.0)).path
    garbage = tmp_path / "garbage.tif"
    garbage.write_bytes(b"MM\x00*" + b"\x00" * 100)
    exists = tmp_path / "exists.tif"
    exists.write_bytes(b"old")
    out = tmp_path / "out.tif"
    return [
        (["recon", tmp_path / "nothing.h5", "-o", out], 3, "nothing.h5 does not exist"),
        (["recon", good, "-o", out, "--data", "/exchange/nope"], 3, "no dataset /exchange/nope"),
        (["recon", badshape, "-o", out], 4, "flat fields /exchange/data_white have frames of 2 x 32"),
        (["recon", badtheta, "-o", out], 4, "has 20 angles but the scan has 21"),
        (["recon", garbage, "-o", out, "--flats", garbage], 4, "as TIFF"),
        (["recon", good, "-o", exists], 5, "exists (give --overwrite"),
        (["recon", good, "-o", good, "--overwrite"], 5, "is an input of this run"),
        (["recon", good, "-o", tmp_path / "no" / "v.tif"], 5, "does not exist"),
        (["recon", good, "-o", out, "--rows", "5:9"], 4, "selects none of the scan's 3 rows"),
        (["recon", good, "-o", out, "--memory", "1k"], 7, "needs at least"),
        (["recon", good, "-o", out, "--size", "-5"], 2, "--size: must be at least 0"),
        (["center", good, "--row", "9"], 4, "--row 9 is outside"),
        (["recon", good, "-o", out, "--workers", "0"], 2, "--workers: must be at least 1"),
    ]


def test_each_failure_has_its_status_and_one_clear_line(tmp_path, capsys, noisy):
    before = None
    for argv, status, words in _failures(tmp_path, noisy):
        if before is None:
            before = sorted(os.listdir(tmp_path))
        got, out, err = run_main(capsys, *argv, *FAST[:-1])
        lines = err.strip().splitlines()
        assert got == status, (argv, err)
        assert len(lines) == 1 and lines[0].startswith("lumatra: error: "), (argv, err)
        assert words in lines[0], (argv, lines[0])
        assert sorted(os.listdir(tmp_path)) == before, argv  # nothing written, nothing left
    assert (tmp_path / "exists.tif").read_bytes() == b"old"


def test_a_user_error_in_a_child_process_has_no_traceback(tmp_path):
    status, out, err = finish(command("recon", tmp_path / "none.h5", "-o", tmp_path / "v.tif"))
    assert status == 3 and err == f"lumatra: error: {tmp_path / 'none.h5'} does not exist\n"
    status, out, err = finish(command("recon", "x.h5", "-o", "v.tif", "--center", "left"))
    assert status == 2 and "Traceback" not in err and "not a centre: 'left'" in err


def test_a_full_disk_is_reported_and_leaves_nothing(tmp_path, noisy):
    unshare = shutil.which("unshare")
    probe = subprocess.run([unshare or "unshare", "--user", "--map-root-user", "--mount", "true"],
                           capture_output=True) if unshare else None
    if probe is None or probe.returncode != 0:
        pytest.skip("no user and mount namespaces here to make a small filesystem in")
    small = tmp_path / "small"
    small.mkdir()
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    script = (f'mount -t tmpfs -o size=256k none "{small}" && '
              f'"{sys.executable}" -m lumatra recon "{noisy.path}" -o "{small}/v.tif" '
              f'--planning estimate --threads 2 --mode {MODE}; echo "status=$?"; ls -A "{small}"')
    r = subprocess.run([unshare, "--user", "--map-root-user", "--mount", "sh", "-c", script],
                       capture_output=True, text=True, env=env, timeout=300)
    assert "status=5" in r.stdout, (r.stdout, r.stderr)
    assert r.stdout.strip().endswith("status=5")  # nothing listed after it: the folder is empty
    assert re.search(r"lumatra: error: no space left on device: .*v.tif needs", r.stderr), r.stderr
    assert "Traceback" not in r.stderr


# ---------------------------------------------------------------- interruption

@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143),
                                        (signal.SIGKILL, -9)])
def test_an_interrupted_run_leaves_no_complete_looking_output(tmp_path, slow_scan, sig, status):
    out = tmp_path / "vol.tif"
    proc = command("recon", slow_scan, "-o", out, "--threads", "1", "--memory", "60M",
                   "--planning", "estimate", "--mode", MODE, cwd=tmp_path)
    deadline = time.monotonic() + 120
    while not any(n.startswith(".vol.tif.partial") for n in os.listdir(tmp_path)):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.01)
    proc.send_signal(sig)
    got, _, err = finish(proc)
    assert got == status, err
    left = os.listdir(tmp_path)
    if sig != signal.SIGKILL:
        # Only the record of the stopped run, saying how it ended.
        with open(tmp_path / "vol.tif.interrupted.log.json") as f:
            rec = json.load(f)
        assert rec["status"] == {signal.SIGINT: "interrupted (Ctrl-C)",
                                 signal.SIGTERM: "interrupted (SIGTERM)"}[sig]
        assert rec["output"]["path"] == str(out)
        left.remove("vol.tif.interrupted.log.json")
    assert not any(n.startswith("vol") for n in left), left  # no volume, no previews
    if sig == signal.SIGKILL:
        assert all(n.startswith(".vol.tif.partial-") for n in left), left
    else:
        assert left == [], left
        assert "interrupted" in err or "terminated" in err


# ---------------------------------------------------------------- the rest

def test_dry_run_reads_nothing_large(tmp_path, capsys):
    # Projections stored in a file that is not there: any read of them fails.
    s = synthetic_scan(n_det=64, n_angles=41, n_rows=4, dead=0)
    path = tmp_path / "ext.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("/exchange/data", shape=s.projections.shape, dtype=np.uint16,
                         external=[(str(tmp_path / "gone.raw"), 0, s.projections.nbytes)])
        f["/exchange/data_white"] = s.flats
        f["/exchange/theta"] = np.degrees(s.theta)
    status, out, err = run_main(capsys, "recon", path, "-o", tmp_path / "v.tif", "--dry-run",
                                "--center", "auto", "--rows", "1:3", "--mode", MODE)
    assert status == 0, err
    for words in ("41 angles x 4 rows x 64 elements", "rows: 1..2", "centre:", "slices ",
                  "band(s)", "output:"):
        assert words in out, out
    assert not os.path.exists(tmp_path / "v.tif")
    status, _, err = run_main(capsys, "recon", path, "-o", tmp_path / "v.tif", *FAST)
    assert status == 4 and "cannot read" in err


def test_dry_run_on_an_existing_output_names_it_and_changes_nothing(tmp_path, capsys):
    path = write_exchange(tmp_path / "scan.h5", synthetic_scan(n_det=64, n_angles=41, n_rows=4)).path
    old = tmp_path / "volume.tif"
    old.write_bytes(b"an earlier volume")
    status, out, err = run_main(capsys, "recon", path, "-o", old, "--dry-run", "--mode", MODE)
    assert status == 0, err
    assert f"output: {old} (tiff, " in out and "exists: the run needs --overwrite" in out
    assert old.read_bytes() == b"an earlier volume"
    # An input as the output is refused even for a dry run.
    status, _, err = run_main(capsys, "recon", path, "-o", path, "--dry-run", "--overwrite")
    assert status == cli.EXIT_OUTPUT and "is an input" in err


def test_version_and_help():
    status, out, _ = finish(command("--version"))
    assert status == 0 and out.startswith("lumatra ") and lumatra.library_version() in out
    status, out, _ = finish(command("recon", "--help"))
    assert status == 0 and "examples:" in out and "--center" in out and "exit status" in out


def test_the_demo_scan_is_a_scan_the_tool_reads(tmp_path, capsys):
    path = tmp_path / "demo.h5"
    status, _, err = run_main(capsys, "synthetic", path, "--det", 96, "--angles", 121, "--rows", 3,
                              "--axis", 45.6)
    assert status == 0, err
    with S.open_scan(S.ScanSource(str(path))) as sc:
        assert (sc.n_angles, sc.n_rows, sc.n_det, sc.n_flats, sc.n_darks) == (121, 3, 96, 10, 5)
    status, out, err = run_main(capsys, "center", path, "--no-sheet", *FAST)
    assert status == 0 and float(out) == pytest.approx(45.6, abs=0.5), err
    status, _, err = run_main(capsys, "synthetic", path)
    assert status == 5 and "exists" in err
