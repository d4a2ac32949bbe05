#!/usr/bin/python3
"""Bytes each process reads from a scan file, against the bytes of its own
rows, for the chunk layouts scans come in.

For each layout an exchange-layout HDF5 scan is written, then N processes
(1, and the worker counts given) each read and correct their share of the
bands, as the tool's tasks do on a cluster (lumatra.stages.read_band with
the band sizes lumatra.cluster chooses). Each process reports the bytes its
reads asked of the kernel (rchar in /proc/self/io, whatever the page cache
holds) and the bytes of its rows of the projections; the table gives the
largest ratio over the processes, and the time of the slowest. For scans
whose compressed chunks span more rows than a task's band, the processes
first make the cluster's copy in sinogram order (lumatra.cluster.Reslice,
each reading whole chunks of its share of the projections) and then read
their bands from it ("copied"): both reads count.

    /usr/bin/python3 bench/bench_read_amplification.py --det 2048 --angles 900 --rows 256 \\
        --workers 1,4,8
"""

import argparse
import dataclasses
import multiprocessing as mp
import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))


def rchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar"):
                return int(line.split()[1])
    return 0


def layouts(n_ang, n_rows, n_det):
    proj = (1, n_rows, n_det)
    two_mib = (max(1, (2 << 20) // (2 * n_rows * n_det)), n_rows, n_det)
    if two_mib[0] == 1:
        two_mib = (1, max(1, (2 << 20) // (2 * n_det)), n_det)
    return [("contiguous", {}),
            (f"one projection per chunk {proj}", dict(chunks=proj)),
            (f"the same, gzip", dict(chunks=proj, compression="gzip", compression_opts=1)),
            (f"(16, 16, {n_det})", dict(chunks=(16, 16, n_det))),
            (f"(16, 16, {n_det}), gzip", dict(chunks=(16, 16, n_det), compression="gzip",
                                              compression_opts=1)),
            (f"2 MiB chunks {two_mib}", dict(chunks=two_mib))]


def write_scan(path, n_ang, n_rows, n_det, kw):
    import h5py

    rng = np.random.default_rng(1)
    with h5py.File(path, "w") as f:
        d = f.create_dataset("/exchange/data", (n_ang, n_rows, n_det), np.uint16, **kw)
        for a in range(0, n_ang, 64):
            k = min(64, n_ang - a)
            d[a:a + k] = rng.integers(1000, 4000, (k, n_rows, n_det), dtype=np.uint16)
        f["/exchange/data_white"] = np.full((4, n_rows, n_det), 5000, np.uint16)
        f["/exchange/data_dark"] = np.full((2, n_rows, n_det), 100, np.uint16)
        f["/exchange/theta"] = np.linspace(0, 180, n_ang, endpoint=False)


def copy_share(args):
    """A process's part of the cluster's copy of the scan in sinogram order:
    (bytes read from the file, bytes of its pieces)."""
    resliced, pieces = args
    r0 = rchar()
    own = sum(resliced.copy(*p) for p in pieces)
    return rchar() - r0, own


def read_share(args):
    path, bands, n_ang, n_det, plain, resliced = args
    from lumatra import scan as S
    from lumatra.options import ReconOptions
    from lumatra.stages import read_band

    if plain:  # the file as h5py opens it by default: HDF5's chunk cache and sieve buffer
        import h5py

        S.open_h5_for_bands = lambda p: h5py.File(p, "r")

    source = S.ScanSource(path)
    opts = ReconOptions()
    t0 = time.perf_counter()
    r0 = rchar()
    own = 0
    with S.open_scan(source) as scan:
        if resliced is not None:
            scan = resliced.scan_view(scan)
        for first, count in bands:
            read_band(scan, opts, first, first + count)
            own += n_ang * count * n_det * 2
    return (rchar() - r0) / max(1, own), time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--det", type=int, default=1024)
    ap.add_argument("--angles", type=int, default=450)
    ap.add_argument("--rows", type=int, default=128)
    ap.add_argument("--workers", default="1,4,8")
    ap.add_argument("--band-rows", type=int, default=32, help="rows per task (the cluster's default)")
    ap.add_argument("--dir", default=None, help="where the scans go (default: a temporary folder)")
    ap.add_argument("--plain", action="store_true",
                    help="open files with h5py's defaults and bands of --band-rows as they come "
                         "(the reading before the band layout followed the chunks)")
    a = ap.parse_args()
    from lumatra import stages as ST
    from lumatra import cluster as C

    counts = [int(x) for x in a.workers.split(",")]
    print(f"scan {a.angles} angles x {a.rows} rows x {a.det} elements uint16 "
          f"({a.angles * a.rows * a.det * 2 / 1e9:.2f} GB); bytes read / bytes of own rows, "
          "the largest over the processes; seconds of the slowest")
    print(f"{'layout':<44}" + "".join(f"{f'{n} proc':>16}" for n in counts))
    with tempfile.TemporaryDirectory(dir=a.dir) as d:
        for name, kw in layouts(a.angles, a.rows, a.det):
            path = os.path.join(d, "scan.h5")
            write_scan(path, a.angles, a.rows, a.det, kw)
            from lumatra import scan as S

            layout = C.input_chunk_rows(S.ScanSource(path))
            k = a.band_rows if a.plain else C.band_rows_for(a.band_rows, None, layout)
            bands = ST.band_plan(a.rows, k)
            made = None if a.plain else C.plan_reslice(S.ScanSource(path), range(a.rows), k, 1,
                                                       d)
            cells = []
            for n in counts:
                resliced = copied = None
                if made is not None:
                    # The cluster's copy in sinogram order: each process reads
                    # whole chunks of its pieces, then its bands from the copy.
                    resliced, chunks = made
                    resliced.create()
                    pieces = resliced.pieces(range(a.rows), chunks, n)
                    with mp.get_context("spawn").Pool(n) as pool:
                        copied = pool.map(copy_share, [(resliced, pieces[i::n]) for i in range(n)])
                shares = [(path, bands[i::n], a.angles, a.det, a.plain, resliced)
                          for i in range(n)]
                shares = [s for s in shares if s[1]]
                t0 = time.perf_counter()
                with mp.get_context("spawn").Pool(len(shares)) as pool:
                    res = pool.map(read_share, shares)
                if copied is not None:
                    # bytes read of the file while copying, and of the copy, per own row bytes
                    own = [a.angles * sum(c for _, c in s[1]) * a.det * 2 for s in shares]
                    res = [((cf + r * o) / o, t) for (r, t), (cf, _), o in zip(res, copied, own)]
                    resliced.remove()
                cells.append(f"{max(r for r, _ in res):6.2f} {max(t for _, t in res):6.2f} s")
            label = name + f" [{k} rows]" + (" copied" if made is not None else "")
            print(f"{label:<44}" + "".join(f"{c:>16}" for c in cells), flush=True)
            os.unlink(path)


if __name__ == "__main__":
    main()
