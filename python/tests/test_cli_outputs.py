"""The tool's outputs end to end: every format and stored type read back by
its own library, OME-Zarr and NeXus from a real run, a killed run continued
with --resume to the same bits, the run's record and --config, inputs that
are never touched, and a disk that fills during the write."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest
import tifffile
import zarr

import lumatra
from lumatra import cli
from lumatra import scan as S

from scan_fixtures import synthetic_scan, write_exchange, write_tiffs
from test_outputs import check_ome_multiscales, namespaces_missing

from tool_runs import MODE, PYTHON_DIR, child_env, command, run_main

FAST = ["--mode", MODE, "--planning", "estimate", "--threads", "2", "--no-preview", "-q"]


def stored(path):
    """(stored values, {dtype, scale, offset}) of any output, read with the
    format's own library."""
    path = str(path)
    if path.endswith(".zarr"):
        a = zarr.open_group(path, mode="r")["0"]
        return a[:], {k: a.attrs[k] for k in ("dtype", "scale", "offset")}
    if path.endswith((".h5", ".nxs")):
        with h5py.File(path, "r") as f:
            d = f["/volume" if path.endswith(".h5") else "/entry/data/data"]
            return d[()], {k: d.attrs[k] for k in ("dtype", "scale", "offset")}
    if os.path.isdir(path):
        meta = json.load(open(os.path.join(path, "lumatra.json")))
        return (np.stack([tifffile.imread(os.path.join(path, n)) for n in meta["slices"]]),
                {k: meta[k] for k in ("dtype", "scale", "offset")})
    with tifffile.TiffFile(path) as tf:
        meta = tf.shaped_metadata[0]
        return tf.asarray(), {k: meta[k] for k in ("dtype", "scale", "offset")}


def values(path):
    data, enc = stored(path)
    return data.astype(np.float32) * np.float32(enc["scale"]) + np.float32(enc["offset"])


def hashes(root):
    out = {}
    for d, _, files in os.walk(root):
        for n in files:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[p] = hashlib.sha256(f.read()).hexdigest()
    return out


@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    d = tmp_path_factory.mktemp("scan")
    return write_exchange(d / "scan.h5", synthetic_scan(n_det=64, n_angles=91, n_rows=6, dead=0))


# ---------------------------------------------------------------- formats and types

NAMES = ["v.tif", "v", "v.h5", "v.nxs", "v.zarr"]


@pytest.mark.parametrize("dtype", ["float32", "uint16", "float16"])
def test_every_format_holds_the_same_volume(tmp_path, capsys, scan, dtype):
    vols = {}
    for name in NAMES:
        status, _, err = run_main(capsys, "recon", scan.path, "-o", tmp_path / name, "--dtype",
                                  dtype, "--center", scan.center, *FAST)
        assert status == 0, (name, err)
        data, enc = stored(tmp_path / name)
        assert data.dtype == np.dtype(dtype) and enc["dtype"] == dtype, name
        vols[name] = (data, enc)
        rec = json.load(open(tmp_path / (name + ".log.json")))
        assert rec["output"]["dtype"] == dtype and rec["options"]["dtype"] == dtype
    for name in NAMES:  # the same stored numbers and scale everywhere
        assert np.array_equal(vols[name][0], vols["v.tif"][0]), name
        assert vols[name][1] == vols["v.tif"][1], name
    if dtype == "uint16":
        # The range came from a sample of slices before writing; only the
        # few values beyond its 0.01..99.99 % are clipped.
        rec = json.load(open(tmp_path / "v.tif.log.json"))
        assert rec["output"]["range_from"].startswith("0.01..99.99 % of rows")
        clipped = rec["counts"]["clipped_on_storing"]
        assert 0 < clipped < 0.05 * vols["v.tif"][0].size
        exact = float_volume(tmp_path, capsys, scan)
        lo, hi = rec["options"]["range"]
        step = vols["v.tif"][1]["scale"]
        inside = (exact >= lo) & (exact <= hi)
        assert np.abs(values(tmp_path / "v.tif") - exact)[inside].max() <= step * 0.5 + 1e-7 * hi
        assert np.count_nonzero((exact < lo - step) | (exact > hi + step)) <= clipped
        assert clipped <= np.count_nonzero(~inside)


