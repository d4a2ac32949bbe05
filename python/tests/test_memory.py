"""Memory asked for before it is taken: under a lowered address-space limit
a plan or a call needing more is refused with both figures (a MemoryError),
and memory_check=False lets the plan through."""

import json
import os
import re
import subprocess
import sys

import pytest

# Run in a child whose RLIMIT_AS is what it maps at the start plus 1 GiB:
# the test's own interpreter keeps its limits.
CHILD = r"""
import json, resource, sys
import numpy as np
import lumatra
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.RLIM_INFINITY))
kind, options = sys.argv[1], json.loads(sys.argv[2])
try:
    if kind == "plan":
        lumatra.Plan(90, 16384, planning="estimate", threads=1, **options).close()
    elif kind == "estimate":
        lumatra.estimate(90, 16384, threads=1, **options)
    else:
        lumatra.reconstruct(np.ones((90, 16384), "f4"), planning="estimate", threads=1,
                            **options)
    print("made")
except MemoryError as e:
    assert isinstance(e, lumatra.LumatraError) and e.code == lumatra.LumatraError.MEMORY
    print("refused:", e)
"""


def _run(kind, **options):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, kind, json.dumps(options)],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("kind", ["plan", "estimate", "reconstruct"])
def test_beyond_the_address_space_limit_is_refused_with_both_figures(kind):
    out = _run(kind)
    assert out.startswith("refused:"), out
    # what is needed (a 24576-cell grid, 4.5 GiB) and what the process can have
    found = re.search(r"need ([0-9.]+) MiB, more than the ([0-9.]+) MiB .*RLIMIT_AS", out)
    assert found, out
    needed, room = float(found.group(1)), float(found.group(2))
    assert 4096 < needed < 5120 and 768 < room <= 1024, out


@pytest.mark.parametrize("kind", ["plan", "estimate"])
def test_memory_check_off_lets_the_plan_through(kind):
    assert _run(kind, memory_check=False) == "made"


ROOM_CHILD = r"""
import json, resource, sys
import lumatra
before = lumatra.memory_room()
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.RLIM_INFINITY))
after = lumatra.memory_room()
print(json.dumps([before.bytes if before.bytes != float("inf") else -1, before.source,
                  after.bytes, after.source]))
"""


def test_memory_room_is_the_engines_and_follows_the_address_space_limit():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", ROOM_CHILD], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    before, before_source, after, after_source = json.loads(done.stdout)
    assert before != 0 and before_source
    # what is left of the 1 GiB above what was mapped: less than it, not far less
    assert isinstance(after, int) and 768 << 20 < after <= 1 << 30, after
    assert "RLIMIT_AS" in after_source
