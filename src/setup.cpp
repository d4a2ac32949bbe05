// Set-up: the grid geometry and the tables of a reconstruction.
//
// Rounding is part of the contract of the faithful mode: every value below is
// rounded to float exactly where the comments or the float type say so, and
// everything else is evaluated in double precision. The build forbids
// contraction into fused multiply-adds for the same reason.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fftw3.h>

#include "catalogues.h"
#include "prolate.h"
#include "setup.h"

namespace lumatra {

bool positive_finite(float x) { return std::isfinite(x) && x > 0.0f; }

const char *set_up_message(char *msg, std::size_t len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, len, fmt, ap);
    va_end(ap);
    return msg;
}

bool all_finite(const float *v, std::size_t n) {
    for (std::size_t i = 0; i < n; i++)
        if (!std::isfinite(v[i])) return false;
    return true;
}

namespace {

constexpr double kPi = 3.14159265359;
constexpr double kTwoPi = 6.28318530718;
constexpr double kHalfPi = 1.570796326795;
constexpr float kDegToRad = 0.017453292f;
constexpr double kPiExact = 3.141592653589793;

// Largest grid value (step D1/MaxPixSiz - 1) that keeps M within 2^30, and
// largest n_det whose padded length fits in 32 bits.
constexpr double kMaxGridValue = 1073741824.0;
constexpr int32_t kMaxDetectors = 1 << 30;

// Single-precision sine and cosine, correctly rounded: the double result
// carries far more bits than the float needs.
float sin_f(float x) { return float(std::sin(double(x))); }
float cos_f(float x) { return float(std::cos(double(x))); }

// Sines and cosines of the projection angles.
void trig_su(const engine_request &rq, recon_tables *t) {
    const int32_t n_ang = rq.n_ang;
    t->SINE.resize(std::size_t(n_ang));
    t->COSE.resize(std::size_t(n_ang));
    if (rq.geom == 0) {
        for (int32_t k = 0; k < n_ang; k++) {
            const float theta = rq.angles_deg[k] * kDegToRad;
            t->SINE[k] = sin_f(theta);
            t->COSE[k] = cos_f(theta);
        }
        return;
    }
    // Equal steps by the angle-addition recurrence: one sine and cosine in all.
    const float dtheta = float(rq.geom * kPi / n_ang);
    const double dsin = sin_f(dtheta), dcos = cos_f(dtheta);
    t->SINE[0] = 0.0f;
    t->COSE[0] = 1.0f;
    for (int32_t k = 1; k < n_ang; k++) {
        const double s = t->SINE[k - 1], c = t->COSE[k - 1];
        t->SINE[k] = float(s * dcos + c * dsin);
        t->COSE[k] = float(c * dcos - s * dsin);
    }
}

// Filter response times the phase ramp that moves the projection's origin
// to the rotation axis, one complex factor per frequency index.
void filphase_su(const engine_request &rq, const grid_geometry &g, recon_tables *t) {
    const int32_t pd = g.pdim, pd2 = pd / 2;
    const float rtmp1 = float(kTwoPi * double(rq.center) / pd);
    const float norm = float(kPi / pd / rq.n_ang);
    t->filphase.resize(std::size_t(pd2));
    for (int32_t j = 0; j < pd2; j++) {
        const float x = float(double(j) * rtmp1);
        const float response = rq.filter(float(double(j) / pd));
        if (!std::isfinite(response) && t->bad_filter_index < 0) {
            t->bad_filter_index = j;
            t->bad_filter_value = response;
        }
        const float rtmp2 = response * norm;
        t->filphase[j].r = float(rtmp2 * std::cos(double(x)));
        t->filphase[j].i = float(-double(rtmp2) * std::sin(double(x)));
    }
}

// Kernel lookup table and deapodisation factors.
void pswf_su(const engine_request &rq, const grid_geometry &g, recon_tables *t) {
    const pswf_struct *pswf = rq.pswf;
    const int32_t ltbl = t->ltbl, M02 = g.M02;
    t->wtbl.resize(std::size_t(ltbl) + 1);
    t->winv.resize(std::size_t(g.M0));
    const double polyz = legendre(pswf->nt, pswf->coefs, 0.0);
    t->wtbl[0] = 1.0f;
    for (int32_t i = 1; i <= ltbl; i++)
        t->wtbl[i] = float(legendre(pswf->nt, pswf->coefs, double(i) / ltbl) / polyz);

    // The image's half-width M02 + 0.5 maps onto the whole table; the sign
    // alternates so that the extraction needs no separate shift.
    const float fac = float(ltbl / (M02 + 0.5));
    float norm = float(std::sqrt(kHalfPi / double(pswf->C) / double(pswf->lmbda)) / g.sampl);
    t->winv[M02] = norm / t->wtbl[0];
    for (int32_t i = 1; i <= M02; i++) {
        norm = -norm;
        int32_t idx = int32_t(double(i) * fac + 0.5);
        if (idx > ltbl) idx = ltbl;
        t->winv[M02 - i] = t->winv[M02 + i] = norm / t->wtbl[idx];
    }
}

// Finite input can still give tables that single precision cannot hold
// (a huge centre or shift, a degenerate kernel record); every slice pixel
// would then be NaN, so such requests are refused here.
const char *check_tables(const engine_request &rq, const grid_geometry &g,
                         const recon_tables &t, char *msg, std::size_t len) {
    const parameter_names &w = *rq.names;
    if (t.bad_filter_index >= 0)
        return set_up_message(msg, len, "%s%s gives %g at frequency %g.\n", w.prefix, w.filter,
                      double(t.bad_filter_value), double(t.bad_filter_index) / g.pdim);
    if (!t.filphase.empty() && !all_finite(&t.filphase[0].r, 2 * t.filphase.size()))
        return set_up_message(msg, len,
                      "%s%s=%g makes the phase 2*pi*j*center/pdim overflow single precision.\n",
                      w.prefix, w.center, double(rq.center));
    if (t.flag) {
        // The largest phase the gridding evaluates, j*offset for j < pdim/2.
        const float jmax = float(g.pdim / 2);
        for (float offset : t.offset)
            if (!std::isfinite(jmax * offset))
                return set_up_message(msg, len,
                              "%s%s=%g, %s=%g make the centre-shift phase overflow single "
                              "precision.\n",
                              w.prefix, w.X0, double(rq.X0), w.Y0, double(rq.Y0));
    }
    float winv_max = 0.0f;
    for (float w : t.winv) winv_max = std::fmax(winv_max, std::fabs(w));
    if (!all_finite(t.wtbl.data(), t.wtbl.size()) || !all_finite(t.winv.data(), t.winv.size()) ||
        !std::isfinite(winv_max * winv_max))
        return set_up_message(msg, len,
                      "%s%s (C=%g, nt=%d, lmbda=%g) gives kernel or deapodisation values that "
                      "are not finite in single precision.\n",
                      w.prefix, w.kernel_record, double(rq.pswf->C), rq.pswf->nt,
                      double(rq.pswf->lmbda));
    return nullptr;
}

}  // namespace

