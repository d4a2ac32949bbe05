"""Small helpers more than one module of the package uses, in one room at
the bottom of the house (it imports nothing of the package), so that no
module reaches into another's private names for them."""


def size_text(n):
    """A byte count as people read it: '512 B', '3.82 MB', '12.2 GB'
    (powers of 1000)."""
    for unit in ("B", "kB", "MB", "GB", "TB"):
        if abs(n) < 1000 or unit == "TB":
            return f"{n:.3g} {unit}" if unit != "B" else f"{n} B"
        n /= 1000.0


def range_text(r):
    """A (start, stop, step) range as the command line writes it: '4:12',
    ':8', '0:100:2'."""
    return ":".join("" if v is None else str(v) for v in r)


# The alignment direct (O_DIRECT) file writes need of their buffers, file
# offsets and lengths: the page size, which covers every disk's block.
DIRECT_ALIGNMENT = 4096


def aligned_empty(shape, dtype):
    """numpy.empty whose data begin on a DIRECT_ALIGNMENT boundary, so the
    writers can hand them to the disk directly (numpy's own large arrays
    begin 16 bytes past a page, behind malloc's header)."""
    import numpy as np

    dtype = np.dtype(dtype)
    shape = tuple(int(s) for s in (shape if isinstance(shape, (tuple, list)) else (shape,)))
    n = dtype.itemsize
    for s in shape:
        n *= s
    raw = np.empty(n + DIRECT_ALIGNMENT, np.uint8)
    skip = (-raw.ctypes.data) % DIRECT_ALIGNMENT
    return raw[skip:skip + n].view(dtype).reshape(shape)
