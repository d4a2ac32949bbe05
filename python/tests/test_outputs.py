"""The volume writers read back by each format's own library: stored types
with their scale and offset, the OME-Zarr pyramid and its metadata, the
NeXus layout, continuing an unfinished folder output, where an output may
go, and a disk that fills during the write."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest
import tifffile
import zarr

from lumatra import output as O
from lumatra import scan as S

META = {"software": "lumatra test", "command": "lumatra recon a.h5 -o b", "center": 50.25}
FORMATS = {"tiff": "v.tif", "tiffs": "v", "hdf5": "v.h5", "nexus": "v.nxs", "zarr": "v.zarr"}


def volume(shape=(7, 20, 18), seed=3):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(shape) * 0.01 + 0.02).astype(np.float32)


def read_back(path, fmt):
    """(stored array, {scale, offset, dtype}, metadata) through the format's
    own library."""
    if fmt == "tiff":
        with tifffile.TiffFile(path) as tf:
            meta = tf.shaped_metadata[0]
            return tf.asarray(), meta, meta
    if fmt == "tiffs":
        with open(os.path.join(path, "lumatra.json")) as f:
            meta = json.load(f)
        arr = np.stack([tifffile.imread(os.path.join(path, n)) for n in meta["slices"]])
        page = tifffile.TiffFile(os.path.join(path, meta["slices"][0]))
        enc = page.shaped_metadata[0]
        page.close()
        return arr, enc, meta
    if fmt in ("hdf5", "nexus"):
        name = "/volume" if fmt == "hdf5" else "/entry/data/data"
        with h5py.File(path, "r") as f:
            d = f[name]
            attrs = dict(d.attrs)
            meta = attrs if fmt == "hdf5" else {k: f["/entry/reconstruction/parameters"][k][()]
                                                for k in f["/entry/reconstruction/parameters"]}
            return d[()], attrs, meta
    root = zarr.open_group(path, mode="r")
    return root["0"][:], dict(root["0"].attrs), root.attrs["lumatra"]


def decode(stored, enc):
    return stored.astype(np.float32) * np.float32(enc["scale"]) + np.float32(enc["offset"])


# ---------------------------------------------------------------- stored values

@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("dtype", O.DTYPES)
def test_every_format_and_type_reads_back_with_its_scale_and_offset(tmp_path, fmt, dtype):
    vol = volume()
    enc = O.Encoding.for_range(dtype, -0.01, 0.06)
    path = str(tmp_path / FORMATS[fmt])
    with O.make_writer(path, fmt, vol.shape, META, rows=range(10, 17), encoding=enc) as w:
        for first in (4, 0, 2, 6):  # bands in any order
            w.write(first, vol[first:first + 2])
        assert not os.path.exists(path)
        w.commit()
    stored, attrs, meta = read_back(path, fmt)
    assert stored.shape == vol.shape and stored.dtype == np.dtype(dtype)
    assert attrs["dtype"] == dtype
    values = decode(stored, attrs)
    if dtype == "float32":
        assert np.array_equal(stored, vol)
    elif dtype == "float16":
        assert np.array_equal(stored, vol.astype(np.float16))
    else:
        assert attrs["scale"] == pytest.approx(0.07 / 65535) and attrs["offset"] == -0.01
        inside = (vol >= -0.01) & (vol <= 0.06)
        # Half a step, and the float32 rounding of decoding.
        bound = attrs["scale"] * 0.5 + 4 * np.finfo(np.float32).eps * 0.06
        assert np.abs(values - vol)[inside].max() <= bound
        assert w.clipped == np.count_nonzero(~inside)
    meta = {k: (v.decode() if isinstance(v, bytes) else v) for k, v in meta.items()}
    assert meta["command"] == META["command"]
    assert sorted(os.listdir(tmp_path)) == [FORMATS[fmt]]


@pytest.mark.parametrize("fmt", ["tiff", "tiffs", "hdf5", "nexus"])
@pytest.mark.parametrize("dtype", ["float32", "uint16"])
@pytest.mark.parametrize("disk", ["direct", "refused"])
def test_whole_pages_go_to_the_disk_directly_or_through_the_cache(tmp_path, monkeypatch, fmt,
                                                                   dtype, disk):
    # Slices of whole pages (8 KiB float32, 4 KiB uint16) from a page-aligned
    # buffer, as the pipeline hands them over, are written directly; a file
    # system that refuses direct writes gets the same bytes through the cache.
    from lumatra._shared import aligned_empty
    from lumatra.output import commit

    (tmp_path / "probe").write_bytes(b"")
    probe = commit.DirectWrites(str(tmp_path / "probe"))
    if disk == "direct" and probe.fd is None:
        pytest.skip("this file system takes no direct writes")
    probe.close()
    os.unlink(tmp_path / "probe")
    vol = volume((6, 32, 64))
    band = aligned_empty(vol.shape, np.float32)
    band[:] = vol
    direct_bytes = []
    real = commit.DirectWrites.write

    def write(self, data, pos):
        if disk == "refused":
            self.close()
            return False
        direct_bytes.append(data.nbytes)
        return real(self, data, pos)

    monkeypatch.setattr(commit.DirectWrites, "write", write)
    enc = O.Encoding.for_range(dtype, -0.01, 0.06)
    path = str(tmp_path / FORMATS[fmt])
    with O.make_writer(path, fmt, vol.shape, META, encoding=enc) as w:
        for first in (4, 0, 2):
            w.write(first, band[first:first + 2])
        w.commit()
    stored, _, _ = read_back(path, fmt)
    assert np.array_equal(stored, enc.encode(vol)[0])
    assert sum(direct_bytes) == (stored.nbytes if disk == "direct" else 0)


def test_values_outside_the_range_are_clipped_and_counted():
    enc = O.Encoding.for_range("uint16", 0.0, 1.0)
    vals = np.array([[-1.0, 0.0, 0.5, 1.0, 1.0 + 1e-3, np.nan, np.inf, -np.inf]], np.float32)
    stored, clipped = enc.encode(vals)
    assert stored.tolist() == [[0, 0, 32768, 65535, 65535, 0, 65535, 0]]
    assert clipped == 5
    half = O.Encoding("float16")
    stored, clipped = half.encode(np.array([1.0, 7e4, -1e5, np.nan, 65504.0, np.inf], np.float32))
    # Beyond half precision's range: stored clipped to its largest finite
    # values, as the warning says (not as infinities); what was not finite
    # stays as it was.
    assert clipped == 2
    assert stored[[0, 1, 2, 4]].tolist() == [1.0, 65504.0, -65504.0, 65504.0]
    assert np.isnan(stored[3]) and np.isposinf(stored[5])
    for lo, hi in ((1.0, 1.0), (2.0, 1.0), (0.0, np.inf)):
        with pytest.raises(ValueError, match="not a finite interval"):
            O.Encoding.for_range("uint16", lo, hi)


def test_the_robust_range_ignores_a_few_extreme_pixels():
    rng = np.random.default_rng(1)
    slices = [rng.uniform(0.0, 1.0, (64, 64)).astype(np.float32) for _ in range(4)]
    slices[1][32, 32] = 1e6  # a hot pixel inside the circle
    slices[2][0, 0] = -1e6   # a corner outside it: not measured
    lo, hi = O.robust_range(slices)
    assert 0.0 <= lo < 0.01 and 0.99 < hi <= 1.0
    assert O.sample_rows(3) == [0, 1, 2] and O.sample_rows(100, 5) == [0, 25, 50, 74, 99]


def _pieces(sizes, ties=False, seed=2):
    rng = np.random.default_rng(seed)
    out = [rng.normal(size=n).astype(np.float32) for n in sizes]
    return [np.round(p * 3).astype(np.float32) for p in out] if ties else out


@pytest.mark.parametrize("pieces,q", [
    (_pieces([200_000, 150_000, 70_000]), [0.01, 99.99]),  # thresholds from a subsample
    (_pieces([200_000, 90_000], ties=True), [0.01, 99.99]),  # many equal values at the ends
    (_pieces([100_000, 80_000]), [0.0, 100.0]),           # the extremes themselves
    (_pieces([100_000, 0, 5]), [0.5, 99.5]),              # an empty piece, a tiny one
    (_pieces([3, 1]), [0.01, 99.99]),                     # fewer values than the tails
    (_pieces([100_000, 100_000]), [30.0, 70.0]),          # not tails: numpy's own
])
def test_tail_percentiles_equal_numpys_to_the_last_bit(pieces, q):
    # The uint16 range comes from them: a value off by an ulp would change
    # the stored scale, so they must be numpy's own percentiles exactly.
    want = np.percentile(np.concatenate(pieces), q)
    got = O.encoding.tail_percentiles(lambda p: p, pieces, q)
    assert got.tobytes() == np.asarray(want, np.float64).tobytes()


# ---------------------------------------------------------------- OME-Zarr

def check_ome_multiscales(path):
    """The fields the OME-Zarr 0.4 metadata requires of an image, and that
    the arrays they name exist with matching dimensions; returns the
    datasets' arrays and scales."""
    root = zarr.open_group(path, mode="r")
    with open(os.path.join(path, ".zgroup")) as f:
        assert json.load(f)["zarr_format"] == 2
    ms = root.attrs["multiscales"]
    assert isinstance(ms, list) and len(ms) >= 1
    m = ms[0]
    assert m["version"] == "0.4"
    axes = m["axes"]
    assert 2 <= len(axes) <= 5
    names = [a["name"] for a in axes]
    assert len(set(names)) == len(names)
    space = [a for a in axes if a.get("type") == "space"]
    assert 2 <= len(space) <= 3 and axes[-len(space):] == space  # space axes come last
    for a in axes:
        assert a.get("type") in (None, "space", "time", "channel")
        if "unit" in a:
            assert a["unit"] in O.SPACE_UNITS
    assert len(m["datasets"]) >= 1
    arrays, scales = [], []
    for ds in m["datasets"]:
        a = root[ds["path"]]
        assert a.ndim == len(axes)
        with open(os.path.join(path, ds["path"], ".zarray")) as f:
            assert json.load(f)["dimension_separator"] == "/"
        ct = ds["coordinateTransformations"]
        assert ct[0]["type"] == "scale" and len(ct[0]["scale"]) == len(axes)
        assert len(ct) <= 2 and all(t["type"] == "translation" for t in ct[1:])
        assert all(len(t["translation"]) == len(axes) for t in ct[1:])
        arrays.append(a)
        scales.append(ct[0]["scale"])
    for s0, s1 in zip(scales, scales[1:]):  # largest first, each coarser
        assert all(b > a for a, b in zip(s0, s1))
    return arrays, scales


