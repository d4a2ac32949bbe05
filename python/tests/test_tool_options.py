"""The tool's options, wherever they come from: the command line and a
--config file go through the same checks (one error line, status 2, the
option named), values that look like negative numbers are taken as typed,
the names other toolkits use are understood, and a replayed record replays
what its run was given, not what it derived."""

import json
import os
import resource
import subprocess
import sys

import numpy as np
import pytest

import lumatra
from lumatra import _lib
from scan_fixtures import synthetic_scan, write_exchange

from tool_runs import MODE, child_env, run_main

FAST = ["--mode", MODE, "--planning", "estimate", "--threads", "2", "--no-preview", "-q"]


@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    d = tmp_path_factory.mktemp("scan")
    return write_exchange(d / "s.h5", synthetic_scan(n_det=32, n_angles=21, n_rows=4, dead=0))


def _one_error(err):
    lines = [ln for ln in err.strip().splitlines() if ln]
    assert len(lines) == 1 and lines[0].startswith("lumatra: error: "), err
    assert "Traceback" not in err
    return lines[0]


# ---------------------------------------------------------------- a file's values

# (option, value in the file, words of the refusal): each a value the command
# line refuses, or one that today's code took without a word or with a
# traceback.
CONFIG_REFUSED = [
    ("bin", 3, "one of 1, 2, 4"),
    ("half_acquisition", "maybe", "one of auto, on, off"),
    ("center", True, "takes a value"),
    ("center", "left", "not a centre"),
    ("center", [1, "x"], "takes one value"),
    ("rows", "x:y", "not a row range"),
    ("rows", {"start": 1}, "takes a value"),
    ("range", [0.05, -0.01], "not a value range"),
    ("range", [-1e308, 1e308], "no uint16 step"),
    ("dtype", "uint12", "one of"),
    ("stripes", "median", "one of"),
    ("invalid", "zap", "one of"),
    ("flat_stat", "mode", "one of"),
    ("floor", "nan", "not a finite number"),
    ("pixel_size", -1, "must be above 0"),
    ("pixel_size", "inf", "not a finite number"),
    ("threads", 1.5, "not a whole number"),
    ("threads", "many", "not a whole number"),
    ("zingers", "x", "not a finite number"),
    ("memory", "lots", "not a memory size"),
    ("no_preview", "yes", "a flag: true or false"),
    ("phase", [25, 0.3], "not a phase retrieval"),
    ("mode", 1, "one of"),
]


@pytest.mark.parametrize("kind", ["json", "toml"])
@pytest.mark.parametrize("key,value,words", CONFIG_REFUSED,
                         ids=[f"{k}={v!r}" for k, v, _ in CONFIG_REFUSED])
def test_a_config_value_goes_through_the_command_lines_checks(tmp_path, capsys, scan, kind,
                                                              key, value, words):
    options = {"scan": scan.path, key: value}
    if kind == "json":
        path = tmp_path / "c.json"
        path.write_text(json.dumps(options))
    else:
        if isinstance(value, dict):
            pytest.skip("a TOML table is not a value")
        path = tmp_path / "c.toml"
        path.write_text("".join(f"{k} = {json.dumps(v)}\n" for k, v in options.items()))
    status, _, err = run_main(capsys, "recon", "--config", path, "-o", tmp_path / "v.tif", *FAST)
    line = _one_error(err)
    assert status == 2 and words in line and str(path) in line, line
    assert not (tmp_path / "v.tif").exists()


def test_a_config_of_every_kind_of_value_is_taken_as_typed(tmp_path, capsys, scan):
    # The same values as the command line would write them, in a file:
    # ranges as lists, a flag as true, a tilted axis as [A, B].
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"scan": scan.path, "rows": [1, 3], "center": [16.0, 0.0],
                                "zingers": True, "dtype": "uint16", "range": [-0.01, 0.05],
                                "no-preview": True, "bin_angles": 1}))
    status, _, err = run_main(capsys, "recon", "--config", path, "-o", tmp_path / "v.tif", *FAST)
    assert status == 0, err
    rec = json.load(open(tmp_path / "v.tif.log.json"))
    assert rec["options"]["rows"] == [1, 3, 1] and rec["options"]["zingers"] == 6.0
    assert rec["output"]["dtype"] == "uint16" and rec["options"]["range"] == [-0.01, 0.05]


