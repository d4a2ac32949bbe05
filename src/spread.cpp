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
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

#include "isa.h"
#include "pair.h"
#include "prolate.h"
#include "spread_avx2.h"

namespace lumatra {

namespace {

// Single-precision sine and cosine, correctly rounded.
float sin_f(float x) { return float(std::sin(double(x))); }
float cos_f(float x) { return float(std::cos(double(x))); }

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

// The rows one task owns: a band below the centre row and its mirror image
// above it (or one run round the centre), so that for every owned row u the
// row M-u is owned too. A sample then reaches the task through its own
// footprint rows only, and each visit does the direct and the mirrored
// additions together: one set of column weights per visit instead of one
// for each side.
struct band {
    int32_t lo[2], hi[2];  // rows [lo, hi), lower run first; hi == lo when empty
};

// One sample's footprint as a visit sees it.
struct visit {
    float U, V;
    int32_t iul, iuh, ivl, ivh;  // footprint rows and columns
    complex c1, c2;              // the two spectra's values
};

// The scalar visit: every cell's additions in the order of a single pass
// (footprint rows ascending, the direct row before the mirrored one).
void visit_scalar(const spread_params &p, complex *grid, const band &b, const visit &s,
                  float *work, float *rwork) {
    const int32_t M = p.M, nv = s.ivh - s.ivl + 1;
    for (int32_t iv = s.ivl; iv <= s.ivh; iv++) {
        const float w = p.wtbl[table_index(std::fabs(s.V - float(iv)) * p.tblspcg, p.ltbl)];
        work[iv - s.ivl] = w;
        rwork[s.ivh - iv] = w;
    }
    for (int32_t r = 0; r < 2; r++) {
        const int32_t lo = std::max(s.iul, b.lo[r]), hi = std::min(s.iuh, b.hi[r] - 1);
        for (int32_t iu = lo; iu <= hi; iu++) {
            const float rtmp = p.wtbl[table_index(std::fabs(s.U - float(iu)) * p.tblspcg, p.ltbl)];
            complex *row = grid + std::size_t(iu) * std::size_t(M);
            if (2 * iu == M) {
                add_self_mirrored(row, work, rtmp, s.ivl, s.ivh, M, s.c1, s.c2);
                continue;
            }
            add_row(row + s.ivl, work, rtmp, nv, s.c1);
            add_mirror_row(grid + std::size_t(M - iu) * std::size_t(M) + (M - s.ivh), rwork, rtmp,
                           nv, s.c2);
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same visit eight cells at a time in AVX2 registers (four complex cells
// each): the same single-precision products and sums per cell, in the same
// order, so the same bits. The table indices are made as table_index makes
// them (float distance times spacing, then in double plus one half, bounded
// by ltbl before truncation; MINPD returns the bound for NaN). Each footprint
// row is read and written as eight whole cells, the cells beyond the
// footprint blended back unchanged: they lie in the same row, which only this
// task writes. Footprints wider or taller than eight cells, or too near the
// grid's right edge for that, take the scalar visit.
using avx2::add8;

LUMATRA_AVX2 inline __m256 weights8(const spread_params &p, float x, int32_t first) {
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 pos = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(first), iota));
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 d = _mm256_mul_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_set1_ps(x), pos)),
                                   _mm256_set1_ps(p.tblspcg));
    const __m256d half = _mm256_set1_pd(0.5), top = _mm256_set1_pd(double(p.ltbl));
    const __m256d lo = _mm256_min_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(d)), half), top);
    const __m256d hi = _mm256_min_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(d, 1)), half), top);
    const __m256i idx = _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
    return _mm256_i32gather_ps(p.wtbl, idx, 4);
}

LUMATRA_AVX2 void visit_avx2(const spread_params &p, complex *grid, const band &b,
                             const visit &s, float *work, float *rwork) {
    const int32_t M = p.M, nv = s.ivh - s.ivl + 1, nu = s.iuh - s.iul + 1;
    if (nv > 8 || nu > 8 || s.ivl + 8 > M || s.ivh < 8) {
        visit_scalar(p, grid, b, s, work, rwork);
        return;
    }
    const __m256 w = weights8(p, s.V, s.ivl);
    alignas(32) float rw[8];
    _mm256_store_ps(rw, weights8(p, s.U, s.iul));
    // Weights per float lane, forwards for the cells, backwards for the
    // mirrored cells M-ivh .. M-ivl (spread_avx2.h).
    const avx2::row_lanes l = avx2::make_row_lanes(w, nv, s.c1, s.c2);
    const __m256 w_lo = l.w_lo, w_hi = l.w_hi, r_lo = l.r_lo, r_hi = l.r_hi;
    const __m256 m_lo = l.m_lo, m_hi = l.m_hi, cc1 = l.cc1, cc2 = l.cc2;
    for (int32_t r = 0; r < 2; r++) {
        const int32_t lo = std::max(s.iul, b.lo[r]), hi = std::min(s.iuh, b.hi[r] - 1);
        for (int32_t iu = lo; iu <= hi; iu++) {
            const float rtmp = rw[iu - s.iul];
            complex *row = grid + std::size_t(iu) * std::size_t(M);
            if (2 * iu == M) {
                _mm256_storeu_ps(work, w);
                add_self_mirrored(row, work, rtmp, s.ivl, s.ivh, M, s.c1, s.c2);
                continue;
            }
            const __m256 rt = _mm256_set1_ps(rtmp);
            add8(row + s.ivl, w_lo, w_hi, rt, cc1, m_lo, m_hi);
            add8(grid + std::size_t(M - iu) * std::size_t(M) + (M - s.ivh), r_lo, r_hi, rt, cc2,
                 m_lo, m_hi);
        }
    }
}

