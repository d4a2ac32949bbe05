// Phase 1 of the accurate mode. Per angle: the packed pair of rows, padded
// to pad_len, is filtered linearly (transform, filter, inverse transform),
// the Q elements round the rotation axis are transformed, and the samples
// j = 0 .. Q/2 with their mirrors are spread on the grid.
//
// The spreading runs task by task, a band of grid rows with its mirror image,
// like the faithful mode's: each task takes the samples that reach it in the
// original order, so every cell gets its additions in one fixed order and the
// slices have the same bits at any thread count. Unlike the faithful mode the highest frequencies reach
// the grid's edge, so footprints wrap round (cells taken modulo M), and the
// kernel is interpolated linearly between table entries.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

#include "grid_index.h"
#include "isa.h"
#include "pair.h"
#include "spread_avx2.h"

namespace lumatra {

namespace {

// i modulo M, into 0 .. M-1. Footprints usually lie within one period of
// the grid either side, but on the native grid with pixels coarser than an
// element the spectrum reaches several periods out.
inline int32_t wrap(int32_t i, int32_t M) {
    if (i >= 0 && i < M) return i;
    const int32_t r = i % M;
    return r < 0 ? r + M : r;
}

// A place on the grid moved by one period towards 0 .. M. With pixels of up
// to 1.8 elements the continued spectrum reaches less than a period beyond
// the grid, so this brings every place in; coarser native pixels reach
// farther, and their footprints still wrap cell by cell.
inline float fold(float x, float M) { return x >= M ? x - M : (x < 0.0f ? x + M : x); }

// Adds rw * (w[k]*c) to the cells of one contiguous run, as interleaved
// floats: w2 holds each weight twice and c2 the sample's (r, i) over and
// over, so the loop is one multiply, multiply, add per float, which the
// compiler runs several at a time.
inline void add_run(float *__restrict cell, const float *__restrict w2, float rw, int32_t n2,
                    const float *__restrict c2) {
    for (int32_t k = 0; k < n2; k++) cell[k] += rw * (w2[k] * c2[k]);
}

// Cells added to each row of a task's copy of its rows: one cache line, so
// that consecutive rows fall in consecutive sets of the first-level cache.
constexpr std::size_t kStridePad = 8;

struct params {
    int32_t M, ltbl, n_ang, j_end, Q, work_len;
    std::ptrdiff_t stride;  // cells between consecutive rows of a task's copy
    float L2, M2f, scale;
    // The spectrum reaches beyond the grid (a window above the Nyquist
    // frequency): each sample's place is taken into 0 .. M first, so that
    // most footprints lie inside the grid and take the direct paths.
    bool fold;
    // footprint_weights of the tables: rows of flen weights, fsteps+1 rows.
    const float *frows;
    int32_t fsteps, flen;
    const float *SINE, *COSE;
    const complex *spectra;  // [n_ang][j_end][2]
};

// Where the weights of a footprint whose first cell is `first` (ceil(x - L/2))
// lie in the table: the row below and the fraction towards the next one.
inline const float *footprint_row(const params &p, float x, int32_t first, float *frac) {
    float u = (p.L2 - (x - float(first))) * float(p.fsteps);
    if (!(u > 0.0f)) u = 0.0f;  // rounding at the reach's end (and NaN)
    int32_t i = int32_t(u);
    if (i >= p.fsteps) i = p.fsteps - 1;
    *frac = u - float(i);
    return p.frows + std::size_t(i) * std::size_t(p.flen);
}

// The kernel's weights at cells first .. first+n-1 (n <= flen), linear
// between two rows of the table.
inline void footprint_weights(const params &p, float x, int32_t first, int32_t n, float *out) {
    float f;
    const float *a = footprint_row(p, x, first, &f), *b = a + p.flen;
    for (int32_t k = 0; k < n; k++) out[k] = a[k] + f * (b[k] - a[k]);
}

// The indices j whose footprint rows can reach rows lo .. hi (unwrapped),
// for U = M/2 + scale*j*c: a superset by a margin, tested exactly per sample.
void reaching(const params &p, float c, double lo, double hi, std::vector<int32_t> *iv) {
    const double s = double(p.scale) * double(c), reach = double(p.L2) + 2.0;
    double a, b;
    if (std::fabs(s) < 1e-12) {
        if (double(p.M2f) + reach < lo || double(p.M2f) - reach > hi) return;
        a = 0;
        b = p.j_end - 1;
    } else {
        a = (lo - reach - p.M2f) / s;
        b = (hi + reach - p.M2f) / s;
        if (a > b) std::swap(a, b);
        a = std::max(0.0, std::floor(a) - 2.0);
        b = std::min(double(p.j_end - 1), std::ceil(b) + 2.0);
        if (!(a <= b)) return;
    }
    iv->push_back(int32_t(a));
    iv->push_back(int32_t(b));
}

// The rows one task owns: up to three runs [lo, hi) that together are closed
// under mirroring (row r in the task exactly when M - r mod M is), so that a
// sample's direct and mirrored additions to the task are made in one visit.
struct task {
    int32_t n = 0;
    int32_t lo[3], hi[3];
    void add(int32_t a, int32_t b) {
        if (a < b) { lo[n] = a; hi[n] = b; n++; }
    }
};

// The most rows of a band (with as many in its mirror image): 128 against
// 64 took a twentieth off the spreading on one thread at 1536 and 3072 a
// side (fewer footprints split between two tasks, fewer angles walked).
constexpr int32_t kBandRows = 128;

// Rows either side of the centre row (the zero frequency) that make the
// centre's task whatever the threads: that task sums its angles in blocks
// (see accurate_spread), and a row's sums must not depend on the split.
constexpr int32_t kCentreHalf = 32;

// The centre row with its neighbours (first: it is the longest task, so it
// must not be the last to start), row 0 with the edge rows round it, and
// bands in between each with its mirror image: every row once. Every task
// visits the samples reaching any of its rows, so the fewer the bands the
// fewer the footprints split between two of them (a sample's set-up is
// then paid twice) and the fewer the angles walked; but each thread needs
// a few tasks for the dynamic schedule to even out the centre's dense band.
// The split never changes a cell's order of additions, so neither the bits.
std::vector<task> make_tasks(int32_t M, int32_t threads) {
    const int32_t h = std::max<int32_t>(
                      4, std::min<int32_t>(kBandRows, M / (6 * std::max(1, threads)))),
                  M2 = M / 2;
    const int32_t centre_lo = std::max(1, M2 - kCentreHalf);
    std::vector<task> out;
    task centre;
    centre.add(centre_lo, M - centre_lo + 1);
    out.push_back(centre);
    task edge;
    const int32_t edge_hi = std::min(h, centre_lo);
    edge.add(0, edge_hi);
    edge.add(std::max(M - edge_hi + 1, M - centre_lo + 1), M);
    out.push_back(edge);
    for (int32_t lo = edge_hi; lo < centre_lo; lo += h) {
        const int32_t hi = std::min(lo + h, centre_lo);
        task t;
        t.add(lo, hi);
        t.add(M - hi + 1, M - lo + 1);
        out.push_back(t);
    }
    return out;
}

int32_t task_rows(const task &t) {
    int32_t r = 0;
    for (int32_t i = 0; i < t.n; i++) r += t.hi[i] - t.lo[i];
    return r;
}

// Angles whose samples the task round the zero frequency sums apart before
// adding them to its rows (see accurate_spread).
constexpr int32_t kAngleBlock = 64;

// One sample's footprint as a visit sees it: rows iul .. iuh and columns
// ivl .. ivh, unwrapped.
struct sample {
    float U, V;
    int32_t iul, iuh, ivl, ivh;
    complex c1, c2;
    bool mirrored;  // j > 0: the zero frequency is its own mirror
};

// A worker's scratch rows, work_len long (at least eight), and the task's
// rows as a map: own[row] is 1 for the rows the task spreads on.
struct scratch {
    std::vector<float> wv, wu, wv2, wu2, cv1, cv2, rws;
    std::vector<int32_t> cols, mcols;
    std::vector<unsigned char> own;
    scratch(int32_t work_len, int32_t M) {
        const std::size_t w = std::size_t(std::max(work_len, 8));
        wv.resize(w);
        wu.resize(w);
        wv2.resize(2 * w);
        wu2.resize(2 * w);
        cv1.resize(2 * w);
        cv2.resize(2 * w);
        rws.resize(w);
        cols.resize(w);
        mcols.resize(w);
        own.resize(std::size_t(M));
    }
};

// The additions of one footprint row whose cells are taken one by one (the
// row may be its own mirror, or its columns wrap), in the order of the
// contiguous case: each cell's direct addition, then its mirror's.
inline void add_cells(complex *const *H, const sample &s, int32_t row, int32_t mrow, float rw,
                      int32_t nv, const float *wv, const int32_t *cols, const int32_t *mcols) {
    // rw * (w * c): the column weight times the sample is the same for every
    // row of the footprint, so the vector visits make it once.
    for (int32_t k = 0; k < nv; k++) {
        const float w = wv[k];
        complex &h = H[row][cols[k]];
        h.r += rw * (w * s.c1.r);
        h.i += rw * (w * s.c1.i);
        if (s.mirrored) {
            complex &m = H[mrow][mcols[k]];
            m.r += rw * (w * s.c2.r);
            m.i += rw * (w * s.c2.i);
        }
    }
}

// The visit in baseline instructions: the footprint's rows ascending, each
// row's direct cells, then its mirrored ones.
inline void visit_scalar(const params &p, complex *const *H, scratch *sc, const sample &s) {
    const int32_t M = p.M, nv = s.ivh - s.ivl + 1;
    float *wv = sc->wv.data(), *wu = sc->wu.data(), *wv2 = sc->wv2.data(),
          *wu2 = sc->wu2.data(), *cv1 = sc->cv1.data(), *cv2 = sc->cv2.data();
    const unsigned char *own = sc->own.data();
    // Away from the grid's edges the columns and their mirrors are two
    // contiguous runs (the mirrors in reverse order).
    const bool contiguous = s.ivl >= 1 && s.ivh <= M - 1;
    footprint_weights(p, s.V, s.ivl, nv, wv);
    footprint_weights(p, s.U, s.iul, s.iuh - s.iul + 1, sc->rws.data());
    for (int32_t k = 0; k < nv; k++) {
        wu[k] = wv[nv - 1 - k];
        wv2[2 * k] = wv2[2 * k + 1] = wv[k];
        wu2[2 * k] = wu2[2 * k + 1] = wu[k];
        cv1[2 * k] = s.c1.r;
        cv1[2 * k + 1] = s.c1.i;
        cv2[2 * k] = s.c2.r;
        cv2[2 * k + 1] = s.c2.i;
    }
    bool indexed = false;  // cols, mcols filled
    for (int32_t iu = s.iul; iu <= s.iuh; iu++) {
        const int32_t row = wrap(iu, M);
        if (!own[row]) continue;
        const int32_t mrow = wrap(M - iu, M);
        const float rw = sc->rws[std::size_t(iu - s.iul)];
        if (contiguous && row != mrow) {
            add_run(&H[row][s.ivl].r, wv2, rw, 2 * nv, cv1);
            if (s.mirrored) add_run(&H[mrow][M - s.ivh].r, wu2, rw, 2 * nv, cv2);
            continue;
        }
        if (!indexed) {
            for (int32_t k = 0; k < nv; k++) {
                sc->cols[std::size_t(k)] = wrap(s.ivl + k, M);
                sc->mcols[std::size_t(k)] = wrap(M - s.ivl - k, M);
            }
            indexed = true;
        }
        add_cells(H, s, row, mrow, rw, nv, wv, sc->cols.data(), sc->mcols.data());
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same visit eight cells at a time in AVX2 registers (four complex cells
// each), with the same single-precision products and sums per cell in the
// same order, so the same bits. The weights of eight columns (and of eight
// rows) are interpolated together, the table read by gathers; lanes past
// the table's end get 0 as weight_at gives. The column weights times the
// sample are made once a visit; each footprint row is read and written as
// four or eight whole cells, those beyond the footprint getting 0 added:
// they lie in the same row, which only this task writes. Wider
// or taller footprints, columns that wrap or lie too near the grid's edge
// for eight whole cells, and a row that is its own mirror take the scalar
// visit's cell-by-cell additions.
LUMATRA_AVX2 inline __m256 weights8(const params &p, float x, int32_t first) {
    float f;
    const float *a = footprint_row(p, x, first, &f);
    const __m256 va = _mm256_loadu_ps(a), vb = _mm256_loadu_ps(a + p.flen);
    return _mm256_add_ps(va, _mm256_mul_ps(_mm256_set1_ps(f), _mm256_sub_ps(vb, va)));
}

LUMATRA_AVX2 inline void visit_avx2(const params &p, complex *const *H, scratch *sc, const sample &s) {
    const int32_t M = p.M, nv = s.ivh - s.ivl + 1, nu = s.iuh - s.iul + 1;
    if (nv > 8 || nu > 8 || s.ivl < 1 || s.ivl + 8 > M || s.ivh < 8 || s.ivh > M - 1) {
        visit_scalar(p, H, sc, s);
        return;
    }
    const unsigned char *own = sc->own.data();
    const __m256 w = weights8(p, s.V, s.ivl);
    alignas(32) float rw[8];
    _mm256_store_ps(rw, weights8(p, s.U, s.iul));
    // Weights per float lane, forwards for the cells, backwards for the
    // mirrored cells M-ivh .. M-ivl (spread_avx2.h).
    const avx2::row_lanes l = avx2::make_row_lanes(w, nv, s.c1, s.c2);
    // The column weights times the sample, once per visit; lanes past the
    // footprint hold 0, so whole cells are added without a blend.
    const __m256 d_lo = _mm256_and_ps(_mm256_mul_ps(l.w_lo, l.cc1), l.m_lo);
    const __m256 d_hi = _mm256_and_ps(_mm256_mul_ps(l.w_hi, l.cc1), l.m_hi);
    const __m256 r_lo = _mm256_and_ps(_mm256_mul_ps(l.r_lo, l.cc2), l.m_lo);
    const __m256 r_hi = _mm256_and_ps(_mm256_mul_ps(l.r_hi, l.cc2), l.m_hi);
    const bool four = nv <= 4;
    for (int32_t iu = s.iul; iu <= s.iuh; iu++) {
        const int32_t row = wrap(iu, M);
        if (!own[row]) continue;
        const int32_t mrow = wrap(M - iu, M);
        const float rtmp = rw[iu - s.iul];
        if (row == mrow) {
            int32_t *cols = sc->cols.data(), *mcols = sc->mcols.data();
            for (int32_t k = 0; k < nv; k++) {
                cols[k] = s.ivl + k;
                mcols[k] = M - s.ivl - k;
            }
            _mm256_storeu_ps(sc->wv.data(), w);
            add_cells(H, s, row, mrow, rtmp, nv, sc->wv.data(), cols, mcols);
            continue;
        }
        const __m256 rt = _mm256_set1_ps(rtmp);
        float *cell = &H[row][s.ivl].r;
        _mm256_storeu_ps(cell, _mm256_add_ps(_mm256_loadu_ps(cell), _mm256_mul_ps(rt, d_lo)));
        if (!four)
            _mm256_storeu_ps(cell + 8, _mm256_add_ps(_mm256_loadu_ps(cell + 8), _mm256_mul_ps(rt, d_hi)));
        if (s.mirrored) {
            float *mcell = &H[mrow][M - s.ivh].r;
            _mm256_storeu_ps(mcell, _mm256_add_ps(_mm256_loadu_ps(mcell), _mm256_mul_ps(rt, r_lo)));
            if (!four)
                _mm256_storeu_ps(mcell + 8,
                                 _mm256_add_ps(_mm256_loadu_ps(mcell + 8), _mm256_mul_ps(rt, r_hi)));
        }
    }
}

// The AVX2 visit of a footprint that lies whole in one run of the task's
// rows, away from the grid's edges and the centre row: its rows, and their
// mirrors, are then consecutive rows of the task's copy, so the visit walks
// them by pointer without a test per row. The weights come from the table
// rows ca (columns) and ra (rows) with their fractions; the lanes and the
// operations are visit_avx2's, so the bits are the same.
LUMATRA_AVX2 inline void visit_avx2_rows(const params &p, complex *const *H, const sample &s,
                                         int32_t nv, int32_t nu, const float *ca, float cf,
                                         const float *ra, float rf) {
    const int32_t M = p.M;
    const __m256 ca0 = _mm256_loadu_ps(ca), ra0 = _mm256_loadu_ps(ra);
    const __m256 w = _mm256_add_ps(
        ca0, _mm256_mul_ps(_mm256_set1_ps(cf), _mm256_sub_ps(_mm256_loadu_ps(ca + p.flen), ca0)));
    alignas(32) float rw[8];
    _mm256_store_ps(rw, _mm256_add_ps(ra0, _mm256_mul_ps(_mm256_set1_ps(rf),
                                                         _mm256_sub_ps(_mm256_loadu_ps(ra + p.flen), ra0))));
    const avx2::row_lanes l = avx2::make_row_lanes(w, nv, s.c1, s.c2);
    const __m256 d_lo = _mm256_and_ps(_mm256_mul_ps(l.w_lo, l.cc1), l.m_lo);
    const __m256 d_hi = _mm256_and_ps(_mm256_mul_ps(l.w_hi, l.cc1), l.m_hi);
    const __m256 r_lo = _mm256_and_ps(_mm256_mul_ps(l.r_lo, l.cc2), l.m_lo);
    const __m256 r_hi = _mm256_and_ps(_mm256_mul_ps(l.r_hi, l.cc2), l.m_hi);
    const std::ptrdiff_t step = 2 * p.stride;  // floats from row to row
    float *cell = &H[s.iul][s.ivl].r;
    float *mcell = &H[M - s.iul][M - s.ivh].r;
    if (nv <= 4) {
        for (int32_t k = 0; k < nu; k++, cell += step, mcell -= step) {
            const __m256 rt = _mm256_broadcast_ss(rw + k);
            _mm256_storeu_ps(cell, _mm256_add_ps(_mm256_loadu_ps(cell), _mm256_mul_ps(rt, d_lo)));
            if (s.mirrored)
                _mm256_storeu_ps(mcell, _mm256_add_ps(_mm256_loadu_ps(mcell), _mm256_mul_ps(rt, r_lo)));
        }
        return;
    }
    if (!s.mirrored) {
        for (int32_t k = 0; k < nu; k++, cell += step) {
            const __m256 rt = _mm256_broadcast_ss(rw + k);
            _mm256_storeu_ps(cell, _mm256_add_ps(_mm256_loadu_ps(cell), _mm256_mul_ps(rt, d_lo)));
            _mm256_storeu_ps(cell + 8, _mm256_add_ps(_mm256_loadu_ps(cell + 8), _mm256_mul_ps(rt, d_hi)));
        }
        return;
    }
    for (int32_t k = 0; k < nu; k++, cell += step, mcell -= step) {
        const __m256 rt = _mm256_broadcast_ss(rw + k);
        _mm256_storeu_ps(cell, _mm256_add_ps(_mm256_loadu_ps(cell), _mm256_mul_ps(rt, d_lo)));
        _mm256_storeu_ps(cell + 8, _mm256_add_ps(_mm256_loadu_ps(cell + 8), _mm256_mul_ps(rt, d_hi)));
        _mm256_storeu_ps(mcell, _mm256_add_ps(_mm256_loadu_ps(mcell), _mm256_mul_ps(rt, r_lo)));
        _mm256_storeu_ps(mcell + 8, _mm256_add_ps(_mm256_loadu_ps(mcell + 8), _mm256_mul_ps(rt, r_hi)));
    }
}

// The same visit on AVX-512 processors: a footprint row's eight cells are
// one register of sixteen floats, and the column and row weights are
// interpolated together, sixteen lanes through two gathers. The lanes do
// what those of the AVX2 visit do, so the bits are the same. Footprints near
// the grid's edges or on a row that is its own mirror take the AVX2 visit.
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

LUMATRA_AVX512 inline void visit_avx512(const params &p, complex *const *H, scratch *sc,
                                 const sample &s) {
    const int32_t M = p.M, ivl = s.ivl, ivh = s.ivh, iul = s.iul, iuh = s.iuh;
    const int32_t nv = ivh - ivl + 1, M2 = M / 2;
    const unsigned char *own = sc->own.data();
    // Rows 1 .. M-1 keep their mirrors without wrapping; rows hold
    // kStridePad cells past column M-1, so eight cells from any column of a
    // row lie inside it.
    if (nv > 8 || iuh - iul + 1 > 8 || ivl < 1 || ivh > M - 1 || iul < 1 || iuh > M - 1 ||
        (iul <= M2 && iuh >= M2 && own[M2])) {
        visit_avx2(p, H, sc, s);
        return;
    }
    // Lanes 0-7: columns ivl .. ivl+7 at V; lanes 8-15: rows iul .. iul+7 at
    // U, each from two rows of the table as the AVX2 visit makes them.
    float fc, fr;
    const float *ac = footprint_row(p, s.V, ivl, &fc), *ar = footprint_row(p, s.U, iul, &fr);
    const __m512 a = _mm512_castpd_ps(_mm512_insertf64x4(
        _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(ac))),
        _mm256_castps_pd(_mm256_loadu_ps(ar)), 1));
    const __m512 b = _mm512_castpd_ps(_mm512_insertf64x4(
        _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(ac + p.flen))),
        _mm256_castps_pd(_mm256_loadu_ps(ar + p.flen)), 1));
    const __m512 f = _mm512_mask_mov_ps(_mm512_set1_ps(fc), __mmask16(0xff00), _mm512_set1_ps(fr));
    const __m512 w = _mm512_add_ps(a, _mm512_mul_ps(f, _mm512_sub_ps(b, a)));
    alignas(64) float rw[16];
    _mm512_store_ps(rw, w);
    // Each column weight twice (real and imaginary part); backwards for the
    // mirrored cells M-ivh .. M-ivl. Lanes past the footprint keep their cell.
    const __m512i pair = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512 wd = _mm512_permutexvar_ps(pair, w);
    const __m512 wm = _mm512_permutexvar_ps(_mm512_sub_epi32(_mm512_set1_epi32(nv - 1), pair), w);
    const __mmask16 keep = __mmask16((1u << (2 * nv)) - 1u);
    const __m512 dd = _mm512_maskz_mul_ps(keep, wd, pair_of(s.c1));
    const __m512 dm = _mm512_maskz_mul_ps(keep, wm, pair_of(s.c2));
    const int32_t mvl = M - ivh;
    for (int32_t iu = iul; iu <= iuh; iu++) {
        if (!own[iu]) continue;
        const __m512 rt = _mm512_set1_ps(rw[8 + iu - iul]);
        float *cell = &H[iu][ivl].r;
        const __m512 c = _mm512_loadu_ps(cell);
        _mm512_storeu_ps(cell, _mm512_mask_add_ps(c, keep, c, _mm512_mul_ps(rt, dd)));
        if (s.mirrored) {
            float *mcell = &H[M - iu][mvl].r;
            const __m512 m = _mm512_loadu_ps(mcell);
            _mm512_storeu_ps(mcell, _mm512_mask_add_ps(m, keep, m, _mm512_mul_ps(rt, dm)));
        }
    }
}

// visit_avx2_rows on AVX-512 processors: a footprint row's eight cells, and
// their mirrors, are one register each. The weights and the products are
// made as the AVX2 visit makes them, and only the footprint's lanes are
// added to, as the baseline visit does, so the bits are the same.
LUMATRA_AVX512 inline void visit_avx512_rows(const params &p, complex *const *H, const sample &s,
                                             int32_t nv, int32_t nu, const float *ca, float cf,
                                             const float *ra, float rf) {
    const int32_t M = p.M;
    const __m256 ca0 = _mm256_loadu_ps(ca), ra0 = _mm256_loadu_ps(ra);
    const __m256 w = _mm256_add_ps(
        ca0, _mm256_mul_ps(_mm256_set1_ps(cf), _mm256_sub_ps(_mm256_loadu_ps(ca + p.flen), ca0)));
    alignas(32) float rw[8];
    _mm256_store_ps(rw, _mm256_add_ps(ra0, _mm256_mul_ps(_mm256_set1_ps(rf),
                                                         _mm256_sub_ps(_mm256_loadu_ps(ra + p.flen), ra0))));
    const __m512 w16 = _mm512_castps256_ps512(w);
    const __m512i pair = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512 wd = _mm512_permutexvar_ps(pair, w16);
    const __m512 wm = _mm512_permutexvar_ps(_mm512_sub_epi32(_mm512_set1_epi32(nv - 1), pair), w16);
    const __mmask16 keep = __mmask16((1u << (2 * nv)) - 1u);
    const __m512 dd = _mm512_maskz_mul_ps(keep, wd, pair_of(s.c1));
    const __m512 dm = _mm512_maskz_mul_ps(keep, wm, pair_of(s.c2));
    const std::ptrdiff_t step = 2 * p.stride;  // floats from row to row
    float *cell = &H[s.iul][s.ivl].r;
    float *mcell = &H[M - s.iul][M - s.ivh].r;
    if (!s.mirrored) {
        for (int32_t k = 0; k < nu; k++, cell += step) {
            const __m512 rt = _mm512_set1_ps(rw[k]);
            const __m512 c = _mm512_loadu_ps(cell);
            _mm512_storeu_ps(cell, _mm512_mask_add_ps(c, keep, c, _mm512_mul_ps(rt, dd)));
        }
        return;
    }
    for (int32_t k = 0; k < nu; k++, cell += step, mcell -= step) {
        const __m512 rt = _mm512_set1_ps(rw[k]);
        const __m512 c = _mm512_loadu_ps(cell);
        _mm512_storeu_ps(cell, _mm512_mask_add_ps(c, keep, c, _mm512_mul_ps(rt, dd)));
        const __m512 m = _mm512_loadu_ps(mcell);
        _mm512_storeu_ps(mcell, _mm512_mask_add_ps(m, keep, m, _mm512_mul_ps(rt, dm)));
    }
}
#pragma GCC diagnostic pop
#endif

// Spreads every sample reaching the task's rows: the indices of each angle
// that can reach them, as runs, each given to `each_run`. Inlined into one
// copy per instruction set (below), so that the visits are inlined into the
// loop over the samples.
template <class RunFn>
__attribute__((always_inline)) inline void spread_task(const params &p, complex *const *H,
                                                       const task &t, scratch *sc,
                                                       RunFn each_run) {
    const int32_t M = p.M;
    unsigned char *own = sc->own.data();
    std::memset(own, 0, std::size_t(M));
    for (int32_t i = 0; i < t.n; i++)
        std::memset(own + t.lo[i], i + 1, std::size_t(t.hi[i] - t.lo[i]));
    std::vector<int32_t> iv;
    std::vector<std::pair<int32_t, int32_t>> runs, merged, ahead;
    // The periods of the grid the samples' rows can reach either side: one,
    // unless the spectrum reaches beyond the grid (coarse native pixels).
    const double reach_out = double(std::fabs(p.scale)) * double(p.j_end) + double(p.L2) + 2.0;
    const int32_t k_first =
        std::min(-1, int32_t(std::ceil((double(p.M2f) - reach_out - M + 1) / M)));
    const int32_t k_last = std::max(1, int32_t(std::floor((double(p.M2f) + reach_out) / M)));
    // The indices of angle n reaching the task, as increasing disjoint runs.
    const auto reach_runs = [&](int32_t n, std::vector<std::pair<int32_t, int32_t>> *out) {
        const float cose = p.COSE[n];
        iv.clear();
        for (int32_t i = 0; i < t.n; i++)
            for (int32_t k = k_first; k <= k_last; k++)
                reaching(p, cose, double(t.lo[i]) + double(k) * M,
                         double(t.hi[i] - 1) + double(k) * M, &iv);
        runs.clear();
        for (std::size_t i = 0; i + 1 < iv.size(); i += 2) runs.emplace_back(iv[i], iv[i + 1]);
        merge_runs(&runs, out);
    };
    if (p.n_ang > 0) reach_runs(0, &ahead);
    for (int32_t n = 0; n < p.n_ang; n++) {
        const float cose = p.COSE[n], sine = p.SINE[n];
        std::swap(merged, ahead);
        // A task reads a few short pieces of each angle's spectra, too short
        // for the hardware to see a stream: the next angle's are fetched
        // while this one's are spread.
        if (n + 1 < p.n_ang) {
            reach_runs(n + 1, &ahead);
            const complex *next = p.spectra + std::size_t(n + 1) * std::size_t(p.j_end) * 2;
            for (const auto &run : ahead) {
                const char *a = reinterpret_cast<const char *>(next + 2 * run.first),
                           *b = reinterpret_cast<const char *>(next + 2 * run.second + 2);
                for (; a < b; a += 64) __builtin_prefetch(a);
                __builtin_prefetch(b - 1);
            }
        }
        const complex *angle_spectra = p.spectra + std::size_t(n) * std::size_t(p.j_end) * 2;
        for (const auto &run : merged)
            each_run(p, H, sc, t, run.first, run.second, cose, sine, angle_spectra);
    }
}

// The samples j = first .. last of one angle reaching the task, one by one:
// each that reaches one of the task's rows is visited with `each`.
template <class Visit>
__attribute__((always_inline)) inline void visit_run(const params &p, complex *const *H,
                                                     scratch *sc, const task &t, int32_t first,
                                                     int32_t last, float cose, float sine,
                                                     const complex *angle_spectra, Visit each) {
    const int32_t M = p.M;
    const unsigned char *own = sc->own.data();
    for (int32_t j = first; j <= last; j++) {
        sample s;
        const float sj = p.scale * float(j);
        s.U = sj * cose + p.M2f;
        if (p.fold) s.U = fold(s.U, float(M));
        s.iul = ceil_i(s.U - p.L2);
        s.iuh = floor_i(s.U + p.L2);
        if (s.iul > s.iuh) continue;
        bool any = false;
        if (s.iul >= 0 && s.iuh < M) {
            for (int32_t i = 0; i < t.n; i++) any |= s.iul < t.hi[i] && s.iuh >= t.lo[i];
        } else {
            for (int32_t iu = s.iul; iu <= s.iuh && !any; iu++) any = own[wrap(iu, M)] != 0;
        }
        if (!any) continue;
        s.mirrored = j > 0;
        s.V = sj * sine + p.M2f;
        if (p.fold) s.V = fold(s.V, float(M));
        s.ivl = ceil_i(s.V - p.L2);
        s.ivh = floor_i(s.V + p.L2);
        if (s.ivh - s.ivl >= p.work_len) s.ivh = s.ivl + p.work_len - 1;
        if (s.ivl > s.ivh) continue;
        s.c1 = angle_spectra[2 * j];
        s.c2 = angle_spectra[2 * j + 1];
        each(p, H, sc, s);
    }
}

void spread_task_scalar(const params &p, complex *const *H, const task &t, scratch *sc) {
    spread_task(p, H, t, sc,
                [](const params &q, complex *const *G, scratch *c, const task &k, int32_t first,
                   int32_t last, float cose, float sine, const complex *spectra) {
                    visit_run(q, G, c, k, first, last, cose, sine, spectra, visit_scalar);
                });
}

#if defined(__x86_64__) && defined(__GNUC__)
// visit_run for AVX2: the footprints' first rows and columns and their
// places in the weight table for eight indices at a time, with the scalar
// loop's operations lane by lane (so the same values); then each sample
// whose rows lie in one run of the task's rows takes visit_avx2_rows, the
// others visit_avx2.
template <class RowsVisit, class Visit>
LUMATRA_AVX2 __attribute__((always_inline)) inline void visit_run_vector(
    const params &p, complex *const *H, scratch *sc, const task &t, int32_t first, int32_t last,
    float cose, float sine, const complex *angle_spectra, RowsVisit rows_visit, Visit visit) {
    const int32_t M = p.M, M2 = M / 2;
    const unsigned char *own = sc->own.data();
    const __m256 scale = _mm256_set1_ps(p.scale), vc = _mm256_set1_ps(cose),
                 vs = _mm256_set1_ps(sine), m2 = _mm256_set1_ps(p.M2f), l2 = _mm256_set1_ps(p.L2),
                 steps = _mm256_set1_ps(float(p.fsteps)), zero = _mm256_setzero_ps();
    const __m256i last_step = _mm256_set1_epi32(p.fsteps - 1);
    const __m256 mf = _mm256_set1_ps(float(M));
    // fold() lane by lane: x - M where x >= M, x + M where x < 0.
    const auto fold8 = [&](__m256 x, __m256 m) LUMATRA_AVX2 {
        const __m256 above = _mm256_cmp_ps(x, m, _CMP_GE_OQ);
        const __m256 below = _mm256_cmp_ps(x, zero, _CMP_LT_OQ);
        const __m256 down = _mm256_sub_ps(x, m), up = _mm256_add_ps(x, m);
        return _mm256_blendv_ps(_mm256_blendv_ps(x, up, below), down, above);
    };
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    alignas(32) float U[8], V[8], fu[8], fv[8];
    alignas(32) int32_t iul[8], iuh[8], ivl[8], ivh[8], tu[8], tv[8];
    // The place in the table of a footprint starting at `f`, as footprint_row.
    const auto row_of = [&](__m256 x, __m256 f, __m256i *idx) LUMATRA_AVX2 {
        __m256 u = _mm256_mul_ps(_mm256_sub_ps(l2, _mm256_sub_ps(x, f)), steps);
        u = _mm256_and_ps(u, _mm256_cmp_ps(u, zero, _CMP_GT_OQ));
        const __m256i i = _mm256_min_epi32(_mm256_cvttps_epi32(u), last_step);
        *idx = i;
        return _mm256_sub_ps(u, _mm256_cvtepi32_ps(i));
    };
    for (int32_t j0 = first; j0 <= last; j0 += 8) {
        const __m256 sj = _mm256_mul_ps(scale, _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(j0), lane)));
        __m256 u = _mm256_add_ps(_mm256_mul_ps(sj, vc), m2);
        __m256 v = _mm256_add_ps(_mm256_mul_ps(sj, vs), m2);
        if (p.fold) {
            u = fold8(u, mf);
            v = fold8(v, mf);
        }
        const __m256 ul = _mm256_ceil_ps(_mm256_sub_ps(u, l2)), vl = _mm256_ceil_ps(_mm256_sub_ps(v, l2));
        _mm256_store_ps(U, u);
        _mm256_store_ps(V, v);
        _mm256_store_si256(reinterpret_cast<__m256i *>(iul), _mm256_cvttps_epi32(ul));
        _mm256_store_si256(reinterpret_cast<__m256i *>(ivl), _mm256_cvttps_epi32(vl));
        _mm256_store_si256(reinterpret_cast<__m256i *>(iuh),
                           _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_add_ps(u, l2))));
        _mm256_store_si256(reinterpret_cast<__m256i *>(ivh),
                           _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_add_ps(v, l2))));
        __m256i idx;
        _mm256_store_ps(fu, row_of(u, ul, &idx));
        _mm256_store_si256(reinterpret_cast<__m256i *>(tu), idx);
        _mm256_store_ps(fv, row_of(v, vl, &idx));
        _mm256_store_si256(reinterpret_cast<__m256i *>(tv), idx);
        const int32_t n = std::min(8, last - j0 + 1);
        for (int32_t k = 0; k < n; k++) {
            const int32_t j = j0 + k;
            sample s;
            s.U = U[k];
            s.iul = iul[k];
            s.iuh = iuh[k];
            if (s.iul > s.iuh) continue;
            s.V = V[k];
            s.ivl = ivl[k];
            s.ivh = ivh[k];
            if (s.ivh - s.ivl >= p.work_len) s.ivh = s.ivl + p.work_len - 1;
            if (s.ivl > s.ivh) continue;
            s.mirrored = j > 0;
            s.c1 = angle_spectra[2 * j];
            s.c2 = angle_spectra[2 * j + 1];
            const int32_t nv = s.ivh - s.ivl + 1, nu = s.iuh - s.iul + 1;
            // Inside one run: both ends on rows of the same run (runs are
            // contiguous); away from row 0, the centre row and the columns'
            // edges.
            if (s.iul >= 1 && s.iuh < M && own[s.iul] != 0 && own[s.iul] == own[s.iuh] &&
                nv <= 8 && nu <= 8 && !(s.iul <= M2 && s.iuh >= M2) && s.ivl >= 1 &&
                s.ivl + 8 <= M && s.ivh >= 8 && s.ivh <= M - 1) {
                rows_visit(p, H, s, nv, nu, p.frows + std::size_t(tv[k]) * std::size_t(p.flen), fv[k],
                           p.frows + std::size_t(tu[k]) * std::size_t(p.flen), fu[k]);
                continue;
            }
            bool any = false;
            if (s.iul >= 0 && s.iuh < M) {
                for (int32_t i = 0; i < t.n; i++) any |= s.iul < t.hi[i] && s.iuh >= t.lo[i];
            } else {
                for (int32_t iu = s.iul; iu <= s.iuh && !any; iu++) any = own[wrap(iu, M)] != 0;
            }
            if (any) visit(p, H, sc, s);
        }
    }
}

