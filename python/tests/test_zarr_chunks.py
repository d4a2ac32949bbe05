"""OME-Zarr chunks written without zarr: every chunk file holds the bytes
zarr itself writes for the same values (its codec run off the main thread,
an edge chunk padded with the fill value), written directly to the disk or
through the page cache, at the key zarr reads, the
pyramid's levels the means of the stored level below as a whole slice
gives them, and a chunk that cannot be written stops the band cleanly."""

import concurrent.futures
import os

import numcodecs
import numpy as np
import pytest
import zarr

from lumatra import output as O
from lumatra.output import zarr_chunks as Z

META = {"software": "lumatra test"}


def reference_mean(v):
    """2 x 2 x 2 means as the pyramid defines them, one pair of slices at a
    time on the whole slice: padded with zeros beyond an odd side, the
    corners added in the order (0, 0), (1, 0), (0, 1), (1, 1) to the sum of
    the pair, divided by the count of values the block holds."""
    out = []
    for k in range(0, len(v), 2):
        s = v[k] + v[k + 1] if k + 1 < len(v) else v[k].copy()
        n1, n2 = s.shape
        m1, m2 = (n1 + 1) // 2, (n2 + 1) // 2
        p = np.zeros((2 * m1, 2 * m2), np.float32)
        p[:n1, :n2] = s
        acc = p[0::2, 0::2] + p[1::2, 0::2] + p[0::2, 1::2] + p[1::2, 1::2]
        cy = np.where(np.arange(m1) * 2 + 1 < n1, 2.0, 1.0).astype(np.float32)
        cx = np.where(np.arange(m2) * 2 + 1 < n2, 2.0, 1.0).astype(np.float32)
        out.append(acc / (np.outer(cy, cx) * np.float32(2 if k + 1 < len(v) else 1)))
    return np.stack(out)


def hostile_volume(shape):
    rng = np.random.default_rng(7)
    vol = (rng.standard_normal(shape) * 0.005 + 0.01).astype(np.float32)
    # Negative zeros at the odd edges (the padding's +0 shows in the bits)
    # and, for uint16, values beyond its range.
    vol[:, -1, :] = -0.0
    vol[:, :, -1] = -0.0
    vol[1, 3, 3:40] = 1.0
    return vol


def chunk_bytes_zarr_writes(array, z, y, x):
    """What zarr's own store would hold for the chunk at (z, y, x): its
    values padded to the chunk shape, encoded on a thread (zarr's writes
    from the tool's writer threads)."""
    cz, cy, cx = array.chunks
    full = np.full(array.chunks, array.fill_value, array.dtype)
    part = array[z:z + cz, y:y + cy, x:x + cx]
    full[:part.shape[0], :part.shape[1], :part.shape[2]] = part
    codec = numcodecs.get_codec(array.compressor.get_config())
    with concurrent.futures.ThreadPoolExecutor(1) as ex:
        return ex.submit(codec.encode, full).result()


