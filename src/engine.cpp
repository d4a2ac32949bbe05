// The reconstruction engine: set-up of geometry and tables, gridding
// reconstruction of a slice pair, and release.
//
// Rounding is part of the contract: every value below is rounded to float
// exactly where the comments or the float type say so, and everything else
// is evaluated in double precision. The build forbids contraction into fused
// multiply-adds for the same reason.
#include "engine.h"
#include "fatal.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace lumatra {

recon_state module_state;

namespace {

constexpr double kPi = 3.14159265359;
constexpr double kTwoPi = 6.28318530718;
constexpr double kHalfPi = 1.570796326795;
constexpr float kDegToRad = 0.017453292f;

// Largest grid value (step D1/MaxPixSiz - 1) that keeps M within 2^30, and
// largest n_det whose padded length fits in 32 bits.
constexpr double kMaxGridValue = 1073741824.0;
constexpr int32_t kMaxDetectors = 1 << 30;

// Single-precision sine and cosine, correctly rounded: the double result
// carries far more bits than the float needs.
float sin_f(float x) { return float(std::sin(double(x))); }
float cos_f(float x) { return float(std::cos(double(x))); }

bool positive_finite(float x) { return std::isfinite(x) && x > 0.0f; }

const char *format(char *msg, std::size_t len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, len, fmt, ap);
    va_end(ap);
    return msg;
}

// First and last grid row (or column) of a footprint, from the float ends
// of its range: ceil and floor, then kept to 1 .. M-1. An empty range comes
// out with start > end, and so does a NaN end. The clamp comes first because
// for extreme records a sample can lie beyond the range of an int; within
// 2^30 a float either has a fraction or is whole, so truncation and one
// compare give ceil and floor.
constexpr float kFar = 1073741824.0f;
inline int32_t footprint_start(float x, int32_t M) {
    if (!(x > 1.0f)) return 1;
    if (x > kFar) return M;
    const int32_t t = int32_t(x);
    return float(t) < x ? t + 1 : t;
}
inline int32_t footprint_end(float x, int32_t M) {
    if (!(x >= -kFar)) return 0;  // far below the grid, or NaN (a NaN angle): nothing
    if (!(x < float(M - 1))) return M - 1;
    const int32_t t = int32_t(x);
    return float(t) > x ? t - 1 : t;
}

// Adds one footprint row to grid row `row` and its conjugate-side sample to
// the mirrored cells of row `mirror` (a different row): H[u][v] gets
// w*Cdata1 and H[M-u][M-v] gets w*Cdata2. The rows do not overlap, so the
// cells are independent and the loop can run several at a time; each cell
// still gets exactly one multiply and one add per part.
inline void accumulate(complex *__restrict row, complex *__restrict mirror,
                       const float *__restrict work, float rtmp, int32_t ivl, int32_t ivh,
                       int32_t M, complex Cdata1, complex Cdata2) {
    complex *__restrict m = mirror + M;  // m[-iv] is mirror[M-iv]
    for (int32_t iv = ivl; iv <= ivh; iv++) {
        const float convolv = rtmp * work[iv - ivl];
        row[iv].r += convolv * Cdata1.r;
        row[iv].i += convolv * Cdata1.i;
        m[-iv].r += convolv * Cdata2.r;
        m[-iv].i += convolv * Cdata2.i;
    }
}

// The same for the centre row, which is its own mirror: cell v and cell M-v
// may both lie in the footprint, so the additions keep their strict order
// (real, imaginary, mirrored real, mirrored imaginary, cell after cell).
void accumulate_self_mirrored(complex *row, const float *work, float rtmp, int32_t ivl,
                              int32_t ivh, int32_t M, complex Cdata1, complex Cdata2) {
    for (int32_t iv = ivl; iv <= ivh; iv++) {
        const float convolv = rtmp * work[iv - ivl];
        row[iv].r += convolv * Cdata1.r;
        row[iv].i += convolv * Cdata1.i;
        row[M - iv].r += convolv * Cdata2.r;
        row[M - iv].i += convolv * Cdata2.i;
    }
}