LUMATRA_AVX2 inline void visit_run_avx2(const params &p, complex *const *H, scratch *sc,
                                        const task &t, int32_t first, int32_t last, float cose,
                                        float sine, const complex *angle_spectra) {
    visit_run_vector(p, H, sc, t, first, last, cose, sine, angle_spectra, visit_avx2_rows,
                     visit_avx2);
}

LUMATRA_AVX2 void spread_task_avx2(const params &p, complex *const *H, const task &t, scratch *sc) {
    spread_task(p, H, t, sc, visit_run_avx2);
}

LUMATRA_AVX512 void spread_task_avx512(const params &p, complex *const *H, const task &t,
                                       scratch *sc) {
    spread_task(p, H, t, sc,
                [](const params &q, complex *const *G, scratch *c, const task &k, int32_t first,
                   int32_t last, float cose, float sine, const complex *spectra) LUMATRA_AVX512 {
                    visit_run_vector(q, G, c, k, first, last, cose, sine, spectra,
                                     visit_avx512_rows, visit_avx512);
                });
}
#endif

using task_fn = void (*)(const params &, complex *const *, const task &, scratch *);

task_fn choose_task_fn() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (avx512_allowed()) return spread_task_avx512;
    if (avx2_allowed()) return spread_task_avx2;
