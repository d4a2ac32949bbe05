"""lumatra.Stream: slices while projections arrive, against the whole-scan
reconstruction of the same rows."""

import threading

import numpy as np
import pytest

import lumatra
from lumatra import phantom
from lumatra.stream import Stream

N_DET = 128
N_ANG = 90


def _sinograms(n_det=N_DET, degrees=None):
    """Three different slices' sinograms (3, n_ang, n_det) at `degrees`."""
    if degrees is None:
        degrees = np.arange(N_ANG) * 180.0 / N_ANG
    a = phantom.sinogram(phantom.shepp_logan(0.4 * n_det), degrees, n_det, degrees=True)
    b = phantom.sinogram(phantom.asymmetric(0.35 * n_det), degrees, n_det, degrees=True)
    return np.stack([a, b, 0.5 * a + b]).astype(np.float32), np.asarray(degrees, float)


def _field(shape, mode):
    """Where a slice is compared. The faithful mode's deapodisation grows
    without bound outside the detector's circle, where nothing is measured:
    there a 1e-7 change of the input moves pixels by 3e-5 of the maximum, so
    its slices are compared inside the circle; the accurate mode everywhere."""
    if mode == "accurate":
        return np.ones(shape, bool)
    n = shape[-1]
    y, x = np.mgrid[:n, :n]
    return np.hypot(x - (n - 1) / 2, y - (n - 1) / 2) < n / 2


def _worst(got, want, mode):
    m = _field(want.shape[-2:], mode)
    return max(np.abs(g - w)[m].max() / np.abs(w).max() for g, w in zip(got, want))


def _half_turn_weights(degrees):
    """Each angle's share of the half-turn (radians): half the distance to
    its neighbours among every angle and its opposite on the whole turn."""
    pts = np.concatenate([np.mod(degrees, 360), np.mod(np.asarray(degrees) + 180, 360)])
    owner = np.concatenate([np.arange(len(degrees))] * 2)
    order = np.argsort(pts)
    p = pts[order]
    prev = np.roll(p, 1)
    prev[0] -= 360
    nxt = np.roll(p, -1)
    nxt[-1] += 360
    w = np.zeros(len(degrees))
    np.add.at(w, owner[order], 0.25 * (nxt - prev))
    return np.radians(w)


MODES = [("accurate", None), ("accurate", "hann"), ("accurate", "pixelmean"),
         ("faithful", None), ("faithful", "ramp"), ("faithful", "hamming")]


@pytest.mark.parametrize("mode,filt", MODES)
def test_whole_scan_in_any_order_is_the_direct_reconstruction(mode, filt):
    sinos, deg = _sinograms()
    opts = {"mode": mode, "threads": 2}
    if filt:
        opts["filter"] = filt
    direct = lumatra.reconstruct(sinos, theta=deg, degrees=True, **opts)
    with Stream(N_DET, rows=[0, 1, 2], **opts) as s:
        order = np.random.default_rng(7).permutation(N_ANG)
        # Blocks of several sizes and single projections, shuffled.
        s.add(sinos[:, order[:40]].transpose(1, 0, 2), deg[order[:40]])
        s.snapshot()
        for i in order[40:]:
            s.add(sinos[:, i], deg[i])
        got = s.snapshot()
        assert s.status["held"] == N_ANG and s.status["pending"] == 0
    assert _worst(got, direct, mode) < 1e-5


@pytest.mark.parametrize("mode", ["accurate", "faithful"])
def test_a_duplicate_replaces_and_never_doubles(mode):
    sinos, deg = _sinograms()
    direct = lumatra.reconstruct(sinos, theta=deg, degrees=True, mode=mode, threads=2)
    with Stream(N_DET, rows=[0, 1, 2], mode=mode, threads=2) as s:
        s.add(sinos.transpose(1, 0, 2), deg)
        s.snapshot()
        # Wrong data at five angles, then the right data again at the same
        # angles (one given as angle + 360): each must replace, not add.
        bad = np.arange(5) * 7
        s.add(np.full((5, 3, N_DET), 3.0, np.float32), deg[bad])
        s.snapshot()
        s.add(sinos[:, bad].transpose(1, 0, 2), deg[bad] + np.array([0, 360, 0, 0, -360]))
        got = s.snapshot()
        assert s.status["held"] == N_ANG and s.status["replaced"] == 10
    assert _worst(got, direct, mode) < 1e-5


