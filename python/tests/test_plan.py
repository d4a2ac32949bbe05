"""Plans over many calls, projection-ordered data, progress, Ctrl-C, and two
plans running at once in two Python threads."""

import os
import signal
import threading

import numpy as np
import pytest

import lumatra
from conftest import THREADS

OPTS = {"mode": "faithful", "planning": "estimate", "threads": THREADS}


@pytest.fixture(scope="module")
def volume(sinos):
    """Eleven sinograms (an odd count, so the engine's pairing has a single
    slice at the end), each different."""
    rng = np.random.default_rng(11)
    extra = sinos[rng.integers(0, 4, 7)] * rng.uniform(0.5, 2.0, (7, 1, 1)).astype(np.float32)
    return np.concatenate([sinos, extra])


@pytest.fixture(scope="module")
def whole(volume):
    return lumatra.reconstruct(volume, **OPTS)


@pytest.mark.parametrize("chunk", [2, 4, 6, 1, 3])
def test_plan_reused_over_chunks_equals_one_call(volume, whole, chunk):
    out = np.empty_like(whole)
    with lumatra.Plan(90, 64, **OPTS) as plan:
        for i in range(0, len(volume), chunk):
            plan.reconstruct(volume[i:i + chunk], out=out[i:i + chunk])
    if chunk % 2 == 0:
        np.testing.assert_array_equal(out, whole)
    else:
        # The library reconstructs consecutive slices in pairs, and the two
        # of a pair share rounding: an odd chunk pairs the slices otherwise,
        # which moves only the last bits.
        np.testing.assert_allclose(out, whole, rtol=0, atol=1e-3 * np.abs(whole).max())
        assert not np.array_equal(out, whole)


def test_plan_lifecycle(volume, whole):
    plan = lumatra.Plan(90, 64, **OPTS)
    assert plan.image_shape == whole.shape[1:]
    assert plan.info["image_side"] == whole.shape[1]
    assert plan.info["threads"] >= 1 and plan.info["plan_bytes"] > 0
    # The last of the eleven slices has no partner, like a single sinogram.
    np.testing.assert_array_equal(plan.reconstruct(volume[10]), whole[10])
    with plan:
        pass
    assert plan.closed
    with pytest.raises(lumatra.LumatraError) as info:
        plan.reconstruct(volume[10])
    assert info.value.code == lumatra.LumatraError.PLAN
    plan.close()  # twice is harmless
    with pytest.raises(lumatra.LumatraError, match="shape"):
        with lumatra.Plan(90, 64, **OPTS) as other:
            other.reconstruct(volume[:, :, :60])


def test_a_result_is_never_written_again_while_anything_refers_to_it(volume, whole):
    """A plan gives the array of its last result out again (its pages are
    already there) only when nothing else refers to it: a result kept, a
    view of it or an array made on its buffer keeps its values."""
    with lumatra.Plan(90, 64, **OPTS) as plan:
        first = plan.reconstruct(volume[:2])
        second = plan.reconstruct(volume[2:4])
        assert second is not first
        np.testing.assert_array_equal(first, whole[:2])
        view = second[1:]
        del second
        third = plan.reconstruct(volume[4:6])
        assert not np.shares_memory(third, view)
        np.testing.assert_array_equal(view, whole[3:4])
        on_buffer = np.frombuffer(memoryview(third), np.float32)
        address = third.ctypes.data
        del third
        fourth = plan.reconstruct(volume[6:8])
        assert fourth.ctypes.data != address
        np.testing.assert_array_equal(on_buffer.reshape(2, *whole.shape[1:]), whole[4:6])
        # Dropped, every reference: the same memory serves the next result.
        address = fourth.ctypes.data
        del fourth, on_buffer
        again = plan.reconstruct(volume[:2])
        assert again.ctypes.data == address
        np.testing.assert_array_equal(again, whole[:2])


def test_empty_stack_gives_an_empty_result():
    with lumatra.Plan(90, 64, **OPTS) as plan:
        assert plan.reconstruct(np.zeros((0, 90, 64), np.float32)).shape == (0,) + \
            plan.image_shape


# -------------------------------------------------- projection order --