// The same visit on AVX-512 processors: a footprint row's eight cells are
// one register of sixteen floats, and only the footprint's lanes are added
// to (a masked addition, where the AVX2 visit blends the others back). Each
// lane makes the AVX2 visit's products in its order, so the bits are the
// same.
#define LUMATRA_AVX512 __attribute__((target("avx512f")))
// GCC 12's AVX-512 header starts some intrinsics from a deliberately
// undefined register and then warns that it may be used uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

LUMATRA_AVX512 inline __m512 pair_of(complex c) {
    double d;
    std::memcpy(&d, &c, sizeof d);
    return _mm512_castpd_ps(_mm512_set1_pd(d));
}

LUMATRA_AVX512 void visit_avx512(const spread_params &p, complex *grid, const band &b,
                                 const visit &s, float *work, float *rwork) {
    const int32_t M = p.M, nv = s.ivh - s.ivl + 1, nu = s.iuh - s.iul + 1;
    if (nv > 8 || nu > 8 || s.ivl + 8 > M || s.ivh < 8) {
        visit_scalar(p, grid, b, s, work, rwork);
        return;
    }
    const __m256 w = weights8(p, s.V, s.ivl);
    alignas(32) float rw[8];
    _mm256_store_ps(rw, weights8(p, s.U, s.iul));
    // Each column weight twice (real and imaginary part), forwards for the
    // cells and backwards for the mirrored cells M-ivh .. M-ivl.
    const __m512 w16 = _mm512_castps256_ps512(w);
    const __m512i pair = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512 wd = _mm512_permutexvar_ps(pair, w16);
    const __m512 wm = _mm512_permutexvar_ps(_mm512_sub_epi32(_mm512_set1_epi32(nv - 1), pair), w16);
    const __mmask16 keep = __mmask16((1u << (2 * nv)) - 1u);
    const __m512 cc1 = pair_of(s.c1), cc2 = pair_of(s.c2);
    for (int32_t r = 0; r < 2; r++) {
        const int32_t lo = std::max(s.iul, b.lo[r]), hi = std::min(s.iuh, b.hi[r] - 1);
        for (int32_t iu = lo; iu <= hi; iu++) {
            const float rtmp = rw[iu - s.iul];
            complex *row = grid + std::size_t(iu) * std::size_t(M);
            if (2 * iu == M) {
                _mm256_storeu_ps(work, w);
                add_self_mirrored(row, work, rtmp, s.ivl, s.ivh, M, s.c1, s.c2);
                continue;
            }
            const __m512 rt = _mm512_set1_ps(rtmp);
            float *cell = reinterpret_cast<float *>(row + s.ivl);
            const __m512 a = _mm512_loadu_ps(cell);
            _mm512_storeu_ps(cell, _mm512_mask_add_ps(a, keep, a, _mm512_mul_ps(_mm512_mul_ps(rt, wd), cc1)));
            float *mcell = reinterpret_cast<float *>(grid + std::size_t(M - iu) * std::size_t(M) + (M - s.ivh));
            const __m512 m = _mm512_loadu_ps(mcell);
            _mm512_storeu_ps(mcell, _mm512_mask_add_ps(m, keep, m, _mm512_mul_ps(_mm512_mul_ps(rt, wm), cc2)));
        }
    }
}
#pragma GCC diagnostic pop
#endif

using visit_fn = void (*)(const spread_params &, complex *, const band &, const visit &, float *,
                          float *);

visit_fn choose_visit(int32_t work_len) {
#if defined(__x86_64__) && defined(__GNUC__)
    // The scalar visit's scratch rows must hold eight weights for the centre row.
    if (work_len >= 1 && avx512_allowed()) return visit_avx512;
    if (work_len >= 1 && avx2_allowed()) return visit_avx2;
#endif
    (void)work_len;
    return visit_scalar;
}

