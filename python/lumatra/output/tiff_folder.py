"""A folder of single-slice TIFFs, continued after a kill."""

from __future__ import annotations

import json
import os
import threading

import numpy as np

from .._shared import DIRECT_ALIGNMENT
from .encoding import EncodeBuffer
from .commit import (DirectWrites, OutputError, ResumableFolder, crc, crc_concat,
                     describe_os_error, encode_pool, fsync_dir, remove_path, store_at)
from .tiff import imagej_calibration


class TiffFolderWriter(ResumableFolder):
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

    @property
    def _rooms(self):
        """Each encoding thread's own EncodeBuffer (the stored bytes of its
        slice are on the disk before the thread takes the next)."""
        if getattr(self, "_thread_rooms", None) is None:
            self._thread_rooms = threading.local()
        return self._thread_rooms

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

    def write(self, first, block):
        """Each slice encoded, laid out and written by a thread of its own
        (the files are separate, so nothing waits on another slice): tifffile
        lays out the file with the image data on a page boundary and no data
        yet, the slice's bytes then go there directly (`DirectWrites`, the
        page cache where the file system refuses), and the file is synced.
        The band's journal line takes a CRC combined from the slices' own."""
        import tifffile

        block = self._band(first, block)
        meta = self.stored_metadata()
        calibration = imagej_calibration(self.metadata, self.encoding, block.shape[1:])

        room = self._rooms

        def one(k):
            if not hasattr(room, "buffer"):
                room.buffer = EncodeBuffer()
            part = block[k:k + 1]
            stored, clipped = self.encoding.encode(part, out=room.buffer.take(part, self.encoding))
            img, i = stored[0], first + k
            path = os.path.join(self.tmp, self.slice_name(i))
            with open(path, "wb") as f:
                offset, _ = tifffile.imwrite(
                    f, shape=img.shape, dtype=img.dtype, returnoffset=True,
                    align=DIRECT_ALIGNMENT, metadata=dict(meta, row=int(self.rows[i])),
                    photometric="minisblack", **calibration)
                f.flush()
                direct = DirectWrites(path)
                try:
                    store_at(f.fileno(), stored, [offset], direct)
                finally:
                    direct.close()
                # On the disk before the folder can have its name; synced
                # here, on the slice's thread beside the reconstruction,
                # rather than one file after another at the commit.
                os.fsync(f.fileno())
            return crc(img), clipped, img

        try:
            done = list(encode_pool().map(one, range(len(block))))
        except OSError as e:
            raise OutputError(describe_os_error(e, self.path)) from None
        self.clipped += sum(c for _, c, _ in done)
        self.journal.note(first, len(block), crc_concat([c for c, _, _ in done],
                                                        [img for _, _, img in done]))
        self._written[first:first + len(block)] = True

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
        remove_path(os.path.join(self.tmp, self.INPUTS))
        remove_path(os.path.join(self.tmp, self.RUN))
        fsync_dir(self.tmp)
