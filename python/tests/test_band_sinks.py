"""Bands stored by the processes that made them (output/band_sinks.py): for
every format, an output whose bands went through sinks, in bands of any
size, holds the bits of the one the writer wrote itself, pyramid included;
the client's writer never sees the slices."""

import os
import pickle

import numpy as np
import pytest

from lumatra import output as O
from lumatra.output import band_sinks as S
from lumatra.output.encoding import Encoding

SHAPE = (18, 40, 36)   # an odd-sized pyramid: 40x36 -> 20x18 -> 10x9 -> 5x5
FORMATS = [("vol.tif", "tiff"), ("vol.h5", "hdf5"), ("vol.nxs", "nexus"), ("vol", "tiffs"),
           ("vol.zarr", "zarr")]


def volume(seed=1):
    rng = np.random.default_rng(seed)
    v = rng.normal(0.5, 0.2, SHAPE).astype(np.float32)
    v[3, 4, 5] = 9.0   # outside a uint16 range: clipped
    return v


def make(tmp_path, name, fmt, enc):
    path = str(tmp_path / name)
    return O.make_writer(path, fmt, SHAPE, {"software": "test"}, encoding=enc, min_side=6)


def stored(path, fmt):
    """Every stored array of an output, by name."""
    import tifffile

    if fmt == "tiff":
        return {"0": tifffile.imread(path)}
    if fmt in ("hdf5", "nexus"):
        import h5py

        with h5py.File(path) as f:
            return {"0": f["/volume" if fmt == "hdf5" else "/entry/data/data"][()]}
    if fmt == "tiffs":
        names = sorted(n for n in os.listdir(path) if n.endswith(".tif"))
        return {"0": np.stack([tifffile.imread(os.path.join(path, n)) for n in names])}
    import zarr

    root = zarr.open_group(path, mode="r")
    return {k: root[k][()] for k in sorted(root.array_keys())}


def by_writer(tmp_path, name, fmt, enc, bands):
    v = volume()
    with make(tmp_path, name, fmt, enc) as w:
        for first, count in bands:
            w.write(first, v[first:first + count])
        w.commit()
        return w.clipped


def by_sinks(tmp_path, name, fmt, enc, bands):
    v = volume()
    with make(tmp_path, name, fmt, enc) as w:
        w.write = None   # the client must not write a slice itself
        sink = S.sink_for(w)
        collector = O.PreviewCollector(SHAPE)
        lowest = len(getattr(sink, "levels", [0])) - 1
        for first, count in reversed(bands):   # any order
            # What a worker gets and sends back crosses processes pickled.
            remote = pickle.loads(pickle.dumps(sink))
            r = pickle.loads(pickle.dumps(remote.write(first, v[first:first + count],
                                                       collector.mid)))
            S.accept(w, r, collector)
            lowest = min(lowest, r.levels - 1)
        if hasattr(sink, "reduce"):
            for pieces in S.zarr_reduction_tasks(sink, lowest, per_task=2):
                for p in pieces:
                    sink.reduce(*p)
        w.commit()
        ref = O.PreviewCollector(SHAPE)
        ref.add(0, v)
        for cut in ("xy", "xz", "yz"):
            assert np.array_equal(getattr(collector, cut), getattr(ref, cut)), cut
        return w.clipped


@pytest.mark.parametrize("name, fmt", FORMATS)
@pytest.mark.parametrize("enc", [Encoding(), Encoding.for_range("uint16", 0.0, 1.0)],
                         ids=["float32", "uint16"])
@pytest.mark.parametrize("bands", [
    [(0, 8), (8, 8), (16, 2)],            # bands that fill two pyramid levels, a short last one
    [(0, 4), (4, 4), (8, 4), (12, 4), (16, 2)],   # one level each: the rest by the reduction
    [(0, 16), (16, 2)],
], ids=["8", "4", "16"])
def test_bands_through_sinks_store_the_writers_bits(tmp_path, name, fmt, enc, bands):
    (tmp_path / "w").mkdir()
    (tmp_path / "s").mkdir()
    c1 = by_writer(tmp_path / "w", name, fmt, enc, bands)
    c2 = by_sinks(tmp_path / "s", name, fmt, enc, bands)
    a, b = stored(str(tmp_path / "w" / name), fmt), stored(str(tmp_path / "s" / name), fmt)
    assert list(a) == list(b)
    if fmt == "zarr":
        assert len(a) == 4   # the pyramid has its levels
    for k in a:
        assert a[k].dtype == b[k].dtype and np.array_equal(a[k], b[k]), k
    assert c1 == c2 and (c1 > 0) == (enc.dtype == "uint16")
    assert [n for n in os.listdir(tmp_path / "s") if ".partial" in n] == []


def test_a_band_across_zarr_chunk_rows_is_refused(tmp_path):
    with make(tmp_path, "vol.zarr", "zarr", Encoding()) as w:
        sink = S.sink_for(w)
        with pytest.raises(ValueError, match="whole chunk rows"):
            sink.write(2, volume()[2:6])


@pytest.mark.parametrize("first, stop, levels", [
    (0, 32, 4), (0, 16, 3), (8, 16, 2), (4, 8, 1), (2, 4, 0), (16, 18, 3), (0, 18, 4),
])
def test_levels_a_band_fills(first, stop, levels):
    shapes = O.pyramid_shapes((18, 64, 64), min_side=8)   # depths 18, 9, 5, 3
    chunks = [O.chunk_shape(s, 4) for s in shapes]
    assert S.zarr_band_levels(chunks, shapes, first, min(stop, 18)) == levels


def test_resumed_zarr_keeps_journal_lines_workers_sent(tmp_path):
    """A band a worker stored is in the journal exactly as if the client had
    written it, so a later --resume keeps it."""
    v = volume()
    path = str(tmp_path / "vol.zarr")
    w = O.make_writer(path, "zarr", SHAPE, {}, min_side=6, fingerprint={"a": 1})
    sink = S.sink_for(w)
    S.accept(w, sink.write(0, v[:8]), None)
    w.suspend()
    again = O.make_writer(path, "zarr", SHAPE, {}, min_side=6, fingerprint={"a": 1}, resume=True)
    try:
        assert again.resumed == 8 and again.pending() == [(8, 10)]
        assert np.array_equal(again.values(0, 8), v[:8])
    finally:
        again.abort()