#endif
    return spread_task_scalar;
}

// The spectra stage's loops over a row, each value on its own (the same
// bits in any vector width), in AVX2 where the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUMATRA_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define LUMATRA_ROW_LOOP
#endif

// The pair's two rows as one complex row, zero to the padded length.
LUMATRA_ROW_LOOP void pack_rows(const float *__restrict g1, const float *__restrict g2,
                                int32_t n_det, int32_t P, complex *__restrict buf) {
    if (g2)
        for (int32_t m = 0; m < n_det; m++) buf[m] = {g1[m], g2[m]};
    else
        for (int32_t m = 0; m < n_det; m++) buf[m] = {g1[m], 0.0f};
    for (int32_t m = n_det; m < P; m++) buf[m] = {0.0f, 0.0f};
}

// b[j] times the real f[j] for j in 0 .. n-1, in place.
LUMATRA_ROW_LOOP void times_real(complex *__restrict b, const float *__restrict f, int32_t n) {
    float *v = &b[0].r;
    for (int32_t j = 0; j < n; j++) {
        v[2 * j] *= f[j];
        v[2 * j + 1] *= f[j];
    }
}

// b[k] times the real f[-k] for k in 0 .. n-1: the filter read backwards
// (the upper half of a padded row takes the lower half's values).
LUMATRA_ROW_LOOP void times_real_backwards(complex *__restrict b, const float *__restrict f,
                                           int32_t n) {
    float *v = &b[0].r;
    for (int32_t k = 0; k < n; k++) {
        v[2 * k] *= f[-k];
        v[2 * k + 1] *= f[-k];
    }
}