@pytest.mark.parametrize("mode", ["accurate", "faithful"])
@pytest.mark.parametrize("gaps", ["every_other", "blocks_and_singles"])
def test_partial_slices_weigh_each_projection_by_the_angles_received(mode, gaps):
    sinos, deg = _sinograms()
    if gaps == "every_other":
        keep = np.arange(0, N_ANG, 2)
    else:
        lost = np.zeros(N_ANG, bool)
        lost[10:25] = lost[50:53] = lost[[5, 61, 77, 78, 89]] = True
        keep = np.flatnonzero(~lost)
    # The reference: the received angles as a plan's listed angles (each
    # weighted pi/k), each sinogram row scaled to its own share.
    w = _half_turn_weights(deg[keep])
    scaled = sinos[:, keep] * (w * len(keep) / np.pi)[None, :, None].astype(np.float32)
    want = lumatra.reconstruct(scaled, theta=deg[keep], degrees=True, mode=mode, threads=2)
    with Stream(N_DET, rows=[0, 1, 2], mode=mode, threads=2) as s:
        for i in keep[::-1]:
            s.add(sinos[:, i], deg[i])
        got = s.snapshot()
        gap = s.status["largest_gap"]
    assert _worst(got, want, mode) < 1e-5
    assert gap == pytest.approx(4.0 if gaps == "every_other" else 32.0)
    # The slice's mass stays the whole scan's: the projections round a gap
    # cover it, where counting only those received would lose the fraction
    # lost (a quarter in the second case).
    full = lumatra.reconstruct(sinos, theta=deg, degrees=True, mode=mode, threads=2)
    m = _field(full.shape[-2:], mode)
    assert got[0][m].sum() == pytest.approx(full[0][m].sum(), rel=0.03)


def test_last_180_degrees_of_a_continuous_rotation():
    # Two and a half turns of a static object, 2 degrees a step: the
    # window holds the last 180 degrees, which show the object as a scan of
    # those angles does.
    steps = np.arange(0, 900, 2.0)
    sinos, _ = _sinograms(degrees=steps)
    with Stream(N_DET, rows=[0, 1, 2], window="180", threads=2) as s:
        for i, a in enumerate(steps):
            s.add(sinos[:, i], a)
            if i % 97 == 0:
                s.snapshot()
        got = s.snapshot()
        st = s.status
        last = steps[-90:]
        want = lumatra.reconstruct(sinos[:, -90:], theta=last, degrees=True, threads=2)
        assert st["held"] == 90 and st["left"] == len(steps) - 90
        assert _worst(got, want, "accurate") < 1e-5
        # An old projection arriving now lies before the window: refused.
        s.add(sinos[:, 0], steps[-91])
        assert s.get_status()["late"] == 1 and s.get_status()["held"] == 90


def test_axis_and_rows_changes():
    sinos, deg = _sinograms()
    with Stream(N_DET, rows=[0, 1, 2], threads=2) as s:
        s.add(sinos.transpose(1, 0, 2), deg)
        s.snapshot()
        s.set_center(N_DET // 2 + 2.5)
        got = s.snapshot()
        want = lumatra.reconstruct(sinos, theta=deg, degrees=True, center=N_DET // 2 + 2.5,
                                   threads=2)
        assert _worst(got, want, "accurate") < 1e-5
        # Other rows: the old ones' data are gone; the new rows' come again.
        s.set_rows([7])
        assert s.get_status()["held"] == 0
        assert not s.snapshot().any()
        s.add(sinos[2][:, None, :], deg)
        got = s.snapshot()
        assert got.shape == (1,) + want.shape[1:]
        assert _worst(got, want[2:], "accurate") < 1e-5


def test_bad_input_changes_nothing():
    sinos, deg = _sinograms()
    with Stream(N_DET, rows=[0, 1], threads=2) as s:
        s.add(sinos[:2, :10].transpose(1, 0, 2), deg[:10])
        before = s.snapshot().copy()
        block = sinos[:2, 10:20].transpose(1, 0, 2).copy()
        block[7, 1, 3] = np.nan
        cases = [
            (lambda: s.add(block, deg[10:20]), "finite"),
            (lambda: s.add(sinos[:2, 11], np.inf), "finite angle"),
            (lambda: s.add(sinos[:1, 11], 3.0), "shape"),
            (lambda: s.add(sinos[:2, 11:13].transpose(1, 0, 2), [1.0]), "angles"),
            (lambda: s.set_center(np.inf), "finite"),
            (lambda: s.set_rows([]), "rows"),
            (lambda: s.set_rows([-1]), "rows"),
        ]
        for call, words in cases:
            with pytest.raises(lumatra.LumatraError, match=words):
                call()
        assert s.get_status()["held"] == 10
        np.testing.assert_array_equal(s.snapshot(), before)
        s.end()
        with pytest.raises(lumatra.LumatraError, match="ended"):
            s.add(sinos[:2, 30], deg[30])
        np.testing.assert_array_equal(s.snapshot(), before)
    with pytest.raises(lumatra.LumatraError, match="closed"):
        s.snapshot()
    with pytest.raises(lumatra.LumatraError, match="window"):
        Stream(N_DET, rows=[0], window="90")


def test_one_producer_and_one_reader_at_once():
    sinos, deg = _sinograms()
    direct = lumatra.reconstruct(sinos, theta=deg, degrees=True, threads=2)
    with Stream(N_DET, rows=[0, 1, 2], threads=2) as s:
        errors = []

        def produce():
            try:
                for i in np.random.default_rng(3).permutation(N_ANG):
                    s.add(sinos[:, i], deg[i])
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        t = threading.Thread(target=produce)
        t.start()
        seen = []
        while t.is_alive() or not seen:
            s.snapshot()
            seen.append(s.status["held"])
        t.join()
        assert not errors
        assert seen == sorted(seen)
        got = s.snapshot()
    assert _worst(got, direct, "accurate") < 1e-5