def binned(a):
    """Reference 2 x 2 x 2 mean (ceil shapes, partial blocks averaged over
    what they hold), in float64."""
    d, n1, n2 = a.shape
    out = np.zeros(((d + 1) // 2, (n1 + 1) // 2, (n2 + 1) // 2))
    for z in range(out.shape[0]):
        for y in range(out.shape[1]):
            for x in range(out.shape[2]):
                out[z, y, x] = a[2 * z:2 * z + 2, 2 * y:2 * y + 2, 2 * x:2 * x + 2].astype(np.float64).mean()
    return out


@pytest.mark.parametrize("dtype", ["float32", "uint16"])
def test_ome_zarr_pyramid_metadata_and_levels(tmp_path, dtype):
    vol = volume((9, 37, 40))
    enc = O.Encoding.for_range(dtype, -0.02, 0.07)
    path = str(tmp_path / "v.zarr")
    with O.make_writer(path, "zarr", vol.shape, META, encoding=enc, voxel=(1.3, 0.65, 0.65),
                       unit="micrometer", min_side=8) as w:
        for first in (6, 2, 0, 8, 4):
            w.write(first, vol[first:first + 2])
        w.commit()
    arrays, scales = check_ome_multiscales(path)
    assert [a.shape for a in arrays] == [(9, 37, 40), (5, 19, 20), (3, 10, 10), (2, 5, 5)]
    assert scales[0] == [1.3, 0.65, 0.65] and scales[2] == [5.2, 2.6, 2.6]
    root = zarr.open_group(path, mode="r")
    assert [a["unit"] for a in root.attrs["multiscales"][0]["axes"]] == ["micrometer"] * 3
    level = decode(arrays[0][:], enc.attrs())
    if dtype == "float32":
        assert np.array_equal(arrays[0][:], vol)
    for a in arrays[1:]:
        want = binned(level)
        got = decode(a[:], enc.attrs())
        bound = 4 * np.finfo(np.float32).eps * 0.07 + (enc.scale * 0.5 if dtype == "uint16" else 0)
        assert np.abs(got - want).max() <= bound
        level = got
    for a in arrays:
        assert a.attrs["scale"] == enc.scale and a.attrs["offset"] == enc.offset


@pytest.mark.parametrize("shape,itemsize,chunk", [
    ((2048, 2048, 2048), 4, (4, 512, 512)),
    ((2048, 2048, 2048), 2, (4, 512, 512)),
    ((100, 3000, 3000), 4, (4, 512, 512)),
    ((3, 100, 60), 4, (3, 100, 60)),
])
def test_chunks_hold_at_most_4_mib_and_at_least_1_mib_when_the_volume_allows(shape, itemsize, chunk):
    c = O.chunk_shape(shape, itemsize)
    assert c == chunk
    assert np.prod(c) * itemsize <= 4 * 2**20
    if min(shape[1:]) >= 1024:
        assert np.prod(c) * itemsize >= 2**20
    assert O.pyramid_shapes((10, 2048, 2048))[-1] == (2, 256, 256)
    assert len(O.pyramid_shapes((10, 200, 200))) == 1


# ---------------------------------------------------------------- NeXus

def test_nexus_layout(tmp_path):
    vol = volume((4, 12, 12))
    path = str(tmp_path / "v.nxs")
    with O.make_writer(path, "nexus", vol.shape, dict(META, input="/data/scan.h5"),
                       rows=[3, 5, 7, 9], voxel=(2.0, 1.0, 1.0), unit="micrometer") as w:
        w.write(0, vol)
        w.commit(record={"options": {"mode": "accurate"}})
    with h5py.File(path, "r") as f:
        assert f.attrs["default"] == "entry"
        entry = f["entry"]
        assert entry.attrs["NX_class"] == "NXentry" and entry.attrs["default"] == "data"
        assert entry["definition"][()] == b"NXtomoproc"
        data = entry["data"]
        assert data.attrs["NX_class"] == "NXdata" and data.attrs["signal"] == "data"
        assert data["data"].attrs["axes"] == "z:y:x"   # one text: nexus-tools read no arrays
        assert np.array_equal(data["data"][()], vol)
        assert data["z"][()].tolist() == [3.0, 5.0, 7.0, 9.0]
        assert data["z"].attrs["units"] == "micrometer"
        proc = entry["reconstruction"]
        assert proc.attrs["NX_class"] == "NXprocess"
        assert proc["program"][()] == b"lumatra" and proc["version"][()] == b"test"
        assert proc["command_line"][()].decode() == META["command"]
        assert proc["parameters"].attrs["NX_class"] == "NXparameters"
        assert proc["parameters/center"][()] == 50.25
        assert proc["parameters/raw_file"][()] == b"/data/scan.h5"
        assert json.loads(proc["record"][()])["options"]["mode"] == "accurate"
        assert entry["sample"].attrs["NX_class"] == "NXsample"


# ---------------------------------------------------------------- continuing

def finished(tmp_path, fmt, vol, **kw):
    path = str(tmp_path / ("whole" + (".zarr" if fmt == "zarr" else "")))
    with O.make_writer(path, fmt, vol.shape, META, fingerprint={"center": 1.0}, min_side=8,
                       **kw) as w:
        for first in range(0, len(vol), 2):
            w.write(first, vol[first:first + 2])
        w.commit()
    return path


def same_output(a, b, fmt):
    if fmt == "zarr":
        ra, rb = zarr.open_group(a, mode="r"), zarr.open_group(b, mode="r")
        assert sorted(ra.keys()) == sorted(rb.keys())
        for k in ra.keys():
            assert np.array_equal(ra[k][:], rb[k][:]), k
        return
    assert np.array_equal(read_back(a, fmt)[0], read_back(b, fmt)[0])


@pytest.mark.parametrize("fmt", O.RESUMABLE)
@pytest.mark.parametrize("dtype", ["float32", "uint16"])
def test_an_unfinished_folder_output_is_continued_to_the_same_bits(tmp_path, fmt, dtype):
    vol = volume((22, 20, 20))
    enc = O.Encoding.for_range(dtype, -0.02, 0.07)
    whole = finished(tmp_path, fmt, vol, encoding=enc)
    path = str(tmp_path / ("part" + (".zarr" if fmt == "zarr" else "")))
    kw = dict(encoding=enc, fingerprint={"center": 1.0}, min_side=8)
    # A run stopped after some bands, out of order, as a cluster hands them in.
    with pytest.raises(KeyboardInterrupt):
        with O.make_writer(path, fmt, vol.shape, META, **kw) as w:
            for first in (0, 2, 4, 6, 12, 14, 16):
                w.write(first, vol[first:first + 2])
            raise KeyboardInterrupt
    partial = O.resumable_temp_name(path)
    assert os.path.isdir(partial) and not os.path.exists(path)
    # One stored band damaged (a power cut, say): it is made again.
    if fmt == "zarr":
        damaged = os.path.join(partial, "0", "1", "0", "0")  # slices 4..7
    else:
        damaged = os.path.join(partial, "part_00002.tif")
    with open(damaged, "r+b") as f:
        f.truncate(30)

    with pytest.raises(O.OutputError, match="unfinished earlier run .*--resume"):
        O.make_writer(path, fmt, vol.shape, META, **kw)
    other = dict(kw, fingerprint={"center": 2.0})
    with pytest.raises(O.OutputError, match=r"other options \(differing: center \(1.0 then, 2.0 now\)\)"):
        O.make_writer(path, fmt, vol.shape, META, resume=True, **other)
    with O.make_writer(path, fmt, vol.shape, META, resume=True, **kw) as w:
        todo = w.pending()
        if fmt == "zarr":  # chunk rows of 4 slices: 0..3 and 12..15 were complete
            assert todo == [(4, 8), (16, 6)] and w.resumed == 8
        else:
            assert todo == [(2, 2), (8, 4), (18, 4)] and w.resumed == 12 and w.redone == 2
        assert all(first % 2 == 0 for first, _ in todo)
        with pytest.raises(O.OutputError, match="another run is writing"):
            O.make_writer(path, fmt, vol.shape, META, resume=True, **kw)
        for first, count in todo:
            for f in range(first, first + count, 2):
                w.write(f, vol[f:f + 2])
        w.commit()
    same_output(whole, path, fmt)
    assert not os.path.exists(partial)
    assert not any(n.startswith(".lumatra") for n in os.listdir(path))
    # Once finished, --resume has nothing to do, and other options are refused.
    with O.make_writer(path, fmt, vol.shape, META, resume=True, **kw) as w:
        assert w.complete and w.pending() == []
        w.commit()
    with pytest.raises(O.OutputError, match="other options"):
        O.make_writer(path, fmt, vol.shape, META, resume=True, **other)


@pytest.mark.parametrize("now,words", [
    # One option changed; options the earlier run did not know yet are unused.
    ({"options": {"filter": "hann", "rings": 0, "stripes": None, "phase": None}},
     "(differing: filter (sinc2 then, hann now));"),
    # Another scan: one item, not one per field.
    ({"options": {"filter": "sinc2"}, "scan": {"size": 2, "mtime_ns": 6}},
     "(differing: the scan (mtime_ns, size));"),
    # A value that follows from a changed option is not listed beside it.
    ({"options": {"filter": "sinc2", "rows": [0, 2, 1]}},
     "(differing: rows ([0, 4, 1] then, [0, 2, 1] now));"),
])
def test_a_refused_resume_names_what_differs_in_the_users_terms(tmp_path, now, words):
    path = str(tmp_path / "v.zarr")
    then = {"options": {"filter": "sinc2", "rows": [0, 4, 1]}, "scan": {"size": 1, "mtime_ns": 5}}
    w = O.make_writer(path, "zarr", (4, 8, 8), META, fingerprint=then)
    w.write(0, volume((2, 8, 8)))
    w.suspend()
    now = {"options": dict(then["options"], **now["options"]),
           "scan": dict(then["scan"], **now.get("scan", {}))}
    shape = (len(range(*now["options"]["rows"])), 8, 8)
    with pytest.raises(O.OutputError) as e:
        O.make_writer(path, "zarr", shape, META, resume=True, fingerprint=now)
    assert words in str(e.value)


def test_overwrite_starts_an_unfinished_output_again(tmp_path):
    vol = volume((6, 8, 8))
    path = str(tmp_path / "v.zarr")
    w = O.make_writer(path, "zarr", vol.shape, META)
    w.write(0, vol[:2])
    w.suspend()
    with O.make_writer(path, "zarr", vol.shape, META, overwrite=True) as w:
        assert w.pending() == [(0, 6)]
        w.write(0, vol)
        w.commit()
    assert np.array_equal(zarr.open_group(path, mode="r")["0"][:], vol)
    with pytest.raises(O.OutputError, match="needs a Zarr store or a folder"):
        O.make_writer(str(tmp_path / "v.tif"), "tiff", vol.shape, META, resume=True)


# ---------------------------------------------------------------- outputs never replaced unasked

def _someone_elses(path, kind):
    """Puts at `path` what another program might make there: a file, or a
    folder holding a file."""
    if kind == "file":
        with open(path, "w") as f:
            f.write("mine")
        return {path: "mine"}
    os.mkdir(path)
    with open(os.path.join(path, "precious.txt"), "w") as f:
        f.write("mine")
    return {os.path.join(path, "precious.txt"): "mine"}


def _unchanged(kept):
    for p, text in kept.items():
        with open(p) as f:
            assert f.read() == text, p


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("kind", ["file", "folder"])
@pytest.mark.parametrize("overwrite", [False, True])
def test_what_appears_at_the_output_during_a_run_is_left_as_it_is(tmp_path, fmt, kind,
                                                                   overwrite):
    """The name was free when the run began (so even --overwrite has nothing
    it may replace); the commit finds it taken, refuses, and keeps both."""
    vol = volume((4, 8, 8))
    path = str(tmp_path / FORMATS[fmt])
    record = O.json_sidecar(O.record_path(path), {"a": 1})
    w = O.make_writer(path, fmt, vol.shape, META, overwrite=overwrite)
    w.write(0, vol)
    kept = _someone_elses(path, kind)
    with pytest.raises(O.OutputConflict, match="appeared while this run worked"):
        with w:
            w.commit([record])
    _unchanged(kept)
    assert not os.path.exists(O.record_path(path))
    # What the run made is still there, complete, under the name it gave.
    assert os.path.lexists(w.tmp)
    assert not [n for n in os.listdir(tmp_path) if ".log.json" in n]


@pytest.mark.parametrize("way", ["renameat2", "without renameat2"])
@pytest.mark.parametrize("src_kind,dst_kind", [
    ("file", None), ("file", "file"), ("file", "folder"), ("file", "empty folder"),
    ("folder", None), ("folder", "file"), ("folder", "folder"), ("folder", "empty folder"),
])
def test_a_rename_that_never_replaces(tmp_path, monkeypatch, way, src_kind, dst_kind):
    """The commit's rename, by the kernel's RENAME_NOREPLACE and by the
    fallback a file system without it gets (a hard link, a checked rename):
    whatever is at the name stays, in both."""
    from lumatra.output import commit

    if way != "renameat2":
        monkeypatch.setattr(commit, "_renameat2", False)
    src, dst = tmp_path / "src", tmp_path / "dst"

    def make(p, kind):
        if kind == "file":
            p.write_text(p.name)
        elif kind == "folder":
            p.mkdir()
            (p / "inside").write_text(p.name)
        elif kind == "empty folder":
            p.mkdir()

    make(src, src_kind)
    make(dst, dst_kind)
    before = tree_hashes([str(dst)]) if dst_kind else None
    if dst_kind is None:
        commit._rename_noreplace(str(src), str(dst))
        assert not src.exists() and dst.exists() and dst.is_dir() == (src_kind == "folder")
        return
    with pytest.raises(FileExistsError):
        commit._rename_noreplace(str(src), str(dst))
    assert src.exists() and os.path.lexists(dst)
    assert tree_hashes([str(dst)]) == before
    assert dst.is_dir() == (dst_kind != "file")


@pytest.mark.parametrize("fmt", FORMATS)
def test_overwrite_replaces_only_what_was_there_when_it_was_asked(tmp_path, fmt):
    vol = volume((4, 8, 8))
    path = str(tmp_path / FORMATS[fmt])
    with O.make_writer(path, fmt, vol.shape, META) as w:
        w.write(0, vol)
        w.commit()
    # Another program puts its own in the output's place while the next run
    # works: not the output --overwrite was given for.
    w = O.make_writer(path, fmt, vol.shape, META, overwrite=True)
    w.write(0, 2 * vol)
    old = path + ".moved"
    os.rename(path, old)
    kept = _someone_elses(path, "folder" if os.path.isdir(old) else "file")
    with pytest.raises(O.OutputConflict, match="not replaced"):
        with w:
            w.commit()
    _unchanged(kept)
    shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
    os.rename(old, path)
    if os.path.isdir(path):
        # A file added to an earlier folder output makes it someone's work.
        w = O.make_writer(path, fmt, vol.shape, META, overwrite=True)
        w.write(0, 2 * vol)
        with open(os.path.join(path, "notes.txt"), "w") as f:
            f.write("mine")
        with pytest.raises(O.OutputConflict, match="notes.txt"):
            with w:
                w.commit()
        _unchanged({os.path.join(path, "notes.txt"): "mine"})
        os.unlink(os.path.join(path, "notes.txt"))
        shutil.rmtree(w.tmp)
    # What it was asked for it replaces.
    with O.make_writer(path, fmt, vol.shape, META, overwrite=True) as w:
        w.write(0, 3 * vol)
        w.commit()
    assert np.array_equal(decode(*read_back(path, fmt)[:2]), 3 * vol)


@pytest.mark.parametrize("fmt", FORMATS)
def test_two_runs_on_one_output_one_wins_and_nothing_is_lost(tmp_path, fmt):
    vol = volume((4, 8, 8))
    path = str(tmp_path / FORMATS[fmt])
    first = O.make_writer(path, fmt, vol.shape, META)
    if fmt in O.RESUMABLE:
        # One unfinished copy, locked: the second run refuses at once.
        with pytest.raises(O.OutputError, match="another run is writing"):
            O.make_writer(path, fmt, vol.shape, META)
        second = None
    else:
        second = O.make_writer(path, fmt, vol.shape, META)
        second.write(0, 2 * vol)
    first.write(0, vol)
    with first:
        first.commit()
    if second is not None:
        with pytest.raises(O.OutputConflict, match="appeared while this run worked"):
            with second:
                second.commit()
        assert np.array_equal(decode(*read_back(second.tmp, fmt)[:2]), 2 * vol)
    assert np.array_equal(decode(*read_back(path, fmt)[:2]), vol)


@pytest.mark.parametrize("fmt", O.RESUMABLE)
@pytest.mark.parametrize("what,words", [
    ("notes", "notes.txt, which this tool did not write"),
    ("journal folder", ".lumatra-progress is not a file"),
    ("no run", "holds no run of this tool"),
])
def test_an_unfinished_copy_the_tool_did_not_make_is_not_emptied_or_continued(
        tmp_path, fmt, what, words):
    vol = volume((4, 8, 8))
    path = str(tmp_path / FORMATS[fmt])
    partial = O.resumable_temp_name(path)
    if what == "no run":
        os.mkdir(partial)
        kept = _someone_elses(os.path.join(partial, "notes.txt"), "file")
    else:
        w = O.make_writer(path, fmt, vol.shape, META)
        w.write(0, vol[:2])
        w.suspend()
        if what == "notes":
            kept = _someone_elses(os.path.join(partial, "notes.txt"), "file")
        else:
            if os.path.exists(os.path.join(partial, ".lumatra-progress")):
                os.unlink(os.path.join(partial, ".lumatra-progress"))
            kept = _someone_elses(os.path.join(partial, ".lumatra-progress"), "folder")
    before = tree_hashes([partial])
    for kw in (dict(overwrite=True), dict(resume=True), dict(resume=True, overwrite=True)):
        with pytest.raises(O.OutputError, match=words):
            O.make_writer(path, fmt, vol.shape, META, **kw)
    assert tree_hashes([partial]) == before
    _unchanged(kept)


@pytest.mark.parametrize("fmt", O.RESUMABLE)
@pytest.mark.parametrize("end", ["commit", "abort"])
def test_a_folder_named_like_the_plans_file_is_not_removed(tmp_path, fmt, end):
    vol = volume((4, 8, 8))
    path = str(tmp_path / FORMATS[fmt])
    w = O.make_writer(path, fmt, vol.shape, META)
    os.mkdir(w.wisdom)
    kept = _someone_elses(os.path.join(w.wisdom, "notes.txt"), "file")
    w.write(0, vol)
    if end == "commit":
        w.commit()
    else:
        w.abort()
    _unchanged(kept)


@pytest.mark.parametrize("fmt", O.RESUMABLE)
def test_a_run_killed_as_it_begins_leaves_nothing_a_later_run_refuses(tmp_path, fmt):
    """Killed while its unfinished copy was being laid out (before the run's
    description was in): the next run starts (or continues) without
    complaint."""
    vol = volume((4, 8, 8))
    path = str(tmp_path / FORMATS[fmt])
    script = textwrap.dedent(f"""
        import os
        from lumatra import output as O
        from lumatra.output import ome_zarr, tiff_folder
        # Killed as the run's description is about to go in.
        for cls in (ome_zarr.ZarrWriter, tiff_folder.TiffFolderWriter):
            cls._run_description = lambda self: os._exit(9)
        O.make_writer({path!r}, {fmt!r}, (4, 8, 8), {{}})
        """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.dirname(O.__file__))] + sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, timeout=120,
                          capture_output=True, text=True)
    assert done.returncode == 9, done.stderr
    assert not os.path.exists(path)
    for kw in (dict(resume=True), dict()):
        with O.make_writer(path, fmt, vol.shape, META, **kw) as w:
            assert w.pending() == [(0, 4)]
            w.write(0, vol)
            w.commit()
        shutil.rmtree(path)