// out[j] = b[j] times the complex f[j].
LUMATRA_ROW_LOOP void times_complex(const complex *__restrict b, const complex *__restrict f,
                                    int32_t n, complex *__restrict out) {
    for (int32_t j = 0; j < n; j++) {
        const complex x = b[j], w = f[j];
        out[j] = {x.r * w.r - x.i * w.i, x.r * w.i + x.i * w.r};
    }
}

// to[2k] = even[k], to[2k + 1] = odd[k].
LUMATRA_ROW_LOOP void interleave(const complex *__restrict even, const complex *__restrict odd,
                                 int32_t n, complex *__restrict to) {
    for (int32_t k = 0; k < n; k++) {
        to[2 * k] = even[k];
        to[2 * k + 1] = odd[k];
    }
}

// The spectra of one angle without a centre shift: index j and its mirror
// Q - j of the transformed window, times weight[j] and its conjugate.
// Index 0 is its own mirror; the others in a loop the compiler can run in
// vector registers.
LUMATRA_ROW_LOOP void spectra_unshifted(const complex *__restrict row,
                                         const complex *__restrict weight, int32_t Q,
                                         int32_t j_end, complex *__restrict out) {
    {
        const complex a = row[0], w = weight[0];
        out[0] = {a.r * w.r - a.i * w.i, a.r * w.i + a.i * w.r};
        out[1] = {a.r * w.r + a.i * w.i, a.i * w.r - a.r * w.i};
    }
    for (int32_t j = 1; j < j_end; j++) {
        const complex w = weight[j], a = row[j], b = row[Q - j];
        out[2 * j] = {a.r * w.r - a.i * w.i, a.r * w.i + a.i * w.r};
        out[2 * j + 1] = {b.r * w.r + b.i * w.i, b.i * w.r - b.r * w.i};
    }
}