const parameter_names engine_names;

const char *derive_native(const engine_request &rq, bool faithful, grid_geometry *g, char *msg,
                          std::size_t len) {
    const parameter_names &w = *rq.names;
    const char *pre = w.prefix;
    if (rq.geom < 0 || rq.geom > 2)
        return set_up_message(msg, len, "%s%s must be 0 (listed), 1 (180 degrees) or 2 (360 degrees) "
                      "(got %d).\n", pre, w.angle_layout, rq.geom);
    if (rq.n_det < 1 || rq.n_det > kMaxDetectors)
        return set_up_message(msg, len, "%sn_det must lie in 1..%d (got %d).\n", pre, kMaxDetectors,
                      rq.n_det);
    if (rq.n_ang < 1)
        return set_up_message(msg, len, "%sn_ang must be at least 1 (got %d).\n", pre, rq.n_ang);
    if (rq.geom == 0 && !rq.angles_deg)
        return set_up_message(msg, len, "%s%s is 0 but no angle array was given.\n", pre,
                      w.angle_layout);
    const struct {
        const char *name;
        float value;
    } reals[] = {{w.R, rq.R}, {w.sampl, rq.sampl}, {w.max_pixel_size, rq.MaxPixSiz}};
    for (const auto &r : reals)
        if (!positive_finite(r.value))
            return set_up_message(msg, len, "%s%s must be a positive finite number (got %f).\n", pre,
                          r.name, double(r.value));
    if (rq.ltbl < 0 || rq.ltbl == INT32_MAX)
        return set_up_message(msg, len, "%s%s must lie in 0..%d (got %ld).\n", pre, w.ltbl,
                      INT32_MAX - 1, (long)rq.ltbl);
    const struct {
        const char *name;
        float value;
    } positions[] = {{w.center, rq.center}, {w.X0, rq.X0}, {w.Y0, rq.Y0}};
    for (const auto &r : positions)
        if (!std::isfinite(r.value))
            return set_up_message(msg, len, "%s%s must be a finite number (got %f).\n", pre, r.name,
                          double(r.value));
    if (faithful && !rq.filter) return set_up_message(msg, len, "%s%s is not set.\n", pre, w.filter);
    const pswf_struct *k = rq.pswf;
    if (faithful && !k) return set_up_message(msg, len, "%s%s is not set.\n", pre, w.kernel);
    if (k && (!positive_finite(k->C) || !positive_finite(k->lmbda)))
        return set_up_message(msg, len,
                      "%sthe kernel's C and lmbda must be positive finite numbers "
                      "(got C=%f, lmbda=%f).\n",
                      pre, double(k->C), double(k->lmbda));
    if (k && (k->nt < 0 || k->nt > 28))
        return set_up_message(msg, len, "%sthe kernel's nt must lie in 0..28 (got %d).\n", pre, k->nt);

    // Smallest power of two not below n_det.
    int32_t pdim = 1;
    for (int32_t itmp = rq.n_det - 1; itmp != 0; itmp >>= 1) pdim <<= 1;

    const double D0 = double(rq.R) * rq.n_det;
    const double D1 = double(rq.sampl) * D0;
    const double grid_value = D1 / double(rq.MaxPixSiz) - 1;
    // Below 1 the grid has one cell and the image none; a value at or below
    // -1 would also never end the power-of-two search.
    if (!(grid_value >= 1.0))
        return set_up_message(msg, len,
                      "%sthe image would have no pixels (R*sampl*n_det/%s = %g gives a grid of "
                      "1); raise R or n_det, or lower %s.\n",
                      pre, w.max_pixel_size_in_formula, grid_value + 1,
                      w.max_pixel_size_in_formula);
    if (!(grid_value < kMaxGridValue))
        return set_up_message(msg, len,
                      "%sthe Fourier grid would exceed %.0f cells per side "
                      "(R*sampl*n_det/%s = %g).\n",
                      pre, kMaxGridValue, w.max_pixel_size_in_formula, grid_value + 1);

    // M: the smallest power of two above the grid value.
    int32_t M = 1, h = 0;
    int32_t itmp = int32_t(grid_value);
    if (itmp != 0) {
        for (; itmp != 0; itmp >>= 1) M <<= 1;
        h = M / 2;
    }
    const double M02 = std::floor(h / double(rq.sampl) - 0.5);
    if (M02 < 0)
        return set_up_message(msg, len,
                      "%sthe image would have no pixels (R*sampl*n_det/%s = %g gives a grid of "
                      "%d); raise R or n_det, or lower %s.\n",
                      pre, w.max_pixel_size_in_formula, grid_value + 1, M,
                      w.max_pixel_size_in_formula);
    if (M02 >= M)
        return set_up_message(msg, len,
                      "%sthe image would not fit in the grid (M02=%.0f, M=%d); "
                      "%s must be above M/(2M+1), and at least 1 for a meaningful "
                      "image (got %f).\n",
                      pre, M02, M, w.sampl, double(rq.sampl));

    g->n_ang = rq.n_ang;
    g->n_det = rq.n_det;
    g->pdim = pdim;
    g->grid_size = grid_value;
    g->M = M;
    g->M02 = int32_t(M02);
    g->M0 = 2 * g->M02 + 1;
    g->centre = g->M02;
    g->j_first = 1;
    g->j_end = pdim / 2;
    const double q = double(M) / g->M0;
    g->sampl = float(q);
    g->scale = float(double(float(D0)) * q / pdim);
    // The accurate mode's designed kernel (no record) gets its width there.
    if (!k) return nullptr;
    g->L = float(2 * double(k->C) * q / kPi);
    // The gridding reads the table at |distance| * 2*ltbl/L: the kernel must
    // have a positive width whose table spacing is a finite float.
    const float tblspcg = float(2.0 * rq.ltbl / g->L);
    if (!(g->L > 0.0f) || !std::isfinite(g->L) || !std::isfinite(tblspcg))
        return set_up_message(msg, len,
                      "%s%s=%g gives a kernel width L=%g grid cells and a "
                      "table spacing 2*ltbl/L=%g; both must be positive finite numbers.\n",
                      pre, w.kernel_c, double(k->C), double(g->L), double(tblspcg));
    // A kernel wider than the grid is cut by the grid's edges, so dividing by
    // its transform no longer undoes it (and every sample would touch the
    // whole grid). Projections of at most two elements grid nothing at all.
    if (!(g->L < float(M)) && pdim >= 4)
        return set_up_message(msg, len,
                      "%s%s=%g gives a kernel L=%g grid cells wide, wider "
                      "than the grid (M=%d).\n",
                      pre, w.kernel_c, double(k->C), double(g->L), M);
    // Rounding of U +/- L2 can make a footprint one column wider than
    // trunc(L)+1; the extra entry keeps every such weight. A footprint never
    // spans more than the grid's M-1 usable columns.
    g->work_len = g->L < float(M) ? int32_t(g->L) + 2 : M + 1;
    return nullptr;
}

const char *tables_faithful(const engine_request &rq, const grid_geometry &g, recon_tables *t,
                            char *msg, std::size_t len) {
    t->X0 = rq.X0;
    t->Y0 = rq.Y0;
    t->flag = (rq.X0 != 0.0f || rq.Y0 != 0.0f) ? 1 : 0;
    t->ltbl = rq.ltbl;
    trig_su(rq, t);
    filphase_su(rq, g, t);
    t->offset.assign(std::size_t(rq.n_ang), 0.0f);
    if (t->flag)
        for (int32_t n = 0; n < rq.n_ang; n++)
            t->offset[n] = float(kPi * double(t->COSE[n] * t->X0 + t->SINE[n] * t->Y0));
    pswf_su(rq, g, t);
    return check_tables(rq, g, *t, msg, len);
}

int64_t fast_length(int64_t n) {
    for (int64_t m = std::max<int64_t>(8, (n + 7) / 8 * 8);; m += 8) {
        int64_t r = m;
        for (int64_t f : {2, 3, 5})
            while (r % f == 0) r /= f;
        if (r == 1) return m;
    }
}

}  // namespace lumatra
