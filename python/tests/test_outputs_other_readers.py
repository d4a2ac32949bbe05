"""The tool's outputs as readers that are not this project's own code see
them: Debian's nexus-tools and silx for NeXus, an OME-Zarr reader run by
node, tifffile's ImageJ view of a TIFF, and the CF names under which HDF5
and Zarr readers look for the scale and offset of stored integers. A slab of
rows (--rows 4:12) must sit where those rows lie, in micrometres."""

import glob
import json
import os
import shutil
import subprocess

import h5py
import numpy as np
import pytest
import tifffile

from scan_fixtures import synthetic_scan, write_exchange

from test_cli import FAST

HERE = os.path.dirname(os.path.abspath(__file__))
NGFF = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "ngff")
PIXEL_UM = 0.65
ROWS = (4, 12)


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """The same slab, rows 4..11, in every format; float32 and uint16."""
    d = tmp_path_factory.mktemp("readers")
    s = write_exchange(d / "s.h5", synthetic_scan(n_det=48, n_angles=40, n_rows=14, dead=0))
    made = {}
    from lumatra import cli

    for name in ("v.nxs", "v.h5", "v.zarr", "v.tif", "v_slices", "u.nxs", "u.h5", "u.zarr",
                 "u.tif", "u_slices"):
        args = ["recon", s.path, "-o", str(d / name), "--rows", f"{ROWS[0]}:{ROWS[1]}",
                "--pixel-size", str(PIXEL_UM), "--no-preview", *FAST]
        if name.startswith("u"):
            args += ["--dtype", "uint16"]
        assert cli.main(args) == 0, name
        made[name] = str(d / name)
    return made


# ------------------------------------------------------------------ NeXus

NXTOMOPROC_REQUIRED = [
    "/entry/title", "/entry/definition",
    "/entry/instrument/source/type", "/entry/instrument/source/name",
    "/entry/instrument/source/probe",
    "/entry/sample/name",
    "/entry/reconstruction/program", "/entry/reconstruction/version",
    "/entry/reconstruction/date", "/entry/reconstruction/parameters/raw_file",
    "/entry/data/data", "/entry/data/x", "/entry/data/y", "/entry/data/z",
]
NX_CLASSES = {"/entry": "NXentry", "/entry/instrument": "NXinstrument",
              "/entry/instrument/source": "NXsource", "/entry/sample": "NXsample",
              "/entry/reconstruction": "NXprocess",
              "/entry/reconstruction/parameters": "NXparameters", "/entry/data": "NXdata"}


@pytest.mark.parametrize("name", ["v.nxs", "u.nxs"])
def test_the_nexus_file_holds_what_nxtomoproc_requires(outputs, name):
    with h5py.File(outputs[name]) as f:
        missing = [p for p in NXTOMOPROC_REQUIRED if p not in f]
        assert missing == []
        for path, cls in NX_CLASSES.items():
            assert f[path].attrs["NX_class"] == cls, path
        assert f["/entry/definition"][()] == b"NXtomoproc"
        assert f["/entry/instrument/source/probe"][()].decode() in ("neutron", "x-ray", "electron")
        d = f["/entry/data/data"]
        assert d.ndim == 3 and d.attrs["units"] == "1/cm"
        z = f["/entry/data/z"][()]
        np.testing.assert_allclose(z, np.arange(*ROWS) * PIXEL_UM)
        assert f["/entry/data/z"].attrs["units"] == "micrometer"


def _no_booleans_or_array_attributes(f):
    """What the NeXus library under nexus-tools cannot read: h5py's boolean
    enumeration anywhere, and attributes that are arrays."""
    found = []

    def visit(name, obj):
        for k, v in obj.attrs.items():
            if np.ndim(v) > 0:
                found.append(f"{name}@{k} (array)")
        if isinstance(obj, h5py.Dataset) and h5py.check_enum_dtype(obj.dtype) is not None:
            found.append(f"{name} (boolean)")
    f.visititems(visit)
    return found


