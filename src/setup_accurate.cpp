// Set-up of the accurate mode: its geometry (derive_accurate) and tables
// (tables_accurate), beside its spreading in spread_accurate.cpp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fftw3.h>

#include "catalogues.h"
#include "fft_plans.h"
#include "prolate.h"
#include "setup.h"

namespace lumatra {

// Projections are filtered linearly on a padded length P (at least twice the
// detector) with the sampled spatial-domain ramp, which gets the zero and the
// low frequencies right; a window of Q elements round the axis is then
// transformed and gridded, zero frequency and Nyquist included, with the
// kernel read by linear interpolation and the cells taken cyclically. The
// deapodisation is the kernel's own transform, computed by quadrature, so
// any grid size serves. See docs/accuracy.md for the measurements behind
// every default.

namespace {

// The finest step, in fractions of a cell, of the table of whole footprint
// rows (see tables_accurate).
constexpr int32_t kMaxFootprintSteps = 8192;
// The finest profile of the designed kernel evaluated term by term.
constexpr int32_t kExactProfileIntervals = 1 << 16;


// The catalogue kernel at distance d (grid cells) from its centre, 1 there.
double kernel_at(const pswf_struct *k, double d, double half_width) {
    const double x = d / half_width;
    if (x >= 1.0) return 0.0;
    return legendre(k->nt, k->coefs, x) / legendre(k->nt, k->coefs, 0.0);
}

// Nodes and weights of n-point Gauss-Legendre quadrature on [a, b].
void gauss_legendre(int n, double a, double b, std::vector<double> *x, std::vector<double> *w) {
    x->assign(std::size_t(n), 0.0);
    w->assign(std::size_t(n), 0.0);
    for (int i = 0; i < n; i++) {
        double z = std::cos(3.141592653589793 * (i + 0.75) / (n + 0.5)), dp = 1.0;
        for (int it = 0; it < 100; it++) {
            double p0 = 1.0, p1 = z;
            for (int k = 2; k <= n; k++) {
                const double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            dp = n * (z * p1 - p0) / (z * z - 1.0);
            const double dz = p1 / dp;
            z -= dz;
            if (std::fabs(dz) < 1e-15) break;
        }
        (*x)[std::size_t(i)] = 0.5 * (b - a) * z + 0.5 * (b + a);
        (*w)[std::size_t(i)] = (b - a) / ((1.0 - z * z) * dp * dp);
    }
}

// The transform of the sampled spatial-domain ramp h[0] = 1/4,
// h[n] = -1/(pi n)^2 for odd n, on P points: H[j] for j = 0 .. P/2. In
// double precision, because its zero frequency, 2/(pi^2 P), is a small
// difference of large terms.
bool sampled_ramp(int32_t P, std::vector<double> *H) {
    const double pi = 3.141592653589793;
    auto *h = static_cast<double *>(fftw_malloc(sizeof(double) * std::size_t(P)));
    auto *out = static_cast<fftw_complex *>(fftw_malloc(sizeof(fftw_complex) * std::size_t(P / 2 + 1)));
    if (!h || !out) {
        fftw_free(h);
        fftw_free(out);
        return false;
    }
    lock_planner();
    fftw_plan plan = fftw_plan_dft_r2c_1d(P, h, out, FFTW_ESTIMATE);
    unlock_planner();
    for (int32_t n = 0; n < P; n++) {
        const int32_t k = n <= P / 2 ? n : n - P;  // stored cyclically
        h[n] = k == 0 ? 0.25 : (k % 2 != 0 ? -1.0 / (pi * k * pi * k) : 0.0);
    }
    fftw_execute(plan);
    H->resize(std::size_t(P / 2 + 1));
    for (int32_t j = 0; j <= P / 2; j++) (*H)[std::size_t(j)] = out[j][0];
    lock_planner();
    fftw_destroy_plan(plan);
    unlock_planner();
    fftw_free(h);
    fftw_free(out);
    return true;
}

// The pixel's response at one angle's samples j = 0 .. j_end-1,
// sinc(kx) sinc(ky) with k = j * step cycles per pixel along (c, s): the
// samples' weights times it make the slice's pixels means over their
// squares. The sines come from rotations in double, one sequence per angle.
void pixel_response(int32_t j_end, double step, float c, float s, float *out) {
    const double pi = 3.141592653589793;
    const double ax = pi * step * std::fabs(double(c)), ay = pi * step * std::fabs(double(s));
    const double rxc = std::cos(ax), rxs = std::sin(ax), ryc = std::cos(ay), rys = std::sin(ay);
    double xc = 1, xs = 0, yc = 1, ys = 0;  // cos and sin of j*ax, j*ay
    for (int32_t j = 0; j < j_end; j++) {
        const double bx = j == 0 || ax == 0 ? 1.0 : xs / (ax * j);
        const double by = j == 0 || ay == 0 ? 1.0 : ys / (ay * j);
        out[j] = float(bx * by);
        const double nxc = xc * rxc - xs * rxs, nxs = xs * rxc + xc * rxs;
        const double nyc = yc * ryc - ys * rys, nys = ys * ryc + yc * rys;
        xc = nxc, xs = nxs, yc = nyc, ys = nys;
    }
}

// The elements round the axis that are transformed and gridded. The slice
// is the backprojection of the window's periodic continuation, so a pixel
// farther than Q/2 from the axis along a projection reads the filtered
// projection Q elements away. At least 1.25 n_det (docs/accuracy.md), and:
// - no pixel may read the object: Q >= field reach + the detector's reach
//   from the axis (for the default square the periodic copy of the
//   detector then lies beyond its corners);
// - a field that reaches beyond the square round the detector's circle
//   (a native region above 1, a larger conventional image) has most of its
//   pixels outside the circle, where the slice is the ramp's tails
//   cancelling each other: those must be the tails at the pixel, not Q
//   elements away (that lost a quarter of a disc's mass at region 1.5), so
//   the window covers the field's diagonal.
// The default square's corners, outside the circle, keep the wrapped tails.
double window_elements(const engine_request &rq, const grid_geometry &g, int64_t side,
                       double pixel) {
    const double n = rq.n_det;
    const double centre = g.centre;
    const double half = (std::max(centre, double(side) - 1 - centre) + 0.5) * pixel;
    double u0 = 0, v0 = 0;  // the native grid's centre shift, in elements
    if (rq.image_grid != LUMATRA_GRID_CONVENTIONAL && (rq.X0 != 0.0f || rq.Y0 != 0.0f)) {
        int32_t p = 1;
        while (p < rq.n_det) p <<= 1;
        u0 = std::fabs(double(rq.X0)) * (p / 2);
        v0 = std::fabs(double(rq.Y0)) * (p / 2);
    }
    const double field = std::hypot(half + u0, half + v0);
    const double axis = rq.center;
    const double detector = std::max(axis + 0.5, n - 0.5 - axis);
    double want = std::max(1.25 * n, field + detector);
    if (field > std::sqrt(2.0) * (0.5 * n + 0.5) * (1 + 1e-9)) want = std::max(want, 2 * field);
    return want;
}

}  // namespace

const char *derive_accurate(const engine_request &rq, grid_geometry *g, char *msg,
                            std::size_t len) {
    if (rq.n_det < 1 || rq.n_det > (1 << 24))
        return set_up_message(msg, len, "n_det must lie in 1..%d (got %d).\n", 1 << 24, rq.n_det);
    if (rq.n_ang < 1) return set_up_message(msg, len, "n_ang must be at least 1 (got %d).\n", rq.n_ang);
    if (rq.geom < 0 || rq.geom > 2)
        return set_up_message(msg, len, "angle_layout must be 0, 1 or 2 (got %d).\n", rq.geom);
    if (rq.geom == 0 && !rq.angles_rad)
        return set_up_message(msg, len, "listed angles were asked for but none were given.\n");
    if (!std::isfinite(rq.center) || !std::isfinite(rq.X0) || !std::isfinite(rq.Y0))
        return set_up_message(msg, len, "center, X0 and Y0 must be finite.\n");
    // The window of elements round the axis must lie in the linearly
    // filtered part of the padded row, which reaches n_det/2 beyond the
    // detector at either end for the shortest padding.
    if (!(rq.center >= -0.5f * rq.n_det && rq.center <= 1.5f * rq.n_det))
        return set_up_message(msg, len,
                      "center=%g lies too far from the detector: in the accurate mode the "
                      "rotation axis must lie within n_det/2 of it (-%g .. %g).\n",
                      double(rq.center), 0.5 * rq.n_det, 1.5 * rq.n_det);
    if (!positive_finite(rq.sampl) || rq.sampl < 1.0f)
        return set_up_message(msg, len, "sampl must be at least 1 in the accurate mode (got %g).\n",
                      double(rq.sampl));
    if (rq.ltbl < 2) return set_up_message(msg, len, "ltbl must be at least 2 (got %d).\n", rq.ltbl);
    if (!rq.window || !rq.window->window)
        return set_up_message(msg, len, "the accurate mode's filter is not set (%s).\n",
                      filter_names(LUMATRA_MODE_ACCURATE).c_str());

    int64_t side = 0;
    double pixel = 1.0;
    if (rq.image_grid == LUMATRA_GRID_CONVENTIONAL) {
        if (rq.X0 != 0.0f || rq.Y0 != 0.0f)
            return set_up_message(msg, len,
                          "X0 and Y0 shift the native grid only; the conventional grid is "
                          "centred on the rotation axis.\n");
        side = rq.image_size > 0 ? rq.image_size : rq.n_det;
        g->centre = int32_t(side / 2);
    } else {
        // The native grid's side and pixel, as the faithful mode derives them.
        engine_request f = rq;
        f.angles_deg = nullptr;
        f.geom = 1;
        grid_geometry n;
        if (const char *why = derive_native(f, false, &n, msg, len)) return why;
        side = n.M0;
        g->centre = n.M02;
        pixel = double(rq.R) * rq.n_det / n.M0;
    }
    // The grid's cells must fit a 47-bit address space: M at most 2^20. The
    // bound is tested on the product in double before anything is converted
    // or searched: a huge sampl overflowed the conversion to int64 (a grid
    // of 8, smaller than the image), and a merely large one sent the search
    // for a fast length through gaps of 1e14 between 2,3,5-smooth numbers.
    constexpr int64_t kMaxGridSide = int64_t(1) << 20;
    if (side > kMaxGridSide)
        return set_up_message(msg, len,
                      "the image side %lld exceeds the %lld cells per side whose grid memory an "
                      "address space can hold; lower image_size or n_det.\n",
                      (long long)side, (long long)kMaxGridSide);
    const double grid_wanted = std::ceil(double(rq.sampl) * double(side));
    if (!(grid_wanted <= double(kMaxGridSide)))
        return set_up_message(msg, len,
                      "sampl=%g with an image of side %lld needs a grid of side %g, beyond the "
                      "%lld cells per side whose memory an address space can hold.\n",
                      double(rq.sampl), (long long)side, grid_wanted, (long long)kMaxGridSide);
    const int64_t M = fast_length(int64_t(grid_wanted));
    // Beyond this the row buffers of one angle alone would take gigabytes.
    constexpr double kMaxWindow = double(1 << 27);
    const double window = std::ceil(window_elements(rq, *g, side, pixel));
    if (!(window <= kMaxWindow))
        return set_up_message(msg, len,
                      "the image reaches %g detector elements from the rotation axis (region, "
                      "pixel size or centre shift); at most %g can be reconstructed.\n",
                      0.5 * window, 0.5 * kMaxWindow);
    const int64_t Q = fast_length(int64_t(window));
    // The padding keeps the default's margin of 3/4 n_det beyond the window
    // (P = 2 n_det with Q = 1.25 n_det): the ramp's wrapped tail then stays
    // that far from every element of the window.
    const int64_t P = std::max(fast_length(2 * int64_t(rq.n_det)),
                               fast_length(Q + int64_t(std::ceil(0.75 * rq.n_det))));
    if (M < side || M > kMaxGridSide)
        return set_up_message(msg, len, "sampl=%g gives a grid of side %lld for an image of side %lld.\n",
                      double(rq.sampl), (long long)M, (long long)side);
    g->n_ang = rq.n_ang;
    g->n_det = rq.n_det;
    g->pad_len = int32_t(P);
    g->pdim = int32_t(Q);
    g->M = int32_t(M);
    g->M0 = int32_t(side);
    g->M02 = g->centre;
    g->image_grid = rq.image_grid;
    const double q = double(M) / double(side);
    g->sampl = float(q);
    if (!rq.pswf) {
        kernel_design k = prolate_kernel_design(q);
        // Grids of a few cells (tiny detectors, coarse native pixels) hold
        // no kernel of the designed width: half the grid, same guard band.
        if (k.width > 0.5 * double(M) && M >= 6) {
            const double c_per_width = k.bandwidth / k.width;
            k.width = std::floor(0.5 * double(M));
            k.bandwidth = c_per_width * k.width;
        }
        g->L = float(k.width);
        g->kernel_bandwidth = k.bandwidth;
    } else {
        g->L = float(2 * double(rq.pswf->C) * q / 3.141592653589793);
        g->kernel_bandwidth = rq.pswf->C;
    }
    g->scale = float(double(M) * pixel / double(Q));
    g->work_len = int32_t(g->L) + 2;
    g->j_first = 0;
    g->j_end = int32_t(Q / 2 + 1);
    g->pixel = pixel;
    // A window reaching above the Nyquist frequency takes the bins of the
    // transform at half elements below its reach (its top, Q, excluded).
    const double reach = rq.window->reach;
    g->fine = reach > 0.5 ? 2 : 1;
    if (g->fine > 1) g->j_end = int32_t(std::min<double>(double(Q), std::ceil(reach * double(Q))));
    g->axis_element = int32_t(std::floor(double(rq.center) + 0.5));
    g->axis_fraction = double(rq.center) - g->axis_element;
    if (!(g->L < float(M)))
        return set_up_message(msg, len, "the kernel (L=%g cells) is wider than the grid (M=%lld).\n",
                      double(g->L), (long long)M);
    return nullptr;
}

const char *tables_accurate(const engine_request &rq, const grid_geometry &g, recon_tables *t,
                            char *msg, std::size_t len) {
    const double pi = 3.141592653589793;
    const int32_t n_ang = rq.n_ang, P = g.pad_len, Q = g.pdim;
    t->X0 = rq.X0;
    t->Y0 = rq.Y0;
    t->flag = (rq.X0 != 0.0f || rq.Y0 != 0.0f) ? 1 : 0;
    t->ltbl = rq.ltbl;

    // Angles; the conventional grid is the native one turned a quarter.
    t->SINE.resize(std::size_t(n_ang));
    t->COSE.resize(std::size_t(n_ang));
    std::vector<double> theta(static_cast<std::size_t>(n_ang));
    for (int32_t k = 0; k < n_ang; k++) {
        theta[k] = rq.geom == 0 ? rq.angles_rad[k] : k * (rq.geom * pi / n_ang);
        const double a = g.image_grid == LUMATRA_GRID_CONVENTIONAL ? theta[k] + pi / 2 : theta[k];
        t->SINE[k] = float(std::sin(a));
        t->COSE[k] = float(std::cos(a));
    }

    // The sampled spatial-domain ramp h[0] = 1/4, h[n] = -1/(pi n)^2 for odd
    // n, transformed on the padded length (its zero frequency is 2/(pi^2 P),
    // not 0), times the apodisation, times the 1/P of the inverse transform.
    // At half elements (fine = 2) the row is filtered on 2P points: the
    // padded row's transform repeated (the row with a zero between elements,
    // so twice its values to keep the density), the ramp sampled at half
    // elements (twice the taps per element), so fine^2 / (fine P).
    const int32_t F = g.fine * P;
    std::vector<double> ramp;
    if (!sampled_ramp(F, &ramp))
        return set_up_message(msg, len, "not enough memory for the filter of %d values.\n", F);
    const auto filter_at = [&](int32_t j) {
        return ramp[std::size_t(j)] * rq.window->window(double(j) / P) * g.fine / P;
    };
    if (g.fine == 1) {
        t->filter.resize(std::size_t(P / 2 + 1));
        for (int32_t j = 0; j <= P / 2; j++) t->filter[std::size_t(j)] = float(filter_at(j));
    } else {
        // The 2P-point inverse transform of the repeated spectrum, split
        // into its even outputs (the elements) and odd ones (between them):
        // two transforms of P points each, of the padded row's transform
        // times f(j) + f(P - j), and times (f(j) - f(P - j)) e^{-i pi j/P}
        // for the half element's move. The same filtered row, for less than
        // the 2P transform costs (its working set is twice as large).
        t->filter.resize(std::size_t(P));
        t->filter_between.resize(std::size_t(P));
        for (int32_t j = 0; j < P; j++) {
            const double a = filter_at(j), b = filter_at(P - j), ph = -pi * j / P;
            t->filter[std::size_t(j)] = float(a + b);
            t->filter_between[std::size_t(j)] = {float((a - b) * std::cos(ph)),
                                                 float((a - b) * std::sin(ph))};
        }
    }

    // The gridded spectrum: the angular weight pi/n_ang (180 degrees, or 360
    // with every line measured twice), 1/Q (1/(2Q) for a transform of 2Q
    // half elements), half weight at Nyquist, and the phase of the axis's
    // fraction of an element.
    t->weight.resize(std::size_t(g.j_end));
    for (int32_t j = 0; j < g.j_end; j++) {
        const double w = (pi / n_ang) / (double(g.fine) * Q) * (g.fine == 1 && j == Q / 2 ? 0.5 : 1.0);
        const double ph = -2 * pi * j * g.axis_fraction / Q;
        t->weight[std::size_t(j)] = {float(w * std::cos(ph)), float(w * std::sin(ph))};
    }
    if (g.fine > 1) {
        const std::size_t per_angle = std::size_t(g.j_end);
        t->pixel_weight.resize(std::size_t(n_ang) * per_angle);
        for (int32_t k = 0; k < n_ang; k++)
            pixel_response(g.j_end, g.pixel / Q, t->COSE[std::size_t(k)], t->SINE[std::size_t(k)],
                           t->pixel_weight.data() + std::size_t(k) * per_angle);
    }
    // The centre shift (native grid), per angle and frequency index.
    if (t->flag) {
        const int32_t pdim2 = [&] {
            int32_t p = 1;
            while (p < rq.n_det) p <<= 1;
            return p / 2;
        }();
        const double u0 = double(rq.X0) * pdim2, v0 = double(rq.Y0) * pdim2;
        t->shift_phase.resize(std::size_t(n_ang));
        for (int32_t k = 0; k < n_ang; k++)
            t->shift_phase[k] = -2 * pi * (u0 * std::cos(theta[k]) + v0 * std::sin(theta[k])) / Q;
    }

    // Kernel table for linear interpolation, and its transform.
    const double half = 0.5 * double(g.L);
    std::vector<double> prolate;
    if (!rq.pswf) prolate = prolate_coefficients(g.kernel_bandwidth);
    const auto kernel = [&](double d) {
        if (rq.pswf) return kernel_at(rq.pswf, d, half);
        return d >= half ? 0.0 : prolate_at(prolate, d / half);
    };
    t->wtbl.resize(std::size_t(rq.ltbl) + 1);
    if (rq.pswf || rq.ltbl <= kExactProfileIntervals) {
        for (int32_t i = 0; i <= rq.ltbl; i++)
            t->wtbl[std::size_t(i)] = float(kernel(half * i / rq.ltbl));
    } else {
        // A profile finer than this is filled from the exact one at
        // kExactProfileIntervals, linearly: the difference lies far below
        // float rounding, and 2^24 series of ~80 Legendre terms would hold
        // the set-up (and every estimate) for many seconds.
        std::vector<double> exact(std::size_t(kExactProfileIntervals) + 1);
        for (int32_t i = 0; i <= kExactProfileIntervals; i++)
            exact[std::size_t(i)] = kernel(half * i / kExactProfileIntervals);
        for (int32_t i = 0; i <= rq.ltbl; i++) {
            const double x = double(i) * kExactProfileIntervals / rq.ltbl;
            const int32_t j = std::min<int32_t>(int32_t(x), kExactProfileIntervals - 1);
            const double f = x - j;
            t->wtbl[std::size_t(i)] =
                float(exact[std::size_t(j)] + f * (exact[std::size_t(j) + 1] - exact[std::size_t(j)]));
        }
    }
    t->wtbl[std::size_t(rq.ltbl)] = 0.0f;
    std::vector<double> xg, wg;
    gauss_legendre(64, 0.0, half, &xg, &wg);
    std::vector<double> kv(xg.size());
    for (std::size_t i = 0; i < xg.size(); i++) kv[i] = kernel(xg[i]);
    // The weights of a footprint's cells side by side, for first cells that
    // lie 0 .. 1 cell inside the kernel's reach, in steps as fine as the
    // profile's: one row gives all of them without a look-up per cell. No
    // finer than 8192 steps a cell: linear interpolation between rows that
    // close is exact to far below float rounding, while a profile of 2^24
    // intervals would make the table hundreds of MB and take seconds to fill.
    t->footprint_steps = std::min<int32_t>(
        kMaxFootprintSteps,
        std::max<int32_t>(16, int32_t(std::ceil(2.0 * rq.ltbl / double(g.L)))));
    t->footprint_len = std::max<int32_t>(8, (g.work_len + 7) / 8 * 8);
    t->footprint_weights.assign(std::size_t(t->footprint_steps + 1) * std::size_t(t->footprint_len), 0.0f);
    for (int32_t i = 0; i <= t->footprint_steps; i++)
        for (int32_t k = 0; k < t->footprint_len; k++) {
            const double d = std::fabs(half - double(i) / t->footprint_steps - k);
            t->footprint_weights[std::size_t(i) * std::size_t(t->footprint_len) + std::size_t(k)] =
                float(kernel(d));
        }
    t->winv.resize(std::size_t(g.M0));
    for (int32_t i = 0; i < g.M0; i++) {
        const int32_t a = i - g.centre;
        double what = 0;
        for (std::size_t n = 0; n < xg.size(); n++)
            what += 2.0 * wg[n] * kv[n] * std::cos(2 * pi * xg[n] * a / g.M);
        const double sign = (a % 2 == 0) ? 1.0 : -1.0;
        t->winv[std::size_t(i)] = float(sign / what);
    }
    if (!all_finite(t->winv.data(), t->winv.size()) ||
        !all_finite(t->filter.data(), t->filter.size()))
        return set_up_message(msg, len, "the kernel's deapodisation is not finite on this grid.\n");
    return nullptr;
}

}  // namespace lumatra