def _nested(depth):
    return "[" * depth + "]" * depth


@pytest.mark.parametrize("make,words", [
    (lambda d: "/dev/zero", "not a regular file"),
    (lambda d: d / "big.json", "larger than 1 MiB"),
    (lambda d: d / "deep.json", "nested too deeply"),
    (lambda d: d / "deep.toml", "nested too deeply"),
    (lambda d: d / "fifo.json", "not a regular file"),
], ids=["dev-zero", "too-large", "deep-json", "deep-toml", "fifo"])
def test_a_config_that_is_no_file_of_options_is_refused_at_once(tmp_path, capsys, make, words):
    (tmp_path / "big.json").write_text('{"scan": "' + "x" * (2 << 20) + '"}')
    (tmp_path / "deep.json").write_text('{"rows": ' + _nested(200000) + "}")
    (tmp_path / "deep.toml").write_text("rows = " + _nested(200000) + "\n")
    os.mkfifo(tmp_path / "fifo.json")  # nothing ever writes it: a read would wait for ever
    path = make(tmp_path)
    status, _, err = run_main(capsys, "recon", "--config", path, "-o", tmp_path / "v.tif")
    line = _one_error(err)
    assert status == 2 and words in line, line


# ---------------------------------------------------------------- replayed records

def test_a_replayed_record_recomputes_what_its_run_derived(tmp_path, capsys):
    s = synthetic_scan(n_det=48, n_angles=30, n_rows=8, dead=0)
    write_exchange(tmp_path / "s.h5", s)
    binned = tmp_path / "binned.tif"
    status, _, err = run_main(capsys, "recon", tmp_path / "s.h5", "-o", binned, "--bin", "2",
                              "--center", "auto", *FAST)
    assert status == 0, err
    rec = json.load(open(str(binned) + ".log.json"))
    assert rec["given"]["bin"] == 2 and rec["given"]["center"] == "auto"
    assert "size" not in rec["given"] and "rows" not in rec["given"]

    # One option changed: the size and rows of the binned run are not
    # replayed onto the whole detector; the axis is found again.
    whole = tmp_path / "whole.tif"
    status, _, err = run_main(capsys, "recon", "--config", str(binned) + ".log.json",
                              "-o", whole, "--bin", "1", *FAST)
    assert status == 0, err
    fresh = tmp_path / "fresh.tif"
    status, _, err = run_main(capsys, "recon", tmp_path / "s.h5", "-o", fresh, "--center",
                              "auto", *FAST)
    assert status == 0, err
    got, want = (json.load(open(str(p) + ".log.json")) for p in (whole, fresh))
    assert got["output"]["shape"] == want["output"]["shape"] == [8, 48, 48]
    assert got["axis"]["center"] == pytest.approx(want["axis"]["center"])


def test_a_record_without_its_given_options_drops_the_derived_ones(tmp_path, capsys, scan):
    # A record of an earlier tool: its derived values are taken only where
    # its command line named them.
    out = tmp_path / "v.tif"
    status, _, err = run_main(capsys, "recon", scan.path, "-o", out, "--rows", "1:3", *FAST)
    assert status == 0, err
    rec = json.load(open(str(out) + ".log.json"))
    del rec["given"]
    old = tmp_path / "old.log.json"
    old.write_text(json.dumps(rec))
    again = tmp_path / "again.tif"
    status, _, err = run_main(capsys, "recon", "--config", old, "-o", again, "--bin", "2", *FAST)
    assert status == 0, err
    got = json.load(open(str(again) + ".log.json"))
    # --rows 1:3 as named (rows of the binned detector: binned row 1 alone),
    # the size found again for --bin 2 rather than the recorded 32.
    assert got["output"]["shape"] == [1, 16, 16]


# ---------------------------------------------------------------- as typed

def _dry(capsys, *argv):
    status, out, err = run_main(capsys, "recon", *argv, "--dry-run", "--memory", "1G", "--mode", MODE,
                                "--planning", "estimate", "--threads", "2")
    assert status == 0, err
    return out