# ---------------------------------------------------------------- where outputs may go

def tree_hashes(paths):
    """sha256 of every file under the given paths."""
    out = {}
    for p in paths:
        for root, _, files in os.walk(p) if os.path.isdir(p) else [(os.path.dirname(p), [], [os.path.basename(p)])]:
            for n in files:
                q = os.path.join(root, n)
                with open(q, "rb") as f:
                    out[q] = hashlib.sha256(f.read()).hexdigest()
    return out


def _targets(tmp_path):
    """(output, inputs, overwrite, words of the refusal or None)."""
    scan = tmp_path / "d" / "s.h5"
    scan.parent.mkdir()
    scan.write_bytes(b"scan")
    frames = tmp_path / "frames"
    frames.mkdir()
    for i in range(3):
        (frames / f"p_{i}.tif").write_bytes(b"frame")
    flats = tmp_path / "flats"
    flats.mkdir()
    (flats / "f.tif").write_bytes(b"flat")
    (tmp_path / "link.h5").symlink_to(scan)
    os.link(scan, tmp_path / "hard.h5")
    (tmp_path / "frames_link").symlink_to(frames)
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    (theirs / "notes.txt").write_bytes(b"mine")
    ours = tmp_path / "ours"
    ours.mkdir()
    (ours / "lumatra.json").write_text(json.dumps({"software": "lumatra 1", "slices": ["ours_00001.tif"]}))
    (ours / "ours_00001.tif").write_bytes(b"slice")
    mixed = tmp_path / "mixed"
    shutil.copytree(ours, mixed)
    (mixed / "thesis.tex").write_bytes(b"mine")
    added = tmp_path / "added"  # a file named like a slice that the record does not list
    shutil.copytree(ours, added)
    (added / "seg_00001.tif").write_bytes(b"mine")
    older = tmp_path / "older"  # a record from before the list of slices: its rows
    older.mkdir()
    (older / "lumatra.json").write_text(json.dumps({"software": "lumatra 1", "rows": [4, 5]}))
    for n in ("older_00004.tif", "older_00005.tif"):
        (older / n).write_bytes(b"slice")
    older_extra = tmp_path / "older_extra"
    shutil.copytree(older, older_extra)
    (older_extra / "older_00006.tif").write_bytes(b"mine")
    fake = tmp_path / "fake"
    fake.mkdir()
    (fake / "lumatra.json").write_text("{}")
    store = tmp_path / "v.zarr"
    zarr.open_group(str(store), mode="w").attrs["lumatra"] = {"software": "lumatra 1"}
    foreign = tmp_path / "f.zarr"
    zarr.open_group(str(foreign), mode="w").attrs["other"] = 1
    s, fr, fl = str(scan), str(frames), str(flats)
    inputs = [s, fr, fl]
    return inputs, [
        (s, inputs, True, "is an input of this run"),
        (str(tmp_path / "link.h5"), inputs, True, "is an input of this run"),
        (str(tmp_path / "hard.h5"), inputs, True, "is an input of this run (the same file as"),
        (str(tmp_path / "d"), inputs, True, "contains the input"),
        (str(tmp_path / "d") + "/", inputs, True, "contains the input"),
        (str(tmp_path), inputs, True, "contains the input"),
        (str(frames / "vol.tif"), inputs, True, "lies inside the input folder"),
        (str(tmp_path / "frames_link" / "v"), inputs, True, "lies inside the input folder"),
        (str(frames / "p_1.tif"), inputs, True, "is an input of this run"),
        (str(flats / "f.tif"), inputs, True, "is an input of this run"),
        (str(theirs), inputs, True, "holds notes.txt and is not an output"),
        (str(mixed), inputs, True, "holds thesis.tex, which this tool did not write"),
        (str(added), inputs, True, "holds seg_00001.tif, which this tool did not write"),
        (str(older), inputs, True, None),
        (str(older_extra), inputs, True, "holds older_00006.tif, which this tool did not write"),
        (str(fake), inputs, True, "not a record of this tool"),
        (str(foreign), inputs, True, "a Zarr store this tool did not write"),
        (str(ours), inputs, False, "exists (give --overwrite"),
        (str(ours), inputs, True, None),
        (str(store), inputs, True, None),
        (str(tmp_path / "new.tif"), inputs, False, None),
    ]