def float_volume(tmp_path, capsys, scan):
    out = tmp_path / "float.tif"
    status, _, err = run_main(capsys, "recon", scan.path, "-o", out, "--center", scan.center, *FAST)
    assert status == 0, err
    return stored(out)[0]


def test_a_given_range_clips_and_reports_what_it_clips(tmp_path, capsys, scan):
    out = tmp_path / "v.h5"
    status, _, err = run_main(capsys, "recon", scan.path, "-o", out, "--dtype", "uint16",
                              "--range", "0:0.01", "--center", scan.center, *FAST)
    assert status == 0, err
    data, enc = stored(out)
    rec = json.load(open(str(out) + ".log.json"))
    n = rec["counts"]["clipped_on_storing"]
    exact = float_volume(tmp_path, capsys, scan)
    step = enc["scale"]
    assert np.count_nonzero((exact < -step) | (exact > 0.01 + step)) <= n
    assert n <= np.count_nonzero((exact < 0) | (exact > 0.01)) and n > 100
    assert re.search(rf"warning: {n} values outside 0..0.01 were stored clipped", err), err
    assert enc["offset"] == 0.0 and enc["scale"] == pytest.approx(0.01 / 65535)
    for bad, words in ((["--range", "1:0"], "not a value range"),
                       (["--range", "0:1"], "--range sets the uint16 scale"),
                       (["--resume"], "--resume continues a Zarr store")):
        argv = ["recon", scan.path, "-o", tmp_path / "w.tif", *bad, *FAST]
        status, _, err = run_main(capsys, *argv)
        assert status == 2 and words in err, (bad, err)