void dump_records(const grid_struct *GP, const sg_struct *SGP) {
    // The angle at index 100 exists only for listed angles beyond 100 entries.
    const double angle100 =
        (SGP->geom == 0 && SGP->n_ang > 100 && SGP->angles) ? double(SGP->angles[100]) : NAN;
    char fname[sizeof GP->fname + 1];
    std::memcpy(fname, GP->fname, sizeof GP->fname);
    fname[sizeof GP->fname] = '\0';
    std::printf(
        "recon_init: \nSGP->n_ang=%d\nSGP->n_det=%d\nSGP->geom=%d\nSGP->angles[100]=%f\n"
        "SGP->center=%f\nGP->sampl=%f\nGP->MaxPixSiz=%f\nGP->R=%f\nGP->X0=%f\nGP->Y0=%f\n"
        "GP->fname=%s\nGP->ltbl=%ld\n",
        SGP->n_ang, SGP->n_det, SGP->geom, angle100, double(SGP->center), double(GP->sampl),
        double(GP->MaxPixSiz), double(GP->R), double(GP->X0), double(GP->Y0), fname,
        (long)GP->ltbl);
}

// Sines and cosines of the projection angles.
void trig_su(recon_state *st, const sg_struct *SGP) {
    const int32_t geom = SGP->geom;
    if (geom == 0) {
        for (int32_t k = 0; k < st->n_ang; k++) {
            const float theta = SGP->angles[k] * kDegToRad;
            st->SINE[k] = sin_f(theta);
            st->COSE[k] = cos_f(theta);
        }
        return;
    }
    if (geom < 0 || geom > 2) fatal("Illegal value for angle geometry indicator.\n");
    // Equal steps by the angle-addition recurrence: one sine and cosine in all.
    const float dtheta = float(geom * kPi / st->n_ang);
    const double dsin = sin_f(dtheta), dcos = cos_f(dtheta);
    st->SINE[0] = 0.0f;
    st->COSE[0] = 1.0f;
    for (int32_t k = 1; k < st->n_ang; k++) {
        const double s = st->SINE[k - 1], c = st->COSE[k - 1];
        st->SINE[k] = float(s * dcos + c * dsin);
        st->COSE[k] = float(c * dcos - s * dsin);
    }
}

// Filter response times the phase ramp that moves the projection's origin
// to the rotation axis, one complex factor per frequency index.
void filphase_su(recon_state *st, float center, float (*filter)(float)) {
    const int32_t pd = st->pdim, pd2 = pd / 2;
    const float rtmp1 = float(kTwoPi * double(center) / pd);
    const float norm = float(kPi / pd / st->n_ang);
    if (verbose)
        std::printf("filphase_su, pd=%ld, center=%f, pf=%p\n", (long)pd, double(center),
                    reinterpret_cast<void *>(filter));
    for (int32_t j = 0; j < pd2; j++) {
        const float x = float(double(j) * rtmp1);
        const float rtmp2 = filter(float(double(j) / pd)) * norm;
        st->filphase[j].r = float(rtmp2 * std::cos(double(x)));
        st->filphase[j].i = float(-double(rtmp2) * std::sin(double(x)));
    }
}

// Kernel lookup table and deapodisation factors.
void pswf_su(recon_state *st, const pswf_struct *pswf) {
    const int32_t ltbl = st->ltbl, M02 = st->M02;
    const double polyz = legendre(pswf->nt, pswf->coefs, 0.0);
    st->wtbl[0] = 1.0f;
    for (int32_t i = 1; i <= ltbl; i++)
        st->wtbl[i] = float(legendre(pswf->nt, pswf->coefs, double(i) / ltbl) / polyz);

    // The image's half-width M02 + 0.5 maps onto the whole table; the sign
    // alternates so that the extraction needs no separate shift.
    const float fac = float(ltbl / (M02 + 0.5));
    float norm = float(std::sqrt(kHalfPi / double(pswf->C) / double(pswf->lmbda)) / st->sampl);
    st->winv[M02] = norm / st->wtbl[0];
    for (int32_t i = 1; i <= M02; i++) {
        norm = -norm;
        int32_t idx = int32_t(double(i) * fac + 0.5);
        if (idx > ltbl) idx = ltbl;
        st->winv[M02 - i] = st->winv[M02 + i] = norm / st->wtbl[idx];
    }
}

