"""One multi-page TIFF."""

from __future__ import annotations

import os

from .commit import OutputError, _pwrite_all, _reserve, _Writer, describe_os_error


class TiffWriter(_Writer):
    """One multi-page TIFF (BigTIFF when over 2 GB), a page per slice;
    metadata (with the scale and offset of the stored values) as JSON in the
    image description.

    tifffile lays the file out (header, pages, then the image data in one
    contiguous run); the bands then go into that run with pwrite, which for
    volumes of gigabytes is much faster than faulting in a memory map page by
    page, and reports a full disk as an error where a map would SIGBUS."""

    def __init__(self, path, shape, metadata, rows=None, encoding=None, overwrite=False):
        super().__init__(path, shape, metadata, rows, encoding, overwrite)
        import tifffile

        self.fd = None
        try:
            mm = tifffile.memmap(self.tmp, shape=self.shape, dtype=self.encoding.numpy_dtype,
                                 bigtiff=self.nbytes > 2**31 - 2**24,
                                 metadata=self.stored_metadata(), photometric="minisblack")
            self.offset = int(mm.offset)
            del mm
            self.fd = os.open(self.tmp, os.O_RDWR)
            _reserve(self.fd, os.fstat(self.fd).st_size)
        except OSError as e:
            self.abort()
            raise OutputError(describe_os_error(e, self.path)) from None
        except BaseException:  # Ctrl-C while the file was being laid out
            self.abort()
            raise
        self.slice_bytes = self.encoding.itemsize * self.shape[1] * self.shape[2]

    def _write(self, first, block):
        _pwrite_all(self.fd, block, self.offset + first * self.slice_bytes)

    def _finish(self):
        os.fsync(self.fd)
        self._close()

    def _close(self):
        fd, self.fd = getattr(self, "fd", None), None
        if fd is not None:
            os.close(fd)
