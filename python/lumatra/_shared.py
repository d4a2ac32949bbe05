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
