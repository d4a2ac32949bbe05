"""What callers pass: conversions that must give the same slices, and bad
input that must raise a readable ValueError before anything is written."""

import numpy as np
import pytest

import lumatra
from conftest import THREADS

OPTS = {"mode": "faithful", "planning": "estimate", "threads": THREADS}
with lumatra.Plan(90, 64, **OPTS) as _plan:
    SIDE = _plan.image_shape[0]


@pytest.fixture(scope="module")
def reference(sinos):
    return lumatra.reconstruct(sinos[:2], **OPTS)


@pytest.mark.parametrize("convert", [
    lambda s: s.tolist(),
    lambda s: s.astype(np.float64),
    lambda s: np.asfortranarray(s),
    lambda s: s.astype(">f4"),
    lambda s: np.repeat(s, 2, axis=2)[:, :, ::2],
], ids=["list", "float64", "fortran order", "big-endian", "strided"])
def test_conversions_give_the_same_slices(sinos, reference, convert):
    np.testing.assert_array_equal(lumatra.reconstruct(convert(sinos[:2]), **OPTS), reference)


def test_integer_sinograms_are_converted():
    counts = (np.arange(90 * 64).reshape(90, 64) % 97).astype(np.int16)
    np.testing.assert_array_equal(lumatra.reconstruct(counts, **OPTS),
                                  lumatra.reconstruct(counts.astype(np.float32), **OPTS))


def test_float32_input_is_read_in_place_and_left_alone(sinos):
    s = sinos[:2].copy()
    before = s.copy()
    out = np.empty((2, SIDE, SIDE), np.float32)
    got = lumatra.reconstruct(s, out=out, **OPTS)
    assert got is out
    np.testing.assert_array_equal(s, before)


def test_out_is_filled_without_touching_its_neighbours(sinos, reference):
    # `out` is a view in the middle of a larger buffer: a wrong image size
    # or slice count would write into the guard bands.
    n, side = reference.shape[0], reference.shape[1]
    guard = 1000
    big = np.full(2 * guard + n * side * side, 12345.0, np.float32)
    out = big[guard:guard + n * side * side].reshape(n, side, side)
    lumatra.reconstruct(sinos[:2], out=out, **OPTS)
    np.testing.assert_array_equal(out, reference)
    assert np.all(big[:guard] == 12345.0) and np.all(big[-guard:] == 12345.0)


def _nan_at(s, j):
    s = s.copy()
    s[1, j, 5] = (np.nan, np.inf, -np.inf)[j % 3]
    return s


# Each case: what is passed (sinograms, then keyword arguments) and a
# fragment of the message it must raise with.
BAD = [
    ("complex", lambda s: (s.astype(np.complex64), {}), "complex"),
    ("strings", lambda s: (np.full((90, 64), "x"), {}), "numbers"),
    ("one dimension", lambda s: (s[0, 0], {}), "shape"),
    ("four dimensions", lambda s: (s[None], {}), "shape"),
    ("empty rows", lambda s: (s[:, :0], {}), ""),
    ("theta too short", lambda s: (s, {"theta": np.linspace(0, 3, 89)}), "theta"),
    ("theta too long", lambda s: (s, {"theta": np.linspace(0, 3, 91)}), "theta"),
    ("theta 2-D", lambda s: (s, {"theta": np.zeros((90, 1))}), "theta"),
    ("theta complex", lambda s: (s, {"theta": np.zeros(90, complex)}), "theta"),
    ("theta with NaN", lambda s: (s, {"theta": np.r_[np.nan, np.arange(89.0)]}), "theta"),
    ("NaN in the data", lambda s: (_nan_at(s, 0), {}), ""),
    ("infinity in the data", lambda s: (_nan_at(s, 1), {}), ""),
    ("minus infinity in the data", lambda s: (_nan_at(s, 2), {}), ""),
    ("negative threads", lambda s: (s, {"threads": -1}), "thread"),
    ("threads not an integer", lambda s: (s, {"threads": 2.5}), "threads"),
    ("threads past 32 bits", lambda s: (s, {"threads": 2**32 + 2}), "threads"),
    ("unknown filter", lambda s: (s, {"filter": "gauss"}), "gauss"),
    ("overlong filter", lambda s: (s, {"filter": "shlo" * 8}), "filter"),
    ("unknown mode", lambda s: (s, {"mode": "fast"}), "mode"),
    ("unknown planning", lambda s: (s, {"planning": "wise"}), "planning"),
    ("kernel outside the catalogue", lambda s: (s, {"kernel": 3.0}), ""),
    ("complex centre", lambda s: (s, {"center": 1j}), "center"),
    ("infinite centre", lambda s: (s, {"center": np.inf}), "center"),
    ("bad progress", lambda s: (s, {"progress": "yes"}), "progress"),
    ("out of the wrong shape", lambda s: (s, {"out": np.empty((3, 3, 3), np.float32)}), "out"),
    ("out of the wrong type", lambda s: (s, {"out": np.empty((2, SIDE, SIDE))}), "out"),
    ("out not contiguous", lambda s: (s, {"out": np.empty((2, SIDE, 2 * SIDE), np.float32)[..., ::2]}),
     "out"),
    ("out read-only",
     lambda s: (s, {"out": np.broadcast_to(np.float32(0), (2, SIDE, SIDE))}), "out"),
]