bool all_finite(const float *v, std::size_t n) {
    for (std::size_t i = 0; i < n; i++)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Finite input can still give tables that single precision cannot hold
// (a huge centre or shift, a degenerate kernel record); every slice pixel
// would then be NaN, so such records are refused here.
const char *check_tables(const recon_state *st, const grid_struct *GP, const sg_struct *SGP,
                         char *msg, std::size_t len) {
    if (st->pdim / 2 > 0 && !all_finite(&st->filphase[0].r, 2 * std::size_t(st->pdim / 2)))
        return format(msg, len,
                      "recon_init: SGP->center=%g makes the phase 2*pi*j*center/pdim overflow "
                      "single precision.\n",
                      double(SGP->center));
    if (st->flag) {
        // The largest phase the gridding evaluates, j*offset for j < pdim/2.
        const float jmax = float(st->pdim / 2);
        for (int32_t n = 0; n < st->n_ang; n++) {
            const float offset =
                float(kPi * double(st->COSE[n] * st->X0 + st->SINE[n] * st->Y0));
            if (!std::isfinite(jmax * offset))
                return format(msg, len,
                              "recon_init: GP->X0=%g, GP->Y0=%g make the centre-shift phase "
                              "overflow single precision.\n",
                              double(GP->X0), double(GP->Y0));
        }
    }
    float winv_max = 0.0f;
    for (int32_t i = 0; i < st->M0; i++) winv_max = std::fmax(winv_max, std::fabs(st->winv[i]));
    if (!all_finite(st->wtbl, std::size_t(st->ltbl) + 1) ||
        !all_finite(st->winv, std::size_t(st->M0)) || !std::isfinite(winv_max * winv_max))
        return format(msg, len,
                      "recon_init: the kernel record (C=%g, nt=%d, lmbda=%g) gives kernel or "
                      "deapodisation values that are not finite in single precision.\n",
                      double(GP->pswf->C), GP->pswf->nt, double(GP->pswf->lmbda));
    return nullptr;
}

}  // namespace

double legendre(int32_t n, const float *coefs, double x) {
    if (x > 1.0 || x < -1.0) fatal("\nInvalid argument to legendre()");
    double penult = 1.0, last = x, y = coefs[0];
    for (int32_t k = 2; k <= n; k++) {
        const double next = ((2 * k - 1) * x * last - (k - 1) * penult) / k;
        if (k % 2 == 0) y += coefs[k / 2] * next;
        penult = last;
        last = next;
    }
    return y;
}

