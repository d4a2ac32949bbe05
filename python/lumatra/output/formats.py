"""The formats by name, the writer for each, and what a folder output was
begun with."""

from __future__ import annotations

import json
import os

from .commit import OutputError, ResumableFolder, resumable_temp_name
from .encoding import CHUNK_DEPTH, Encoding
from .hdf5 import Hdf5Writer, NexusWriter
from .ome_zarr import ZarrWriter, chunk_shape, pyramid_shapes
from .tiff import TiffWriter
from .tiff_folder import TiffFolderWriter

FORMATS = ("tiff", "tiffs", "hdf5", "nexus", "zarr")
RESUMABLE = ("tiffs", "zarr")
#: The ends of a name that say its format, the first the one to give (a
#: folder of slices, "tiffs", has none).
SUFFIXES = {"tiff": (".tif", ".tiff"), "hdf5": (".h5", ".hdf5", ".hdf"), "nexus": (".nxs",),
            "zarr": (".zarr",)}


def choose_format(path: str, fmt: str | None = None) -> str:
    """tiff (one multi-page file), tiffs (a folder of one file per slice),
    hdf5, nexus or zarr (OME-Zarr), from the flag if given, else from the
    name: .tif/.tiff, .h5/.hdf5, .nxs, .zarr, or a name ending in a slash or
    without a suffix (a folder)."""
    if fmt:
        if fmt not in FORMATS:
            raise OutputError(f"unknown output format {fmt!r} (one of {', '.join(FORMATS)})")
        return fmt
    low = path.lower().rstrip(os.sep)
    for name, suffixes in SUFFIXES.items():
        if low.endswith(suffixes):
            return name
    if path.endswith(os.sep) or os.path.isdir(path) or not os.path.splitext(path)[1]:
        return "tiffs"
    raise OutputError(f"cannot tell the output format from the name {path} (use "
                      f"{', '.join(s[0] for s in SUFFIXES.values())}, a folder name, or "
                      "--output-format)")


def writer_memory(fmt, shape, encoding=None):
    """Bytes a writer holds beside the bands it is handed: an OME-Zarr
    store's chunk rows not yet complete and slices awaiting their pair on
    every level, and the few slices encoded at a time for a stored type other
    than float32."""
    enc = encoding or Encoding()
    slice_values = int(shape[1]) * int(shape[2])
    total = 0 if enc.dtype == "float32" else CHUNK_DEPTH * slice_values * (enc.itemsize + 8)
    if fmt == "zarr":
        for s in pyramid_shapes(shape):
            cz = chunk_shape(s, enc.itemsize)[0]
            # Chunk rows not yet complete (float32 until they are stored) and
            # the slices a band makes of the level above.
            total += 2 * cz * s[1] * s[2] * 4 + 2 * s[1] * s[2] * 4
    return total


def make_writer(path, fmt, shape, metadata, rows=None, dataset="/volume", encoding=None,
                resume=False, fingerprint=None, overwrite=False, voxel=None, unit=None,
                min_side=256):
    if resume and fmt not in RESUMABLE:
        raise OutputError(f"--resume needs a Zarr store or a folder of slices, not {fmt}")
    if fmt == "tiff":
        return TiffWriter(path, shape, metadata, rows, encoding, overwrite)
    if fmt == "tiffs":
        return TiffFolderWriter(path, shape, metadata, rows, encoding, resume, fingerprint,
                                overwrite)
    if fmt == "hdf5":
        return Hdf5Writer(path, shape, metadata, rows, dataset, encoding, overwrite)
    if fmt == "nexus":
        return NexusWriter(path, shape, metadata, rows, encoding, voxel, unit, overwrite)
    if fmt == "zarr":
        return ZarrWriter(path, shape, metadata, rows, encoding, resume, fingerprint, overwrite,
                          voxel, unit, min_side)
    raise OutputError(f"unknown output format {fmt!r}")


def recorded_encoding(path, fmt):
    """The Encoding an unfinished (or finished) folder output at `path` was
    begun with, or None."""
    run = None
    for folder in (resumable_temp_name(path), path.rstrip(os.sep)):
        if not os.path.isdir(folder):
            continue
        try:
            if fmt == "zarr":
                with open(os.path.join(folder, ".zattrs")) as f:
                    attrs = json.load(f)
                run = attrs.get("lumatra_run") or (attrs.get("lumatra") or {}).get("run")
            else:
                name = os.path.join(folder, ResumableFolder.RUN)
                if os.path.exists(name):
                    with open(name) as f:
                        run = json.load(f)
                else:
                    with open(os.path.join(folder, "lumatra.json")) as f:
                        run = json.load(f).get("run")
            rng = run.get("range")
            return Encoding(run["dtype"], run["scale"], run["offset"],
                            tuple(rng) if rng else None)
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            continue
    return None


def record_path(path):
    """Where the run's record goes beside the output: OUT.log.json."""
    return path.rstrip(os.sep) + ".log.json"
