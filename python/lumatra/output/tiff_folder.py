"""A folder of single-slice TIFFs, continued after a kill."""

from __future__ import annotations

import json
import os

import numpy as np

from .commit import _fsync_dir, _remove, _ResumableFolder
from .tiff import imagej_calibration


class TiffFolderWriter(_ResumableFolder):
    """A folder of single-slice TIFFs named after the detector row
    (NAME_00042.tif), and lumatra.json with the metadata, the slices' names
    and what a continuing run must match."""

    FORMAT = "tiffs"

    def __init__(self, path, shape, metadata, rows=None, encoding=None, resume=False,
                 fingerprint=None, overwrite=False):
        self.stem = os.path.basename(path.rstrip(os.sep)) or "slice"
        rws = list(range(int(shape[0]))) if rows is None else list(rows)
        self.digits = max(5, len(str(max(rws))))
        super().__init__(path, shape, metadata, rows, encoding, resume, fingerprint, overwrite)

    def slice_name(self, i):
        return f"{self.stem}_{self.rows[i]:0{self.digits}d}.tif"

    def _create(self):
        with open(os.path.join(self.tmp, self.RUN), "w") as f:
            json.dump(self._run_description(), f)

    def _read_finished(self, folder):
        try:
            with open(os.path.join(folder, "lumatra.json")) as f:
                return json.load(f).get("run")
        except (OSError, ValueError, AttributeError):
            return None

    def _read_back(self, first, count, folder=None):
        import tifffile

        folder = folder or self.tmp
        return np.stack([tifffile.imread(os.path.join(folder, self.slice_name(i)))
                         for i in range(first, first + count)])

    def _write(self, first, block):
        import tifffile

        meta = self.stored_metadata()
        for k, img in enumerate(block):
            i = first + k
            target = os.path.join(self.tmp, self.slice_name(i))
            tifffile.imwrite(target, img, metadata=dict(meta, row=int(self.rows[i])),
                             photometric="minisblack",
                             **imagej_calibration(self.metadata, self.encoding, img.shape))
        self.journal.add(first, len(block), block)

    def _finish(self):
        rec = dict(self.stored_metadata(), rows=[int(r) for r in self.rows],
                   slices=[self.slice_name(i) for i in range(self.shape[0])],
                   run=self._run_description())
        rec["software"] = str(self.metadata.get("software") or "lumatra")
        with open(os.path.join(self.tmp, "lumatra.json"), "w") as f:
            json.dump(rec, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        self.journal.remove()
        _remove(os.path.join(self.tmp, self.INPUTS))
        _remove(os.path.join(self.tmp, self.RUN))
        _fsync_dir(self.tmp)
