"""What this tool made: a finished folder output, or the unfinished copy a
run grows, recognised by the tool's own record in it and holding nothing
the tool did not write. --overwrite and --resume touch nothing else."""

from __future__ import annotations

import json
import os
import re

_SLICE_NAME = re.compile(r"^.+_(\d+)\.tif$")
_ZARR_KEY = re.compile(r"^(\d+|\.zarray|\.zattrs|\.zgroup)$")


def owned_folder(path):
    """None when `path` is a folder this tool wrote (per-slice TIFF with its
    record, or an OME-Zarr store with its record) and holds nothing else;
    otherwise what makes it someone else's."""
    try:
        names = os.listdir(path)
    except OSError as e:
        return f"it cannot be listed ({e.strerror})"
    if "lumatra.json" in names:
        try:
            with open(os.path.join(path, "lumatra.json")) as f:
                rec = json.load(f)
            ours = str(rec.get("software", "")).startswith("lumatra")
        except (OSError, ValueError, AttributeError):
            ours = False
        if not ours:
            return "its lumatra.json is not a record of this tool"
        listed = set(rec.get("slices") or ())
        # Records older than the list of slices name their rows instead.
        rows = set() if listed else {int(r) for r in rec.get("rows") or ()}
        for n in names:
            if n == "lumatra.json" or n in listed:
                continue
            m = _SLICE_NAME.match(n)
            if not (m and int(m.group(1)) in rows):
                return f"it holds {n}, which this tool did not write"
        return None
    if ".zgroup" in names and ".zattrs" in names:
        try:
            with open(os.path.join(path, ".zattrs")) as f:
                attrs = json.load(f)
            ours = isinstance(attrs.get("lumatra"), dict)
        except (OSError, ValueError, AttributeError):
            ours = False
        if not ours:
            return "it is a Zarr store this tool did not write"
        for root, dirs, files in os.walk(path):
            for n in dirs + files:
                if not _ZARR_KEY.match(n):
                    return f"it holds {os.path.relpath(os.path.join(root, n), path)}, which this tool did not write"
        return None
    if not names:
        return None
    return f"it holds {sorted(names)[0]} and is not an output of this tool"


# What an unfinished copy holds besides a format's own files: the run's
# description, the journal of complete bands, the checksums of the data read.
PARTIAL_FILES = (".lumatra-run.json", ".lumatra-progress", ".lumatra-inputs")
# zarr writes a chunk under such a name and renames it; a kill can leave one.
_ZARR_TEMP = re.compile(r"^(\d+|\.zarray|\.zattrs|\.zgroup)\.[0-9a-f]{32}\.partial$")


def owned_partial(path, fmt):
    """None when `path` is an unfinished copy this tool began for an output
    of format `fmt` ("tiffs" or "zarr") and holds nothing else; otherwise
    what makes it someone else's."""
    try:
        names = os.listdir(path)
    except OSError as e:
        return f"it cannot be listed ({e.strerror})"
    for n in PARTIAL_FILES:
        if n in names and not os.path.isfile(os.path.join(path, n)):
            return f"its {n} is not a file"
    if fmt == "zarr":
        try:
            with open(os.path.join(path, ".zattrs")) as f:
                attrs = json.load(f)
            ours = isinstance(attrs.get("lumatra_run") or attrs.get("lumatra"), dict)
        except (OSError, ValueError, AttributeError):
            ours = False
        if not ours:
            return "it holds no run of this tool"
        for root, dirs, files in os.walk(path):
            for n in dirs + files:
                if not (_ZARR_KEY.match(n) or _ZARR_TEMP.match(n)
                        or (root == path and n in PARTIAL_FILES)):
                    rel = os.path.relpath(os.path.join(root, n), path)
                    return f"it holds {rel}, which this tool did not write"
        return None
    if ".lumatra-run.json" not in names and "lumatra.json" not in names:
        return "it holds no run of this tool"
    for n in names:
        if n in PARTIAL_FILES or n == "lumatra.json" or _SLICE_NAME.match(n):
            if os.path.isdir(os.path.join(path, n)):
                return f"its {n} is a folder"
            continue
        return f"it holds {n}, which this tool did not write"
    return None
