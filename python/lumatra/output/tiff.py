"""One multi-page TIFF."""

from __future__ import annotations

import os

from .commit import DirectWrites, OutputError, Writer, describe_os_error, reserve, store_at


def imagej_calibration(metadata, encoding, shape):
    """tifffile's keywords for ImageJ's calibration of a stack: the voxel's
    size (XResolution and YResolution in pixels per unit, the slice spacing
    and the unit in an ImageJ description, which Fiji and tifffile's
    imagej_metadata read) and, for uint16, the straight line from stored
    values to attenuation (ImageJ's "cf=0, c0, c1, vunit"). The run's own
    JSON description follows it, where tifffile reads it as the series'
    metadata."""
    import tifffile

    voxel = metadata.get("voxel_size") or (1.0, 1.0, 1.0)
    z, y, x = (float(v) for v in voxel)
    unit = "micron" if metadata.get("voxel_unit") == "micrometer" else "element"
    extra = {}
    if encoding.dtype == "uint16":
        units = str(metadata.get("units", ""))
        extra = dict(cf=0, c0=float(encoding.offset), c1=float(encoding.scale),
                     vunit="1/cm" if units.startswith("1/cm") else "1/pixel")
    axes = "ZYX" if len(shape) == 3 else "YX"
    desc = tifffile.imagej_description(tuple(shape), axes=axes, spacing=z, unit=unit, **extra)
    return {"description": desc, "resolution": (1.0 / x, 1.0 / y), "resolutionunit": 1}


class TiffWriter(Writer):
    """One multi-page TIFF (BigTIFF when over 2 GB), a page per slice;
    ImageJ's calibration (`imagej_calibration`) in the first image
    description, the metadata (with the scale and offset of the stored
    values) as JSON in the second.

    tifffile lays the file out (header, pages, then the image data in one
    contiguous run); the bands then go into that run with pwrite, which for
    volumes of gigabytes is much faster than faulting in a memory map page by
    page, and reports a full disk as an error where a map would SIGBUS."""

    def __init__(self, path, shape, metadata, rows=None, encoding=None, overwrite=False):
        super().__init__(path, shape, metadata, rows, encoding, overwrite)
        import tifffile

        self.fd = self.direct = None
        try:
            mm = tifffile.memmap(self.tmp, shape=self.shape, dtype=self.encoding.numpy_dtype,
                                 bigtiff=self.nbytes > 2**31 - 2**24,
                                 metadata=self.stored_metadata(), photometric="minisblack",
                                 **imagej_calibration(self.metadata, self.encoding, self.shape))
            self.offset = int(mm.offset)
            del mm
            self.fd = os.open(self.tmp, os.O_RDWR)
            reserve(self.fd, os.fstat(self.fd).st_size)
            # tifffile aligns the image data to the page, so whole slices of
            # a page's multiple of bytes go to the disk directly.
            self.direct = DirectWrites(self.tmp)
        except OSError as e:
            self.abort()
            raise OutputError(describe_os_error(e, self.path)) from None
        except BaseException:  # Ctrl-C while the file was being laid out
            self.abort()
            raise
        self.slice_bytes = self.encoding.itemsize * self.shape[1] * self.shape[2]

    def _write(self, first, block):
        pos = self.offset + first * self.slice_bytes
        store_at(self.fd, block, [pos + k * self.slice_bytes for k in range(len(block))],
                 self.direct)

    def _finish(self):
        os.fsync(self.fd)
        self._close()

    def _close(self):
        direct, self.direct = getattr(self, "direct", None), None
        if direct is not None:
            direct.close()
        fd, self.fd = getattr(self, "fd", None), None
        if fd is not None:
            os.close(fd)