const char *derive_geometry(const grid_struct *GP, const sg_struct *SGP, grid_geometry *g,
                            char *msg, std::size_t len) {
    if (SGP->n_det < 1 || SGP->n_det > kMaxDetectors)
        return format(msg, len, "recon_init: n_det must lie in 1..%d (got %d).\n", kMaxDetectors,
                      SGP->n_det);
    if (SGP->n_ang < 1)
        return format(msg, len, "recon_init: n_ang must be at least 1 (got %d).\n", SGP->n_ang);
    if (SGP->geom == 0 && !SGP->angles)
        return format(msg, len, "recon_init: geom is 0 but no angle array was given.\n");
    const struct {
        const char *name;
        float value;
    } reals[] = {{"GP->R", GP->R}, {"GP->sampl", GP->sampl}, {"GP->MaxPixSiz", GP->MaxPixSiz}};
    for (const auto &r : reals)
        if (!positive_finite(r.value))
            return format(msg, len, "recon_init: %s must be a positive finite number (got %f).\n",
                          r.name, double(r.value));
    if (GP->ltbl < 0 || GP->ltbl == INT32_MAX)
        return format(msg, len, "recon_init: GP->ltbl must lie in 0..%d (got %ld).\n",
                      INT32_MAX - 1, (long)GP->ltbl);
    const struct {
        const char *name;
        float value;
    } positions[] = {{"SGP->center", SGP->center}, {"GP->X0", GP->X0}, {"GP->Y0", GP->Y0}};
    for (const auto &r : positions)
        if (!std::isfinite(r.value))
            return format(msg, len, "recon_init: %s must be a finite number (got %f).\n", r.name,
                          double(r.value));
    if (!GP->filter) return format(msg, len, "recon_init: GP->filter is not set.\n");
    const pswf_struct *k = GP->pswf;
    if (!k) return format(msg, len, "recon_init: GP->pswf is not set.\n");
    if (!positive_finite(k->C) || !positive_finite(k->lmbda))
        return format(msg, len,
                      "recon_init: the kernel's C and lmbda must be positive finite numbers "
                      "(got C=%f, lmbda=%f).\n",
                      double(k->C), double(k->lmbda));
    if (k->nt < 0 || k->nt > 28)
        return format(msg, len, "recon_init: the kernel's nt must lie in 0..28 (got %d).\n", k->nt);

    // Smallest power of two not below n_det.
    int32_t pdim = 1;
    for (int32_t itmp = SGP->n_det - 1; itmp != 0; itmp >>= 1) pdim <<= 1;

    const double D0 = double(GP->R) * SGP->n_det;
    const double D1 = double(GP->sampl) * D0;
    const double grid_value = D1 / double(GP->MaxPixSiz) - 1;
    // Below 1 the grid has one cell and the image none; a value at or below
    // -1 would also never end the power-of-two search.
    if (!(grid_value >= 1.0))
        return format(msg, len,
                      "recon_init: the image would have no pixels (R*sampl*n_det/MaxPixSiz = %g "
                      "gives a grid of 1); raise R or n_det, or lower MaxPixSiz.\n",
                      grid_value + 1);
    if (!(grid_value < kMaxGridValue))
        return format(msg, len,
                      "recon_init: the Fourier grid would exceed %.0f cells per side "
                      "(R*sampl*n_det/MaxPixSiz = %g).\n",
                      kMaxGridValue, grid_value + 1);

    // M: the smallest power of two above the grid value.
    int32_t M = 1, h = 0;
    int32_t itmp = int32_t(grid_value);
    if (itmp != 0) {
        for (; itmp != 0; itmp >>= 1) M <<= 1;
        h = M / 2;
    }
    const double M02 = std::floor(h / double(GP->sampl) - 0.5);
    if (M02 < 0)
        return format(msg, len,
                      "recon_init: the image would have no pixels (R*sampl*n_det/MaxPixSiz = %g "
                      "gives a grid of %d); raise R or n_det, or lower MaxPixSiz.\n",
                      grid_value + 1, M);
    if (M02 >= M)
        return format(msg, len,
                      "recon_init: the image would not fit in the grid (M02=%.0f, M=%d); "
                      "GP->sampl must be above M/(2M+1), and at least 1 for a meaningful "
                      "image (got %f).\n",
                      M02, M, double(GP->sampl));

    g->pdim = pdim;
    g->grid_size = grid_value;
    g->M = M;
    g->M02 = int32_t(M02);
    g->M0 = 2 * g->M02 + 1;
    const double q = double(M) / g->M0;
    g->sampl = float(q);
    g->L = float(2 * double(k->C) * q / kPi);
    g->scale = float(double(float(D0)) * q / pdim);
    // The gridding reads the table at |distance| * 2*ltbl/L: the kernel must
    // have a positive width whose table spacing is a finite float.
    const float tblspcg = float(2.0 * GP->ltbl / g->L);
    if (!(g->L > 0.0f) || !std::isfinite(g->L) || !std::isfinite(tblspcg))
        return format(msg, len,
                      "recon_init: the kernel's C=%g gives a kernel width L=%g grid cells and a "
                      "table spacing 2*ltbl/L=%g; both must be positive finite numbers.\n",
                      double(k->C), double(g->L), double(tblspcg));
    // A kernel wider than the grid is cut by the grid's edges, so dividing by
    // its transform no longer undoes it (and every sample would touch the
    // whole grid). Projections of at most two elements grid nothing at all.
    if (!(g->L < float(M)) && pdim >= 4)
        return format(msg, len,
                      "recon_init: the kernel's C=%g gives a kernel L=%g grid cells wide, wider "
                      "than the grid (M=%d).\n",
                      double(k->C), double(g->L), M);
    return nullptr;
}

