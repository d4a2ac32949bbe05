"""Draws the pictures of docs/corrections.md from synthetic data:

    LUMATRA_LIB=build/libLumatraIDL.so PYTHONPATH=python /usr/bin/python3 scripts/correction_pictures.py docs/images

Each picture is a row of slices with one display window, labelled below.
"""

import math
import os
import sys

import numpy as np
from PIL import Image, ImageDraw

import lumatra
import lumatra.phantom as ph
from lumatra import correct as K
from lumatra import phase as P
from lumatra import rotation as R
from lumatra import stripes as ST


def strip(images, labels, path, lo=None, hi=None, side=200):
    if lo is None:
        lo, hi = np.percentile(images[0], [1, 99])
    tiles = []
    for im in images:
        g = np.clip((np.asarray(im) - lo) / (hi - lo) * 255, 0, 255).astype(np.uint8)
        tiles.append(Image.fromarray(g).resize((side, side), Image.BILINEAR))
    sheet = Image.new("L", (len(tiles) * (side + 6) + 6, side + 30), 0)
    draw = ImageDraw.Draw(sheet)
    for k, (t, text) in enumerate(zip(tiles, labels)):
        sheet.paste(t, (6 + k * (side + 6), 6))
        draw.text((8 + k * (side + 6), side + 12), text, fill=255)
    sheet.save(path)
    print(path)


def recon(s, theta, center, **kw):
    return lumatra.reconstruct(s, theta, center, planning="estimate", **kw)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    n, n_ang = 192, 240
    theta = np.arange(n_ang) * np.pi / n_ang
    p = ph.asymmetric(80)
    sino = (ph.sinogram(p, theta, n, n / 2) / 80).astype(np.float32)
    truth = recon(sino, theta, n / 2)
    lo, hi = np.percentile(truth, [1, 99])

    # A dead element: clipped to the floor, or repaired.
    t = np.exp(-sino)[np.newaxis].copy()
    t[0, :, 70] = 0.0
    clipped, repaired = K.clip_invalid(t), K.repair_invalid(t)
    strip([recon(-np.log(clipped[0]), theta, n / 2), recon(-np.log(repaired[0]), theta, n / 2)],
          ["dead element, clipped", "repaired (default)"], os.path.join(folder, "invalid.png"), lo, hi)

    # Stripes: two elements with their own gain and offset, one only for a third of the scan.
    striped = sino.copy()
    striped[:, 60] += 0.05
    striped[:, 120] *= 1.05
    striped[80:160, 100] += 0.08
    images = [recon(striped, theta, n / 2)]
    for m in ST.METHODS:
        images.append(recon(ST.remove_stripes(striped[np.newaxis].copy(), m)[0], theta, n / 2))
    strip(images, ["stripes"] + list(ST.METHODS), os.path.join(folder, "stripes.png"), lo, hi)

    # Phase contrast: edge fringes of a weak object, and the retrieved thickness.
    energy, distance, pixel, db = 20.0, 0.4, 1e-6, 400.0
    lam = P.wavelength(energy)
    rows = 16
    thick = np.repeat(sino[:, np.newaxis, :], rows, axis=1) * 1e-3  # weakly absorbing
    # Contrast transfer of free-space propagation, to first order in the phase.
    a = math.pi * lam * distance * db / pixel ** 2
    kx = np.fft.rfftfreq(n)[None, None, :]
    f = np.fft.rfft(thick, axis=-1) * (1 + a * kx * kx)
    fringes = np.exp(-np.fft.irfft(f, n, axis=-1)).astype(np.float32)
    retrieved = -np.log(P.paganin(fringes, energy, distance, pixel, db))
    raw_slice = recon(-np.log(fringes[:, rows // 2]), theta, n / 2)
    ret_slice = recon(retrieved[:, rows // 2], theta, n / 2)
    strip([raw_slice, ret_slice], ["with edge fringes", "phase retrieved"],
          os.path.join(folder, "phase.png"), *np.percentile(ret_slice, [1, 99]))

    # Half acquisition: the joined scan beside a full-detector twin.
    nd, axis, na = 160, 20.5, 720
    th = np.arange(na) * 2 * np.pi / na
    big = ph.shepp_logan(128)
    s = (ph.sinogram(big, th, nd, axis) / 128).astype(np.float32)
    j = R.join_half_acquisition(s, th, axis)
    w = j.sinograms.shape[-1]
    half = recon(j.sinograms, j.theta, j.center)
    twin = recon((ph.sinogram(big, th, w, j.center) / 128).astype(np.float32), th, j.center)
    kept = recon(s, th, axis, size=w)
    lo2, hi2 = np.percentile(twin, [1, 99])
    strip([kept, half, twin], ["half acq., not joined", "joined", "full-detector twin"],
          os.path.join(folder, "half_acquisition.png"), lo2, hi2)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/images")