// As spectra_unshifted, the weights times the pixel's response at each
// sample, in the same loop (the same values as weights multiplied first).
LUMATRA_ROW_LOOP void spectra_unshifted(const complex *__restrict row,
                                         const complex *__restrict weight,
                                         const float *__restrict response, int32_t Q,
                                         int32_t j_end, complex *__restrict out) {
    for (int32_t j = 0; j < j_end; j++) {
        const complex w = {weight[j].r * response[j], weight[j].i * response[j]};
        const complex a = row[j], b = row[j == 0 ? 0 : Q - j];
        out[2 * j] = {a.r * w.r - a.i * w.i, a.r * w.i + a.i * w.r};
        out[2 * j + 1] = {b.r * w.r + b.i * w.i, b.i * w.r - b.r * w.i};
    }
}

// A task's finished row to the grid. The grid is read again only by the
// transform, after every task: with AVX2 the row goes out in streaming
// stores, which write the cache lines without reading them first (the grid
// is larger than the last-level cache, so they would not stay there).
#if defined(__x86_64__) && defined(__GNUC__)
LUMATRA_AVX2 void copy_row_stream(complex *dst, const complex *src, int32_t n) {
    float *d = &dst[0].r;
    const float *s = &src[0].r;
    const std::size_t floats = 2 * std::size_t(n);
    std::size_t i = 0;
    for (; i < floats && (reinterpret_cast<std::uintptr_t>(d + i) & 31) != 0; i++) d[i] = s[i];
    for (; i + 8 <= floats; i += 8) _mm256_stream_ps(d + i, _mm256_loadu_ps(s + i));
    for (; i < floats; i++) d[i] = s[i];
}
const bool stream_rows = __builtin_cpu_supports("avx2");
#endif

