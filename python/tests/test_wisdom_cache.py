"""The per-user FFTW wisdom cache: a later process plans from it and gives the
bits of the first, concurrent processes share it without losing or mixing
wisdom, a corrupt or foreign file is ignored with a warning and replaced,
and the switch turns it off. Every process here is a fresh one (wisdom is
per process) with its own cache folder under the test's tmp_path."""

import hashlib
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lumatra
from lumatra import wisdom as W

from scan_fixtures import synthetic_scan, write_exchange
from tool_runs import MODE, PYTHON_DIR


# A fresh process planning (measured) one geometry and reconstructing: prints
# whether the wisdom came from the cache and a digest of the slices.
PLAN_AND_RECONSTRUCT = textwrap.dedent("""
    import hashlib, json, sys
    import numpy as np
    import lumatra
    n_ang, n_det, planning = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = np.random.default_rng(1)
    sino = rng.random((2, n_ang, n_det), dtype=np.float32)
    with lumatra.Plan(n_ang, n_det, mode={mode!r}, planning=planning, threads=2) as p:
        out = p.reconstruct(sino)
        print(json.dumps(dict(hit=p.wisdom_from_cache,
                              digest=hashlib.sha256(out.tobytes()).hexdigest())))
""").format(mode=MODE)


def env_with_cache(folder, **extra):
    env = dict(os.environ, XDG_CACHE_HOME=str(folder),
               PYTHONPATH=PYTHON_DIR + os.pathsep + os.environ.get("PYTHONPATH", ""))
    env.pop("LUMATRA_WISDOM_CACHE", None)
    env.pop("LUMATRA_WISDOM", None)
    env.update(extra)
    return env


def plan_in_fresh_process(cache, n_ang=90, n_det=128, planning="measure", **extra):
    r = subprocess.run([sys.executable, "-c", PLAN_AND_RECONSTRUCT, str(n_ang), str(n_det),
                        planning], env=env_with_cache(cache, **extra), capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1]), r.stderr


def cache_files(cache):
    folder = os.path.join(cache, "lumatra", "wisdom")
    if not os.path.isdir(folder):
        return []
    return sorted(n for n in os.listdir(folder) if n.endswith(".wisdom"))


@pytest.mark.parametrize("planning", ["measure", "patient"])
def test_second_process_plans_from_the_cache_and_gives_the_same_bits(tmp_path, planning):
    first, _ = plan_in_fresh_process(tmp_path, planning=planning)
    assert not first["hit"]
    assert [n.split("-")[0] for n in cache_files(tmp_path)] == [planning]
    second, err = plan_in_fresh_process(tmp_path, planning=planning)
    assert second == dict(first, hit=True)
    assert "Warning" not in err


def test_estimate_and_switched_off_leave_no_cache(tmp_path):
    res, _ = plan_in_fresh_process(tmp_path, planning="estimate")
    assert not res["hit"] and cache_files(tmp_path) == []
    for off in ("off", "0", "no"):
        res, _ = plan_in_fresh_process(tmp_path, LUMATRA_WISDOM_CACHE=off)
        assert not res["hit"] and cache_files(tmp_path) == []