def test_values_that_start_with_a_minus_are_taken_as_typed(tmp_path, capsys, scan):
    out = _dry(capsys, scan.path, "-o", tmp_path / "v.tif", "--dtype", "uint16",
               "--range", "-0.01:0.05", "--center", "-5+1.3*row")
    assert "centre:" in out
    status, _, err = run_main(capsys, "recon", scan.path, "-o", tmp_path / "v.tif", "--dtype",
                              "uint16", "--range", "-0.01:0.05", *FAST)
    assert status == 0, err
    assert json.load(open(tmp_path / "v.tif.log.json"))["options"]["range"] == [-0.01, 0.05]


def test_the_other_spellings_mean_the_same(tmp_path, capsys, scan):
    assert (_dry(capsys, scan.path, "-o", tmp_path / "v.tif", "--centre", "15.5")
            == _dry(capsys, scan.path, "-o", tmp_path / "v.tif", "--center", "15.5"))
    out = _dry(capsys, scan.path, "-o", tmp_path / "v.tif")
    # The dry run names the filter the run uses, not "default".
    assert f"filter {_lib.default_filter(MODE)}," in out, out


@pytest.mark.parametrize("spelling,name", [("shepp-logan", "shlo"), ("hamming", "hamm"),
                                           ("hann", "hann"), ("ramp", "ramp")])
def test_scikit_images_filter_names_are_the_same_filters(spelling, name):
    # skimage.transform.iradon's filter_name values, with iradon's keyword.
    sino = np.random.default_rng(0).random((30, 32)).astype(np.float32)
    opts = dict(mode=MODE, planning="estimate", threads=2)
    want = lumatra.reconstruct(sino, filter=name, **opts)
    assert np.array_equal(lumatra.reconstruct(sino, filter=spelling, **opts), want)
    assert np.array_equal(lumatra.reconstruct(sino, filter_name=spelling, **opts), want)


@pytest.mark.parametrize("options,words", [
    (dict(filter_name=None), "unfiltered back-projection"),
    (dict(filter_name="hann", filter="hann"), "not both"),
])
def test_iradons_filter_name_none_is_refused_with_a_pointer(options, words):
    with pytest.raises(lumatra.LumatraError, match=words):
        lumatra.reconstruct(np.ones((30, 32), np.float32), **options)


# ---------------------------------------------------------------- a small address space

def test_a_run_under_an_address_space_limit_ends_with_a_message_or_succeeds(tmp_path, scan):
    # 600 MiB: a malloc arena of 64 MiB reserved per thread and the stacks
    # of every core's threads used to end the process inside OpenMP.
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (600 << 20, resource.RLIM_INFINITY))

    env = child_env()
    for argv in (["recon", scan.path, "-o", tmp_path / "v.tif", "--mode", MODE, "-q"],
                 ["center", scan.path, "--no-sheet", "--mode", MODE, "-q"]):
        done = subprocess.run([sys.executable, "-m", "lumatra", *map(str, argv)], env=env,
                              preexec_fn=limit, capture_output=True, text=True, timeout=300)
        assert "Traceback" not in done.stderr and "libgomp" not in done.stderr, done.stderr
        assert done.returncode in (0, 7), done.stderr
        if done.returncode:
            _one_error(done.stderr)


# ---------------------------------------------------------------- units and words

def test_the_console_says_the_binned_element_and_the_phase_filters_reach(tmp_path, capsys, scan):
    status, _, err = run_main(capsys, "recon", scan.path, "-o", tmp_path / "v.tif", "--bin", "2",
                              "--pixel-size", "0.65", "--rows", "0:1", *FAST[:-1])
    assert status == 0, err
    assert "element 1.3 um" in err and "binned by 2" in err, err
    # 20 keV, 5 m, delta/beta 3000 on 0.65 um elements: a filter of hundreds
    # of rows on a scan of four.
    status, _, err = run_main(capsys, "recon", scan.path, "-o", tmp_path / "p.tif", "--phase",
                              "20,5,3000", "--pixel-size", "0.65", *FAST[:-1])
    assert status == 0, err
    assert "phase retrieval's filter reaches" in err and "more than the scan's 4" in err, err


def test_no_wisdom_cache_turns_the_cache_off_for_the_run(tmp_path, capsys, scan, monkeypatch):
    from lumatra import wisdom

    asked = []
    monkeypatch.setattr(wisdom, "set_cache", asked.append)
    _dry(capsys, scan.path, "-o", tmp_path / "v.tif")
    assert asked == []
    _dry(capsys, scan.path, "-o", tmp_path / "v.tif", "--no-wisdom-cache")
    assert asked == [False]