def test_ome_zarr_and_nexus_from_a_run(tmp_path, capsys):
    s = write_exchange(tmp_path / "s.h5", synthetic_scan(n_det=300, n_angles=61, n_rows=5, dead=0))
    out = tmp_path / "v.zarr"
    status, _, err = run_main(capsys, "recon", s.path, "-o", out, "--pixel-size", "0.65",
                              "--rows", "0:5", *FAST)
    assert status == 0, err
    arrays, scales = check_ome_multiscales(str(out))
    side = arrays[0].shape[1]
    assert [a.shape for a in arrays] == [(5, side, side), (3, (side + 1) // 2, (side + 1) // 2)]
    px = json.load(open(str(out) + ".log.json"))["output"]["voxel_size"]
    assert scales[0] == pytest.approx([0.65, px[1], px[2]])
    assert px[1] == pytest.approx(0.65 * 300 / side)  # the slice's pixel in elements, times 0.65 um
    root = zarr.open_group(str(out), mode="r")
    assert root.attrs["multiscales"][0]["axes"][0]["unit"] == "micrometer"
    assert root.attrs["lumatra"]["record"]["options"]["pixel_size"] == 0.65
    nxs = tmp_path / "v.nxs"
    status, _, err = run_main(capsys, "recon", s.path, "-o", nxs, "--rows", "0:5", "--pixel-size",
                              "0.65", *FAST)
    assert status == 0, err
    with h5py.File(nxs, "r") as f:
        assert np.array_equal(f["/entry/data/data"][()], arrays[0][:])
        proc = f["/entry/reconstruction"]
        assert proc.attrs["NX_class"] == "NXprocess"
        assert proc["command_line"][()].decode().startswith("lumatra recon ")
        params = proc["parameters"]
        assert params["mode"][()].decode() == MODE and "center" in params and "n_angles" in params
        assert json.loads(proc["record"][()])["scan"]["n_angles"] == 61


# ---------------------------------------------------------------- killed and continued

def _journal(partial):
    p = os.path.join(partial, ".lumatra-progress")
    try:
        return open(p).read().count("\n")
    except OSError:
        return 0


def _killed_after_two_bands(scan, out, args):
    """`lumatra recon SCAN -o OUT ARGS` in a child process, killed once its
    journal holds two complete bands; returns the unfinished copy's path."""
    proc = command("recon", scan, "-o", out, *args)
    partial = out.parent / f".{out.name}.partial"
    deadline = time.monotonic() + 120
    while _journal(partial) < 2:
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.005)
    proc.kill()
    proc.communicate()
    return partial


# The measured FFT plans (the default planning) may round differently in
# another process; the resumed run must still give the uninterrupted bits.
@pytest.mark.parametrize("name,dtype,where", [("v.zarr", "float32", []), ("v", "uint16", []),
                                              ("v.zarr", "float32", ["--workers", "2"])],
                         ids=["zarr", "slices-uint16", "zarr-resumed-on-a-cluster"])
def test_a_run_killed_midway_and_resumed_gives_the_bits_of_one_run(tmp_path, slow_scan, name,
                                                                   dtype, where):
    args = ["--threads", "1", "--memory", "60M", "--mode", MODE, "--dtype", dtype,
            "--no-preview", "-q"]
    out = tmp_path / name
    partial = _killed_after_two_bands(slow_scan, out, args)
    assert not out.exists() and partial.is_dir()
    kept = _journal(partial)
    # The plans the killed run measured, for the uninterrupted run to compare with.
    wisdom = tmp_path / "wisdom"
    shutil.copy(str(partial) + ".fftw-wisdom", wisdom)

    # Options that would make other bits are refused, and nothing is lost.
    before = hashes(partial)
    r = command("recon", slow_scan, "-o", out, *args, "--resume", "--center", "200")
    _, err = r.communicate(timeout=300)
    status = r.returncode
    assert status == 5 and "made with other options (differing: " in err and "center" in err, err
    assert hashes(partial) == before

    r = command("recon", slow_scan, "-o", out, *args[:-1], "--resume", *where)
    _, err = r.communicate(timeout=300)
    assert r.returncode == 0, err
    assert re.search(r"resuming .*: (\d+) of 48 slices kept", err), err
    # Every journaled band holds at least two slices.
    assert int(re.search(r"(\d+) of 48 slices kept", err).group(1)) >= 2 * kept
    assert not partial.exists()

    whole = tmp_path / ("whole" + (".zarr" if name.endswith(".zarr") else ""))
    r = command("recon", slow_scan, "-o", whole, *args,
                env=child_env(LUMATRA_WISDOM=str(wisdom)))
    _, err = r.communicate(timeout=300)
    assert r.returncode == 0, err
    if name.endswith(".zarr"):
        a, b = zarr.open_group(str(out), mode="r"), zarr.open_group(str(whole), mode="r")
        for k in a.keys():
            assert np.array_equal(a[k][:], b[k][:]), k
    else:
        sa, sb = stored(out), stored(whole)
        assert np.array_equal(sa[0], sb[0]) and sa[1] == sb[1]
    leftovers = [n for n in os.listdir(tmp_path) if n.startswith(".")]  # no wisdom, no partial
    assert leftovers == [], leftovers


@pytest.mark.parametrize("name", ["v.zarr", "v.h5"])
def test_an_output_made_by_someone_else_during_a_run_is_left_as_it_is(tmp_path, slow_scan, name):
    """The name is free when the run starts; a folder with a file of the
    user's appears there while it works (the run is held still meanwhile, so
    the folder comes first whatever the machine's speed)."""
    import signal

    out = tmp_path / name
    proc = command("recon", slow_scan, "-o", out, "--threads", "1", "--memory", "60M",
                   "--mode", MODE, "--planning", "estimate", "-q")
    deadline = time.monotonic() + 120
    while not any(n.startswith(f".{name}.partial") for n in os.listdir(tmp_path)):
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.002)
    proc.send_signal(signal.SIGSTOP)
    out.mkdir()
    (out / "precious.txt").write_text("mine")
    proc.send_signal(signal.SIGCONT)
    _, err = proc.communicate(timeout=300)
    assert proc.returncode == 5, err
    assert "appeared while this run worked" in err and "Traceback" not in err, err
    assert sorted(os.listdir(out)) == ["precious.txt"]
    assert (out / "precious.txt").read_text() == "mine"
    # Nor do the previews or the record beside it appear without their volume
    # (the record of a run that failed says so in its name).
    assert not [n for n in os.listdir(tmp_path) if not n.startswith(".") and n != name
                and not n.endswith(".interrupted.log.json")]


