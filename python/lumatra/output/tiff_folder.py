"""A folder of single-slice TIFFs, continued after a kill."""

from __future__ import annotations

import json
import os

import numpy as np

from .commit import (_encode_pool, _fsync_dir, _remove, _ResumableFolder, crc, crc_concat,
                     start_writeback)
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
        calibration = imagej_calibration(self.metadata, self.encoding, block.shape[1:])

        def one(k):
            # A file and the CRC of its bytes per thread: the files are
            # separate, so their writes into the page cache run side by
            # side, and the band's CRC is combined from the slices' own.
            i = first + k
            with open(os.path.join(self.tmp, self.slice_name(i)), "wb") as f:
                tifffile.imwrite(f, block[k], metadata=dict(meta, row=int(self.rows[i])),
                                 photometric="minisblack", **calibration)
                f.flush()
                start_writeback(f.fileno(), 0, 0)
            return crc(block[k])

        crcs = list(_encode_pool().map(one, range(len(block))))
        self.journal.note(first, len(block), crc_concat(crcs, block))

    def _finish(self):
        rec = dict(self.stored_metadata(), rows=[int(r) for r in self.rows],
                   slices=[self.slice_name(i) for i in range(self.shape[0])],
                   run=self._run_description())
        rec["software"] = str(self.metadata.get("software") or "lumatra")
        with open(os.path.join(self.tmp, "lumatra.json"), "w") as f:
            json.dump(rec, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        # The slices' bytes on the disk before the folder has its name (their
        # writeback began as each was written, so this mostly finds it done).
        for i in range(self.shape[0]):
            fd = os.open(os.path.join(self.tmp, self.slice_name(i)), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        self.journal.remove()
        _remove(os.path.join(self.tmp, self.INPUTS))
        _remove(os.path.join(self.tmp, self.RUN))
        _fsync_dir(self.tmp)