def test_outputs_never_touch_an_input_or_a_folder_of_someone_else(tmp_path):
    inputs, cases = _targets(tmp_path)
    before = tree_hashes([str(tmp_path)])
    for out, ins, overwrite, words in cases:
        if words is None:
            O.check_target(out, ins, overwrite)
            continue
        with pytest.raises(O.OutputError) as e:
            O.check_target(out, ins, overwrite)
        assert words in str(e.value), (out, str(e.value))
    assert tree_hashes([str(tmp_path)]) == before


def test_scan_inputs_include_the_files_an_hdf5_scan_links_to(tmp_path):
    raw = tmp_path / "frames.raw"
    raw.write_bytes(np.zeros(4 * 3 * 5, np.uint16).tobytes())
    with h5py.File(tmp_path / "s.h5", "w") as f:
        f.create_dataset("/exchange/data", shape=(4, 3, 5), dtype=np.uint16,
                         external=[(str(raw), 0, raw.stat().st_size)])
    angles = tmp_path / "angles.txt"
    angles.write_text("0\n1\n")
    found = O.scan_inputs(S.ScanSource(str(tmp_path / "s.h5")))
    assert str(raw) in found
    tiff = O.scan_inputs(S.ScanSource(str(tmp_path / "p.tif"), kind="tiff", flats="fl",
                                      darks="dk", theta=str(angles)))
    assert tiff == [str(tmp_path / "p.tif"), "fl", "dk", str(angles)]
    with pytest.raises(O.OutputError, match="is an input"):
        O.check_target(str(raw), found, overwrite=True)


