// Phase 1: every packed projection pair is transformed and filtered into two
// spectra (recon_spectra), which are spread onto the oversampled grid with the
// separable kernel (recon_spread).
//
// The spreading runs band by band of grid rows. A band takes the samples
// whose footprint (or whose mirrored footprint) reaches it in the original
// order, angle after angle and frequency index after frequency index, and
// within a sample row after row, so every cell receives its additions in
// exactly the order of a single pass over the whole grid: the result is the
// same bits for any number of bands and threads. A band of a few rows also
// stays in cache while the samples stream past it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "engine.h"

namespace lumatra {

namespace {

// Single-precision sine and cosine, correctly rounded.
float sin_f(float x) { return float(std::sin(double(x))); }
float cos_f(float x) { return float(std::cos(double(x))); }

constexpr int32_t kBandRows = 16;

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

// Adds w*c to cells row[v0 .. v0+n-1] with weights rtmp*work[0 .. n-1].
// Each cell gets one multiply and one add per part, as in a cell-by-cell
// loop; the cells are independent, so the compiler may do several at once.
inline void add_row(complex *__restrict row, const float *__restrict work, float rtmp,
                    int32_t n, complex c) {
    for (int32_t k = 0; k < n; k++) {
        const float convolv = rtmp * work[k];
        row[k].r += convolv * c.r;
        row[k].i += convolv * c.i;
    }
}

// The mirrored cells of a footprint row: cell M-iv gets the weight of
// column iv, i.e. the cells from M-ivh upwards get work[] backwards; `rwork`
// holds it reversed so the loop runs forwards.
inline void add_mirror_row(complex *__restrict row, const float *__restrict rwork, float rtmp,
                           int32_t n, complex c) {
    add_row(row, rwork, rtmp, n, c);
}

// The centre row is its own mirror: cell v and cell M-v may both lie in the
// footprint, so the additions keep their strict order (real, imaginary,
// mirrored real, mirrored imaginary, cell after cell).
void add_self_mirrored(complex *row, const float *work, float rtmp, int32_t ivl, int32_t ivh,
                       int32_t M, complex c1, complex c2) {
    for (int32_t iv = ivl; iv <= ivh; iv++) {
        const float convolv = rtmp * work[iv - ivl];
        row[iv].r += convolv * c1.r;
        row[iv].i += convolv * c1.i;
        row[M - iv].r += convolv * c2.r;
        row[M - iv].i += convolv * c2.i;
    }
}

struct spread_params {
    int32_t M, M2, ltbl, n_ang, j_first, j_end, work_len;
    float L2, M2f, scale, tblspcg;
    const float *wtbl;
    const float *SINE;
    const float *COSE;
    const complex *spectra;  // [n_ang][j_end][2]
};

// The frequency indices j whose footprint rows [ceil(U-L2), floor(U+L2)]
// can reach rows lo..hi, for U = scale*j*c + M2: a superset by a margin of
// two indices, the exact test is made per sample.
void reaching(const spread_params &p, float c, int32_t lo, int32_t hi, int32_t *ja, int32_t *jb) {
    const double s = double(p.scale) * double(c);
    const double reach = double(p.L2) + 2.0;
    double a, b;
    if (std::fabs(s) < 1e-12) {
        // The samples stay on the centre row: all or nothing.
        if (double(p.M2) + reach >= lo && double(p.M2) - reach <= hi) {
            *ja = p.j_first;
            *jb = p.j_end - 1;
        } else {
            *ja = 1;
            *jb = 0;
        }
        return;
    }
    a = (double(lo) - reach - p.M2) / s;
    b = (double(hi) + reach - p.M2) / s;
    if (a > b) std::swap(a, b);
    const double first = std::max(double(p.j_first), std::floor(a) - 2.0);
    const double last = std::min(double(p.j_end - 1), std::ceil(b) + 2.0);
    if (!(first <= last)) {
        *ja = 1;
        *jb = 0;
        return;
    }
    *ja = int32_t(first);
    *jb = int32_t(last);
}

// Spreads every sample reaching rows r0 .. r1-1 (directly or mirrored).
void spread_band(const spread_params &p, complex *const *H, int32_t r0, int32_t r1,
                 float *work, float *rwork) {
    const int32_t M = p.M;
    // A cell of row u is reached directly from footprint row u and mirrored
    // from footprint row M-u.
    const int32_t m0 = M - (r1 - 1), m1 = M - r0;  // footprint rows whose mirror is in the band
    for (int32_t n = 0; n < p.n_ang; n++) {
        const float cose = p.COSE[n], sine = p.SINE[n];
        int32_t da, db, ma, mb;
        reaching(p, cose, r0, r1 - 1, &da, &db);
        reaching(p, cose, m0, m1, &ma, &mb);
        // Two intervals of indices, taken in increasing order without repeats.
        int32_t ranges[2][2];
        int32_t nr = 0;
        if (da <= db) { ranges[nr][0] = da; ranges[nr][1] = db; nr++; }
        if (ma <= mb) { ranges[nr][0] = ma; ranges[nr][1] = mb; nr++; }
        if (nr == 2) {
            if (ranges[1][0] < ranges[0][0]) {
                std::swap(ranges[0][0], ranges[1][0]);
                std::swap(ranges[0][1], ranges[1][1]);
            }
            if (ranges[1][0] <= ranges[0][1] + 1) {
                ranges[0][1] = std::max(ranges[0][1], ranges[1][1]);
                nr = 1;
            }
        }
        const complex *spec = p.spectra + std::size_t(n) * std::size_t(p.j_end) * 2;
        for (int32_t r = 0; r < nr; r++) {
            for (int32_t j = ranges[r][0]; j <= ranges[r][1]; j++) {
                const float sj = p.scale * float(j);
                const float U = sj * cose + p.M2f;
                // Rows and columns 1 .. M-1 only, so that a cell's mirror is in the grid.
                const int32_t iul = footprint_start(U - p.L2, M), iuh = footprint_end(U + p.L2, M);
                if (iul > iuh) continue;
                // Does the footprint, or its mirror, reach the band?
                const bool direct = iul <= r1 - 1 && iuh >= r0;
                const bool mirror = iul <= m1 && iuh >= m0;
                if (!direct && !mirror) continue;
                const float V = sj * sine + p.M2f;
                const int32_t ivl = footprint_start(V - p.L2, M);
                int32_t ivh = footprint_end(V + p.L2, M);
                if (ivh - ivl >= p.work_len) ivh = ivl + p.work_len - 1;
                if (ivl > ivh) continue;
                const int32_t nv = ivh - ivl + 1;
                for (int32_t iv = ivl; iv <= ivh; iv++) {
                    const float w =
                        p.wtbl[table_index(std::fabs(V - float(iv)) * p.tblspcg, p.ltbl)];
                    work[iv - ivl] = w;
                    rwork[ivh - iv] = w;
                }
                const complex c1 = spec[2 * j], c2 = spec[2 * j + 1];
                const int32_t lo = std::max(iul, std::min(r0, m0)), hi = std::min(iuh, std::max(r1 - 1, m1));
                for (int32_t iu = lo; iu <= hi; iu++) {
                    const bool row_in = iu >= r0 && iu < r1;
                    const bool mir_in = M - iu >= r0 && M - iu < r1;
                    if (!row_in && !mir_in) continue;
                    const float rtmp =
                        p.wtbl[table_index(std::fabs(U - float(iu)) * p.tblspcg, p.ltbl)];
                    if (2 * iu == M) {
                        add_self_mirrored(H[iu], work, rtmp, ivl, ivh, M, c1, c2);
                        continue;
                    }
                    if (row_in) add_row(H[iu] + ivl, work, rtmp, nv, c1);
                    if (mir_in) add_mirror_row(H[M - iu] + (M - ivh), rwork, rtmp, nv, c2);
                }
            }
        }
    }
}

}  // namespace

void recon_spectra(const recon_state *st, workspace *ws, const float *const *G1,
                   const float *const *G2, int32_t threads) {
    const grid_geometry &g = st->geo;
    const recon_tables &t = st->tab;
    const int32_t pdim = g.pdim, n_det = g.n_det, j_end = g.j_end;
    const fftwf_plan plan = st->fft->projection;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (int32_t n = 0; n < g.n_ang; n++) {
        int tid = 0;
#ifdef _OPENMP
        tid = omp_get_thread_num();
#endif
        complex *cproj = ws->proj[std::size_t(tid)];
        // Pack the two projections as one complex row, zero-padded at the end.
        const float *g1 = G1[n];
        const float *g2 = G2 ? G2[n] : nullptr;
        for (int32_t j = 0; j < n_det; j++) cproj[j] = {g1[j], g2 ? g2[j] : 0.0f};
        for (int32_t j = n_det; j < pdim; j++) cproj[j] = {0.0f, 0.0f};
        fftwf_execute_dft(plan, reinterpret_cast<fftwf_complex *>(cproj),
                          reinterpret_cast<fftwf_complex *>(cproj));

        complex *spec = ws->spectra + std::size_t(n) * std::size_t(j_end) * 2;
        const float offset = t.offset[n];
        for (int32_t j = g.j_first; j < j_end; j++) {
            complex Ctmp = t.filphase[j];
            if (t.flag) {
                const float jo = float(j) * offset;
                const float c = cos_f(jo), s = sin_f(jo);
                const float fr = Ctmp.r, fi = Ctmp.i;
                Ctmp = {fr * c + fi * s, fi * c - fr * s};
            }
            const complex a = cproj[j], b = cproj[(pdim - j) % pdim];
            spec[2 * j] = {a.r * Ctmp.r - a.i * Ctmp.i, a.r * Ctmp.i + a.i * Ctmp.r};
            spec[2 * j + 1] = {b.r * Ctmp.r + b.i * Ctmp.i, b.i * Ctmp.r - b.r * Ctmp.i};
        }
    }
}

void recon_spread(const recon_state *st, workspace *ws, int32_t threads) {
    const grid_geometry &g = st->geo;
    const recon_tables &t = st->tab;
    spread_params p;
    p.M = g.M;
    p.M2 = g.M / 2;
    p.M2f = float(p.M2);
    p.ltbl = t.ltbl;
    p.n_ang = g.n_ang;
    p.j_first = g.j_first;
    p.j_end = g.j_end;
    p.work_len = g.work_len;
    p.L2 = 0.5f * g.L;
    p.scale = g.scale;
    p.tblspcg = float(2.0 * t.ltbl / g.L);
    p.wtbl = t.wtbl.data();
    p.SINE = t.SINE.data();
    p.COSE = t.COSE.data();
    p.spectra = ws->spectra;

    const int32_t M = g.M;
    const int32_t bands = (M + kBandRows - 1) / kBandRows;
    complex *const *H = ws->H.data();
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        std::vector<float> work(std::size_t(g.work_len)), rwork(std::size_t(g.work_len));
#pragma omp for schedule(dynamic, 1)
        for (int32_t b = 0; b < bands; b++) {
            const int32_t r0 = b * kBandRows, r1 = std::min(M, r0 + kBandRows);
            // Each band clears its own rows, so they are first touched by the
            // thread that spreads on them.
            std::memset(static_cast<void *>(H[r0]), 0,
                        sizeof(complex) * std::size_t(M) * std::size_t(r1 - r0));
            if (g.j_end > g.j_first) spread_band(p, H, r0, r1, work.data(), rwork.data());
        }
    }
}

void recon_grid(const recon_state *st, workspace *ws, const float *const *G1,
                const float *const *G2, int32_t threads) {
    recon_spectra(st, ws, G1, G2, threads);
    recon_spread(st, ws, threads);
}

}  // namespace lumatra
