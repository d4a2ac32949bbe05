"""Hostile files and surroundings for the command-line tool, each run as a
user runs it (a child process, a bounded time): the documented exit status,
one error line and no traceback, no signal, nothing left under the output's
name, and every input byte for byte as it was."""

import hashlib
import json
import os
import shutil
import subprocess
import sys

import h5py
import numpy as np
import pytest
import tifffile

from scan_fixtures import synthetic_scan, write_exchange

from tool_runs import MODE, child_env

FAST = ["--mode", MODE, "--planning", "estimate", "--threads", "2", "--no-preview"]
CASE_SECONDS = 120  # a hang is a failure, not a stuck CI run


def _scan(n_det=32, n_angles=21, n_rows=3):
    return synthetic_scan(n_det=n_det, n_angles=n_angles, n_rows=n_rows, dead=0)


def _h5(path, **datasets):
    with h5py.File(path, "w") as f:
        for name, value in datasets.items():
            if value is not None:
                f[name] = value
    return path


def _good(d):
    return write_exchange(d / "good.h5", _scan()).path


# Each case makes its files in a fresh folder and gives the command's
# arguments after "recon"/"center", the exit status and words of the error.
def case_empty_file(d):
    (d / "s.h5").write_bytes(b"")
    return ["recon", d / "s.h5", "-o", d / "v.tif"], 4, "s.h5"


