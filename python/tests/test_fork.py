"""The library in worker processes made by multiprocessing, after the parent
used it: with "fork" the children are copies of a process whose OpenMP team
they do not have (only the forking thread is copied), and every call there
must still finish with the parent's values; with "spawn" they start afresh.
Each case runs in an interpreter of its own, bounded in time, so that a hang
fails the test instead of holding up the suite."""

import os
import signal
import subprocess
import sys

import pytest

SCRIPT = r"""
import multiprocessing, sys, threading
import numpy as np
import lumatra

theta = np.linspace(0, np.pi, 60, endpoint=False)
image = np.zeros((64, 64), np.float32)
image[20:40, 24:44] = 1.0


def work(kind):
    if kind == "project":
        return lumatra.project(image, theta, threads=4)
    if kind == "reconstruct":
        sino = lumatra.project(image, theta, threads=4)
        return lumatra.Plan(60, 64, theta, threads=4).reconstruct(sino)
    if kind == "iterative":
        sino = lumatra.project(image, theta, threads=4)
        return lumatra.iterative(sino, theta, method="sirt", iterations=3, threads=4)
    raise ValueError(kind)


if __name__ == "__main__":
    context, use = sys.argv[1], sys.argv[2]
    kinds = ["project", "reconstruct", "iterative"]
    # The parent uses the library first: on its own thread (as Python calls
    # do) or from another.
    if use == "thread":
        expected = {}
        t = threading.Thread(target=lambda: expected.update({k: work(k) for k in kinds}))
        t.start()
        t.join()
    else:
        expected = {k: work(k) for k in kinds}
    with multiprocessing.get_context(context).Pool(2) as pool:
        got = pool.map_async(work, kinds * 2).get(timeout=120)
    for k, g in zip(kinds * 2, got):
        assert np.array_equal(g, expected[k]), k
    print("same")
"""


@pytest.mark.parametrize("context,use", [("fork", "main"), ("fork", "thread"),
                                         ("spawn", "main")])
def test_a_pool_after_use_in_the_parent_gives_the_parents_values(tmp_path, context, use):
    script = tmp_path / "pool_after_use.py"
    script.write_text(SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # In a session of its own, so that a hang ends with the pool's children too.
    run = subprocess.Popen([sys.executable, str(script), context, use], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = run.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        run.communicate()
        pytest.fail(f"the {context} pool did not finish within 240 s")
    assert run.returncode == 0, err[-2000:]
    assert out.strip() == "same"
