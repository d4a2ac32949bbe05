"""The tool's stages declare themselves: a stage added to the chain is
walked by the band reader, charged by the band sizing and reported in the
run record without any other change; the record says what the console
said (every count and warning) and how the run ended."""

import dataclasses
import json
import re

import numpy as np
import pytest
import tifffile

from lumatra import bands as B
from lumatra import cli
from lumatra import correct as K
from lumatra import scan as S
from lumatra import stages as ST
from lumatra.options import ReconOptions

from scan_fixtures import synthetic_scan, write_exchange
from tool_runs import MODE

FAST = ["--mode", MODE, "--planning", "estimate", "--threads", "2", "--no-preview"]


def run(capsys, *argv):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def record_of(path):
    with open(str(path) + ".log.json") as f:
        return json.load(f)


@pytest.fixture(scope="module")
def scan_with_faults(tmp_path_factory):
    """A dead element (zero counts at every angle) and a few zingers (hot
    single frames)."""
    s = synthetic_scan(n_det=64, n_angles=61, n_rows=4, dead=0)
    s.projections[:, 1, 17] = 0
    hot = [(10, 1, 20), (30, 2, 40), (45, 0, 33)]
    for a, r, k in hot:
        s.projections[a, r, k] = min(65535, int(s.projections[a, r, k]) * 3)
    path = tmp_path_factory.mktemp("faults") / "scan.h5"
    return write_exchange(path, s).path


@pytest.mark.parametrize("quiet", [False, True], ids=["normal", "quiet"])
def test_record_holds_every_count_and_warning_the_console_printed(
        tmp_path, capsys, scan_with_faults, quiet):
    out = tmp_path / "v.tif"
    status, _, err = run(capsys, "recon", scan_with_faults, "-o", out, "--zingers", *FAST,
                         *(["-q"] if quiet else []))
    assert status == 0, err
    rec = record_of(out)
    # Repaired values change the data: a warning, printed even with -q.
    m = re.search(r"warning: (\d+) of (\d+) values .* replaced from their neighbours", err)
    assert m, err
    assert rec["counts"]["repaired"] == int(m.group(1)) > 0
    assert rec["counts"]["values_corrected"] == int(m.group(2))
    z = re.search(r"(\d+) outliers \(zingers\) replaced", err)
    assert z, err
    assert rec["counts"]["zingers_replaced"] == int(z.group(1)) > 0
    printed = [ln.split("warning: ", 1)[1] for ln in err.splitlines() if "warning: " in ln]
    assert printed and rec["warnings"] == printed
    assert rec["status"] == "complete"
    assert rec["stages"][:4] == ["flat/dark", "zingers", "invalid values", "-log"]


def test_clipping_policy_counts_under_its_own_name(tmp_path, capsys, scan_with_faults):
    out = tmp_path / "v.h5"
    status, _, err = run(capsys, "recon", scan_with_faults, "-o", out, "--invalid", "clip",
                         *FAST)
    assert status == 0, err
    counts = record_of(out)["counts"]
    assert counts["set_to_floor"] > 0 and "repaired" not in counts
    assert "zingers_replaced" not in counts  # the stage was off


def test_a_run_that_fails_once_started_leaves_a_record_saying_so(tmp_path, capsys,
                                                                 scan_with_faults, monkeypatch):
    def broken(band, scan, options):
        raise OSError("the scan's disk went away")

    bad = dataclasses.replace(ST.ZINGERS, call=broken)
    monkeypatch.setattr(ST, "CHAIN", tuple(bad if s is ST.ZINGERS else s for s in ST.CHAIN))
    out = tmp_path / "v.tif"
    status, _, err = run(capsys, "recon", scan_with_faults, "-o", out, "--zingers", *FAST)
    assert status != 0
    assert not out.exists()
    with open(tmp_path / "v.tif.interrupted.log.json") as f:
        rec = json.load(f)
    assert rec["status"].startswith("failed: ") and "went away" in rec["status"]
    # The next run of the same output finishes and takes the stale record away.
    monkeypatch.undo()
    status, _, err = run(capsys, "recon", scan_with_faults, "-o", out, *FAST)
    assert status == 0, err
    assert not (tmp_path / "v.tif.interrupted.log.json").exists()


# A stage of a test's own: every value doubled, 1000 bytes a row, its
# parameter and its count in the record.
def _double(band, scan, options):
    band.data = band.data * np.float32(2.0)
    band.stats.values += 0


DOUBLE = ST.Stage("double", (), (), lambda scan, o: True, _double,
                  memory_per_row=lambda scan, o, s: 1000,
                  record=lambda scan, o: {"doubled": True},
                  counts=lambda o, st: {"doubled_rows": 1})


