#!/usr/bin/python3
"""The OME-Zarr writer alone, against another version of it, in one run.

A band of reconstructed slices (`--slices` of `--side` x `--side`, made once
by the engine from phantoms, the circle zeroed as the tool zeroes it, kept
in `--dir`) is written to an OME-Zarr store with its pyramid by
`lumatra.output.ZarrWriter` in bands of `--band` slices, float32 and uint16,
in a child process per run: this tree's writer and, with `--baseline DIR`,
the writer of another checkout's python/ folder (e.g. an export of the
commit before the chunks were written without zarr), in turn, so the
ratio is taken pair by pair on the same machine state. Each run prints wall
seconds, slices/s and the child's CPU seconds per slice from the first band
to the commit (user + system: what writing takes from the engine beside
it). Then the CPU time of each part of the writer's chunk task on one
thread (ms per level-0 slice: the chunk's copy or uint16 encoding, Blosc,
the CRC of the file's bytes, the file write, the decoding and the pyramid's
means). Medians with min-max over `--reps`, the load average beside each.
Not a test: run it by hand, e.g.

    git archive 5a41555 python | tar -x -C out/old
    LUMATRA_LIB=build/libLumatraIDL.so /usr/bin/python3 bench/bench_zarr_writer.py \
        --dir out/zarr-bench --baseline out/old/python
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if "--child" not in sys.argv:  # a child times the package its PYTHONPATH names
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import lumatra  # noqa: E402
import lumatra.phantom as ph  # noqa: E402
from lumatra import output as O  # noqa: E402

try:
    from lumatra.output import zarr_chunks as Z  # noqa: E402
except ImportError:  # a baseline from before the chunks were written without zarr
    Z = None


def band_of_slices(n, side):
    """n distinct reconstructed slices (a few phantoms, scaled)."""
    theta = np.arange(1500 if side >= 1024 else 720) * np.pi / (1500 if side >= 1024 else 720)
    with lumatra.Plan(len(theta), side, theta=theta) as plan:
        sino = np.stack([0.02 * ph.sinogram(ph.shepp_logan(r * side), theta, side, side / 2)
                         for r in np.linspace(0.3, 0.42, 4)]).astype(np.float32)
        base = plan.reconstruct(sino, circle=True)
    return np.stack([base[k % 4] * np.float32(1 + 0.001 * k) for k in range(n)])


def cpu():
    t = os.times()
    return t.user + t.system


def load():
    return os.getloadavg()[0]


def with_writer(path, vol, enc, band, output=O):
    with output.make_writer(path, "zarr", vol.shape, {"software": "bench"}, encoding=enc,
                       overwrite=True) as w:
        for first in range(0, len(vol), band):
            w.write(first, vol[first:first + band])
        w.commit()
    return w


def stage_times(vol, enc, folder, reps=3):
    """ms per level-0 slice of each part of the chunk task, one thread."""
    os.makedirs(folder, exist_ok=True)
    level = O.chunk_shape(vol.shape, enc.itemsize)
    codec = Z.codec_for({"id": "blosc", "cname": "lz4", "clevel": 5, "shuffle": 1,
                         "blocksize": 0}, enc.itemsize)
    t = dict(copy_or_encode=0.0, blosc=0.0, crc=0.0, write=0.0, decode=0.0, means=0.0)
    cz, cy, cx = level
    n = 0
    for _ in range(reps):
        for g0 in range(0, len(vol) - cz + 1, cz):
            for y in range(0, vol.shape[1], cy):
                for x in range(0, vol.shape[2], cx):
                    part = vol[g0:g0 + cz, y:y + cy, x:x + cx]
                    a = time.thread_time()
                    stored = enc.encode(part)[0] if enc.dtype != "float32" else part.copy()
                    b = time.thread_time()
                    data, padded = codec.encode_padded(stored)
                    c = time.thread_time()
                    Z.zlib.crc32(data)
                    d = time.thread_time()
                    name = os.path.join(folder, f"{y}-{x}")
                    if not Z.write_direct(name, padded, len(data)):
                        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                        os.write(fd, data)
                        os.close(fd)
                    e = time.thread_time()
                    dec = stored if enc.dtype == "float32" else enc.decode(stored)
                    f = time.thread_time()
                    Z.bin_pairs(dec)
                    g = time.thread_time()
                    for k, v in zip(t, (b - a, c - b, d - c, e - d, f - e, g - f)):
                        t[k] += v
            n += cz
    shutil.rmtree(folder)
    return {k: v / n * 1e3 for k, v in t.items()}


def med(xs):
    xs = sorted(xs)
    return f"{np.median(xs):.2f} ({xs[0]:.2f}-{xs[-1]:.2f})"


def child(a):
    """One run of the writer whose package is first on sys.path."""
    from lumatra import output as O2

    vol = np.load(os.path.join(a.dir, "slices.npy"), mmap_mode="r")
    vol = np.ascontiguousarray(vol)
    enc = O2.Encoding.for_range(a.child, float(vol.min()), float(vol.max()))
    path = os.path.join(a.dir, f"v-{os.getpid()}.zarr")
    t, c = time.monotonic(), cpu()
    with_writer(path, vol, enc, a.band, O2)
    print(time.monotonic() - t, (cpu() - c) / len(vol) * 1e3)
    shutil.rmtree(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dir", required=True, help="folder for the slices and the stores")
    ap.add_argument("--side", type=int, default=2048)
    ap.add_argument("--slices", type=int, default=64)
    ap.add_argument("--band", type=int, default=32)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--baseline", help="another checkout's python/ folder to time against")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        return child(a)
    os.makedirs(a.dir, exist_ok=True)
    out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    print("processor:", fields.get("Model name", "?").strip(), "family",
          fields.get("CPU family", "?").strip(), fields.get("CPU(s)", "?").strip(), "CPUs;",
          Z.chunk_threads(), "chunk threads")
    print("command:", " ".join(["bench/bench_zarr_writer.py"] + sys.argv[1:]))
    vol = band_of_slices(a.slices, a.side)
    np.save(os.path.join(a.dir, "slices.npy"), vol)
    print(f"{a.slices} slices of {a.side} x {a.side}, bands of {a.band}")
    print()
    print("| dtype | writer | seconds | slices/s | CPU ms a slice | load |")
    print("|---|---|---:|---:|---:|---:|")
    trees = [("this tree", os.path.join(os.path.dirname(HERE), "python"))]
    if a.baseline:
        trees.append(("baseline", os.path.abspath(a.baseline)))
    for dtype in ("float32", "uint16"):
        rows = {name: [] for name, _ in trees}
        loads = {name: [] for name, _ in trees}
        for _ in range(a.reps):
            for name, tree in trees:
                loads[name].append(load())
                env = dict(os.environ, PYTHONPATH=tree)
                r = subprocess.run([sys.executable, os.path.abspath(__file__), "--dir", a.dir,
                                    "--band", str(a.band), "--child", dtype], env=env,
                                   capture_output=True, text=True)
                if r.returncode:
                    sys.exit(r.stderr)
                rows[name].append(tuple(float(v) for v in r.stdout.split()[-2:]))
        for name, _ in trees:
            secs = [r[0] for r in rows[name]]
            print(f"| {dtype} | {name} | {med(secs)} | {a.slices / np.median(secs):.1f} | "
                  f"{med([r[1] for r in rows[name]])} | {med(loads[name])} |")
        if a.baseline:
            ratio = [b[0] / t[0] for t, b in zip(rows["this tree"], rows["baseline"])]
            print(f"| {dtype} | baseline / this tree (time, pair by pair) | {med(ratio)} | | | |")
    print()
    print("one thread, CPU ms per level-0 slice of the chunk task's parts:")
    for dtype in ("float32", "uint16"):
        enc = O.Encoding.for_range(dtype, float(vol.min()), float(vol.max()))
        parts = stage_times(vol[:16], enc, os.path.join(a.dir, "parts"))
        print(f"  {dtype}: " + ", ".join(f"{k} {v:.2f}" for k, v in parts.items())
              + f"; sum {sum(parts.values()):.1f} (load {load():.0f})")
    os.unlink(os.path.join(a.dir, "slices.npy"))


if __name__ == "__main__":
    main()