void recon_setup(recon_state *st, grid_struct *GP, const sg_struct *SGP, int32_t *imgsiz) {
    if (!GP || !SGP) fatal("recon_init: a parameter record is missing.\n");
    if (verbose) dump_records(GP, SGP);

    char msg[512];
    grid_geometry g;
    if (derive_geometry(GP, SGP, &g, msg, sizeof msg)) fatal("%s", msg);

    // A set-up in the ready state replaces the previous arrays.
    recon_release(st);

    st->n_ang = SGP->n_ang;
    st->n_det = SGP->n_det;
    st->X0 = GP->X0;
    st->Y0 = GP->Y0;
    st->flag = (GP->X0 != 0.0f || GP->Y0 != 0.0f) ? 1 : 0;
    st->ltbl = GP->ltbl;
    st->pdim = g.pdim;
    st->M = g.M;
    st->M02 = g.M02;
    st->M0 = g.M0;
    st->sampl = g.sampl;
    st->L = g.L;
    st->scale = g.scale;
    GP->sampl = g.sampl;

    // Rounding of U +/- L2 can make a footprint one column wider than
    // trunc(L)+1; the extra entry keeps every such weight.
    // A footprint never spans more than the grid's M-1 usable columns, which
    // also bounds kernels far wider than the grid.
    st->work_len = st->L < float(st->M) ? int32_t(st->L) + 2 : st->M + 1;

    st->cproj = malloc_vector_c(st->pdim);
    st->filphase = malloc_vector_c(st->pdim / 2);
    st->H = malloc_matrix_c(st->M, st->M);
    st->wtbl = malloc_vector_f(st->ltbl + 1);
    st->winv = malloc_vector_f(st->M0);
    st->work = malloc_vector_f(st->work_len);
    st->SINE = malloc_vector_f(st->n_ang);
    st->COSE = malloc_vector_f(st->n_ang);
    st->ready = true;
    // The filter-phase table is empty for pdim 1, where the allocator may
    // answer null without having failed.
    const bool filphase_ok = st->filphase || st->pdim / 2 == 0;
    if (!st->cproj || !filphase_ok || !st->H || !st->wtbl || !st->winv || !st->work ||
        !st->SINE || !st->COSE) {
        recon_release(st);
        fatal("recon_init: not enough memory for the reconstruction arrays.\n");
    }

    trig_su(st, SGP);
    filphase_su(st, SGP->center, GP->filter);
    pswf_su(st, GP->pswf);
    if (const char *why = check_tables(st, GP, SGP, msg, sizeof msg)) {
        recon_release(st);
        fatal("%s", why);
    }
    if (imgsiz) *imgsiz = st->M0;
}

void recon_release(recon_state *st) {
    if (!st->ready) return;
    std::free(st->SINE);
    std::free(st->COSE);
    std::free(st->cproj);
    std::free(st->filphase);
    std::free(st->wtbl);
    std::free(st->winv);
    std::free(st->work);
    if (st->H) std::free(st->H[0]);
    std::free(st->H);
    st->SINE = st->COSE = st->wtbl = st->winv = st->work = nullptr;
    st->cproj = st->filphase = nullptr;
    st->H = nullptr;
    st->ready = false;
}

void recon_run(recon_state *st, float **G1, float **G2, float **T1, float **T2) {
    if (!st->ready) fatal("do_recon: no reconstruction is set up (call recon_init first).\n");
    if (verbose)
        std::printf("do_recon(): M0=%ld M= %ld pdim=%ld L=%f scale=%f\n", (long)st->M0,
                    (long)st->M, (long)st->pdim, double(st->L), double(st->scale));
    // One NaN or infinity anywhere would spread over every pixel of both
    // slices through the transforms.
    for (int32_t s = 0; s < 2; s++) {
        float **G = s == 0 ? G1 : G2;
        for (int32_t n = 0; n < st->n_ang; n++)
            for (int32_t m = 0; m < st->n_det; m++)
                if (!std::isfinite(G[n][m]))
                    fatal("do_recon: sinogram %d holds %f at angle row %d, element %d; the "
                          "sinograms must be finite.\n",
                          s + 1, double(G[n][m]), n, m);
    }
    recon_grid(st, G1, G2);
    if (verbose) std::puts("Start Phase 2");
    recon_transform(st);
    if (verbose) std::puts("Start Phase 3");
    recon_extract(st, T1, T2);
    for (int32_t j = 0; j < st->M0; j++)
        if (!all_finite(T1[j], std::size_t(st->M0)) || !all_finite(T2[j], std::size_t(st->M0)))
            fatal("do_recon: the slices overflow single precision; the sinograms' values are too "
                  "large for the transforms (scale them down).\n");
}

