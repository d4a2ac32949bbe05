"""The tool's iterative methods (--method, --iterations) and its reproject check."""

import numpy as np
import pytest
import tifffile

from lumatra import cli

from scan_fixtures import synthetic_scan, write_exchange
from tool_runs import run_main


@pytest.fixture(scope="module")
def scan_file(tmp_path_factory):
    s = synthetic_scan(n_det=96, n_angles=121, n_rows=4, center_offset=3.3, dead=0)
    path = tmp_path_factory.mktemp("scan") / "scan.h5"
    write_exchange(path, s)
    return path, s


def test_reproject_tells_a_wrong_axis_from_the_right_one(capsys, scan_file):
    path, s = scan_file
    true = 96 // 2 + 3.3
    status, out, _ = run_main(capsys, "reproject", path, "--threads", 2, "-q")
    assert status == cli.EXIT_OK
    assert "fits the data better" in out           # the default axis is 3.3 elements off
    status, out_true, _ = run_main(capsys, "reproject", path, "--center", true, "--threads", 2,
                                   "-q")
    assert status == cli.EXIT_OK
    assert "fits the data better" not in out_true

    def residual(text):
        return float(text.split("residual ")[1].split()[0])

    assert residual(out_true) < 0.8 * residual(out)


def test_reproject_writes_every_angle(capsys, scan_file, tmp_path):
    path, s = scan_file
    csv = tmp_path / "r.csv"
    status, _, _ = run_main(capsys, "reproject", path, "--center", 51.3, "-o", csv,
                            "--threads", 2, "-q")
    assert status == cli.EXIT_OK
    lines = csv.read_text().splitlines()
    assert lines[0] == "angle,degrees,residual" and len(lines) == 1 + 121
    values = np.array([float(line.split(",")[2]) for line in lines[1:]])
    assert np.all(np.isfinite(values)) and values.min() > 0


def test_recon_with_tv_is_smoother_than_direct_on_noisy_data(capsys, scan_file, tmp_path):
    path, _ = scan_file
    vols = {}
    for method in ("direct", "tv"):
        out = tmp_path / f"{method}.tif"
        args = ["recon", path, "-o", out, "--center", 51.3, "--no-preview", "--threads", 2, "-q",
                "--method", method]
        if method == "tv":
            args += ["--iterations", 60]
        status, _, err = run_main(capsys, *args)
        assert status == cli.EXIT_OK, err
        vols[method] = tifffile.imread(out)
    assert vols["tv"].shape == vols["direct"].shape
    # Within the object the pixel-to-pixel noise falls; the densities stay.
    inner = (slice(None), slice(40, 56), slice(40, 56))
    rough = lambda v: float(np.std(np.diff(v[inner], axis=-1)))
    assert rough(vols["tv"]) < 0.9 * rough(vols["direct"])
    assert abs(float(vols["tv"][inner].mean()) - float(vols["direct"][inner].mean())) < 0.1 * abs(
        float(vols["direct"][inner].mean())) + 1e-3


@pytest.mark.parametrize("args, message", [
    (["--iterations", "5"], "needs an iterative --method"),
    (["--method", "tv", "--mode", "faithful"], "needs --mode accurate"),
    (["--method", "sirt", "--iterations", "-2"], "at least 0"),
])
def test_bad_method_arguments_are_usage_errors(capsys, scan_file, tmp_path, args, message):
    path, _ = scan_file
    status, _, err = run_main(capsys, "recon", path, "-o", tmp_path / "v.tif", *args)
    assert status == cli.EXIT_USAGE
    assert message in err


@pytest.mark.parametrize("method,signame,status", [
    ("sirt", "SIGTERM", 143), ("cgls", "SIGTERM", 143), ("tv", "SIGTERM", 143),
    ("tv", "SIGINT", 130),
])
def test_a_signal_stops_an_iterative_run_at_its_next_iteration(scan_file, tmp_path, method,
                                                               signame, status):
    """Iterations without end: the run stops at the signal, long before the
    band would be done, and leaves nothing under the output's name."""
    import os
    import signal
    import subprocess
    import sys
    import time

    import lumatra

    path, _ = scan_file
    out = tmp_path / "v.zarr"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(lumatra.__file__)))
    proc = subprocess.Popen([sys.executable, "-m", "lumatra", "recon", str(path), "-o", str(out),
                             "--method", method, "--iterations", "100000000", "--threads", "2",
                             "--planning", "estimate", "--no-preview", "-q"],
                            env=env, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not os.path.isdir(tmp_path / ".v.zarr.partial"):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.01)
    time.sleep(0.5)  # well into the band's iterations
    proc.send_signal(getattr(signal, signame))
    try:
        _, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"{signame} did not stop --method {method}")
    assert proc.returncode == status, err
    assert "Traceback" not in err, err
    assert not out.exists()