def test_two_runs_on_one_file_output_one_wins_and_the_other_refuses(tmp_path, slow_scan):
    """The report's second case: two runs into one file, started together.
    The first is held still while the second finishes; it then finds the
    name taken and refuses, the second's volume untouched."""
    import signal

    out = tmp_path / "v.h5"
    args = ["--threads", "1", "--memory", "60M", "--mode", MODE, "--planning", "estimate",
            "--no-preview", "-q"]
    first = command("recon", slow_scan, "-o", out, *args)
    deadline = time.monotonic() + 120
    while not any(n.startswith(".v.h5.partial") for n in os.listdir(tmp_path)):
        assert first.poll() is None, first.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.002)
    first.send_signal(signal.SIGSTOP)
    try:
        second = command("recon", slow_scan, "-o", out, *args, "--center", "250")
        _, err2 = second.communicate(timeout=300)
    finally:
        first.send_signal(signal.SIGCONT)
    _, err1 = first.communicate(timeout=300)
    assert second.returncode == 0, err2
    assert first.returncode == 5 and "appeared while this run worked" in err1, err1
    with h5py.File(out, "r") as f:
        assert float(f["/volume"].attrs["center"]) == 250.0


@pytest.mark.parametrize("name", ["v.zarr", "v"])
def test_resume_refuses_a_scan_replaced_by_one_of_the_same_size_and_dates(tmp_path, slow_scan,
                                                                          name):
    """cp -p, rsync -t, a restore: the same size, modification time and
    angles, other data. The kept slices were made from the old data; the
    run that would continue them is refused, and nothing is lost."""
    scan = tmp_path / "scan.h5"
    shutil.copy2(slow_scan, scan)
    args = ["--threads", "1", "--memory", "60M", "--mode", MODE, "--no-preview", "-q"]
    out = tmp_path / name
    partial = _killed_after_two_bands(scan, out, args)
    st = os.stat(scan)
    with h5py.File(scan, "r+") as f:
        d = f["/exchange/data"]
        d[...] = 2000 - d[...]
    os.utime(scan, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert os.stat(scan).st_size == st.st_size
    before = hashes(partial)
    r = command("recon", scan, "-o", out, *args, "--resume")
    _, err = r.communicate(timeout=300)
    assert r.returncode == 4, err
    assert "does not hold the data the kept slices" in err, err
    # Every kept file as it was, but a Zarr store's coarser levels, which the
    # kept slices make again on opening (the same values; the compressor's
    # bytes may differ).
    def kept(h):
        return {p: v for p, v in h.items()
                if not re.search(r"\.zarr\.partial/[1-9]/", p.replace(os.sep, "/"))}

    assert kept(hashes(partial)) == kept(before) and not out.exists()
    # The scan as it was continues.
    shutil.copy2(slow_scan, scan)
    r = command("recon", scan, "-o", out, *args, "--resume")
    _, err = r.communicate(timeout=300)
    assert r.returncode == 0, err


# ---------------------------------------------------------------- the record and --config

def test_the_record_holds_the_run_and_re_runs_it(tmp_path, capsys, scan):
    out = tmp_path / "v.tif"
    status, _, err = run_main(capsys, "recon", scan.path, "-o", out, "--center", "auto",
                              "--rows", "1:5", "--repair", *FAST)
    assert status == 0, err
    rec = json.load(open(str(out) + ".log.json"))
    opts = rec["options"]
    # Defaults made explicit, the axis and how it was found, the scan's identity.
    assert opts["rows"] == [1, 5, 1] and opts["threads"] == 2 and opts["size"] == 64
    assert opts["filter"] and opts["memory"] > 0 and opts["input_format"] == "hdf5"
    assert rec["axis"]["method"].startswith("estimated") and opts["center"] == rec["axis"]["center"]
    assert rec["scan"]["path"] == os.path.abspath(scan.path)
    assert rec["scan"]["size"] == os.path.getsize(scan.path)
    with S.open_scan(S.ScanSource(scan.path)) as sc:  # the angles as read, in radians
        assert rec["scan"]["angles_sha256"] == hashlib.sha256(
            np.asarray(sc.theta, "<f8").tobytes()).hexdigest()
    assert {"read", "reconstruct", "write", "centre", "plan", "total"} <= set(rec["timings_s"])
    assert rec["counts"]["repaired"] == 0 and rec["library"] == lumatra.library_version()

    # The record runs again to the same bits; the command line wins over it.
    again = tmp_path / "again.tif"
    status, _, err = run_main(capsys, "recon", "--config", str(out) + ".log.json", "-o", again, "-q")
    assert status == 0, err
    assert np.array_equal(stored(again)[0], stored(out)[0])
    fewer = tmp_path / "fewer.h5"
    status, _, err = run_main(capsys, "recon", "--config", str(out) + ".log.json", "-o", fewer,
                              "--rows", "1:3", "-q")
    assert status == 0, err
    assert np.array_equal(stored(fewer)[0], stored(out)[0][:2])

    toml = tmp_path / "run.toml"
    toml.write_text(f'[recon]\nscan = "{scan.path}"\ncenter = {opts["center"]}\nrows = "1:5"\n'
                    f'repair = true\nmode = "{MODE}"\nplanning = "estimate"\nthreads = 2\n'
                    'no-preview = true\n')
    from_toml = tmp_path / "toml.tif"
    status, _, err = run_main(capsys, "recon", "--config", toml, "-o", from_toml, "-q")
    assert status == 0, err
    assert np.array_equal(stored(from_toml)[0], stored(out)[0])

    bad = tmp_path / "bad.json"
    for text, words in (('{"scan": "x", "no_such_option": 1}', "unknown option 'no_such_option'"),
                        ("[1, 2]", "holds no table"), ("scan = ", "neither JSON nor TOML")):
        bad.write_text(text)
        status, _, err = run_main(capsys, "recon", "--config", bad, "-o", tmp_path / "b.tif")
        assert status == 2 and words in err, (text, err)
    status, _, err = run_main(capsys, "recon", "--config", tmp_path / "none.json")
    assert status == 2 and "cannot read the configuration" in err


# ---------------------------------------------------------------- inputs are never touched

def _protected_cases(tmp_path):
    """(argv, words of the refusal); every case must leave every input as it was."""
    s = synthetic_scan(n_det=32, n_angles=21, n_rows=3, dead=0)
    d = tmp_path / "d"
    d.mkdir()
    h5 = write_exchange(d / "s.h5", s).path
    proj, flats, darks, angles = write_tiffs(tmp_path / "t", s, frames_as_folder=True)
    ours = tmp_path / "ours"
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    (theirs / "notes.txt").write_text("keep me")
    tiff_in = [proj, "--flats", flats, "--darks", darks, "--theta", angles]
    return ours, [
        (["recon", h5, "-o", d, "--output-format", "tiffs", "--overwrite"], "contains the input"),
        (["recon", h5, "-o", str(d) + "/", "--overwrite"], "contains the input"),
        (["recon", h5, "-o", d / "v.zarr", "--no-preview"], None),  # beside the scan is fine
        (["recon", *tiff_in, "-o", os.path.join(proj, "v.tif")], "lies inside the input folder"),
        (["recon", *tiff_in, "-o", proj, "--overwrite"], "is an input of this run"),
        (["recon", *tiff_in, "-o", flats, "--overwrite"], "is an input of this run"),
        (["recon", *tiff_in, "-o", angles, "--overwrite", "--output-format", "tiff"],
         "is an input of this run"),
        (["recon", h5, "-o", theirs, "--overwrite"], "holds notes.txt and is not an output"),
        (["recon", h5, "-o", tmp_path / "v.tif", "--overwrite", "--output-format", "tiff",
          "--no-preview"], None),
        (["recon", h5, "-o", ours, "--no-preview"], None),
        (["recon", h5, "-o", ours, "--overwrite", "--no-preview"], None),
    ]


def test_no_input_is_ever_deleted_or_changed(tmp_path, capsys):
    ours, cases = _protected_cases(tmp_path)

    def inputs():
        found = {}
        for folder in ("t", "theirs"):
            found.update(hashes(tmp_path / folder))
        found.update({p: h for p, h in hashes(tmp_path / "d").items() if p.endswith("s.h5")})
        return found

    before = inputs()
    assert len(before) == 21 + 4 + 1  # frames, flats, darks, angles, notes, the HDF5 scan
    for argv, words in cases:
        status, _, err = run_main(capsys, *argv, "--mode", MODE, "--planning", "estimate",
                                  "--threads", "2")
        if words is None:
            assert status == 0, (argv, err)
        else:
            assert status == 5 and words in err, (argv, err)
        assert inputs() == before, argv
    assert sorted(os.listdir(ours))[0] == "lumatra.json"  # replaced by --overwrite, as ours


# ---------------------------------------------------------------- a full disk

@pytest.mark.parametrize("name", NAMES)
def test_a_disk_that_fills_during_a_run_stops_it_with_status_5(tmp_path, slow_scan, name):
    why = namespaces_missing()
    if why:
        pytest.skip(why)
    small = tmp_path / "small"
    small.mkdir()
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR, LUMATRA_LIB=lumatra.library_path())
    # The run starts with room for its volume; once its unfinished output
    # is there, another file takes the rest of the disk. Every step stays
    # on the small file system, or nothing runs.
    script = f"""
        set -e
        mount -t tmpfs -o size=24m none "{small}"
        [ "$(stat -f -c %T "{small}")" = tmpfs ]
        cd "{small}"
        set +e
        "{sys.executable}" -m lumatra recon "{slow_scan}" -o "{name}" --rows 0:16 --threads 1 \\
            --memory 60M --planning estimate --mode {MODE} &
        pid=$!
        while kill -0 $pid 2>/dev/null && ! ls -A "{small}" | grep -q partial; do sleep 0.005; done
        dd if=/dev/zero of="{small}/filler" bs=64k 2>/dev/null
        wait $pid
        echo "status=$?"
        rm -f "{small}/filler"
        ls -A "{small}"
    """
    r = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script],
                       capture_output=True, text=True, env=env, timeout=300)
    assert "status=5" in r.stdout, (r.stdout, r.stderr)
    # Nothing left beside it but, if it fitted, the record of the failed run.
    assert [ln for ln in r.stdout.split() if not ln.endswith(".interrupted.log.json")][-1] == (
        "status=5"), r.stdout
    assert re.search(r"lumatra: error: no space left on device while writing", r.stderr), r.stderr
    assert "Traceback" not in r.stderr and "Segmentation" not in r.stderr, r.stderr