inline void copy_row(complex *dst, const complex *src, int32_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (stream_rows) {
        copy_row_stream(dst, src, n);
        return;
    }
#endif
    std::memcpy(static_cast<void *>(dst), src, sizeof(complex) * std::size_t(n));
}

// Orders the streaming stores before the end of the parallel region.
inline void copies_done() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (stream_rows) _mm_sfence();
#endif
}

}  // namespace

void accurate_spectra(const recon_state *st, workspace *ws, const float *const *G1,
                      const float *const *G2, int32_t threads) {
    const grid_geometry &g = st->geo;
    const recon_tables &t = st->tab;
    const int32_t P = g.pad_len, n_det = g.n_det, j_end = g.j_end;
    const fftwf_plan fwd = st->fft->pad_forward, inv = st->fft->pad_inverse,
                     proj = st->fft->projection;
    // At half elements (fine = 2) the filtered row, the window and the axis's
    // index are twice as long.
    const int32_t fine = g.fine, F = fine * P, Q = fine * g.pdim;
    // The pair's own axes (lumatra_reconstruct_shifted): each slice's
    // samples moved by its shift, a phase at each frequency applied after
    // the spectrum's continuation, so the move is exact for it too. Slice 1
    // is the real part of the transformed row, slice 2 the imaginary part:
    // with phases e1, e2 the moved row is X c + conj(X(-j)) s, c = (e1 + e2)/2,
    // s = (e1 - e2)/2 (the shift's phase of the grid's frequency j/pdim).
    const double d1 = ws->axis_shift[0], d2 = G2 ? ws->axis_shift[1] : d1;
    const bool moved = d1 != 0.0 || d2 != 0.0;
    std::vector<complex> move_c, move_s;
    if (moved) {
        move_c.resize(std::size_t(j_end));
        move_s.resize(std::size_t(j_end));
        for (int32_t j = 0; j < j_end; j++) {
            const double a1 = -2 * 3.141592653589793 * j * d1 / g.pdim;
            const double a2 = -2 * 3.141592653589793 * j * d2 / g.pdim;
            const double c1 = std::cos(a1), s1 = std::sin(a1), c2 = std::cos(a2), s2 = std::sin(a2);
            move_c[std::size_t(j)] = {float(0.5 * (c1 + c2)), float(0.5 * (s1 + s2))};
            move_s[std::size_t(j)] = {float(0.5 * (c1 - c2)), float(0.5 * (s1 - s2))};
        }
    }

    // A few angles at a time, as threads come free (see recon_spectra).
#pragma omp parallel for num_threads(threads) schedule(dynamic, 8) if (threads > 1)
    for (int32_t n = 0; n < g.n_ang; n++) {
        int tid = 0;
#ifdef _OPENMP
        tid = omp_get_thread_num();
#endif
        complex *buf = ws->proj[std::size_t(tid)];
        complex *row = buf + F;
        pack_rows(G1[n], G2 ? G2[n] : nullptr, n_det, P, buf);
        fftwf_execute_dft(fwd, reinterpret_cast<fftwf_complex *>(buf),
                          reinterpret_cast<fftwf_complex *>(buf));
        const float *filter = t.filter.data();
        if (fine > 1) {
            // The filtered row at half elements: its elements from the
            // transform times filter[j] in buf[0 .. P), the values between
            // them from the transform times filter_between[j] in
            // buf[P .. 2P), both transformed back by one plan of two rows
            // (setup_accurate.cpp, tables_accurate).
            times_complex(buf, t.filter_between.data(), P, buf + P);
            times_real(buf, filter, P);
        } else {
            // The filter is even: index j and P - j share filter[j]. Two
            // plain loops over the two halves, so that the compiler runs
            // them in vector registers.
            const int32_t half = P / 2;
            times_real(buf, filter, half + 1);
            times_real_backwards(buf + (half + 1), filter + (half - 1), P - half - 1);  // half+1 .. P-1
        }
        fftwf_execute_dft(inv, reinterpret_cast<fftwf_complex *>(buf),
                          reinterpret_cast<fftwf_complex *>(buf));
        // The Q elements round the axis, element c0 at index 0: row[s mod Q]
        // = buf[(c0 + s) mod P] for s in -Q/2 .. Q/2-1, copied in the pieces
        // where neither index wraps. (The set-up keeps the axis within
        // n_det/2 of the detector, so c0 + s stays within one period of the
        // padded row either side.) At half elements the row takes element
        // (c0 + s) mod P at 2 (s mod Q) and the value after it at the next
        // index, Q and c0 counted in elements.
        const int32_t Qe = g.pdim, ce = g.axis_element;
        for (int32_t s = -Qe / 2; s < Qe / 2;) {
            const int32_t a = wrap(s, Qe), b = wrap(ce + s, P);
            const int32_t n_copy = std::min({Qe / 2 - s, Qe - a, P - b});
            if (fine > 1) {
                interleave(buf + b, buf + P + b, n_copy, row + 2 * a);
            } else {
                std::memcpy(static_cast<void *>(row + a), buf + b, sizeof(complex) * std::size_t(n_copy));
            }
            s += n_copy;
        }
        fftwf_execute_dft(proj, reinterpret_cast<fftwf_complex *>(row),
                          reinterpret_cast<fftwf_complex *>(row));

        complex *angle_spectra = ws->spectra + std::size_t(n) * std::size_t(j_end) * 2;
        const complex *weight = t.weight.data();
        const float *response =
            fine > 1 ? t.pixel_weight.data() + std::size_t(n) * std::size_t(j_end) : nullptr;
        if (response && !moved && !t.flag) {
            spectra_unshifted(row, weight, response, Q, j_end, angle_spectra);
            continue;
        }
        if (response) {
            // The weights times this angle's pixel response, in the padded
            // rows' place (read out above).
            complex *w = buf;
            for (int32_t j = 0; j < j_end; j++)
                w[j] = {weight[j].r * response[j], weight[j].i * response[j]};
            weight = w;
        }
        if (moved) {
            // Each sample j with its mirror -j (index Q - j; at Nyquist
            // and at 0 the one bin gives both), moved, then weighted as
            // below.
            const double shift = t.flag ? t.shift_phase[std::size_t(n)] : 0.0;
            for (int32_t j = 0; j < j_end; j++) {
                complex w = weight[j];
                if (t.flag) {
                    const double c = std::cos(shift * j), s = std::sin(shift * j);
                    w = {float(w.r * c - w.i * s), float(w.r * s + w.i * c)};
                }
                const complex a = row[j], b = row[j == 0 ? 0 : Q - j];
                const complex c = move_c[std::size_t(j)], s = move_s[std::size_t(j)];
                // X(j) c + conj(X(-j)) s, and X(-j) conj(c) + conj(X(j)) conj(s)
                const complex ma = {a.r * c.r - a.i * c.i + b.r * s.r + b.i * s.i,
                                    a.r * c.i + a.i * c.r + b.r * s.i - b.i * s.r};
                const complex mb = {b.r * c.r + b.i * c.i + a.r * s.r - a.i * s.i,
                                    b.i * c.r - b.r * c.i - a.r * s.i - a.i * s.r};
                angle_spectra[2 * j] = {ma.r * w.r - ma.i * w.i, ma.r * w.i + ma.i * w.r};
                angle_spectra[2 * j + 1] = {mb.r * w.r + mb.i * w.i, mb.i * w.r - mb.r * w.i};
            }
        } else if (t.flag) {
            const double shift = t.shift_phase[std::size_t(n)];
            for (int32_t j = 0; j < j_end; j++) {
                const complex v = weight[j];
                const double c = std::cos(shift * j), s = std::sin(shift * j);
                const complex w = {float(v.r * c - v.i * s), float(v.r * s + v.i * c)};
                const complex a = row[j], b = row[j == 0 ? 0 : Q - j];
                angle_spectra[2 * j] = {a.r * w.r - a.i * w.i, a.r * w.i + a.i * w.r};
                angle_spectra[2 * j + 1] = {b.r * w.r + b.i * w.i, b.i * w.r - b.r * w.i};
            }
        } else {
            spectra_unshifted(row, weight, Q, j_end, angle_spectra);
        }
    }

}

