"""The tool's memory model against what a band really holds.

The tool cuts a scan into bands from `bands.memory_per_row`; a model that
misses what an option adds per row (phase retrieval's halo and copies, an
iterative method's arrays) sizes bands that outgrow the budget on a real
scan. Here every row's cost is measured as numpy's allocations traced over
one band read and reconstructed, at two band lengths: their difference per
row must stay within what the model charges the band being worked on."""

import dataclasses
import tracemalloc

import pytest

from lumatra import bands as B
from lumatra import correct as K
from lumatra import phase as PH
from lumatra import stages as ST
from lumatra import scan as S
from lumatra.options import ReconOptions, make_plan

from scan_fixtures import synthetic_scan, write_exchange

N_DET, N_ANGLES, N_ROWS = 64, 60, 24
SHORT, LONG = 4, 16

# 25 keV, 0.3 m, delta/beta 300 with 20 um pixels: a halo of a few rows.
PHASE = (25.0, 0.3, 20e-6, 300.0)

CASES = {
    "direct": ReconOptions(),
    "phase retrieval": ReconOptions(correction=K.Correction(phase=PHASE)),
    "cgls": ReconOptions(method="cgls", iterations=2),
    "sirt": ReconOptions(method="sirt", iterations=2),
    "tv": ReconOptions(method="tv", iterations=2),
    "tv after phase retrieval": ReconOptions(method="tv", iterations=2,
                                             correction=K.Correction(phase=PHASE)),
}


@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "scan.h5"
    write_exchange(path, synthetic_scan(n_det=N_DET, n_angles=N_ANGLES, n_rows=N_ROWS, dead=0))
    with S.open_scan(S.ScanSource(str(path))) as sc:
        yield sc


def traced_peak(scan, options, plan, rows):
    """Peak bytes numpy allocates to read and reconstruct one band of `rows`."""
    tracemalloc.start()
    try:
        sino, _ = ST.read_band(scan, options, 4, 4 + rows)
        ST.reconstruct_band(plan, sino, options=options)
        del sino
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("name", list(CASES))
def test_a_rows_cost_is_within_the_model(scan, name, monkeypatch):
    # Phase retrieval's chunks of padded projections are a fixed cost once
    # they reach their cap; on this small scan they would grow with the band,
    # so the cap is brought down to one projection.
    monkeypatch.setattr(PH, "CHUNK_SPECTRUM_BYTES", 1)
    options = dataclasses.replace(CASES[name], threads=1, planning="estimate")
    with make_plan(scan, options) as plan:
        side = plan.image_shape[0]
        traced_peak(scan, options, plan, SHORT)  # caches and first-call allocations
        per_row = (traced_peak(scan, options, plan, LONG)
                   - traced_peak(scan, options, plan, SHORT)) / (LONG - SHORT)
    # The model charges three sinograms and three slices in flight per row;
    # two of them belong to the bands being read and written meanwhile.
    others = 2 * (N_ANGLES * N_DET * 4 + side * side * 4)
    charged = B.memory_per_row(scan, side, options) - others
    assert per_row <= charged, (f"{name}: a row holds {per_row:.0f} bytes, the model charges "
                                f"{charged} for the band being reconstructed")


def test_options_that_hold_more_give_shorter_bands(scan):
    """The same budget gives shorter bands when the options hold more."""
    budget = 1 << 30
    lengths = {}
    for name in ("direct", "phase retrieval", "tv"):
        options = dataclasses.replace(CASES[name], threads=1, planning="estimate")
        job = B.size_job(scan, options, N_ROWS, budget, dry_run=True)
        lengths[name] = job.per_row, job.fixed
    assert lengths["phase retrieval"][1] > lengths["direct"][1]  # the halo, the padded chunk
    assert lengths["phase retrieval"][0] > lengths["direct"][0]
    assert lengths["tv"][0] > lengths["direct"][0]