# ---------------------------------------------------------------- a full disk

def namespaces_missing():
    unshare = shutil.which("unshare")
    if not unshare:
        return "no unshare"
    probe = subprocess.run([unshare, "--user", "--map-root-user", "--mount", "true"],
                           capture_output=True)
    return None if probe.returncode == 0 else "no user and mount namespaces here"


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_disk_that_fills_during_the_write_is_an_error_and_leaves_nothing(tmp_path, fmt):
    why = namespaces_missing()
    if why:
        pytest.skip(why)
    small = tmp_path / "small"
    small.mkdir()
    # 160 KiB of noise into a 64 KiB file system: the pre-check of the tool
    # is left out here, so the writer meets the full disk part way.
    script = textwrap.dedent(f"""
        import os, sys
        import numpy as np
        from lumatra import output as O
        vol = np.random.default_rng(0).standard_normal((10, 64, 64)).astype(np.float32)
        try:
            with O.make_writer({str(small / FORMATS[fmt])!r}, {fmt!r}, vol.shape, {{}}) as w:
                for i in range(0, 10, 2):
                    w.write(i, vol[i:i + 2])
                w.commit()
        except O.OutputError as e:
            print("refused:", e)
        print("left:", sorted(os.listdir({str(small)!r})))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                        f'mount -t tmpfs -o size=64k none "{small}" && "{sys.executable}" -c "$0"',
                        script], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    assert "refused: no space left on device while writing" in r.stdout, (r.stdout, r.stderr)
    assert "left: []" in r.stdout, r.stdout
    assert "Traceback" not in r.stderr and "Error" not in r.stderr, r.stderr