double accurate_spread_cells(int32_t M, int32_t threads) {
    const std::vector<task> tasks = make_tasks(M, threads);
    int32_t most = 0;
    for (const task &t : tasks) most = std::max(most, task_rows(t));
    const double stride = double(M) + double(kStridePad);
    return (double(most) + double(task_rows(tasks[0]))) * stride + 16.0;
}

void accurate_spread(const recon_state *st, workspace *ws, int32_t threads) {
    const grid_geometry &g = st->geo;
    const recon_tables &t = st->tab;
    const int32_t Q = g.pdim, j_end = g.j_end;
    params p;
    p.M = g.M;
    p.ltbl = t.ltbl;
    p.n_ang = g.n_ang;
    p.j_end = j_end;
    p.Q = Q;
    p.work_len = g.work_len;
    p.L2 = 0.5f * g.L;
    p.M2f = float(g.M / 2);
    p.scale = g.scale;
    p.fold = g.fine > 1;
    p.frows = t.footprint_weights.data();
    p.fsteps = t.footprint_steps;
    p.flen = t.footprint_len;
    p.SINE = t.SINE.data();
    p.COSE = t.COSE.data();
    p.spectra = ws->spectra;
    p.stride = std::ptrdiff_t(std::size_t(g.M) + kStridePad);
    const int32_t M = g.M;
    const std::vector<task> tasks = make_tasks(M, threads);
    complex *const *H = ws->H.data();
    const int32_t nt = int32_t(tasks.size());
    const task_fn spread_one = choose_task_fn();
    int32_t most = 0;  // rows of the largest task
    for (const task &t : tasks) most = std::max(most, task_rows(t));
    // A task spreads on a copy of its rows, each kStridePad cells longer
    // than the grid's, and copies them to the grid when done. The grid's
    // rows lie 8*M bytes apart, for the usual sides a whole number of 4 KiB
    // pages (M = 3072: six), which puts the cells of one column of every row
    // in the same set of the first-level cache: a footprint's rows, and the
    // band's, kept evicting each other (eight times the misses).
    const std::size_t stride = std::size_t(M) + kStridePad;
    const fftwf_plan row_plan = st->fft->grid_rows;
    // Each thread's copies live in the workspace (grown here, before the
    // threads start), so that a volume's pairs reuse their pages.
    // (The centre task's block sums are reserved for every thread, since
    // any may take it; only the one that does touches their pages.) A
    // refusal throws here, outside the threads.
    if (ws->task_rows.size() < std::size_t(threads)) {
        ws->task_rows.resize(std::size_t(threads));
        ws->block_sums.resize(std::size_t(threads));
    }
    const std::size_t band_cells = std::size_t(most) * stride + 8;
    const std::size_t centre_cells = std::size_t(task_rows(tasks[0])) * stride + 8;
    for (int32_t k = 0; k < threads; k++) {
        ws->task_rows[std::size_t(k)].reserve(band_cells);
        if (p.n_ang > kAngleBlock) ws->block_sums[std::size_t(k)].reserve(centre_cells);
    }
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        int tid = 0;
#ifdef _OPENMP
        tid = omp_get_thread_num();
#endif
        scratch sc(g.work_len, M);
        complex *const base = reinterpret_cast<complex *>(
            (reinterpret_cast<std::uintptr_t>(ws->task_rows[std::size_t(tid)].data) + 63) &
            ~std::uintptr_t(63));
        std::vector<complex *> rows(std::size_t(M), nullptr), block_rows(std::size_t(M), nullptr);
        // The zero frequency's task's sums of one block of angles.
        const large_cells &block = ws->block_sums[std::size_t(tid)];
#pragma omp for schedule(dynamic, 1)
        for (int32_t i = 0; i < nt; i++) {
            const task &t = tasks[std::size_t(i)];
            std::size_t k = 0;
            for (int32_t r = 0; r < t.n; r++)
                for (int32_t row = t.lo[r]; row < t.hi[r]; row++) rows[std::size_t(row)] = base + stride * k++;
            std::memset(static_cast<void *>(base), 0, sizeof(complex) * stride * k);
            if (i != 0 || p.n_ang <= kAngleBlock) {  // tasks[0] holds the centre rows
                spread_one(p, rows.data(), t, &sc);
            } else {
                // Round the zero frequency a cell takes a sample from
                // nearly every angle: thousands of single-precision sums,
                // whose rounding (different for a cell and its mirror) the
                // deapodisation carries into the partner slice. The task
                // there sums each block of angles apart and adds the blocks.
                complex *const bbase = reinterpret_cast<complex *>(
                    (reinterpret_cast<std::uintptr_t>(block.data) + 63) & ~std::uintptr_t(63));
                std::size_t kb = 0;
                for (int32_t r = 0; r < t.n; r++)
                    for (int32_t row = t.lo[r]; row < t.hi[r]; row++)
                        block_rows[std::size_t(row)] = bbase + stride * kb++;
                for (int32_t n0 = 0; n0 < p.n_ang; n0 += kAngleBlock) {
                    params pb = p;
                    pb.n_ang = std::min(kAngleBlock, p.n_ang - n0);
                    pb.SINE = p.SINE + n0;
                    pb.COSE = p.COSE + n0;
                    pb.spectra = p.spectra + std::size_t(n0) * std::size_t(p.j_end) * 2;
                    std::memset(static_cast<void *>(bbase), 0, sizeof(complex) * stride * kb);
                    spread_one(pb, block_rows.data(), t, &sc);
                    float *const acc = &base->r;
                    const float *const add = &bbase->r;
                    for (std::size_t c = 0; c < 2 * stride * kb; c++) acc[c] += add[c];
                }
                for (int32_t r = 0; r < t.n; r++)
                    for (int32_t row = t.lo[r]; row < t.hi[r]; row++)
                        block_rows[std::size_t(row)] = nullptr;
            }
            // The grid's rows are written whole, by the thread that spread
            // them, already transformed: each row is final once its task is
            // done, and its transform runs while it is still in cache,
            // instead of in a pass of its own over the whole grid. The plan
            // is the row pass's, the rows as aligned as the grid's, so the
            // bits are those of the pass.
            for (int32_t r = 0; r < t.n; r++)
                for (int32_t row = t.lo[r]; row < t.hi[r]; row++) {
                    auto *cells = reinterpret_cast<fftwf_complex *>(rows[std::size_t(row)]);
                    fftwf_execute_dft(row_plan, cells, cells);
                    copy_row(H[row], rows[std::size_t(row)], M);
                    rows[std::size_t(row)] = nullptr;
                }
            copies_done();
        }
    }
}

void recon_grid_accurate(const recon_state *st, workspace *ws, const float *const *G1,
                         const float *const *G2, int32_t threads) {
    accurate_spectra(st, ws, G1, G2, threads);
    accurate_spread(st, ws, threads);
}

}  // namespace lumatra