@pytest.mark.parametrize("direct", [True, False], ids=["direct", "page-cache"])
@pytest.mark.parametrize("dtype", ["float32", "uint16"])
@pytest.mark.parametrize("shape,bands", [
    # Several chunks a slice, odd sides on every level, a depth that is no
    # multiple of the chunk depth, bands out of order and across chunk rows.
    ((11, 1101, 613), [(6, 3), (0, 2), (2, 4), (9, 2)]),
    # One chunk a slice, the whole volume in one band.
    ((5, 300, 260), [(0, 5)]),
])
def test_chunk_files_hold_zarrs_bytes_and_levels_the_means_of_the_stored_level(
        tmp_path, monkeypatch, dtype, shape, bands, direct):
    # Direct writes, or the page cache of a file system that refuses them.
    monkeypatch.setattr(Z, "_direct", [direct and Z._direct[0]])
    vol = hostile_volume(shape)
    enc = O.Encoding.for_range(dtype, -0.02, 0.05)
    path = str(tmp_path / "v.zarr")
    with O.make_writer(path, "zarr", shape, META, encoding=enc, min_side=128) as w:
        for first, count in bands:
            w.write(first, vol[first:first + count])
        w.commit()
    assert w.clipped == (37 if dtype == "uint16" else 0)
    root = zarr.open_group(path, mode="r")
    values = vol
    for k in range(len(w.levels)):
        a = root[str(k)]
        stored = enc.encode(values)[0]
        assert a.shape == stored.shape
        assert np.array_equal(a[:].view(np.uint8), stored.view(np.uint8)), f"level {k}"
        cz, cy, cx = a.chunks
        for z in range(0, a.shape[0], cz):
            for y in range(0, a.shape[1], cy):
                for x in range(0, a.shape[2], cx):
                    name = os.path.join(path, str(k), str(z // cz), str(y // cy), str(x // cx))
                    with open(name, "rb") as f:
                        assert f.read() == chunk_bytes_zarr_writes(a, z, y, x), name
        values = reference_mean(enc.decode(stored))
    assert len(w.levels) > (3 if shape[1] > 1000 else 1)


def test_chunk_keys_follow_the_arrays_dimension_separator(tmp_path):
    root = zarr.open_group(str(tmp_path / "s.zarr"), mode="w")
    for name, sep in (("dots", "."), ("slashes", "/")):
        root.create_dataset(name, shape=(5, 6, 7), chunks=(2, 4, 4), dtype="<u2",
                            compressor=numcodecs.Blosc(cname="zstd", clevel=3), fill_value=9,
                            dimension_separator=sep)
        rows = Z.ChunkRows(str(tmp_path / "s.zarr"), name)
        vals = np.arange(210, dtype="<u2").reshape(5, 6, 7)
        for g0 in range(0, 5, 2):
            for y, x in rows.tiles():
                rows.write_chunk(g0, y, x, vals[g0:g0 + 2, y:y + 4, x:x + 4])
        assert np.array_equal(root[name][:], vals)
    assert os.path.isfile(tmp_path / "s.zarr" / "dots" / "2.1.1")
    assert os.path.isfile(tmp_path / "s.zarr" / "slashes" / "2" / "1" / "1")


def test_a_chunk_that_cannot_be_written_fails_the_band_and_leaves_no_thread_writing(tmp_path):
    vol = hostile_volume((8, 1100, 1100))
    path = str(tmp_path / "v.zarr")
    with pytest.raises(O.OutputError, match="v.zarr"):
        with O.make_writer(path, "zarr", vol.shape, META, min_side=128) as w:
            w.write(0, vol[:4])
            # A file where the second chunk row's folder goes.
            with open(os.path.join(w.tmp, "0", "1"), "w") as f:
                f.write("in the way")
            w.write(4, vol[4:])
    partial = O.resumable_temp_name(path)
    # The folder, removed once the write failed, stays gone: no thread was
    # still writing chunks into it.
    Z.run_all([lambda: None, lambda: None])
    assert not os.path.exists(partial) and not os.path.exists(path)


def test_every_chunk_folder_and_metadata_file_is_synced_before_the_store_has_its_name(
        tmp_path, monkeypatch):
    from lumatra.output import commit

    synced = set()
    real_fsync, real_install = os.fsync, commit._install

    def fsync(fd):
        synced.add(os.readlink(f"/proc/self/fd/{fd}"))
        real_fsync(fd)

    def install(tmp, final, *args, **kw):
        on_disk = {tmp}
        for folder, dirs, files in os.walk(tmp):
            on_disk.update(os.path.join(folder, n) for n in dirs + files)
        assert on_disk - synced == set()
        return real_install(tmp, final, *args, **kw)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(commit, "_install", install)
    vol = hostile_volume((6, 1100, 600))
    with O.make_writer(str(tmp_path / "v.zarr"), "zarr", vol.shape, META, min_side=128) as w:
        w.write(0, vol)
        w.commit()
    assert len(synced) > 30