@pytest.fixture(scope="module")
def projections(volume):
    """The volume as a detector would record it: (n_angles, n_rows, n_det)."""
    return np.ascontiguousarray(volume.transpose(1, 0, 2))


@pytest.mark.parametrize("rows,chunk_rows", [
    (None, None), (None, 4), (slice(2, 9), 3), ([7, 8, 9, 1, 2, 5, 5], 3), (-1, None),
    (np.array([10, 0]), 1),
], ids=["all", "all in fours", "slice", "unsorted with repeats", "negative", "array"])
def test_projection_order_equals_slicing_by_hand(projections, rows, chunk_rows):
    sel = np.arange(projections.shape[1])[rows if rows is not None else slice(None)]
    by_hand = lumatra.reconstruct(projections[:, np.atleast_1d(sel), :].transpose(1, 0, 2),
                                  **OPTS)
    got = lumatra.reconstruct_projections(projections, rows, chunk_rows=chunk_rows, **OPTS)
    np.testing.assert_array_equal(got, by_hand)


def test_projection_order_from_memmap_and_hdf5(projections, whole, tmp_path):
    path = tmp_path / "proj.f64"
    mm = np.memmap(path, dtype=np.float64, mode="w+", shape=projections.shape)
    mm[:] = projections
    mm.flush()
    ro = np.memmap(path, dtype=np.float64, mode="r", shape=projections.shape)
    np.testing.assert_array_equal(
        lumatra.reconstruct_projections(ro, chunk_rows=4, **OPTS), whole)
    h5py = pytest.importorskip("h5py")
    with h5py.File(tmp_path / "proj.h5", "w") as f:
        f.create_dataset("data", data=projections,
                         chunks=(90, 1, 64))
    with h5py.File(tmp_path / "proj.h5", "r") as f:
        got = lumatra.reconstruct_projections(f["data"], [1, 2, 3, 9], chunk_rows=3, **OPTS)
    by_hand = lumatra.reconstruct(projections[:, [1, 2, 3, 9], :].transpose(1, 0, 2), **OPTS)
    np.testing.assert_array_equal(got, by_hand)


def test_projection_order_refuses_bad_rows_and_shapes(projections):
    for rows in ([11], [-12], [1.5]):
        with pytest.raises(lumatra.LumatraError, match="row"):
            lumatra.reconstruct_projections(projections, rows, **OPTS)
    with pytest.raises(lumatra.LumatraError, match="shape"):
        lumatra.reconstruct_projections(projections[0], **OPTS)
    with pytest.raises(lumatra.LumatraError, match="complex"):
        lumatra.reconstruct_projections(projections.astype(np.complex64), **OPTS)


# ---------------------------------------------------------- progress --

def test_progress_counts_up_to_the_total_across_chunks(projections):
    seen = []
    lumatra.reconstruct_projections(projections, chunk_rows=4,
                                    progress=lambda d, t: seen.append((d, t)), **OPTS)
    done = [d for d, _ in seen]
    # The library reports after each pair of slices.
    assert done == sorted(set(done)) and done[0] <= 2 and done[-1] == 11
    assert all(b - a <= 2 for a, b in zip(done, done[1:]))
    assert {t for _, t in seen} == {11}


def test_progress_stop_raises_cancelled_and_keeps_the_plan(volume, whole):
    with lumatra.Plan(90, 64, **OPTS) as plan:
        out = np.zeros_like(whole)
        with pytest.raises(lumatra.Cancelled) as info:
            plan.reconstruct(volume, out=out, progress=lambda d, t: d >= 4)
        assert info.value.code == lumatra.LumatraError.CANCELLED
        assert 4 <= info.value.done < len(volume)
        assert "4 of 11" in str(info.value)
        # What was finished is written; the plan goes on working.
        np.testing.assert_array_equal(out[:4], whole[:4])
        np.testing.assert_array_equal(plan.reconstruct(volume), whole)


def test_exception_in_progress_callback_reaches_the_caller(volume):
    def boom(done, total):
        raise RuntimeError("callback failed at {}".format(done))
    with pytest.raises(RuntimeError, match="callback failed at [12]$"):
        lumatra.reconstruct(volume, progress=boom, **OPTS)


