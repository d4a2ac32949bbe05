"""Pictures of a volume for a person: the three cuts written beside an output
and the contact sheet of an axis search, in one display window each."""

from __future__ import annotations

import os

import numpy as np

from .commit import OutputError, Sidecar, describe_os_error, remove_path, temp_name
from .encoding import inside_circle



def window(image, low=0.5, high=99.5):
    """Display range: the low and high percentiles of the finite pixels
    inside the reconstruction circle (outside it there is nothing measured)."""
    img = np.asarray(image, dtype=np.float32)
    vals = img[inside_circle(img.shape) & np.isfinite(img)]
    if vals.size == 0:
        return 0.0, 1.0
    lo, hi = np.percentile(vals, [low, high])
    if not hi > lo:
        hi = lo + 1.0
    return float(lo), float(hi)


def to_uint8(image, lo, hi):
    img = np.nan_to_num(np.asarray(image, np.float32), nan=lo)
    return np.clip(np.rint((img - lo) * (255.0 / (hi - lo))), 0, 255).astype(np.uint8)


def _png(image8, min_height=0):
    from PIL import Image

    im = Image.fromarray(np.ascontiguousarray(image8), mode="L")
    if min_height and im.height < min_height:
        im = im.resize((im.width, min_height), Image.NEAREST)
    return im


def write_png(path, image8, min_height=0):
    """An 8-bit greyscale PNG, written whole or not at all. Images fewer
    than `min_height` rows tall (a cut through a few slices) are stretched
    so they can be seen."""
    im = _png(image8, min_height)
    tmp = temp_name(path)
    try:
        im.save(tmp, format="PNG")
        os.replace(tmp, path)
    except OSError as e:
        remove_path(tmp)
        raise OutputError(describe_os_error(e, path)) from None


def preview_paths(path):
    """Where the previews of `path` go: beside it, OUT.xy.png (the middle
    slice), OUT.xz.png and OUT.yz.png (cuts through the volume's centre),
    OUT the whole output name as its record's (OUT.log.json): vol.tif and
    vol.zarr in one folder then keep apart, and so do their previews."""
    base = path.rstrip(os.sep) or path
    return {cut: f"{base}.{cut}.png" for cut in ("xy", "xz", "yz")}


class PreviewCollector:
    """Keeps what the previews need while bands go past: the middle slice
    and the centre row and column of every slice."""

    def __init__(self, shape):
        n, n1, n2 = shape
        self.mid = n // 2
        self.xy = None
        self.xz = np.zeros((n, n2), np.float32)  # row n1//2 of every slice
        self.yz = np.zeros((n, n1), np.float32)  # column n2//2 of every slice

    def add(self, first, block):
        k = len(block)
        self.xz[first:first + k] = block[:, block.shape[1] // 2, :]
        self.yz[first:first + k] = block[:, :, block.shape[2] // 2]
        if first <= self.mid < first + k:
            self.xy = np.array(block[self.mid - first])

    def sidecars(self, path):
        """The three previews as files that appear with the volume, and the
        display window they share."""
        lo, hi = window(self.xy)
        paths = preview_paths(path)
        tall = min(64, self.xy.shape[0])
        images = {"xy": (self.xy, 0), "xz": (self.xz, tall), "yz": (self.yz, tall)}

        def writer(img, height):
            return lambda tmp: _png(to_uint8(img, lo, hi), height).save(tmp, format="PNG")

        return [Sidecar(paths[c], writer(*images[c])) for c in ("xy", "xz", "yz")], (lo, hi)

    def write(self, path):
        cars, window_ = self.sidecars(path)
        for s in cars:
            s.prepare()
        for s in cars:
            s.install()
        return preview_paths(path), window_


def contact_sheet_png(result, path, thumb=192, columns=6):
    """A PNG of every candidate slice of an axis search (a CenterResult),
    labelled with its centre and value, the chosen one framed; one display
    window for all."""
    from PIL import Image, ImageDraw

    imgs = result.images
    lo, hi = window(imgs[int(np.argmin(result.values))])
    n = len(imgs)
    cols = min(columns, n)
    rows = (n + cols - 1) // cols
    label_h = 26
    head_h = 22
    sheet = Image.new("L", (cols * (thumb + 4) + 4, head_h + rows * (thumb + label_h + 4) + 4), 0)
    draw = ImageDraw.Draw(sheet)
    draw.text((6, 5), f"row {result.row}: {result.coarse_method} {result.coarse:.2f}, "
                      f"chosen {result.center:.2f} (framed); score: lower is sharper",
              fill=255)
    best = int(np.argmin(np.abs(result.candidates - result.center)))
    for k, im in enumerate(imgs):
        r, c = divmod(k, cols)
        x = 4 + c * (thumb + 4)
        y = head_h + 4 + r * (thumb + label_h + 4)
        t = Image.fromarray(to_uint8(im, lo, hi), mode="L").resize((thumb, thumb), Image.BILINEAR)
        sheet.paste(t, (x, y))
        if k == best:
            draw.rectangle([x - 2, y - 2, x + thumb + 1, y + thumb + 1], outline=255, width=2)
        draw.text((x + 2, y + thumb + 2), f"c={result.candidates[k]:.2f}", fill=255)
        draw.text((x + 2, y + thumb + 13), f"score {result.values[k]:.5g}", fill=200)
    tmp = temp_name(path)
    try:
        sheet.save(tmp, format="PNG")
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
