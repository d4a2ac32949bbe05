"""Single-distance phase retrieval for propagation-based phase contrast.

A weakly absorbing object placed some distance before the detector shows
bright and dark fringes at its edges; under the assumption of one material
(a fixed ratio delta/beta of the refractive index's decrement to its
absorption index), the transport-of-intensity equation gives the projected
thickness from one image: the transmission is low-pass filtered by
``1 / (1 + pi * wavelength * distance * (delta/beta) * |k|**2)`` (k in
cycles per unit length on the detector) and its logarithm taken as usual.
The result is the same kind of attenuation as without phase retrieval,
smoother and with far better contrast for soft matter; edges are softened by
the filter's width (`filter_width`).
"""

from __future__ import annotations

import math

import numpy as np


#: h * c in keV * m: the wavelength of a photon of E keV is this / E metres.
HC_KEV_M = 1.23984198e-9


#: The most one chunk of padded projections' spectra may hold; the padded
#: projections and their inverse transforms take as much again each.
CHUNK_SPECTRUM_BYTES = 64 << 20


def wavelength(energy_kev):
    if not (energy_kev > 0 and math.isfinite(energy_kev)):
        raise ValueError(f"the energy must be a positive number of keV, not {energy_kev}")
    return HC_KEV_M / energy_kev


def _check(energy_kev, distance_m, pixel_m, delta_beta):
    wavelength(energy_kev)
    for name, v in (("propagation distance", distance_m), ("pixel size", pixel_m),
                    ("delta/beta", delta_beta)):
        if not (v > 0 and math.isfinite(v)):
            raise ValueError(f"the {name} must be a positive number, not {v}")


def filter_width(energy_kev, distance_m, pixel_m, delta_beta):
    """The filter's decay length in pixels (its real-space kernel falls as
    exp(-r / width))."""
    _check(energy_kev, distance_m, pixel_m, delta_beta)
    a = math.pi * wavelength(energy_kev) * distance_m * delta_beta / pixel_m ** 2
    return math.sqrt(a) / (2.0 * math.pi)


def halo_rows(energy_kev, distance_m, pixel_m, delta_beta):
    """Rows above and below a band that its retrieval reads: where the
    filter's kernel has fallen below 1e-4 of its peak."""
    return int(math.ceil(9.0 * filter_width(energy_kev, distance_m, pixel_m, delta_beta))) + 1


def paganin(transmission, energy_kev, distance_m, pixel_m, delta_beta, threads=None):
    """Phase retrieval of transmissions (angles, rows, columns) (flat-field
    corrected, 1 in the open beam): energy in keV, sample-to-detector
    distance and detector pixel size in metres, delta/beta of the material.
    Returns the filtered transmissions (float32, same shape); their -ln is
    the projected attenuation. Each projection is padded (edge values) to
    twice its size so the filter does not wrap one side onto the other."""
    _check(energy_kev, distance_m, pixel_m, delta_beta)
    t = np.asarray(transmission, np.float32)
    if t.ndim == 2:
        return paganin(t[np.newaxis], energy_kev, distance_m, pixel_m, delta_beta, threads)[0]
    n_ang, rows, cols = t.shape
    pr = _fast_len(2 * rows)
    pc = _fast_len(2 * cols)
    a = math.pi * wavelength(energy_kev) * distance_m * delta_beta / pixel_m ** 2
    ky = np.fft.fftfreq(pr)[:, None]
    kx = np.fft.rfftfreq(pc)[None, :]
    filt = (1.0 / (1.0 + a * (kx * kx + ky * ky))).astype(np.float32)
    out = np.empty_like(t)
    top, left = (pr - rows) // 2, (pc - cols) // 2
    from scipy import fft as sfft

    from .cores import usable_cores

    workers = usable_cores() if threads is None else max(1, int(threads))
    # A few projections at a time through scipy's own threaded transforms
    # (a padded projection's spectrum is several times its size).
    chunk = max(1, min(n_ang, CHUNK_SPECTRUM_BYTES // (8 * pr * (pc // 2 + 1))))
    for a0 in range(0, n_ang, chunk):
        a1 = min(n_ang, a0 + chunk)
        padded = np.pad(t[a0:a1], ((0, 0), (top, pr - rows - top), (left, pc - cols - left)),
                        mode="edge")
        f = sfft.rfft2(padded, workers=workers)
        f *= filt
        out[a0:a1] = sfft.irfft2(f, s=(pr, pc), workers=workers)[:, top:top + rows, left:left + cols]
    return out


def _fast_len(n):
    from scipy import fft as sfft

    return sfft.next_fast_len(int(n), real=True)
