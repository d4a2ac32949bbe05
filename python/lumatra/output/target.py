"""Where an output may go: never onto, into or around an input of the run,
over an existing output only when asked, and into a folder only when the
folder is an earlier output of this tool."""

from __future__ import annotations

import os
import shutil

from .._shared import size_text
from .commit import OutputError
from .owned import owned_folder


def _hdf5_linked_files(path, datasets):
    """Files an HDF5 scan's datasets keep their data in outside the file
    (external storage, virtual datasets): inputs too."""
    try:
        import h5py

        with open(path, "rb") as fh:
            if fh.read(8) != b"\x89HDF\r\n\x1a\n":
                return []
        found = []
        with h5py.File(path, "r") as f:
            base = os.path.dirname(os.path.abspath(path))
            for name in datasets:
                if not name or name not in f:
                    continue
                d = f[name]
                if not isinstance(d, h5py.Dataset):
                    continue
                for entry in d.external or ():
                    found.append(os.path.join(base, os.fsdecode(entry[0])))
                if d.is_virtual:
                    for vs in d.virtual_sources():
                        if vs.file_name != ".":
                            found.append(os.path.join(base, vs.file_name))
        return found
    except Exception:  # an unreadable file is the reader's to report
        return []


def scan_inputs(source):
    """Every file and folder a scan (a ScanSource) reads: the scan, TIFF
    flats and darks, a file of angles, files an HDF5 scan links to."""
    from .. import scan as _scan

    paths = [source.path]
    kind = _scan.guess_kind_safe(source)
    if kind == "tiff":
        paths += [p for p in (source.flats, source.darks, source.theta) if p]
    elif source.theta and not source.theta.startswith("/") and os.path.isfile(source.theta):
        paths.append(source.theta)
    if kind in ("hdf5", "sinogram") and os.path.isfile(source.path):
        paths += _hdf5_linked_files(source.path, (source.data, source.flats, source.darks))
    return [p for p in paths if p]


class _Protected:
    """The inputs as the file system resolves them: real paths of files and
    folders (with everything inside the folders) and the identities of the
    files, so a hard link to an input is known too."""

    def __init__(self, inputs):
        self.files, self.dirs, self.ids = set(), set(), {}
        for p in inputs:
            if not p or not os.path.lexists(p):
                continue
            real = os.path.realpath(p)
            if os.path.isdir(real):
                self.dirs.add(real)
                for root, dirs, files in os.walk(real, followlinks=False):
                    for n in dirs + files:
                        self._add_file(os.path.join(root, n))
            else:
                self._add_file(p)

    def _add_file(self, p):
        real = os.path.realpath(p)
        if os.path.isdir(real):
            self.dirs.add(real)
            return
        self.files.add(real)
        try:
            st = os.stat(real)
            self.ids[(st.st_dev, st.st_ino)] = real
        except OSError:
            pass

    def conflict(self, out):
        """Why `out` may not be written, or None."""
        real = os.path.realpath(out)
        here = real + os.sep if real != os.sep else real
        if real in self.files or real in self.dirs:
            return f"the output {out} is an input of this run; it is never overwritten"
        try:
            st = os.stat(real)
            if (st.st_dev, st.st_ino) in self.ids:
                return (f"the output {out} is an input of this run (the same file as "
                        f"{self.ids[(st.st_dev, st.st_ino)]}); it is never overwritten")
        except OSError:
            pass
        for p in sorted(self.files | self.dirs):
            if p.startswith(here):
                return (f"the output {out} contains the input {p}; "
                        "inputs are never overwritten or removed")
        for d in sorted(self.dirs):
            if real.startswith(d + os.sep):
                return (f"the output {out} lies inside the input folder {d}; "
                        "write it somewhere else")
        return None


def check_target(path: str, inputs, overwrite: bool, resume: bool = False):
    """Refuses an output that is, contains or lies inside one of the inputs
    (whatever --overwrite says), one that exists without --overwrite (or
    --resume), a folder that holds anything but an earlier output of this
    tool, and one whose folder is missing."""
    path = path.rstrip(os.sep) or path
    why = _Protected(inputs).conflict(path)
    if why:
        raise OutputError(why)
    if os.path.lexists(path) and not resume:
        if not overwrite:
            raise OutputError(f"{path} exists (give --overwrite to replace it)")
        if os.path.isdir(path) and not os.path.islink(path):
            why = owned_folder(path)
            if why:
                raise OutputError(f"{path} is a folder that --overwrite does not replace: {why}")
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise OutputError(f"the folder {parent} for the output does not exist")
    if not os.access(parent, os.W_OK):
        raise OutputError(f"cannot write in the folder {parent}")


def check_space(path: str, nbytes: int):
    parent = os.path.dirname(os.path.abspath(path.rstrip(os.sep) or path))
    usage = shutil.disk_usage(parent)
    if usage.total == 0:
        # /proc, /sys and their kind report no room at all: they hold no files.
        raise OutputError(f"cannot write {path}: {parent} is on a file system that holds no "
                          "files (as /proc and /sys)")
    free = usage.free
    if nbytes > free:
        raise OutputError(f"no space left on device: {path} needs {size_text(nbytes)}, "
                          f"{size_text(free)} free in {parent}")