def test_set_cache_switches_this_process(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    monkeypatch.delenv("LUMATRA_WISDOM_CACHE", raising=False)
    try:
        W.set_cache(False)
        assert W.cache_folder() is None and W.cache_path("measure") is None
        W.set_cache(None)
        assert W.cache_folder() == str(tmp_path / "lumatra" / "wisdom")
        monkeypatch.setenv("LUMATRA_WISDOM_CACHE", str(tmp_path / "elsewhere"))
        assert W.cache_folder() == str(tmp_path / "elsewhere")
        with pytest.raises(TypeError):
            W.set_cache("off")
    finally:
        W.set_cache(None)


def test_key_names_what_makes_wisdom_valid():
    key = W.cache_key("measure")
    assert key["planning"] == "measure"
    assert key["fftwf_version"].startswith("fftw-3")
    assert key["library"] == lumatra.library_version()
    assert {"machine", "flags"} <= set(key) or sys.platform != "linux"
    assert W.cache_path("measure") != W.cache_path("patient")


def _valid_file(cache, n_ang=90, n_det=128):
    plan_in_fresh_process(cache, n_ang, n_det)
    (name,) = cache_files(cache)
    return os.path.join(cache, "lumatra", "wisdom", name)


def _foreign(data):
    # Valid wisdom and checksum, but the key of another processor.
    head, wisdom = data[len(W._MAGIC):].split(b"\n", 1)
    key = dict(json.loads(head)["key"], **{"model name": "another processor"})
    return W._encode(key, wisdom)


def _bad_checksum(data):
    # One digit of the wisdom changed, the header kept.
    i = max(data.rfind(str(d).encode()) for d in range(10))
    return data[:i] + str((int(data[i:i + 1]) + 1) % 10).encode() + data[i + 1:]


def _not_wisdom(data):
    head = json.loads(data[len(W._MAGIC):].split(b"\n", 1)[0])
    return W._encode(head["key"], b"(this is not fftw wisdom)\n")


@pytest.mark.parametrize("damage, why", [
    (lambda d: b"\x00\xff" * 100, "not a lumatra wisdom cache file"),
    (lambda d: d[:len(W._MAGIC) + 10], "header is cut off"),
    (lambda d: d[:-40], "does not match its checksum"),
    (_bad_checksum, "does not match its checksum"),
    (_foreign, "written for another"),
    (_not_wisdom, "ignored"),
    (lambda d: b"", "not a lumatra wisdom cache file"),
], ids=["garbage", "cut-header", "truncated", "changed", "foreign", "not-fftw", "empty"])
def test_damaged_or_foreign_file_is_ignored_with_a_warning_and_replaced(tmp_path, damage, why):
    path = _valid_file(tmp_path)
    good = open(path, "rb").read()
    with open(path, "wb") as f:
        f.write(damage(good))
    res, err = plan_in_fresh_process(tmp_path)
    assert not res["hit"]  # never trusted
    assert "WisdomCacheWarning" in err and why in err
    # The plan's wisdom replaced it: the next process takes it without a word.
    again, err = plan_in_fresh_process(tmp_path)
    assert again["hit"] and "Warning" not in err
    assert again["digest"] == res["digest"]


def test_unusable_folder_warns_and_plans_without_it(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("a file where the cache folder would be")
    res, err = plan_in_fresh_process(blocker)
    assert not res["hit"]
    assert "WisdomCacheWarning" in err and "cannot be used" in err


def test_concurrent_processes_share_one_planning(tmp_path):
    """Processes started together on an empty cache: the first to take the
    lock measures, the others wait and take its plans, so all give the same
    bits and the file holds wisdom for both geometries."""
    geometries = [(120, 160), (120, 160), (120, 160), (64, 96), (64, 96)]
    procs = [subprocess.Popen([sys.executable, "-c", PLAN_AND_RECONSTRUCT, str(a), str(d),
                               "measure"], env=env_with_cache(tmp_path),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for a, d in geometries]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=180)
        assert p.returncode == 0, err
        results.append(json.loads(out.strip().splitlines()[-1]))
    by_geometry = {}
    for g, r in zip(geometries, results):
        by_geometry.setdefault(g, set()).add(r["digest"])
    assert all(len(d) == 1 for d in by_geometry.values()), by_geometry
    # Each geometry was measured once, all other processes took it from the
    # cache: at most one miss per geometry.
    assert sum(not r["hit"] for r in results) <= len(by_geometry)
    for g in by_geometry:
        res, _ = plan_in_fresh_process(tmp_path, *g)
        assert res["hit"] and {res["digest"]} == by_geometry[g]


@pytest.fixture(scope="module")
def scan_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("scan") / "scan.h5"
    return write_exchange(path, synthetic_scan(n_det=96, n_angles=91, n_rows=4)).path


def _slices(path):
    path = str(path)
    if path.endswith(".h5"):
        import h5py

        with h5py.File(path) as f:
            return f["/volume"][()]
    import tifffile

    return tifffile.imread(path)


def test_same_command_twice_gives_the_same_bits_in_any_format(tmp_path, scan_file):
    """The default (measured) planning, each run a fresh process: the first
    fills the cache, the others plan from it, locally or on local workers."""
    pytest.importorskip("h5py")
    runs = [("a.tif", []), ("b.tif", []), ("c.h5", [])]
    try:
        import distributed  # noqa: F401

        runs.append(("d.h5", ["--workers", "2", "--threads", "1", "--chunk-rows", "2"]))
    except ImportError:
        pass
    volumes = []
    for name, extra in runs:
        r = subprocess.run([sys.executable, "-m", "lumatra", "recon", str(scan_file), "-o",
                            str(tmp_path / name), "--mode", MODE, "-q", "--no-preview"] + extra,
                           env=env_with_cache(tmp_path / "cache"), capture_output=True,
                           text=True, timeout=180)
        assert r.returncode == 0, r.stderr
        volumes.append(_slices(tmp_path / name))
    digests = {hashlib.sha256(np.ascontiguousarray(v).tobytes()).hexdigest() for v in volumes}
    assert len(digests) == 1, [name for name, _ in runs]


ESTIMATE_AFTER_MEASURE = textwrap.dedent("""
    import hashlib, json, sys
    import numpy as np
    import lumatra
    rng = np.random.default_rng(1)
    sino = rng.random((2, 90, 128), dtype=np.float32)
    if sys.argv[1] == "measure-first":
        # Imports the cache, which holds measured wisdom for 90 x 128.
        lumatra.Plan(60, 96, mode={mode!r}, threads=2).close()
    with lumatra.Plan(90, 128, mode={mode!r}, planning="estimate", threads=2) as p:
        print(hashlib.sha256(p.reconstruct(sino).tobytes()).hexdigest())
""").format(mode=MODE)


def test_estimate_plans_ignore_the_wisdom_a_process_holds(tmp_path):
    """An estimated plan is the one a fresh process makes, even in a process
    that holds measured wisdom for its sizes (FFTW would take it)."""
    plan_in_fresh_process(tmp_path, 90, 128, "measure")  # the cache now holds 90 x 128
    digests = []
    for how in ("fresh", "measure-first"):
        r = subprocess.run([sys.executable, "-c", ESTIMATE_AFTER_MEASURE, how],
                           env=env_with_cache(tmp_path), capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, r.stderr
        digests.append(r.stdout.split()[-1])
    assert digests[0] == digests[1]
