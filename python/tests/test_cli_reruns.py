"""The tool run again, beside its own outputs, and with axis values that do
not fit the scan: a message and a status, never a traceback; a rerun prints
what the first run printed."""

import json
import os

import numpy as np
import pytest

from scan_fixtures import synthetic_scan, write_exchange

from test_cli import FAST, run_main


@pytest.fixture(scope="module")
def full_turn(tmp_path_factory):
    """Angles over 360 degrees (the data need not be: the axis is refused
    from the angles and the detector alone)."""
    d = tmp_path_factory.mktemp("full_turn")
    return write_exchange(d / "s360.h5", synthetic_scan(n_det=64, n_angles=90, n_rows=2, dead=0),
                          theta_deg=np.arange(90) * 4.0)


@pytest.fixture(scope="module")
def half_turn(tmp_path_factory):
    d = tmp_path_factory.mktemp("half_turn")
    return write_exchange(d / "s.h5", synthetic_scan(n_det=64, n_angles=90, n_rows=3, dead=0))


# An axis off the detector of a 360-degree scan: its opposite projections
# cannot be joined around it.
@pytest.mark.parametrize("args", [
    ["--center", "900"],
    ["--center", "-5"],
    ["--center", "-5", "--dry-run"],
    ["--center", "63.9"],
    ["--center", "1e300"],
    ["--center", "900", "--half-acquisition", "on"],
])
def test_an_axis_off_the_detector_of_a_full_turn_is_a_message(tmp_path, capsys, full_turn, args):
    status, _, err = run_main(capsys, "recon", full_turn.path, "-o", tmp_path / "v.tif", *args,
                              *FAST)
    assert status == 4, err
    assert "Traceback" not in err and "--half-acquisition off" in err
    assert os.listdir(tmp_path) == []


def test_lumatra_center_prints_the_centre_again_beside_its_sheet(tmp_path, capsys, half_turn,
                                                                 monkeypatch):
    full_turn = half_turn
    monkeypatch.chdir(tmp_path)
    first = run_main(capsys, "center", full_turn.path, *FAST)
    assert first[0] == 0, first[2]
    sheet = os.path.splitext(os.path.basename(full_turn.path))[0] + "_center.png"
    made = os.stat(sheet).st_mtime_ns
    again = run_main(capsys, "center", full_turn.path, *FAST)
    assert again[0] == 0 and again[1] == first[1] and float(again[1])
    assert os.stat(sheet).st_mtime_ns == made         # left as it is, not replaced unasked
    status, _, err = run_main(capsys, "center", full_turn.path, *FAST[:-1])
    assert status == 0 and "exists and is left as it is" in err
    # The scan itself as the sheet is refused whatever --overwrite says.
    status, _, err = run_main(capsys, "center", full_turn.path, "-o", full_turn.path,
                              "--overwrite", *FAST)
    assert status == 5, err


def test_outputs_of_two_formats_in_one_folder_keep_their_previews_apart(tmp_path, capsys):
    s = synthetic_scan(n_det=48, n_angles=40, n_rows=2, dead=0)
    write_exchange(tmp_path / "s.h5", s)
    for out in ("vol.tif", "vol.h5", "vol.zarr"):
        status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / out, *FAST)
        assert status == 0, (out, err)
    for out in ("vol.tif", "vol.h5", "vol.zarr"):
        for cut in ("xy", "xz", "yz"):
            assert (tmp_path / f"{out}.{cut}.png").is_file()


@pytest.mark.parametrize("extra", [[], ["--progress"]], ids=["plain", "--progress"])
def test_a_batch_log_gets_progress_lines_and_no_bar_frames(tmp_path, half_turn, extra):
    """Standard error a file, as under a batch system: whole lines between
    the plan and the end, each with the time so far and the time left."""
    import subprocess
    import sys

    from tool_runs import PYTHON_DIR

    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    with open(tmp_path / "log.txt", "w") as logfile:
        status = subprocess.run([sys.executable, "-m", "lumatra", "recon", half_turn.path, "-o",
                                 str(tmp_path / "v.tif"), *extra, *FAST[:-1]], env=env,
                                stdout=subprocess.DEVNULL, stderr=logfile, timeout=300).returncode
    text = open(tmp_path / "log.txt").read()
    assert status == 0, text
    assert "\r" not in text
    lines = text.splitlines()
    start = next(i for i, ln in enumerate(lines) if ln.startswith("output:"))
    end = next(i for i, ln in enumerate(lines) if ln.startswith("wrote "))
    progress = [ln for ln in lines[start:end] if ln.startswith("reconstructed ")]
    assert any(ln.startswith("about ") and "s of reconstruction for 3 slices" in ln
               for ln in lines[start:end])
    assert progress and progress[-1].startswith("reconstructed 3 of 3 slices (100 %)")
    assert any("to go" in ln for ln in progress[:-1]) or len(progress) == 1


# ---------------------------------------------------------------- small things said plainly

@pytest.mark.parametrize("args, status, words", [
    (["-o", "/proc/lumatra-x.tif"], 5, "holds no files"),
    (["--mode", "faithful", "--filter", "sinc2"], 2, "not one of the faithful mode's filters"),
])
def test_a_wrong_target_or_filter_is_named_for_what_it_is(tmp_path, capsys, half_turn, args,
                                                         status, words):
    if "-o" not in args:
        args = ["-o", str(tmp_path / "v.tif")] + args
    got, _, err = run_main(capsys, "recon", half_turn.path, *FAST, *args)
    assert got == status and words in err, err
    assert "no space left" not in err


def test_darks_left_out_and_stuck_elements_are_said(tmp_path, capsys):
    s = synthetic_scan(n_det=48, n_angles=40, n_rows=3, dead=0)
    s.projections[:, :, 20] = 777      # stuck through the scan,
    s.flats[:, :, 20] = 777            # in the flats too
    write_exchange(tmp_path / "s.h5", s, exchange__data_dark=None)
    status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / "v.tif", *FAST)
    assert status == 0, err
    assert "dark current is taken as zero" in err
    assert "(20)" in err and "--stripes" in err
    status, _, err = run_main(capsys, "recon", s.path, "-o", tmp_path / "w.tif", "--stripes",
                              "sort", *FAST)
    assert status == 0 and "--stripes" not in err, err
    rec = json.load(open(tmp_path / "v.tif.log.json"))
    assert any("taken as zero" in w for w in rec["warnings"])