def test_a_new_stage_reaches_reader_sizing_and_record(tmp_path, capsys, scan_with_faults,
                                                      monkeypatch):
    plain = tmp_path / "plain.tif"
    status, _, err = run(capsys, "recon", scan_with_faults, "-o", plain, *FAST)
    assert status == 0, err
    with S.open_scan(S.ScanSource(str(scan_with_faults))) as sc:
        before = B.memory_per_row(sc, 64, ReconOptions())
        monkeypatch.setattr(ST, "CHAIN", ST.CHAIN[:5] + (DOUBLE,) + ST.CHAIN[5:])
        assert B.memory_per_row(sc, 64, ReconOptions()) == before + 1000
    doubled = tmp_path / "doubled.tif"
    status, _, err = run(capsys, "recon", scan_with_faults, "-o", doubled, *FAST)
    assert status == 0, err
    np.testing.assert_allclose(tifffile.imread(doubled), 2 * tifffile.imread(plain),
                               rtol=1e-5, atol=1e-6)
    rec = record_of(doubled)
    assert "double" in rec["stages"] and rec["counts"]["doubled_rows"] == 1
    with tifffile.TiffFile(doubled) as t:
        assert t.shaped_metadata[0]["doubled"] is True


@pytest.mark.parametrize("correction", [
    K.Correction(),
    K.Correction(invalid="clip", zingers=4.0),
    K.Correction(stripes="mean", stripe_size=5, bin_rows=2, bin_columns=2),
], ids=["default", "clip+zingers", "stripes+binning"])
def test_the_plain_chain_is_the_tools_chain(scan_with_faults, correction):
    """correct.correct_band (for Python callers) and the band reader give
    the same bits: one chain, not two kept alike by hand."""
    with S.open_scan(S.ScanSource(str(scan_with_faults))) as sc:
        plain, st1 = ST.correct_band(sc, 0, 4, 1, correction)
        tool, st2 = ST.read_band(sc, ReconOptions(correction=correction), 0,
                                 4 // correction.bin_rows)
    assert np.array_equal(plain, tool)
    assert st1 == st2


def test_every_method_and_stage_declares_itself():
    for s in ST.CHAIN:
        assert s.name and isinstance(s.fields, tuple) and isinstance(s.flags, tuple)
        assert len(s.fields) == len(set(s.fields))
    assert set(ST.METHODS) == {"direct", "cgls", "sirt", "tv"}
    import sys

    assert set(ST.METHODS) - {"direct"} == set(sys.modules["lumatra.iterative"].METHODS)
    with pytest.raises(ValueError, match="unknown method"):
        ST.method(ReconOptions(method="art"))


@pytest.mark.parametrize("bands", [
    [(0, 60), (60, 60), (120, 60), (180, 60), (240, 16)],
    [(0, 8), (8, 8), (16, 3)],
    [(0, 2), (2, 1)],
    [(0, 40)],
])
def test_the_pipelines_ramped_bands_cover_the_rows_in_pairs(bands):
    """Short first and last bands (the read and write nothing overlaps) still
    cover every row once, in order, each band starting on an even row."""
    from lumatra.pipeline import _ramped

    got = _ramped(bands)
    rows = [r for first, count in got for r in range(first, first + count)]
    assert rows == list(range(bands[-1][0] + bands[-1][1]))
    assert all(first % 2 == 0 and count >= 1 for first, count in got)
    assert max(c for _, c in got) <= max(c for _, c in bands)


@pytest.mark.parametrize("invalid", ["repair", "clip"])
def test_the_one_pass_equals_the_stages_it_replaces(scan_with_faults, monkeypatch, invalid):
    """Flat/dark, invalid values and -log in the library's one pass give the
    stages' own values (to float rounding) and the same counts."""
    options = ReconOptions(correction=K.Correction(invalid=invalid))
    with S.open_scan(S.ScanSource(str(scan_with_faults))) as sc:
        assert [s.name for s in ST.chain(sc, options)][:3] == ["flat/dark", "invalid values",
                                                              "-log"]
        fused, st1 = ST.read_band(sc, options, 0, 4)
        unfused = dataclasses.replace(ST.FLAT_DARK, fuses=())
        monkeypatch.setattr(ST, "CHAIN", tuple(unfused if s is ST.FLAT_DARK else s
                                               for s in ST.CHAIN))
        staged, st2 = ST.read_band(sc, options, 0, 4)
    assert st1 == st2 and (st1.repaired or st1.clipped)
    np.testing.assert_allclose(fused, staged, rtol=2e-6, atol=2e-6)