@pytest.mark.parametrize("name", ["v.nxs", "u.nxs"])
def test_debians_nexus_tools_read_the_file_whole(outputs, name):
    for tool in ("nxtraverse", "nxdir"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} (Debian's nexus-tools) is not installed")
    with h5py.File(outputs[name]) as f:
        assert _no_booleans_or_array_attributes(f) == []
    walk = subprocess.run(["nxtraverse", "-f", outputs[name]], capture_output=True, text=True,
                          timeout=60)
    text = walk.stdout + walk.stderr
    assert walk.returncode == 0 and "ERROR" not in text and "cannot" not in text, text[-2000:]
    listing = subprocess.run(["nxdir", outputs[name], "-p", "/entry/*"], capture_output=True,
                             text=True, timeout=60).stdout
    for path in NXTOMOPROC_REQUIRED + ["/entry/reconstruction/parameters/rows"]:
        assert path in text and path.rsplit("/", 1)[0] in listing, path


def test_silx_finds_the_volume_and_its_axes(outputs):
    silx_io = pytest.importorskip("silx.io")
    from silx.io import nxdata

    with silx_io.open(outputs["v.nxs"]) as f:
        d = nxdata.get_default(f)
        assert d is not None and d.is_valid, getattr(d, "issues", None)
        assert d.signal.shape == (ROWS[1] - ROWS[0], 48, 48)
        assert [a.name for a in d.axes] == ["/entry/data/z", "/entry/data/y", "/entry/data/x"]


# --------------------------------------------------------------- OME-Zarr

def _read_with_ngff_zarr(path):
    node = shutil.which("node")
    if node is None or not os.path.isdir(os.path.join(NGFF, "node_modules", "@fideus-labs")):
        pytest.skip("node and tests/ngff's modules (scripts/setup-debian.sh installs them) "
                    "are not there")
    done = subprocess.run([node, os.path.join(NGFF, "read_ngff.mjs"), path], capture_output=True,
                          text=True, timeout=120, cwd=NGFF)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("name", ["v.zarr", "u.zarr"])
def test_another_ome_zarr_reader_puts_the_slab_where_its_rows_lie(outputs, name):
    seen = _read_with_ngff_zarr(outputs[name])
    level0 = seen["images"][0]
    assert level0["dims"] == ["z", "y", "x"] and level0["shape"] == [ROWS[1] - ROWS[0], 48, 48]
    assert level0["units"] == {"z": "micrometer", "y": "micrometer", "x": "micrometer"}
    assert level0["scale"]["z"] == pytest.approx(PIXEL_UM)
    assert level0["translation"]["z"] == pytest.approx(ROWS[0] * PIXEL_UM)
    assert level0["translation"]["y"] == level0["translation"]["x"] == 0
    import zarr

    stored = zarr.open_group(outputs[name], mode="r")["0"][0, 0, :]
    np.testing.assert_array_equal(seen["first_row"], stored)


# ------------------------------------------------------------------- TIFF

@pytest.mark.parametrize("name", ["v.tif", "u.tif", "v_slices", "u_slices"])
def test_tiffs_carry_imagej_calibration_that_tifffile_reads(outputs, name):
    path = outputs[name]
    files = sorted(glob.glob(os.path.join(path, "*.tif"))) if os.path.isdir(path) else [path]
    with tifffile.TiffFile(files[0]) as tf:
        ij = tf.imagej_metadata
        assert ij is not None and ij["unit"] == "micron"
        assert ij["spacing"] == pytest.approx(PIXEL_UM)
        xres = tf.pages[0].tags["XResolution"].value
        assert xres[0] / xres[1] == pytest.approx(1 / PIXEL_UM, rel=1e-6)
        if name.startswith("u"):
            meta = tf.shaped_metadata[0]
            assert (ij["cf"], ij["c0"], ij["c1"], ij["vunit"]) == (0, meta["offset"], meta["scale"],
                                                                    "1/cm")
        else:
            assert "c1" not in ij
        if not os.path.isdir(path):
            assert tf.shaped_metadata[0]["voxel_size"] == pytest.approx([PIXEL_UM] * 3)


# ----------------------------------------------------------- uint16 scale

def _unpacked(stored, attrs):
    return stored * attrs["scale_factor"] + attrs["add_offset"]


def test_uint16_scale_and_offset_are_where_cf_readers_look(outputs):
    import zarr

    with h5py.File(outputs["v.h5"]) as f:
        truth = f["/volume"][()]
    step = None
    for name, read in (("u.h5", lambda p: h5py.File(p)["/volume"]),
                       ("u.nxs", lambda p: h5py.File(p)["/entry/data/data"]),
                       ("u.zarr", lambda p: zarr.open_group(p, mode="r")["0"])):
        d = read(outputs[name])
        attrs = dict(d.attrs)
        assert d.dtype == np.uint16 and "scale_factor" in attrs and "add_offset" in attrs, name
        step = attrs["scale_factor"]
        inside = (truth > attrs["add_offset"]) & (truth < attrs["add_offset"] + 65535 * step)
        err = np.abs(_unpacked(d[()].astype(np.float64), attrs) - truth)[inside]
        assert err.max() <= 0.51 * step, name
    with h5py.File(outputs["v.h5"]) as f:
        assert "scale_factor" not in f["/volume"].attrs     # floats are not packed
        assert f["/volume"].attrs["voxel_size"] == pytest.approx([PIXEL_UM] * 3)