void recon_grid(recon_state *st, float **G1, float **G2) {
    const int32_t M = st->M, pdim = st->pdim, ltbl = st->ltbl;
    complex **H = st->H;
    std::memset(H[0], 0, sizeof(complex) * std::size_t(M) * std::size_t(M));
    if (verbose) std::puts("Start Phase 1");

    const float tblspcg = float(2.0 * ltbl / st->L);
    const float L2 = 0.5f * st->L;
    const int32_t M2 = M / 2, pdim2 = pdim / 2;
    const float M2f = float(M2);
    const float scale = st->scale;
    const float *wtbl = st->wtbl;
    float *work = st->work;
    complex *cproj = st->cproj;

    for (int32_t n = 0; n < st->n_ang; n++) {
        const float cose = st->COSE[n], sine = st->SINE[n];
        float offset = 0.0f;
        if (st->flag) offset = float(kPi * double(cose * st->X0 + sine * st->Y0));

        // Pack the two projections as one complex row, zero-padded at the end.
        const float *g1 = G1[n], *g2 = G2[n];
        for (int32_t j = 0; j < st->n_det; j++) cproj[j] = {g1[j], g2[j]};
        for (int32_t j = st->n_det; j < pdim; j++) cproj[j] = {0.0f, 0.0f};
        fft1_transform(st->fft1, cproj, uint32_t(pdim), 1);

        for (int32_t j = 1; j < pdim2; j++) {
            complex Ctmp = st->filphase[j];
            if (st->flag) {
                const float jo = float(j) * offset;
                const float c = cos_f(jo), s = sin_f(jo);
                const float fr = Ctmp.r, fi = Ctmp.i;
                Ctmp = {fr * c + fi * s, fi * c - fr * s};
            }
            const complex a = cproj[j], b = cproj[pdim - j];
            const complex Cdata1 = {a.r * Ctmp.r - a.i * Ctmp.i, a.r * Ctmp.i + a.i * Ctmp.r};
            const complex Cdata2 = {b.r * Ctmp.r + b.i * Ctmp.i, b.i * Ctmp.r - b.r * Ctmp.i};

            const float sj = scale * float(j);
            const float U = sj * cose + M2f;
            const float V = sj * sine + M2f;
            // Rows and columns 1 .. M-1 only, so that a cell's mirror is in the grid.
            const int32_t iul = footprint_start(U - L2, M), iuh = footprint_end(U + L2, M);
            const int32_t ivl = footprint_start(V - L2, M);
            int32_t ivh = footprint_end(V + L2, M);
            if (ivh - ivl >= st->work_len) ivh = ivl + st->work_len - 1;
            if (iul > iuh || ivl > ivh) continue;

            for (int32_t iv = ivl; iv <= ivh; iv++)
                work[iv - ivl] = wtbl[table_index(std::fabs(V - float(iv)) * tblspcg, ltbl)];

            for (int32_t iu = iul; iu <= iuh; iu++) {
                const float rtmp = wtbl[table_index(std::fabs(U - float(iu)) * tblspcg, ltbl)];
                if (2 * iu == M)  // the row is its own mirror
                    accumulate_self_mirrored(H[iu], work, rtmp, ivl, ivh, M, Cdata1, Cdata2);
                else
                    accumulate(H[iu], H[M - iu], work, rtmp, ivl, ivh, M, Cdata1, Cdata2);
            }
        }
    }
}

void recon_transform(recon_state *st) {
    fft2_transform(st->fft2, st->H[0], uint32_t(st->M), uint32_t(st->M), -1);
}

void recon_extract(const recon_state *st, float **T1, float **T2) {
    const int32_t M = st->M, M0 = st->M0, M02 = st->M02;
    complex *const *H = st->H;
    // The image centre comes from grid cell (0, 0): rows and columns are
    // taken cyclically from M - M02 through M02.
    auto cyclic = [M, M02](int32_t k) { return int32_t((int64_t(k) - M02 + M) % M); };
    const float *winv = st->winv;
    for (int32_t j = 0; j < M0; j++) {
        const complex *hrow = H[cyclic(j)];
        const float corrn_u = winv[j];
        float *t1 = T1[j], *t2 = T2[j];
        int32_t iv = cyclic(0);
        for (int32_t k = 0; k < M0; k++) {
            const float corrn = corrn_u * winv[k];
            t1[k] = corrn * hrow[iv].r;
            t2[k] = corrn * hrow[iv].i;
            if (++iv == M) iv = 0;
        }
    }
}

}  // namespace lumatra

extern "C" {

void recon_init(grid_struct *GP, sg_struct *SGP, int32_t *imgsiz) {
    lumatra::recon_setup(&lumatra::module_state, GP, SGP, imgsiz);
}

void do_recon(float **G1, float **G2, float ***S1, float ***S2) {
    lumatra::recon_run(&lumatra::module_state, G1, G2, *S1, *S2);
}

void recon_free(void) { lumatra::recon_release(&lumatra::module_state); }

}  // extern "C"