// Spreads every sample whose footprint reaches the band's rows.
void spread_band(const spread_params &p, complex *grid, const band &b, float *work, float *rwork,
                 visit_fn each) {
    const int32_t M = p.M;
    for (int32_t n = 0; n < p.n_ang; n++) {
        const float cose = p.COSE[n], sine = p.SINE[n];
        // The indices reaching either run, in increasing order without repeats.
        int32_t ranges[2][2];
        int32_t nr = 0;
        for (int32_t r = 0; r < 2; r++) {
            if (b.hi[r] <= b.lo[r]) continue;
            int32_t ja, jb;
            reaching(p, cose, b.lo[r], b.hi[r] - 1, &ja, &jb);
            if (ja <= jb) {
                ranges[nr][0] = ja;
                ranges[nr][1] = jb;
                nr++;
            }
        }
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
        const complex *angle_spectra = p.spectra + std::size_t(n) * std::size_t(p.j_end) * 2;
        for (int32_t r = 0; r < nr; r++) {
            for (int32_t j = ranges[r][0]; j <= ranges[r][1]; j++) {
                visit s;
                const float sj = p.scale * float(j);
                s.U = sj * cose + p.M2f;
                // Rows and columns 1 .. M-1 only, so that a cell's mirror is in the grid.
                s.iul = footprint_start(s.U - p.L2, M);
                s.iuh = footprint_end(s.U + p.L2, M);
                if (s.iul > s.iuh) continue;
                const bool reaches = (s.iul < b.hi[0] && s.iuh >= b.lo[0]) ||
                                     (s.iul < b.hi[1] && s.iuh >= b.lo[1]);
                if (!reaches) continue;
                s.V = sj * sine + p.M2f;
                s.ivl = footprint_start(s.V - p.L2, M);
                s.ivh = footprint_end(s.V + p.L2, M);
                if (s.ivh - s.ivl >= p.work_len) s.ivh = s.ivl + p.work_len - 1;
                if (s.ivl > s.ivh) continue;
                s.c1 = angle_spectra[2 * j];
                s.c2 = angle_spectra[2 * j + 1];
                each(p, grid, b, s, work, rwork);
            }
        }
    }
}

// Rows per half band: a band and its mirror (2 x rows x M cells) stay well
// inside one core's L2 while the samples stream past.
int32_t band_rows(int32_t M) { return std::max<int32_t>(4, std::min<int32_t>(64, 65536 / M)); }

// The tasks: a run round the centre row, then bands outwards, each with its
// mirror image. Together they own rows 1 .. M-1, each row once.
std::vector<band> make_bands(int32_t M) {
    std::vector<band> out;
    const int32_t M2 = M / 2, h = band_rows(M);
    if (M2 < 1) return out;
    const int32_t c = std::min(h / 2, M2 - 1);
    band centre{{M2 - c, 0}, {M2 + c + 1, 0}};
    out.push_back(centre);
    for (int32_t hi = M2 - c; hi > 1;) {
        const int32_t lo = std::max(1, hi - h);
        out.push_back(band{{lo, M - hi + 1}, {hi, M - lo + 1}});
        hi = lo;
    }
    return out;
}

}  // namespace


void recon_spectra(const recon_state *st, workspace *ws, const float *const *G1,
                   const float *const *G2, int32_t threads) {
    const grid_geometry &g = st->geo;
    const recon_tables &t = st->tab;
    const int32_t pdim = g.pdim, n_det = g.n_det, j_end = g.j_end;
    const fftwf_plan plan = st->fft->projection;
    // Angles handed out a few at a time, as threads come free: a team whose
    // thread is preempted loses that thread's few angles, not a fixed share.
#pragma omp parallel for num_threads(threads) schedule(dynamic, 8) if (threads > 1)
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

        complex *angle_spectra = ws->spectra + std::size_t(n) * std::size_t(j_end) * 2;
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
            angle_spectra[2 * j] = {a.r * Ctmp.r - a.i * Ctmp.i, a.r * Ctmp.i + a.i * Ctmp.r};
            angle_spectra[2 * j + 1] = {b.r * Ctmp.r + b.i * Ctmp.i, b.i * Ctmp.r - b.r * Ctmp.i};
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
    const std::vector<band> bands = make_bands(M);
    const int32_t nb = int32_t(bands.size());
    complex *grid = ws->grid;
    const visit_fn each = choose_visit(g.work_len);
    // Row 0 is never reached (footprints keep to rows 1 .. M-1).
    std::memset(static_cast<void *>(grid), 0, sizeof(complex) * std::size_t(M));
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        // Scratch rows of the scalar visit; at least eight weights wide.
        const std::size_t len = std::size_t(std::max(g.work_len, 8));
        std::vector<float> work(len), rwork(len);
#pragma omp for schedule(dynamic, 1)
        for (int32_t k = 0; k < nb; k++) {
            const band &b = bands[std::size_t(k)];
            // Each task clears its own rows, so that they are first touched
            // by the thread that spreads on them.
            for (int32_t r = 0; r < 2; r++)
                if (b.hi[r] > b.lo[r])
                    std::memset(static_cast<void *>(grid + std::size_t(b.lo[r]) * std::size_t(M)),
                                0, sizeof(complex) * std::size_t(M) * std::size_t(b.hi[r] - b.lo[r]));
            if (g.j_end > g.j_first) spread_band(p, grid, b, work.data(), rwork.data(), each);
        }
    }
}

void recon_grid(const recon_state *st, workspace *ws, const float *const *G1,
                const float *const *G2, int32_t threads) {
    recon_spectra(st, ws, G1, G2, threads);
    recon_spread(st, ws, threads);
}

}  // namespace lumatra