def case_truncated_hdf5(d):
    good = _good(d)
    data = open(good, "rb").read()
    (d / "s.h5").write_bytes(data[:len(data) // 2])
    return ["recon", d / "s.h5", "-o", d / "v.tif"], 4, "s.h5"


def case_random_bytes_named_h5(d):
    (d / "s.h5").write_bytes(np.random.default_rng(1).bytes(4096))
    return ["recon", d / "s.h5", "-o", d / "v.tif"], 4, "s.h5"


def case_projections_of_two_dimensions(d):
    _h5(d / "s.h5", **{"/exchange/data": np.ones((21, 32), np.uint16)})
    return ["recon", d / "s.h5", "-o", d / "v.tif", "--normalised", "--angle-range", "180"], 4, "/exchange/data"


def case_projections_of_text(d):
    with h5py.File(d / "s.h5", "w") as f:
        f.create_dataset("/exchange/data", data=np.array([["a", "b"]] * 4, dtype="S1")[None])
    return ["recon", d / "s.h5", "-o", d / "v.tif", "--normalised", "--angle-range", "180"], 4, "/exchange/data"


def case_projections_with_no_angles(d):
    _h5(d / "s.h5", **{"/exchange/data": np.ones((0, 3, 32), np.float32)})
    return (["recon", d / "s.h5", "-o", d / "v.tif", "--normalised", "--angle-range", "180"],
            4, "no projections")


def case_angles_not_finite(d):
    s = _scan()
    theta = np.degrees(s.theta)
    theta[4] = np.nan
    write_exchange(d / "s.h5", s, theta_deg=theta)
    return ["recon", d / "s.h5", "-o", d / "v.tif"], 4, "finite"


def case_darks_brighter_than_flats(d):
    s = _scan()
    write_exchange(d / "s.h5", s, exchange__data_dark=np.full_like(s.flats[:2], 65000))
    return ["recon", d / "s.h5", "-o", d / "v.tif"], 0, None


def case_a_dataset_of_absurd_declared_size(d):
    # Declared 2**20 angles x 2 rows x 2**20 elements, nothing stored: the
    # plan alone would need terabytes, refused before anything is read.
    with h5py.File(d / "s.h5", "w") as f:
        f.create_dataset("/exchange/data", shape=(2**20, 2, 2**20), dtype=np.float32,
                         chunks=(1, 1, 1024))
    return (["recon", d / "s.h5", "-o", d / "v.tif", "--normalised", "--angle-range", "180", "--memory", "1G"], (6, 7),
            None)


def case_truncated_tiff(d):
    s = _scan()
    tifffile.imwrite(d / "s.tif", s.projections[:, :, :])
    data = open(d / "s.tif", "rb").read()
    (d / "s.tif").write_bytes(data[:len(data) // 3])
    return (["recon", d / "s.tif", "-o", d / "v.h5", "--normalised", "--angle-range", "180"],
            4, "s.tif")


def case_folder_without_frames(d):
    (d / "frames").mkdir()
    (d / "frames" / "notes.txt").write_text("no frames here")
    return ["recon", d / "frames", "-o", d / "v.h5", "--normalised"], (3, 4), "frames"


def case_frames_of_two_sizes(d):
    (d / "frames").mkdir()
    for i in range(6):
        tifffile.imwrite(d / "frames" / f"p_{i}.tif",
                         np.ones((3, 32 if i != 4 else 30), np.float32))
    return (["recon", d / "frames", "-o", d / "v.h5", "--normalised", "--angle-range", "180"],
            4, "frame 4")


def case_npy_holding_python_objects(d):
    np.save(d / "s.npy", np.array([{"x": 1}, None], dtype=object), allow_pickle=True)
    return ["recon", d / "s.npy", "-o", d / "v.tif", "--sinograms"], 4, "s.npy"


def case_npy_truncated(d):
    np.save(d / "s.npy", np.ones((3, 21, 32), np.float32))
    data = open(d / "s.npy", "rb").read()
    (d / "s.npy").write_bytes(data[:200])
    return ["recon", d / "s.npy", "-o", d / "v.tif", "--sinograms"], 4, "s.npy"


def case_a_symlink_loop(d):
    os.symlink(d / "b.h5", d / "a.h5")
    os.symlink(d / "a.h5", d / "b.h5")
    return ["recon", d / "a.h5", "-o", d / "v.tif"], (3, 4), "a.h5"


def case_a_folder_named_like_a_file(d):
    (d / "s.h5").mkdir()
    return ["recon", d / "s.h5", "-o", d / "v.tif"], (3, 4), "s.h5"


def case_output_is_the_scan_under_another_name(d):
    good = _good(d)
    os.link(good, d / "alias.h5")
    return ["recon", good, "-o", d / "alias.h5", "--overwrite"], 5, "is an input"


def case_output_inside_a_file(d):
    good = _good(d)
    return ["recon", good, "-o", os.path.join(good, "v.tif")], 5, "good.h5"


def case_theta_file_of_words(d):
    s = _scan()
    tifffile.imwrite(d / "s.tif", np.exp(-s.sinograms().transpose(1, 0, 2)).astype(np.float32))
    (d / "angles.txt").write_text("zero\none\n")
    return (["recon", d / "s.tif", "-o", d / "v.h5", "--normalised", "--theta", d / "angles.txt"],
            4, "angles.txt")


def case_center_on_a_damaged_scan(d):
    (d / "s.h5").write_bytes(b"\x89HDF\r\n\x1a\n" + b"\0" * 64)
    return ["center", d / "s.h5", "--no-sheet"], 4, "s.h5"


def case_one_angle(d):
    s = _scan()
    _h5(d / "s.h5", **{"/exchange/data": np.exp(-s.sinograms().transpose(1, 0, 2))[:1],
                       "/exchange/theta": np.zeros(1)})
    return ["recon", d / "s.h5", "-o", d / "v.tif", "--normalised"], 4, "1 angle(s)"


def _unfinished_copy(d, name="v.zarr"):
    """A scan and the unfinished copy a killed run of it left."""
    from lumatra import output as O

    good = _good(d)
    w = O.make_writer(str(d / name), O.choose_format(name), (3, 32, 32), {})
    w.write(0, np.zeros((2, 32, 32), np.float32))
    w.suspend()
    return good, O.resumable_temp_name(str(d / name))


def case_resume_with_a_journal_made_a_folder(d):
    good, partial = _unfinished_copy(d, "v")
    os.unlink(os.path.join(partial, ".lumatra-progress"))
    os.mkdir(os.path.join(partial, ".lumatra-progress"))
    return ["recon", good, "-o", d / "v", "--resume"], 5, ".lumatra-progress is not a file"


def case_overwrite_of_an_unfinished_copy_holding_a_users_file(d):
    good, partial = _unfinished_copy(d)
    with open(os.path.join(partial, "notes.txt"), "w") as f:
        f.write("mine")
    return ["recon", good, "-o", d / "v.zarr", "--overwrite"], 5, "notes.txt"


def case_resume_beside_an_output_of_someone_else(d):
    good, partial = _unfinished_copy(d)
    os.mkdir(d / "v.zarr")
    (d / "v.zarr" / "precious.txt").write_text("mine")
    return ["recon", good, "-o", d / "v.zarr", "--resume"], 5, "does not replace it"


# Option values that reached a computation unchecked (a traceback, a
# volume of zeros, or a message blaming the memory).
def case_a_value_range_beyond_single_precision(d):
    return ["recon", _good(d), "-o", d / "v.tif", "--dtype", "uint16",
            "--range=-1e308:1e308"], 2, "no uint16 step"


def case_phase_retrieval_with_a_negative_pixel_size(d):
    return ["recon", _good(d), "-o", d / "v.tif", "--phase", "25,0.3,300",
            "--pixel-size", "-1"], 2, "--pixel-size: must be above 0"


def case_an_infinite_pixel_size(d):
    return ["recon", _good(d), "-o", d / "v.tif", "--pixel-size", "inf"], 2, "--pixel-size"


def case_a_centre_search_step_of_nan(d):
    return ["center", _good(d), "--no-sheet", "--step", "nan"], 2, "--step"


def case_a_centre_search_band_of_no_rows(d):
    return ["center", _good(d), "--no-sheet", "--band", "0"], 2, "--band: must be at least 1"


def case_a_centre_search_wider_than_the_detector(d):
    return ["center", _good(d), "--no-sheet", "--search", "1e9"], 2, "beyond the detector"


def case_a_centre_search_of_too_many_candidates(d):
    return ["center", _good(d), "--no-sheet", "--search", "30", "--step", "0.001"], 2, \
        "candidate slices"


def case_a_config_file_that_never_ends(d):
    return ["recon", "--config", "/dev/zero", "-o", d / "v.tif"], 2, "/dev/zero"


def case_a_toml_config_with_a_centre_of_true(d):
    (d / "c.toml").write_text(f'scan = "{_good(d)}"\ncenter = true\n')
    return ["recon", "--config", d / "c.toml", "-o", d / "v.tif"], 2, "'center' takes a value"


# Faults found by these cases that are not mended yet: the case stays in the
# table and is expected to fail until its mend lands.
OPEN = {
}

CASES = [pytest.param(v, id=k[5:], marks=[pytest.mark.xfail(reason=OPEN[k], strict=False)]
                      if k in OPEN else [])
         for k, v in sorted(globals().items()) if k.startswith("case_")]


def _hashes(folder):
    out = {}
    for root, dirs, files in os.walk(folder):
        for n in files:
            p = os.path.join(root, n)
            if os.path.islink(p):
                out[p] = "link:" + os.readlink(p)
                continue
            with open(p, "rb") as f:
                out[p] = hashlib.sha256(f.read()).hexdigest()
        for n in dirs:
            out[os.path.join(root, n)] = "folder"
    return out


@pytest.mark.parametrize("make", CASES)
def test_a_hostile_input_ends_cleanly(tmp_path, make):
    argv, status, words = make(tmp_path)
    argv = [str(a) for a in argv]
    before = _hashes(tmp_path)
    env = child_env()
    extra = FAST if argv[0] == "recon" else FAST[:-1]
    done = subprocess.run([sys.executable, "-m", "lumatra", *argv, *extra], env=env,
                          capture_output=True, text=True, timeout=CASE_SECONDS)
    allowed = status if isinstance(status, tuple) else (status,)
    assert done.returncode in allowed, (argv, done.returncode, done.stderr)
    assert "Traceback" not in done.stderr, done.stderr
    if done.returncode != 0:
        errors = [ln for ln in done.stderr.splitlines() if ln.startswith("lumatra: error: ")]
        assert len(errors) == 1, done.stderr
        if words:
            assert words in errors[0], errors[0]
        # Nothing written but the record of a run that failed once started:
        # the folder holds exactly what it held.
        after = _hashes(tmp_path)
        for p in [p for p in after if p.endswith(".interrupted.log.json")]:
            with open(p) as f:
                assert json.load(f)["status"].startswith("failed: "), p
            del after[p]
        assert after == before
    else:
        after = _hashes(tmp_path)
        assert {p: h for p, h in after.items() if p in before} == before
    shutil.rmtree(tmp_path, ignore_errors=True)


def _namespaces():
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    probe = subprocess.run([unshare, "--user", "--map-root-user", "--mount", "true"],
                           capture_output=True)
    return unshare if probe.returncode == 0 else None


@pytest.fixture(scope="module")
def scan_of_one_mib(tmp_path_factory):
    """A scan whose volume is 16 slices of 128 x 128 float32: exactly 1 MiB."""
    s = synthetic_scan(n_det=128, n_angles=61, n_rows=16, dead=0)
    return write_exchange(tmp_path_factory.mktemp("full") / "scan.h5", s).path


@pytest.mark.parametrize("name", ["v.tif", "v.h5", "slices", "v.nxs"])
def test_a_disk_that_fills_during_the_write_is_status_5(tmp_path, scan_of_one_mib, name):
    """The free space passes the check made before writing (1 MiB of
    slices, 4 KiB more free) and runs out during the write, in each format."""
    unshare = _namespaces()
    if unshare is None:
        pytest.skip("no user and mount namespaces here to make a small filesystem in")
    small = tmp_path / "small"
    small.mkdir()
    before = _hashes(os.path.dirname(scan_of_one_mib))
    env = child_env()
    script = (f'mount -t tmpfs -o size=1028k none "{small}" && '
              f'"{sys.executable}" -m lumatra recon "{scan_of_one_mib}" -o "{small}/{name}" '
              f'{" ".join(FAST)} -q; echo "status=$?"; ls -A "{small}"')
    r = subprocess.run([unshare, "--user", "--map-root-user", "--mount", "sh", "-c", script],
                       capture_output=True, text=True, env=env, timeout=CASE_SECONDS)
    # Nothing left in it but, if it fitted, the record of the failed run.
    assert [ln for ln in r.stdout.split() if not ln.endswith(".interrupted.log.json")] == [
        "status=5"], (r.stdout, r.stderr)
    assert "no space left on device while writing" in r.stderr, r.stderr
    assert "Traceback" not in r.stderr, r.stderr
    assert _hashes(os.path.dirname(scan_of_one_mib)) == before
