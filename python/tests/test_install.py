"""Finding the library: the errors when it is missing or unsuitable, and
the two documented installations (cmake --install into a prefix; a venv
over Debian's python3 with pip, offline)."""

import os
import shutil
import subprocess
import sys

import pytest

import lumatra
from conftest import PYTHON_DIR

LIB = os.path.realpath(lumatra.library_path())
PROBE = ("import lumatra, numpy as np\n"
         "s = np.outer(np.ones(90), np.hanning(64)).astype(np.float32)\n"
         "r = lumatra.reconstruct(s, mode='faithful', planning='estimate', threads=1)\n"
         "print(lumatra.library_path())\n"
         "print(lumatra.__version__, lumatra.library_version())\n"
         "print(float(r.sum()).hex())\n")


def _clean_env(**extra):
    """The environment of a fresh user: no LUMATRA_LIB, no PYTHONPATH."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LUMATRA_LIB", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env.update(extra)
    return env


def _probe(python, cwd, **env):
    done = subprocess.run([python, "-c", PROBE], cwd=cwd, capture_output=True, text=True,
                          env=_clean_env(PYTHONDONTWRITEBYTECODE="1", **env), timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n")


@pytest.fixture(scope="module")
def expected_sum(tmp_path_factory):
    # From the source tree, in a fresh process too: this one may hold FFTW
    # wisdom that estimate planning would take.
    out = _probe(sys.executable, tmp_path_factory.mktemp("probe"), LUMATRA_LIB=LIB,
                 PYTHONPATH=PYTHON_DIR)
    assert out[0] == LIB or os.path.realpath(out[0]) == LIB
    return out[2]


def test_version_strings():
    assert lumatra.__version__.count(".") == 2
    major = int(lumatra.library_version().split(".")[0])
    assert major == 1


def _import_error(tmp_path, lib):
    done = subprocess.run([sys.executable, "-c", "import lumatra"], cwd=tmp_path,
                          capture_output=True, text=True,
                          env=_clean_env(LUMATRA_LIB=lib, PYTHONPATH=PYTHON_DIR))
    assert done.returncode != 0
    assert "ImportError" in done.stderr
    return done.stderr


def test_missing_library_names_what_was_looked_for(tmp_path):
    err = _import_error(tmp_path, str(tmp_path / "nowhere" / "libLumatraIDL.so"))
    assert str(tmp_path / "nowhere" / "libLumatraIDL.so") in err
    assert "no such file" in err and "LUMATRA_LIB" in err


def test_library_without_the_reentrant_interface_is_refused(tmp_path):
    # Any shared object lacking the names: FFTW's, which the library uses.
    fftw = next((p for p in ("/usr/lib/x86_64-linux-gnu/libfftw3f.so.3",
                             "/usr/lib/aarch64-linux-gnu/libfftw3f.so.3")
                 if os.path.exists(p)), None)
    if fftw is None:
        pytest.skip("no libfftw3f.so.3 at the usual place")
    err = _import_error(tmp_path, fftw)
    assert fftw in err and "lumatra_version" in err


def test_too_old_version_is_refused(tmp_path):
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler")
    src = tmp_path / "old.c"
    src.write_text("#include <stdint.h>\n"
                   "uint32_t lumatra_version(void) { return 901; }\n"
                   "int32_t lumatra_plan_create(void) { return 1; }\n")
    lib = tmp_path / "libLumatraIDL.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    err = _import_error(tmp_path, str(lib))
    assert str(lib) in err and ("incomplete" in err or "version" in err)


def test_cmake_install_into_a_prefix(tmp_path, expected_sum):
    build = os.environ.get("LUMATRA_BUILD_DIR")
    if not build or not os.path.isfile(os.path.join(build, "cmake_install.cmake")):
        pytest.skip("LUMATRA_BUILD_DIR (set by CTest) names no configured build")
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    site = prefix / "lib" / "python3" / "dist-packages"
    assert (site / "lumatra" / "__init__.py").is_file()
    # Away from the source tree, found through PYTHONPATH (or a .pth file).
    out = _probe("/usr/bin/python3", tmp_path, PYTHONPATH=str(site))
    assert out[0].startswith(str(prefix)), out
    assert out[2] == expected_sum


@pytest.mark.skipif(not os.path.exists("/usr/bin/python3"), reason="no /usr/bin/python3")
def test_venv_and_pip_install_offline(tmp_path, expected_sum):
    """The documented command: a venv over Debian's python3 and its packages,
    pip with no index and no build isolation. The library travels inside the
    package."""
    src = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, src,
                    ignore=shutil.ignore_patterns("__pycache__", "tests", "build",
                                                  "*.egg-info", "*.so"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, env=_clean_env())
    done = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation",
                           "--no-index", "--no-cache-dir", "--quiet", str(src)],
                          capture_output=True, text=True, env=_clean_env(LUMATRA_LIB=LIB),
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    out = _probe(str(venv / "bin" / "python"), tmp_path)
    assert out[0].startswith(str(venv)) and out[0].endswith("lumatra/libLumatraIDL.so"), out
    assert out[1] == "{} {}".format(lumatra.__version__, lumatra.library_version())
    assert out[2] == expected_sum
    # Every subpackage of the source went in (a list of packages kept by
    # hand missed one, and the tool then failed on its first import).
    subpackages = sorted("lumatra." + os.path.relpath(root, src / "lumatra").replace(os.sep, ".")
                         for root, _, files in os.walk(src / "lumatra")
                         if "__init__.py" in files and root != str(src / "lumatra"))
    assert subpackages
    done = subprocess.run([str(venv / "bin" / "python"), "-c",
                           "import importlib, sys\n"
                           "for m in sys.argv[1:]: importlib.import_module(m)\n"
                           "import lumatra.cli",
                           *subpackages], cwd=tmp_path, capture_output=True, text=True,
                          env=_clean_env())
    assert done.returncode == 0, (subpackages, done.stderr)


# How long OpenMP's idle threads spin before they sleep, as the runtime
# reports it when it starts (OMP_DISPLAY_ENV=verbose prints its settings then,
# which is when the library is loaded; the spin count is what the policy
# sets), and whether the setting outlived the loading.
WAIT_PROBE = ("import os, lumatra\n"
              "print('after', os.environ.get('OMP_WAIT_POLICY'))\n")


@pytest.mark.parametrize("caller,spin,after", [
    # Idle threads sleep at once (the runtime's own default spins 300000
    # times), and no child process inherits the setting.
    ({}, "0", "None"),
    # The caller's own choice stands, either way.
    ({"OMP_WAIT_POLICY": "active"}, None, "active"),
    ({"OMP_WAIT_POLICY": "passive"}, "0", "passive"),
    ({"GOMP_SPINCOUNT": "1000"}, "1000", "None"),
])
def test_idle_threads_wait_passively_unless_the_caller_chose(tmp_path, caller, spin, after):
    env = {k: v for k, v in _clean_env(LUMATRA_LIB=LIB, PYTHONPATH=PYTHON_DIR,
                                       OMP_DISPLAY_ENV="verbose", **caller).items()
           if k in caller or k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    done = subprocess.run([sys.executable, "-c", WAIT_PROBE], cwd=tmp_path, capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "after {}".format(after) in done.stdout
    reported = [line.split("=")[1].strip().strip("'") for line in done.stderr.splitlines()
                if line.strip().startswith("GOMP_SPINCOUNT")]
    assert reported, done.stderr
    if spin is None:
        assert int(reported[0]) > 300000  # active: far longer than the default
    else:
        assert reported[0] == spin
