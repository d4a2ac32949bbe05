"""How the pixel-mean filter's window was chosen: candidate windows over the
detector's spectrum continued above its Nyquist frequency, each sample times
the pixel's response sinc(kx) sinc(ky), against iradon on all three sources.

    /usr/bin/python3 bench/accuracy/pixel_mean_window.py [--windows 0.2:0.8,0.25:0.75]
        [--no-box] [--json FILE]

A window FLAT:REACH is 1 up to FLAT cycles per element and a raised cosine
down to 0 at REACH (the library's `pixelmean` is 0.2:0.8). Each candidate is
made the long way round, so that any window can be tried without building
the library: the sinogram with a zero between elements (twice the values),
each row filtered by window(k) sinc(k cos t) sinc(k sin t) (`--no-box`: the
window alone), the engine's `ramp` on that detector of half elements, the
slice sampled at the original pixels (the samples above the detector's
Nyquist frequency fold back as the pixel grid folds them;
python/tests/test_agreement.py holds the library's filter to this
construction). A window that does not reach zero well before 1 cycle per
element lets in the copy of the zero frequency there: Butterworth windows
(no compact support) gave errors tens of times iradon's.

Sources as finer_grid.py makes them (odd detectors): the analytic
Shepp-Logan and asymmetric phantoms at 511 x 360, ctsim's Shepp-Logan and
Herman at 367 x 360 and 727 x 720, the pydicom CT slices at 185 and 601
elements and 720 views. Per candidate and source: exact RMSE and noise (one
Poisson draw, 1e4 counts per ray, minus the exact slice) as ratios to
iradon's, and the edge width on the asymmetric phantom; then the worst
ratio of each over the sources.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _load import require_lumatra, append_json  # noqa: E402

PAD = 24  # half elements either side, so that the filtered rows keep their tails


def window(flat, reach):
    def w(k):
        t = (np.clip(k, flat, reach) - flat) / (reach - flat)
        return np.where(k <= flat, 1.0, np.where(k >= reach, 0.0, 0.5 * (1 + np.cos(np.pi * t))))
    return w


def long_way_round(lum, sino, theta, response, center=None):
    """The slice of `response(k, theta)` over the continued spectrum, made at
    half elements on a grid of half the pixel and sampled at the pixels: the
    conventional grid of the detector's side, axis at `center` (default
    n_det // 2)."""
    n_ang, n = sino.shape
    center = n // 2 if center is None else center
    fine = np.zeros((n_ang, 2 * n - 1))
    fine[:, ::2] = 2 * sino  # twice the values: the element is half as long
    fine = np.pad(fine, ((0, 0), (PAD, PAD)))
    length = 1 << int(np.ceil(np.log2(2 * fine.shape[1])))
    k = np.abs(2 * np.fft.fftfreq(length))  # cycles per element
    spectra = np.fft.fft(fine, length, axis=1)
    for row, t in zip(spectra, theta):
        row *= response(k, t)
    fine = np.fft.ifft(spectra, axis=1).real[:, :fine.shape[1]]
    img = lum.reconstruct(fine.astype(np.float32), theta, center=2 * center + PAD, size=2 * n,
                          filter="ramp", planning="estimate")
    first = n % 2  # the fine grid's pixel on the axis is n, the slice's n // 2
    return 2 * img[first::2, first::2]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--windows", default="0.3:0.7,0.25:0.7,0.2:0.75,0.25:0.75,0.24:0.74,0.26:0.72,"
                                         "0.2:0.8,0.15:0.85")
    ap.add_argument("--no-box", action="store_true", help="the window alone, without the pixel's response")
    ap.add_argument("--json", default=None)
    a = ap.parse_args()
    from skimage.transform import iradon
    import finer_grid as fg
    lum = require_lumatra()
    candidates = []
    for item in a.windows.split(","):
        flat, reach = (float(v) for v in item.split(":"))
        w = window(flat, reach)
        if a.no_box:
            candidates.append((item, lambda k, t, w=w: w(k)))
        else:
            candidates.append((item, lambda k, t, w=w: w(k) * np.sinc(k * np.cos(t)) * np.sinc(k * np.sin(t))))
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for label, sino, ref, m, theta, noisy in fg.sources(tmp):
            deg = np.degrees(theta)
            ir, ir_noisy = iradon(sino.T, theta=deg), iradon(noisy.T, theta=deg)
            rms = lambda u, v: float(np.sqrt(np.mean((u[m] - v[m]) ** 2)))  # noqa: E731
            exact0, noise0 = rms(ir, ref), rms(ir_noisy, ir)
            print(f"# {label}: iradon {exact0:.5g}, its noise {noise0:.5g}", flush=True)
            for name, response in candidates:
                img = long_way_round(lum, sino, theta, response)
                img_noisy = long_way_round(lum, noisy, theta, response)
                r = dict(source=label, window=name, exact_over_iradon=rms(img, ref) / exact0,
                         noise_over_iradon=rms(img_noisy, img) / noise0)
                if "asymmetric" in label:
                    r["edge"], r["iradon_edge"] = float(fg.edge(img)), float(fg.edge(ir))
                rows.append(r)
                print(f"   {name:10s} exact {r['exact_over_iradon']:.3f} x iradon's, noise "
                      f"{r['noise_over_iradon']:.3f} x" + (f", edge {r['edge']:.2f} (iradon {r['iradon_edge']:.2f})"
                                                         if "edge" in r else ""), flush=True)
    print("worst over the sources (exact / noise, ratios to iradon):")
    for name, _ in candidates:
        mine = [r for r in rows if r["window"] == name]
        print(f"   {name:10s} {max(r['exact_over_iradon'] for r in mine):.3f} / "
              f"{max(r['noise_over_iradon'] for r in mine):.3f}")
    append_json(a.json, rows)


if __name__ == "__main__":
    main()