@pytest.mark.parametrize("keep", [False, True])
def test_the_slice_outside_the_detectors_circle(tmp_path, capsys, keep):
    # A disc filling the field: outside the circle the detector sees, the
    # slice holds the filtering's continuation (up to a fifth of the peak),
    # which was stored in every format and clipped by a uint16 range taken
    # inside the circle: 13 % of the voxels were reported clipped.
    import lumatra.phantom as ph

    n, n_ang = 96, 180
    theta = np.arange(n_ang) * np.pi / n_ang
    disc = ph.sinogram([ph.Ellipse(0.0, 0.0, 47.0, 47.0, 0.0, 0.02)], theta, n)
    np.save(tmp_path / "s.npy", np.repeat(disc[None], 4, axis=0).astype(np.float32))
    flag = ["--keep-outside"] if keep else []
    outside = ~lumatra.Plan(n_ang, n, planning="estimate").circle_mask()
    for dtype in ("float32", "uint16"):
        out = tmp_path / f"v_{dtype}.tif"
        status, _, err = run_main(capsys, "recon", tmp_path / "s.npy", "-o", out, "--dtype", dtype,
                                  *flag, *FAST)
        assert status == 0, err
        vals = values(out)
        with tifffile.TiffFile(out) as tf:
            assert tf.shaped_metadata[0]["outside_circle"] == ("kept" if keep else "zero")
        if dtype == "float32":
            assert np.any(vals[:, outside] != 0) if keep else np.all(vals[:, outside] == 0)
        else:
            clipped = json.load(open(str(out) + ".log.json"))["counts"]["clipped_on_storing"]
            assert clipped <= 1e-3 * vals.size, err  # the range's own 0.01 % tails
            if not keep:
                assert np.all(np.abs(vals[:, outside]) <= 0.6 * (vals.max() - vals.min()) / 65535)


@pytest.mark.parametrize("name", ["vol.tif", "vol.h5", "vol.nxs"])
def test_ctrl_c_between_a_writers_making_and_its_block_leaves_nothing(tmp_path, capsys, scan,
                                                                      monkeypatch, name):
    """A Ctrl-C that lands after a writer is made and before the block that
    aborts it (a window of a few instructions, hit by a test's signal now
    and then) leaves no temporary file of this run behind."""
    from lumatra.output import commit

    def interrupted(self):
        raise KeyboardInterrupt

    monkeypatch.setattr(commit.Writer, "__enter__", interrupted)
    assert cli.main(["recon", scan.path, "-o", str(tmp_path / name), *FAST]) == 130
    capsys.readouterr()
    assert [n for n in os.listdir(tmp_path) if ".partial" in n] == []