@pytest.mark.parametrize("name,make,fragment", BAD, ids=[b[0] for b in BAD])
def test_bad_input_raises_value_error(sinos, name, make, fragment):
    s, kw = make(sinos[:2].copy())
    kw = {**OPTS, **kw}
    with pytest.raises(ValueError) as info:
        lumatra.reconstruct(s, **kw)
    assert isinstance(info.value, lumatra.LumatraError)
    assert str(info.value)
    assert fragment in str(info.value).lower()


def test_data_errors_come_with_the_library_code_and_spare_a_given_out(sinos):
    s = _nan_at(sinos[:2], 0)
    out = np.full((2, SIDE, SIDE), 7.0, np.float32)
    with pytest.raises(lumatra.LumatraError) as info:
        lumatra.reconstruct(s, out=out, **OPTS)
    assert info.value.code == lumatra.LumatraError.DATA
    assert np.all(out == 7.0)
    assert "sinograms[1]" in str(info.value) and "element 5" in str(info.value)


def test_out_overlapping_the_input_is_refused():
    buf = np.zeros(2 * SIDE * SIDE, np.float32)
    s = buf[:90 * 64].reshape(90, 64)
    with pytest.raises(lumatra.LumatraError, match="overlap"):
        lumatra.reconstruct(s, out=buf[:SIDE * SIDE].reshape(SIDE, SIDE), **OPTS)


# Accurate-mode parameter sets that once ended the process or never returned,
# each run in an interpreter of its own so that a signal or a hang fails the
# case, not this file: (code, what it must print).
SETUPS_THAT_FAULTED = [
    ("huge sampl", "lumatra.reconstruct(np.ones((90, 64), 'f4'), sampl=1e20)", "sampl=1e+20"),
    ("largest sampl", "lumatra.reconstruct(np.ones((90, 64), 'f4'), sampl=3.4e38)", "sampl=3.4e+38"),
    ("large sampl", "lumatra.Plan(90, 64, sampl=1e16)", "sampl=1e+16"),
    ("sampl 1e17", "lumatra.Plan(90, 64, sampl=1e17)", "sampl=1e+17"),
    ("native grid, small detector",
     "print(np.isfinite(lumatra.reconstruct(np.ones((180, 16), 'f4'), grid='native', region=0.84, "
     "max_pixel_size=1.96, sampl=1.25)).all())", "True"),
    ("native grid, pixels of four elements",
     "print(np.isfinite(lumatra.reconstruct(np.ones((90, 64), 'f4'), grid='native', "
     "max_pixel_size=4.0)).all())", "True"),
]


@pytest.mark.accurate
@pytest.mark.parametrize("code,expected", [c[1:] for c in SETUPS_THAT_FAULTED],
                         ids=[c[0] for c in SETUPS_THAT_FAULTED])
def test_accurate_setups_that_once_faulted_end_cleanly(code, expected):
    import os
    import subprocess
    import sys
    script = ("import numpy as np, lumatra\n"
              "try:\n    " + code + "\n"
              "except lumatra.LumatraError as e:\n"
              "    assert e.code == lumatra.LumatraError.ARGUMENT, e.code\n"
              "    print(e)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    assert expected in done.stdout, done.stdout