def test_progress_true_draws_a_bar(volume, capsys):
    pytest.importorskip("tqdm")
    lumatra.reconstruct(volume[:3], progress=True, **OPTS)
    assert "3/3" in capsys.readouterr().err


class _Terminated(Exception):
    pass


def _raise_terminated(signum, frame):
    raise _Terminated()


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(),
                    reason="signals reach only the main thread")
@pytest.mark.parametrize("sig,handler,raised", [
    (signal.SIGINT, None, KeyboardInterrupt),
    (signal.SIGTERM, _raise_terminated, _Terminated),
], ids=["ctrl-c", "handler raising"])
def test_a_signal_stops_the_call_at_the_next_pair(volume, whole, sig, handler, raised):
    """A real signal while the library works: the exception arrives in the
    main thread, the library stops after the pair in hand, and the plan
    stays usable."""
    big = np.repeat(volume, 40, axis=0)  # 440 slices, some 0.2 s
    seen = []

    def send_once(done, total):
        seen.append(done)
        if len(seen) == 1:
            os.kill(os.getpid(), sig)

    old = signal.signal(sig, handler) if handler else None
    try:
        with lumatra.Plan(90, 64, mode="faithful", planning="estimate", threads=1) as plan:
            with pytest.raises(raised):
                plan.reconstruct(big, progress=send_once)
            assert max(seen) < len(big) // 2
            np.testing.assert_array_equal(plan.reconstruct(volume), whole)
    finally:
        if handler:
            signal.signal(sig, old)


# ----------------------------------------------------- two threads --

def test_two_plans_run_at_once_in_two_threads(volume, whole):
    """Each thread's progress callback waits, inside the library's call, for
    the other's first slice. Both calls finish only if the two run at the
    same time, which needs the GIL released while the library works."""
    arrived = [threading.Event(), threading.Event()]
    results, errors = [None, None], []

    def worker(k):
        def meet(done, total):
            if done == 1:
                arrived[k].set()
                if not arrived[1 - k].wait(60):
                    raise AssertionError("the other reconstruction did not run meanwhile")
        try:
            with lumatra.Plan(90, 64, mode="faithful", planning="estimate", threads=1) as plan:
                results[k] = plan.reconstruct(volume, progress=meet)
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors, errors
    for r in results:
        np.testing.assert_array_equal(r, whole)


@pytest.mark.parametrize("turn, center, seen, unseen", [
    (180, 48, 47.0, 49.0),     # the axis in the middle: the circle inscribed in the detector
    (180, 40.0, 40.0, 42.0),   # off it: the nearer end bounds what every projection sees
    (360, 40.0, 55.0, 57.0),   # a full turn: the farther end, one half or the other
])
def test_the_circle_the_detector_sees(turn, center, seen, unseen):
    n, n_ang = 96, 180
    theta = np.arange(n_ang) * np.radians(turn) / n_ang
    # A slice larger than the detector, so that points beyond the circle are on it.
    with lumatra.Plan(n_ang, n, theta=theta, center=center, size=128, planning="estimate") as p:
        m = p.circle_mask()
        axis = 64
        assert m[axis, axis + int(seen)] and not m[axis, axis + int(unseen)]
        assert m[axis + int(seen), axis] and not m[axis - int(unseen), axis]
        s = np.random.default_rng(0).random((n_ang, n)).astype(np.float32)
        full, masked = p.reconstruct(s), p.reconstruct(s, circle=True)
    assert np.array_equal(masked[m], full[m]) and not np.any(masked[~m]) and np.any(full[~m])
    assert np.array_equal(lumatra.reconstruct(s, theta, center, circle=True, size=128,
                                              planning="estimate"), masked)


def test_the_native_grids_circle_moves_with_its_shift():
    n = 64
    with lumatra.Plan(90, n, mode="faithful", planning="estimate") as p:
        plain, pixel, pdim = p.circle_mask(), p.info["pixel_size"], p.info["padded_length"]
    x0 = 2 * 5 * pixel / pdim  # five pixels along the rows' index
    with lumatra.Plan(90, n, mode="faithful", shift=(x0, 0.0), planning="estimate") as p:
        moved = p.circle_mask()
    # The slice shows the region five pixels further on: the circle five rows up.
    assert np.array_equal(moved[:-5], plain[5:]) and not np.array_equal(moved, plain)
