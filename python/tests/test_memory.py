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


# A child whose stacks are 64 MiB each (OMP_STACKSIZE, read by the OpenMP
# runtime as it loads) and whose RLIMIT_AS leaves 320 MiB above what it maps
# once its plan is made: a small plan's arrays fit, three new threads' stacks
# fit, fifteen do not. malloc keeps one arena: its per-thread arenas (64 MiB
# of address space each) are not what is counted here.
THREADS_CHILD = r"""
import ctypes, resource, sys
import numpy as np
import lumatra
from lumatra import _lib
call, threads, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
plan = lumatra.Plan(64, 128, planning="estimate", threads=threads)
sino = np.ones((2, 64, 128), "f4")
side = plan.image_shape[0]
image = np.zeros((side, side), "f4")
# the pair call by row pointers, on this thread
P = ctypes.c_void_p
lib = ctypes.CDLL(lumatra.library_path())
lib.lumatra_reconstruct_pair.argtypes = [P, P, P, P, P, P]
rows = (P * 64)(*[sino.ctypes.data + i * 128 * 4 for i in range(64)])
lines = (P * side)(*[image.ctypes.data + j * side * 4 for j in range(side)])
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (320 << 20), resource.RLIM_INFINITY))
try:
    for _ in range(calls):
        if call == "volume":
            plan.reconstruct(sino)
        else:
            err = _lib.Error()
            rc = lib.lumatra_reconstruct_pair(plan._handle, rows, None, lines, None,
                                              ctypes.byref(err))
            if rc == _lib.ERR_MEMORY:
                raise lumatra.LumatraError(err.message.decode(), rc)
            assert rc == 0, (rc, err.message)
    print("made")
except lumatra.LumatraError as e:
    assert e.code == lumatra.LumatraError.MEMORY
    print("refused:", e)
"""


@pytest.mark.parametrize("call", ["volume", "pair"])
@pytest.mark.parametrize("threads,calls,outcome", [
    (16, 1, "refused"),  # 15 new stacks of 64 MiB: beyond the limit
    (4, 3, "made"),      # 3 fit, and the team kept from the first call is not counted again
])
def test_threads_that_cannot_start_are_refused_not_the_end_of_the_process(call, threads, calls,
                                                                          outcome):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_STACKSIZE="64M",
               MALLOC_ARENA_MAX="1")
    done = subprocess.run([sys.executable, "-c", THREADS_CHILD, call, str(threads), str(calls)],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    out = done.stdout.strip()
    assert out.split(":")[0] == outcome, out
    if outcome == "refused":
        assert "would start 15 threads" in out, out
        assert "stack of 64.0 MiB" in out and "RLIMIT_AS" in out and "fewer threads" in out, out


# ---------------------------------------------------------------- the tool under a limit

def _tool(argv, preexec=None, prefix=()):
    import lumatra

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(lumatra.__file__)))
    return subprocess.run([*prefix, sys.executable, "-m", "lumatra", *[str(a) for a in argv]],
                          capture_output=True, text=True, timeout=300, env=env,
                          preexec_fn=preexec)


@pytest.fixture(scope="module")
def scan_of_48_rows(tmp_path_factory):
    """The scan of the report: 1201 angles of 512 elements, 48 rows (56 MB
    of data, 50 MB of volume)."""
    path = tmp_path_factory.mktemp("limits") / "s.h5"
    done = _tool(["synthetic", path, "--det", 512, "--angles", 1201, "--rows", 48, "-q"])
    assert done.returncode == 0, done.stderr
    return path


def _budget(stderr):
    """The budget the plan line names, in MB."""
    found = re.search(r"within ([0-9.]+) (MB|GB)", stderr)
    assert found, stderr
    return float(found.group(1)) * (1000 if found.group(2) == "GB" else 1)


def _memory_cgroup(limit):
    """A memory cgroup of the test's own below the one this process is in,
    limited to `limit` bytes (v2 memory.max or v1 memory.limit_in_bytes), or
    None where the machine does not let one be made here."""
    import tempfile

    try:
        lines = open("/proc/self/cgroup").read().splitlines()
    except OSError:
        return None
    for line in lines:
        _, controllers, where = line.split(":", 2)
        if controllers == "":
            base = "/sys/fs/cgroup/unified"
            if not os.path.exists(os.path.join(base, "cgroup.controllers")):
                base = "/sys/fs/cgroup"
            limit_file = "memory.max"
        elif "memory" in controllers.split(","):
            base, limit_file = "/sys/fs/cgroup/memory", "memory.limit_in_bytes"
        else:
            continue
        parent = os.path.join(base, where.lstrip("/"))
        if limit_file == "memory.max":
            # v2: the group's children get the memory controller only when
            # the group hands it down.
            try:
                handed = open(os.path.join(parent, "cgroup.subtree_control")).read().split()
            except OSError:
                continue
            if "memory" not in handed:
                continue
        try:
            group = tempfile.mkdtemp(prefix="lumatra-test-", dir=parent)
        except OSError:
            continue
        try:
            with open(os.path.join(group, limit_file), "w") as f:
                f.write(str(limit))
            return group
        except OSError:
            os.rmdir(group)
    return None


@pytest.mark.parametrize("limit_mib,method,status", [
    (400, "direct", 0), (400, "tv", 0), (250, "direct", 0), (90, "direct", 7), (90, "tv", 7),
])
def test_in_a_memory_cgroup_the_default_budget_fits_it(tmp_path, scan_of_48_rows, limit_mib,
                                                       method, status):
    """The default --memory is half of the room the group leaves: the run
    fits (the kernel would SIGKILL it otherwise), or is refused before it
    starts with status 7 -- never killed."""
    group = _memory_cgroup(limit_mib << 20)
    if group is None:
        pytest.skip("no memory cgroup can be made below this process here")
    try:
        procs = os.path.join(group, "cgroup.procs")
        extra = ["--method", method, "--iterations", "3"] if method != "direct" else []
        done = _tool(["recon", scan_of_48_rows, "-o", tmp_path / "v.h5", "--threads", 2,
                      "--no-preview", *extra],
                     prefix=("sh", "-c", f'echo $$ > "{procs}" && exec "$@"', "sh"))
    finally:
        os.rmdir(group)
    assert done.returncode == status, (done.returncode, done.stderr[-2000:])
    assert "Traceback" not in done.stderr
    if status == 0:
        assert _budget(done.stderr) <= limit_mib * 1.048576 / 2
    else:
        assert "the default --memory (half of the cgroup" in done.stderr, done.stderr
        assert "needs at least" in done.stderr
        assert not os.path.exists(tmp_path / "v.h5")
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []


@pytest.mark.parametrize("limit_mib,status", [(2048, 0), (350, 0), (200, (0, 7))])
def test_under_ulimit_v_the_tool_ends_cleanly(tmp_path, scan_of_48_rows, limit_mib, status):
    """An address-space limit (ulimit -v): bands and threads shrink to fit,
    or the job is refused with status 7; no thread that cannot start."""
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit_mib << 20, resource.RLIM_INFINITY))

    done = _tool(["recon", scan_of_48_rows, "-o", tmp_path / "v.h5", "--no-preview"],
                 preexec=limit)
    allowed = status if isinstance(status, tuple) else (status,)
    assert done.returncode in allowed, (done.returncode, done.stderr[-2000:])
    assert "Traceback" not in done.stderr, done.stderr[-2000:]
    if done.returncode == 0:
        assert _budget(done.stderr) <= limit_mib * 1.048576 / 2
