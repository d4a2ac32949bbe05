"""Shared fixtures of the package's tests: analytic sinograms, the C
reference program, and which modes the loaded library serves."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
REPO = os.path.dirname(PYTHON_DIR)
sys.path.insert(0, PYTHON_DIR)

# Plans made by the tests (and the tools they start) keep their FFTW wisdom
# in a cache folder of the test session, never in the user's own cache.
os.environ.pop("LUMATRA_WISDOM_CACHE", None)
os.environ["XDG_CACHE_HOME"] = tempfile.mkdtemp(prefix="lumatra-test-cache-")
atexit.register(shutil.rmtree, os.environ["XDG_CACHE_HOME"], True)

import lumatra  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "accurate: needs the library's accurate mode")


# Tests run on a shared machine: a few threads are enough to exercise the
# parallel paths.
THREADS = 2


_accurate = None


def accurate_missing():
    """None if the accurate mode works, else the library's reason."""
    global _accurate
    if _accurate is None:
        try:
            lumatra.Plan(8, 16, mode="accurate", planning="estimate", threads=1).close()
            _accurate = ""
        except lumatra.LumatraError as e:
            _accurate = str(e)
    return _accurate or None


def pytest_collection_modifyitems(config, items):
    reason = None
    for item in items:
        if item.get_closest_marker("accurate") is not None:
            if reason is None:
                reason = accurate_missing() or ""
            if reason:
                item.add_marker(pytest.mark.skip(
                    reason="the library's accurate mode is not there yet: " + reason))


MODES = ["faithful", pytest.param("accurate", marks=pytest.mark.accurate)]


@pytest.fixture(params=MODES)
def mode(request):
    return request.param


# ------------------------------------------------------------ phantoms --

def disc_sinograms(discs, n_ang, n_det, center, theta=None):
    """Exact line integrals of unit-density discs (u0, v0, r) in the frame of
    docs/geometry.md: element m at angle t integrates along
    u cos t + v sin t = m - center."""
    if theta is None:
        theta = np.arange(n_ang) * np.pi / n_ang
    s = np.arange(n_det) - center
    out = np.zeros((n_ang, n_det))
    for u0, v0, r in discs:
        d = s[None, :] - (u0 * np.cos(theta)[:, None] + v0 * np.sin(theta)[:, None])
        out += 2.0 * np.sqrt(np.clip(r * r - d * d, 0.0, None))
    return out


@pytest.fixture(scope="session")
def sinos():
    """Four sinograms (n_slices, 90, 64), no two alike, with off-centre
    discs so a mirrored or rotated slice shows."""
    rng = np.random.default_rng(7)
    out = []
    for _ in range(4):
        discs = [(rng.uniform(-12, 12), rng.uniform(-12, 12), rng.uniform(2, 8))
                 for _ in range(3)]
        out.append(disc_sinograms(discs, 90, 64, 32.0))
    return np.array(out, dtype=np.float32)


# ---------------------------------------------------- the C reference --

@pytest.fixture(scope="session")
def c_reference(tmp_path_factory):
    """Path of the program that reconstructs through lumatra.h alone
    (tests/c_reference.c): CMake's build of it, or one compiled here."""
    exe = os.environ.get("LUMATRA_C_REFERENCE")
    if exe and os.access(exe, os.X_OK):
        return exe
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler and LUMATRA_C_REFERENCE not set")
    libpath = os.path.realpath(lumatra.library_path())
    exe = str(tmp_path_factory.mktemp("cref") / "c_reference")
    subprocess.run([cc, "-std=c99", "-O1", "-o", exe, os.path.join(HERE, "c_reference.c"),
                    "-I", os.path.join(REPO, "include"), libpath,
                    "-Wl,-rpath," + os.path.dirname(libpath), "-lm"], check=True)
    return exe


def run_c_reference(exe, tmp_path, sinograms, theta=None, **params):
    """Reconstructs sinograms (n_slices, n_ang, n_det) with the C program;
    returns the slices."""
    s = np.ascontiguousarray(sinograms, dtype=np.float32)
    n, n_ang, n_det = s.shape
    s.tofile(tmp_path / "in.f32")
    args = [exe, "in={}".format(tmp_path / "in.f32"), "out={}".format(tmp_path / "out.f32"),
            "n_slices={}".format(n), "n_ang={}".format(n_ang), "n_det={}".format(n_det)]
    if theta is not None:
        np.ascontiguousarray(theta, dtype=np.float64).tofile(tmp_path / "angles.f64")
        args.append("angles={}".format(tmp_path / "angles.f64"))
    for k, v in params.items():
        args.append("{}={}".format(k, repr(v) if isinstance(v, float) else v))
    done = subprocess.run(args, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    side = int(done.stdout.split()[1])
    return np.fromfile(tmp_path / "out.f32", dtype=np.float32).reshape(n, side, side)


@pytest.fixture(scope="module")
def slow_scan(tmp_path_factory):
    """A scan big enough that one engine thread takes a second or two over
    it (in many small bands with a small --memory): counts without an
    object, since only the timing matters."""
    import h5py

    d = tmp_path_factory.mktemp("slow")
    rng = np.random.default_rng(0)
    n_ang, n_rows, n_det = 360, 48, 512
    with h5py.File(d / "scan.h5", "w") as f:
        f["/exchange/data"] = rng.integers(900, 1100, (n_ang, n_rows, n_det), dtype=np.uint16)
        f["/exchange/data_white"] = np.full((2, n_rows, n_det), 1000, np.uint16)
        f["/exchange/theta"] = np.arange(n_ang) * 0.5
    return str(d / "scan.h5")
