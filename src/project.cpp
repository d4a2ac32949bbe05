// Forward projection and back-projection of slice pairs (see project.h).
//
// The forward projection of one pair, z = x1 + i*x2:
//   1. deapodise: z times the reciprocal of the kernel's transform in both
//      directions (the plan's table, whose alternating sign puts the zero
//      frequency on grid cell M/2), placed round grid cell (0, 0);
//   2. the grid's 2-D transform (exponent -1);
//   3. for every angle, the grid interpolated with the plan's kernel at the
//      Q+1 frequencies j/Q, j = -Q/2 .. Q/2, of the line through the origin
//      along the detector's direction;
//   4. the axis's fraction of an element as a phase, 1/Q, the two Nyquist
//      samples averaged, and the line's inverse transform (exponent +1);
//   5. the n_det elements round the axis read from the Q-periodic result.
// The back-projection is the transposed sequence: the elements placed
// (added) on the periodic line, its forward transform, the conjugate phase,
// half of the Nyquist value to each end, spreading with the same weights at
// the same cells, the inverse 2-D transform, the deapodisation and the crop.
//
// Every stage is split over threads without changing a bit: angles and
// lines are independent, each grid row and column is transformed by the
// same plan whichever thread takes it, and the spreading runs in bands of
// grid rows, each band taking the samples that reach it in sample order.
// The pieces are handed out as threads come free rather than in fixed
// shares: on a shared machine a thread taken off its core would otherwise
// hold up every stage it has a share of.
#include "project.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fft_plans.h"
#include "grid_index.h"
#include "isa.h"
#include "memory.h"
#include "spread_avx2.h"
#include "status.h"
#include "workspace.h"

// A function built for AVX2 as well as the baseline, chosen at load time. A
// ThreadSanitizer build takes the baseline alone: the sanitizer instruments
// the chooser, which the loader runs before the sanitizer's runtime is up.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMATRA_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(LUMATRA_THREAD_SANITIZER)
#define LUMATRA_AVX2_CLONES
#else
#define LUMATRA_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace lumatra {

namespace {

constexpr double kPi = 3.141592653589793;

inline int32_t wrap(int32_t i, int32_t M) { return i < 0 ? i + M : (i >= M ? i - M : i); }

// The kernel at |d| cells, linear between the table's entries, 0 beyond
// half the kernel's width: the weights the reconstruction spreads with.
// Without a branch, so that a footprint's weights are computed together.
inline float kernel_weight(const float *tbl, int32_t ltbl, float spacing, float d) {
    const float x = std::fabs(d) * spacing;
    const bool inside = x < float(ltbl);  // false for NaN too
    const float xc = inside ? x : 0.0f;
    const int32_t i = int32_t(xc);
    const float f = xc - float(i);
    const float v = tbl[i] + f * (tbl[i + 1] - tbl[i]);
    return inside ? v : 0.0f;
}

// The cells and weights of one sample, grid position (U, V): the forward
// interpolation and the spreading both take them from here, so that one is
// exactly the other's transpose.
struct footprint {
    int32_t nu = 0, nv = 0;
    int32_t u_first = 0, v_first = 0;  // first row and column, unwrapped
    bool contiguous = false;  // the columns v_first .. v_first+nv-1 lie inside the grid
    bool eight = false;       // and so do v_first .. v_first+7, with nv <= 8
    bool rows_inside = false; // the rows u_first .. u_first+nu-1 lie inside the grid
    bool eight_rows = false;  // and so do u_first .. u_first+7, with nu <= 8
    std::vector<int32_t> rows, cols;
    std::vector<float> wu, wv;
    std::vector<float> acc;  // 2*nv floats of scratch: a column's sum, or weight times sample
    explicit footprint(int32_t work_len)
        : rows(std::size_t(std::max(work_len, 8))), cols(std::size_t(std::max(work_len, 8))),
          wu(std::size_t(std::max(work_len, 8))), wv(std::size_t(std::max(work_len, 8))),
          acc(2 * std::size_t(std::max(work_len, 8))) {}
};

struct sampler {
    int32_t M, stride, work_len, per_angle;
    float L2, M2f, scale, spacing;
    const recon_tables *t;
    const float *table_weights;   // the projector's footprint table, or null
    const int32_t *table_cells;

    sampler(const recon_state &st, const projector &p)
        : M(p.M), stride(p.stride), work_len(st.geo.work_len), per_angle(p.Q / 2 + 1),
          L2(0.5f * st.geo.L), M2f(float(p.M / 2)), scale(p.scale),
          spacing(float(2.0 * st.tab.ltbl / st.geo.L)), t(&st.tab),
          table_weights(p.footprint_weights.empty() ? nullptr : p.footprint_weights.data()),
          table_cells(p.footprint_cells.empty() ? nullptr : p.footprint_cells.data()) {}

    void axis(float X, int32_t *first, int32_t *count, int32_t *cells, float *w) const {
        const int32_t lo = ceil_i(X - L2);
        const int32_t n = std::max(0, std::min(floor_i(X + L2) - lo + 1, work_len));
        const float *tbl = t->wtbl.data();
        const int32_t ltbl = t->ltbl;
        if (n <= 8) {
            // Eight lanes in one pass, which the compiler runs together.
            for (int32_t k = 0; k < 8; k++) w[k] = kernel_weight(tbl, ltbl, spacing, X - float(lo + k));
            for (int32_t k = n; k < 8; k++) w[k] = 0.0f;
        } else {
            for (int32_t k = 0; k < n; k++) w[k] = kernel_weight(tbl, ltbl, spacing, X - float(lo + k));
        }
        for (int32_t k = 0; k < n; k++) cells[k] = wrap(lo + k, M);
        *first = lo;
        *count = n;
    }

    void at(int32_t n, int32_t j, footprint *f) const {
        if (table_weights) {
            const std::size_t e = std::size_t(n) * std::size_t(per_angle) + std::size_t(j);
            const int32_t *c = table_cells + 4 * e;
            const float *w = table_weights + 16 * e;
            f->nu = c[1];
            f->u_first = c[0];
            f->v_first = c[2];
            f->nv = c[3];
            for (int32_t k = 0; k < 8; k++) {
                f->wu[std::size_t(k)] = w[k];
                f->wv[std::size_t(k)] = w[8 + k];
            }
            for (int32_t k = 0; k < f->nu; k++) f->rows[std::size_t(k)] = wrap(c[0] + k, M);
            for (int32_t k = 0; k < f->nv; k++) f->cols[std::size_t(k)] = wrap(c[2] + k, M);
            set_eight(f, M);
            return;
        }
        compute(n, j, f);
    }

    // The footprint from the kernel's table.
    void compute(int32_t n, int32_t j, footprint *f) const {
        const float sj = scale * float(j);
        const float U = sj * t->COSE[std::size_t(n)] + M2f;
        const float V = sj * t->SINE[std::size_t(n)] + M2f;
        axis(U, &f->u_first, &f->nu, f->rows.data(), f->wu.data());
        axis(V, &f->v_first, &f->nv, f->cols.data(), f->wv.data());
        set_eight(f, M);
    }

    // Eight cells a row (for the spreading) and eight a column (for the
    // interpolation): the weights past the footprint are 0.
    static void set_eight(footprint *f, int32_t M) {
        f->contiguous = f->v_first >= 0 && f->v_first + f->nv <= M;
        f->eight = f->nv <= 8 && f->v_first >= 0 && f->v_first + 8 <= M;
        if (f->eight)
            for (int32_t b = f->nv; b < 8; b++) f->wv[std::size_t(b)] = 0.0f;
        f->rows_inside = f->u_first >= 0 && f->u_first + f->nu <= M;
        f->eight_rows = f->nu <= 8 && f->u_first >= 0 && f->u_first + 8 <= M;
        if (f->eight_rows)
            for (int32_t a = f->nu; a < 8; a++) f->wu[std::size_t(a)] = 0.0f;
    }
};

// The footprint of the opposite frequency: the cells mirrored through the
// grid's centre (M - u mod M), with the same weights. Sharing the weights
// halves their cost and keeps the pair exactly symmetric.
inline void mirror(const footprint &f, int32_t M, footprint *g) {
    g->nu = f.nu;
    g->nv = f.nv;
    // Rows and columns in ascending order, so that a run inside the grid
    // stays one.
    for (int32_t a = 0; a < f.nu; a++) {
        const std::size_t from = std::size_t(f.nu - 1 - a);
        g->rows[std::size_t(a)] = wrap(M - f.rows[from], M);
        g->wu[std::size_t(a)] = f.wu[from];
    }
    for (int32_t b = 0; b < f.nv; b++) {
        const std::size_t from = std::size_t(f.nv - 1 - b);
        g->cols[std::size_t(b)] = wrap(M - f.cols[from], M);
        g->wv[std::size_t(b)] = f.wv[from];
    }
    g->u_first = M - (f.u_first + f.nu - 1);
    g->v_first = M - (f.v_first + f.nv - 1);
    sampler::set_eight(g, M);
}

// The grid's value at a sample, read from the transformed grid's columns
// (`columns`: row v holds grid column v, `stride` cells apart): each
// footprint column's cells weighted by the column's weight and summed row
// by row (a loop the compiler runs several floats at a time), then the rows
// by their weights.
inline complex interpolate(const complex *columns, int32_t stride, footprint *f) {
    if (f->eight_rows) {
        // A footprint column's eight cells in four registers of (r, i, r, i),
        // the columns summed cell by cell, then the rows by their weights.
        const float *w = f->wu.data();
#if defined(__SSE2__)
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int32_t b = 0; b < f->nv; b++) {
            const float *cell = &columns[std::size_t(f->cols[std::size_t(b)]) * std::size_t(stride) + std::size_t(f->u_first)].r;
            const __m128 wv = _mm_set1_ps(f->wv[std::size_t(b)]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(wv, _mm_loadu_ps(cell)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(wv, _mm_loadu_ps(cell + 4)));
            a2 = _mm_add_ps(a2, _mm_mul_ps(wv, _mm_loadu_ps(cell + 8)));
            a3 = _mm_add_ps(a3, _mm_mul_ps(wv, _mm_loadu_ps(cell + 12)));
        }
        a0 = _mm_mul_ps(a0, _mm_setr_ps(w[0], w[0], w[1], w[1]));
        a1 = _mm_mul_ps(a1, _mm_setr_ps(w[2], w[2], w[3], w[3]));
        a2 = _mm_mul_ps(a2, _mm_setr_ps(w[4], w[4], w[5], w[5]));
        a3 = _mm_mul_ps(a3, _mm_setr_ps(w[6], w[6], w[7], w[7]));
        alignas(16) float v[4];
        _mm_store_ps(v, _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
#else
        float acc[16] = {};
        for (int32_t b = 0; b < f->nv; b++) {
            const float *cell = &columns[std::size_t(f->cols[std::size_t(b)]) * std::size_t(stride) + std::size_t(f->u_first)].r;
            const float wv = f->wv[std::size_t(b)];
            for (int32_t t = 0; t < 16; t++) acc[t] += wv * cell[t];
        }
        float v[4];
        for (int32_t t = 0; t < 4; t++)
            v[t] = (acc[t] * w[t / 2] + acc[t + 4] * w[2 + t / 2]) +
                   (acc[t + 8] * w[4 + t / 2] + acc[t + 12] * w[6 + t / 2]);
#endif
        return {v[0] + v[2], v[1] + v[3]};
    }
    float *acc = f->acc.data();
    const int32_t n2 = 2 * f->nu;
    for (int32_t t = 0; t < n2; t++) acc[t] = 0.0f;
    for (int32_t b = 0; b < f->nv; b++) {
        const complex *col = columns + std::size_t(f->cols[std::size_t(b)]) * std::size_t(stride);
        const float wv = f->wv[std::size_t(b)];
        if (f->rows_inside) {
            const float *cell = &col[f->u_first].r;
            for (int32_t t = 0; t < n2; t++) acc[t] += wv * cell[t];
        } else {
            for (int32_t a = 0; a < f->nu; a++) {
                const complex c = col[f->rows[std::size_t(a)]];
                acc[2 * a] += wv * c.r;
                acc[2 * a + 1] += wv * c.i;
            }
        }
    }
    complex out{0.0f, 0.0f};
    for (int32_t a = 0; a < f->nu; a++) {
        out.r += f->wu[std::size_t(a)] * acc[2 * a];
        out.i += f->wu[std::size_t(a)] * acc[2 * a + 1];
    }
    return out;
}

// Its transpose: the sample c added to the footprint's cells in rows lo .. hi.
inline void spread(complex *grid, int32_t stride, footprint *f, complex c, int32_t lo, int32_t hi) {
    if (f->eight) {
        const float *w = f->wv.data();
#if defined(__SSE2__)
        const __m128 c2 = _mm_setr_ps(c.r, c.i, c.r, c.i);
        const __m128 w0 = _mm_mul_ps(_mm_setr_ps(w[0], w[0], w[1], w[1]), c2);
        const __m128 w1 = _mm_mul_ps(_mm_setr_ps(w[2], w[2], w[3], w[3]), c2);
        const __m128 w2 = _mm_mul_ps(_mm_setr_ps(w[4], w[4], w[5], w[5]), c2);
        const __m128 w3 = _mm_mul_ps(_mm_setr_ps(w[6], w[6], w[7], w[7]), c2);
        for (int32_t a = 0; a < f->nu; a++) {
            const int32_t r = f->rows[std::size_t(a)];
            if (r < lo || r > hi) continue;
            float *cell = &grid[std::size_t(r) * std::size_t(stride) + std::size_t(f->v_first)].r;
            const __m128 wu = _mm_set1_ps(f->wu[std::size_t(a)]);
            _mm_storeu_ps(cell, _mm_add_ps(_mm_loadu_ps(cell), _mm_mul_ps(wu, w0)));
            _mm_storeu_ps(cell + 4, _mm_add_ps(_mm_loadu_ps(cell + 4), _mm_mul_ps(wu, w1)));
            _mm_storeu_ps(cell + 8, _mm_add_ps(_mm_loadu_ps(cell + 8), _mm_mul_ps(wu, w2)));
            _mm_storeu_ps(cell + 12, _mm_add_ps(_mm_loadu_ps(cell + 12), _mm_mul_ps(wu, w3)));
        }
#else
        float wc[16];
        for (int32_t b = 0; b < 8; b++) {
            wc[2 * b] = w[b] * c.r;
            wc[2 * b + 1] = w[b] * c.i;
        }
        for (int32_t a = 0; a < f->nu; a++) {
            const int32_t r = f->rows[std::size_t(a)];
            if (r < lo || r > hi) continue;
            float *cell = &grid[std::size_t(r) * std::size_t(stride) + std::size_t(f->v_first)].r;
            const float wu = f->wu[std::size_t(a)];
            for (int32_t t = 0; t < 16; t++) cell[t] += wu * wc[t];
        }
#endif
        return;
    }
    float *wc = f->acc.data();
    for (int32_t b = 0; b < f->nv; b++) {
        wc[2 * b] = f->wv[std::size_t(b)] * c.r;
        wc[2 * b + 1] = f->wv[std::size_t(b)] * c.i;
    }
    const int32_t n2 = 2 * f->nv;
    for (int32_t a = 0; a < f->nu; a++) {
        const int32_t r = f->rows[std::size_t(a)];
        if (r < lo || r > hi) continue;
        complex *row = grid + std::size_t(r) * std::size_t(stride);
        const float wu = f->wu[std::size_t(a)];
        if (f->contiguous) {
            float *cell = &row[f->v_first].r;
            for (int32_t t = 0; t < n2; t++) cell[t] += wu * wc[t];
        } else {
            for (int32_t b = 0; b < f->nv; b++) {
                complex &h = row[f->cols[std::size_t(b)]];
                h.r += wu * wc[2 * b];
                h.i += wu * wc[2 * b + 1];
            }
        }
    }
}

// Asks for the grid cells round position (U, V) ahead of their use: a line
// crosses the grid's rows at an angle, which the processor's own prefetching
// does not follow, and waiting for those rows was most of a line's time.
inline void prefetch_cells(const complex *grid, int32_t M, int32_t stride, float L2, float U,
                           float V) {
    const int32_t r0 = ceil_i(U - L2), r1 = floor_i(U + L2);
    const int32_t c0 = std::max(0, ceil_i(V - L2)), c1 = std::min(M - 1, floor_i(V + L2));
    if (c0 > c1) return;
    for (int32_t r = r0; r <= r1; r++) {
        const complex *row = grid + std::size_t(wrap(r, M)) * std::size_t(stride);
        __builtin_prefetch(row + c0);
        __builtin_prefetch(row + c1);
    }
}

// How many samples ahead the cells are asked for.
constexpr int32_t kPrefetchAhead = 4;

// The line of angle n: the grid at frequencies j = -Q/2 .. Q/2 times their
// phases, into spectrum[Q/2 + j], read from the transformed grid's columns
// (see interpolate). Built for AVX2 as well where the processor has it: the
// same operations in the same order, so the same bits.
LUMATRA_AVX2_CLONES
void interpolate_line(const sampler &smp, const complex *columns, int32_t n, int32_t Q,
                      const complex *phase, complex *spectrum, footprint *f, footprint *g) {
    const int32_t M = smp.M;
    const float c = smp.scale * smp.t->COSE[std::size_t(n)], s = smp.scale * smp.t->SINE[std::size_t(n)];
    for (int32_t j = 0; j <= Q / 2; j++) {
        if (j + kPrefetchAhead <= Q / 2) {
            // Columns are the rows of `columns`: V and U change places.
            const float a = float(j + kPrefetchAhead);
            prefetch_cells(columns, M, smp.stride, smp.L2, a * s + smp.M2f, a * c + smp.M2f);
            prefetch_cells(columns, M, smp.stride, smp.L2, smp.M2f - a * s, smp.M2f - a * c);
        }
        smp.at(n, j, f);
        const complex v = interpolate(columns, smp.stride, f);
        const complex ph = phase[std::size_t(Q / 2 + j)];
        spectrum[Q / 2 + j] = {v.r * ph.r - v.i * ph.i, v.r * ph.i + v.i * ph.r};
        if (j == 0) continue;
        mirror(*f, M, g);
        const complex w = interpolate(columns, smp.stride, g);
        const complex mh = phase[std::size_t(Q / 2 - j)];
        spectrum[Q / 2 - j] = {w.r * mh.r - w.i * mh.i, w.r * mh.i + w.i * mh.r};
    }
}

// The transpose for the frequencies +-j, j = j0 .. j1, of angle n, on grid
// rows lo .. hi.
LUMATRA_AVX2_CLONES
void spread_run(const sampler &smp, complex *grid, int32_t n, int32_t Q, int32_t j0, int32_t j1,
                const complex *spectrum, int32_t lo, int32_t hi, footprint *f, footprint *g) {
    const int32_t M = smp.M;
    for (int32_t j = j0; j <= j1; j++) {
        smp.at(n, j, f);
        spread(grid, smp.stride, f, spectrum[Q / 2 + j], lo, hi);
        if (j == 0) continue;
        mirror(*f, M, g);
        spread(grid, smp.stride, g, spectrum[Q / 2 - j], lo, hi);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same interpolation and spreading in AVX2 registers, for the footprints
// of the projector's table: a footprint and its mirror from one read of the
// table, eight cells of a footprint's column (interpolation, from the column
// grid) or row (spreading, on the grid) as two registers of (r, i) pairs,
// columns and rows that do not wrap walked by pointer. Each lane makes the baseline's
// products and sums in the baseline's order (an interpolation's partial
// sums paired as the four-wide code pairs them), so the bits are the same.
// A footprint the baseline does not take eight cells at a time (near the
// grid's edges) goes to the baseline's code.
namespace avx2_path {

// The column weights of a footprint, each twice (cells 0-3 and 4-7):
// forwards, and backwards for its mirror (0 past the footprint, as the
// baseline's mirror has them).
struct column_lanes {
    __m256 lo, hi, mirror_lo, mirror_hi;
};

LUMATRA_AVX2 inline column_lanes columns_of(const float *wv, int32_t nv) {
    const avx2::row_lanes l =
        avx2::make_row_lanes(_mm256_loadu_ps(wv), nv, complex{0.0f, 0.0f}, complex{0.0f, 0.0f});
    return {l.w_lo, l.w_hi, _mm256_and_ps(l.r_lo, l.m_lo), _mm256_and_ps(l.r_hi, l.m_hi)};
}

// The grid row of a footprint's row a: u0 + a, or its mirror M - (u0 + a),
// modulo M.
inline int32_t row_of(int32_t M, int32_t u0, int32_t a, bool mirrored) {
    const int32_t r = wrap(u0 + a, M);
    return mirrored ? wrap(M - r, M) : r;
}

// Where a footprint's rows lie when none wraps: from `first` by `step`.
inline bool rows_in(int32_t M, int32_t u0, int32_t nu, bool mirrored, int32_t lo, int32_t hi,
                    int32_t *first, int32_t *step) {
    *first = mirrored ? M - u0 : u0;
    *step = mirrored ? -1 : 1;
    const int32_t last = *first + *step * (nu - 1);
    return std::min(*first, last) >= std::max(lo, 0) && std::max(*first, last) <= std::min(hi, M - 1);
}

// The interpolation's sums from the transformed grid's columns: column
// weight times the eight cells from row u_first over the footprint's
// columns (ascending; for the mirror M - (v0 + nv - 1 - b)), times the row
// weights, then (cells 0-1 + cells 2-3) + (cells 4-5 + cells 6-7) as the
// four-wide code adds them.
LUMATRA_AVX2 inline complex interpolate8(const complex *columns, int32_t stride, int32_t M,
                                         int32_t v0, int32_t nv, bool mirrored, int32_t u_first,
                                         const float *wv, __m256 w_lo, __m256 w_hi) {
    __m256 a_lo = _mm256_setzero_ps(), a_hi = a_lo;
    const bool inside = mirrored ? v0 >= 1 && v0 + nv <= M : v0 >= 0 && v0 + nv <= M;
    if (inside) {
        const int32_t first = mirrored ? M - (v0 + nv - 1) : v0;
        const float *cell = &columns[std::size_t(first) * std::size_t(stride) + std::size_t(u_first)].r;
        const float *w = mirrored ? wv + (nv - 1) : wv;
        const std::ptrdiff_t dw = mirrored ? -1 : 1, jump = 2 * std::ptrdiff_t(stride);
        for (int32_t b = 0; b < nv; b++, cell += jump, w += dw) {
            const __m256 wb = _mm256_broadcast_ss(w);
            a_lo = _mm256_add_ps(a_lo, _mm256_mul_ps(wb, _mm256_loadu_ps(cell)));
            a_hi = _mm256_add_ps(a_hi, _mm256_mul_ps(wb, _mm256_loadu_ps(cell + 8)));
        }
    } else {
        for (int32_t b = 0; b < nv; b++) {
            const int32_t k = mirrored ? nv - 1 - b : b;
            const int32_t col = mirrored ? wrap(M - wrap(v0 + k, M), M) : wrap(v0 + k, M);
            const float *cell = &columns[std::size_t(col) * std::size_t(stride) + std::size_t(u_first)].r;
            const __m256 wb = _mm256_broadcast_ss(wv + k);
            a_lo = _mm256_add_ps(a_lo, _mm256_mul_ps(wb, _mm256_loadu_ps(cell)));
            a_hi = _mm256_add_ps(a_hi, _mm256_mul_ps(wb, _mm256_loadu_ps(cell + 8)));
        }
    }
    a_lo = _mm256_mul_ps(a_lo, w_lo);
    a_hi = _mm256_mul_ps(a_hi, w_hi);
    const __m128 s01 = _mm_add_ps(_mm256_castps256_ps128(a_lo), _mm256_extractf128_ps(a_lo, 1));
    const __m128 s23 = _mm_add_ps(_mm256_castps256_ps128(a_hi), _mm256_extractf128_ps(a_hi, 1));
    alignas(16) float v[4];
    _mm_store_ps(v, _mm_add_ps(s01, s23));
    return {v[0] + v[2], v[1] + v[3]};
}

// Adds row weight times (column weight times sample), d_lo and d_hi, to
// the eight cells of each of the footprint's rows within lo .. hi.
LUMATRA_AVX2 inline void spread8(complex *grid, int32_t stride, int32_t M, int32_t u0, int32_t nu,
                                 bool mirrored, int32_t col, const float *wu, __m256 d_lo,
                                 __m256 d_hi, int32_t lo, int32_t hi) {
    int32_t first, step;
    if (rows_in(M, u0, nu, mirrored, lo, hi, &first, &step)) {
        float *cell = &grid[std::size_t(first) * std::size_t(stride) + std::size_t(col)].r;
        const std::ptrdiff_t jump = std::ptrdiff_t(step) * 2 * stride;
        for (int32_t a = 0; a < nu; a++, cell += jump) {
            const __m256 rt = _mm256_broadcast_ss(wu + a);
            _mm256_storeu_ps(cell, _mm256_add_ps(_mm256_loadu_ps(cell), _mm256_mul_ps(rt, d_lo)));
            _mm256_storeu_ps(cell + 8, _mm256_add_ps(_mm256_loadu_ps(cell + 8), _mm256_mul_ps(rt, d_hi)));
        }
        return;
    }
    for (int32_t a = 0; a < nu; a++) {
        const int32_t r = row_of(M, u0, a, mirrored);
        if (r < lo || r > hi) continue;
        float *cell = &grid[std::size_t(r) * std::size_t(stride) + std::size_t(col)].r;
        const __m256 rt = _mm256_broadcast_ss(wu + a);
        _mm256_storeu_ps(cell, _mm256_add_ps(_mm256_loadu_ps(cell), _mm256_mul_ps(rt, d_lo)));
        _mm256_storeu_ps(cell + 8, _mm256_add_ps(_mm256_loadu_ps(cell + 8), _mm256_mul_ps(rt, d_hi)));
    }
}

// Eight whole cells from column v of every row (the baseline's test).
inline bool eight_cells(int32_t M, int32_t v, int32_t nv) { return nv <= 8 && v >= 0 && v + 8 <= M; }

LUMATRA_AVX2 inline __m256 pairs_of(complex c) {
    return _mm256_setr_ps(c.r, c.i, c.r, c.i, c.r, c.i, c.r, c.i);
}

LUMATRA_AVX2 void interpolate_line(const sampler &smp, const complex *columns, int32_t n, int32_t Q,
                                   const complex *phase, complex *spectrum, footprint *f,
                                   footprint *g) {
    const int32_t M = smp.M, S = smp.stride, half = Q / 2;
    const float c = smp.scale * smp.t->COSE[std::size_t(n)], s = smp.scale * smp.t->SINE[std::size_t(n)];
    const std::size_t e0 = std::size_t(n) * std::size_t(smp.per_angle);
    const int32_t *cells = smp.table_cells + 4 * e0;
    const float *weights = smp.table_weights + 16 * e0;
    for (int32_t j = 0; j <= half; j++) {
        if (j + kPrefetchAhead <= half) {
            const float a = float(j + kPrefetchAhead);
            prefetch_cells(columns, M, S, smp.L2, a * s + smp.M2f, a * c + smp.M2f);
            prefetch_cells(columns, M, S, smp.L2, smp.M2f - a * s, smp.M2f - a * c);
        }
        const int32_t *cj = cells + 4 * j;
        const float *wu = weights + 16 * j;
        const int32_t u0 = cj[0], nu = cj[1], v0 = cj[2], nv = cj[3];
        // The row weights as lanes: forwards, and backwards for the mirror.
        const column_lanes rl = columns_of(wu, nu);
        bool set_up = false;  // f filled for the baseline's code
        complex v;
        if (eight_cells(M, u0, nu)) {
            v = interpolate8(columns, S, M, v0, nv, false, u0, wu + 8, rl.lo, rl.hi);
        } else {
            smp.at(n, j, f);
            set_up = true;
            v = interpolate(columns, S, f);
        }
        const complex ph = phase[std::size_t(half + j)];
        spectrum[half + j] = {v.r * ph.r - v.i * ph.i, v.r * ph.i + v.i * ph.r};
        if (j == 0) continue;
        const int32_t mu0 = M - (u0 + nu - 1);
        complex m;
        if (eight_cells(M, mu0, nu)) {
            m = interpolate8(columns, S, M, v0, nv, true, mu0, wu + 8, rl.mirror_lo, rl.mirror_hi);
        } else {
            if (!set_up) smp.at(n, j, f);
            mirror(*f, M, g);
            m = interpolate(columns, S, g);
        }
        const complex mh = phase[std::size_t(half - j)];
        spectrum[half - j] = {m.r * mh.r - m.i * mh.i, m.r * mh.i + m.i * mh.r};
    }
}

LUMATRA_AVX2 void spread_run(const sampler &smp, complex *grid, int32_t n, int32_t Q, int32_t j0,
                             int32_t j1, const complex *spectrum, int32_t lo, int32_t hi,
                             footprint *f, footprint *g) {
    const int32_t M = smp.M, S = smp.stride, half = Q / 2;
    const std::size_t e0 = std::size_t(n) * std::size_t(smp.per_angle);
    const int32_t *cells = smp.table_cells + 4 * e0;
    const float *weights = smp.table_weights + 16 * e0;
    for (int32_t j = j0; j <= j1; j++) {
        const int32_t *cj = cells + 4 * j;
        const float *wu = weights + 16 * j;
        const int32_t u0 = cj[0], nu = cj[1], v0 = cj[2], nv = cj[3];
        const column_lanes cl = columns_of(wu + 8, nv);
        bool set_up = false;
        const complex c = spectrum[half + j];
        if (eight_cells(M, v0, nv)) {
            const __m256 cc = pairs_of(c);
            spread8(grid, S, M, u0, nu, false, v0, wu, _mm256_mul_ps(cl.lo, cc),
                    _mm256_mul_ps(cl.hi, cc), lo, hi);
        } else {
            smp.at(n, j, f);
            set_up = true;
            spread(grid, S, f, c, lo, hi);
        }
        if (j == 0) continue;
        const int32_t mv0 = M - (v0 + nv - 1);
        const complex m = spectrum[half - j];
        if (eight_cells(M, mv0, nv)) {
            const __m256 cc = pairs_of(m);
            spread8(grid, S, M, u0, nu, true, mv0, wu, _mm256_mul_ps(cl.mirror_lo, cc),
                    _mm256_mul_ps(cl.mirror_hi, cc), lo, hi);
        } else {
            if (!set_up) smp.at(n, j, f);
            mirror(*f, M, g);
            spread(grid, S, g, m, lo, hi);
        }
    }
}

}  // namespace avx2_path
#endif

// The AVX2 paths need the footprint table and the processor's AVX2.
bool vector_paths(const sampler &smp) {
#if defined(__x86_64__) && defined(__GNUC__)
    return smp.table_weights && avx2_allowed();
#else
    (void)smp;
    return false;
#endif
}

// The column half of the grid's 2-D transform with `plan` (length M, in
// place), the rows being transformed by the stage that finishes each of them
// while it is in cache: the blocks of columns holding a marked column of
// `need_cols`, reading the rows marked in `in_rows` (the others hold zeros
// and are not read), each block copied into rows of the thread's buffer (or
// of `into`, whose row v then holds grid column v), transformed there, and
// handed to `out(buf, S, first_column, columns)` (column t's value at grid
// row u is buf[t * S + u]).
// The grid's rows lie far apart, too far for the processor's prefetching
// to follow a column down them: the rows are asked for kRowsAhead ahead.
constexpr int32_t kRowsAhead = 16;

template <class Out>
void grid_columns(const projector &pp, projector_work *w, fftwf_plan plan,
                  const std::vector<char> &in_rows, const std::vector<char> &need_cols,
                  complex *into, Out out) {
    const int32_t M = pp.M, T = w->threads;
    const std::size_t G = std::size_t(pp.stride);
    auto *grid = reinterpret_cast<fftwf_complex *>(w->grid);
    const int32_t block = std::min(kColumnBlock, M), blocks = M / block;
    const std::size_t S = std::size_t(M) + kColumnPad;
#pragma omp parallel num_threads(T) if (T > 1)
    {
        auto *own = reinterpret_cast<fftwf_complex *>(w->columns[std::size_t(worker_thread())]);
#pragma omp for schedule(dynamic, 1)
        for (int32_t b = 0; b < blocks; b++) {
            fftwf_complex *buf =
                into ? reinterpret_cast<fftwf_complex *>(into + std::size_t(b) * std::size_t(block) * S) : own;
            bool needed = false;
            for (int32_t v = b * block; v < (b + 1) * block; v++) needed |= need_cols[std::size_t(v)] != 0;
            if (!needed) continue;
            const fftwf_complex *col = grid + std::size_t(b) * std::size_t(block);
            for (int32_t u = 0; u < M; u++) {
                if (u + kRowsAhead < M) __builtin_prefetch(col + std::size_t(u + kRowsAhead) * G);
                const bool data = in_rows[std::size_t(u)] != 0;
                const fftwf_complex *src = col + std::size_t(u) * G;
                for (int32_t t = 0; t < block; t++) {
                    fftwf_complex *d = buf + std::size_t(t) * S + std::size_t(u);
                    (*d)[0] = data ? src[t][0] : 0.0f;
                    (*d)[1] = data ? src[t][1] : 0.0f;
                }
            }
            for (int32_t t = 0; t < block; t++) {
                fftwf_complex *d = buf + std::size_t(t) * S;
                fftwf_execute_dft(plan, d, d);
            }
            out(reinterpret_cast<const complex *>(buf), S, b * block, block);
        }
    }
}

// The frequency indices j >= 0 of angle n whose footprint rows, or those
// of -j (the rows mirrored, M - u), can reach grid rows lo .. hi, as sorted
// disjoint runs: a superset by a margin (shifted by -M, 0 and M for the
// footprints that wrap), since the spreading tests each row exactly.
void reaching(const sampler &s, int32_t n, int32_t Q, int32_t lo, int32_t hi,
              std::vector<std::pair<int32_t, int32_t>> *out) {
    const double slope = double(s.scale) * double(s.t->COSE[std::size_t(n)]);
    const double reach = double(s.L2) + 2.0;
    std::vector<std::pair<int32_t, int32_t>> runs;
    for (int32_t side = 0; side < 2; side++) {
        const double rlo = side == 0 ? lo : s.M - hi, rhi = side == 0 ? hi : s.M - lo;
        for (int32_t shift : {-s.M, 0, s.M}) {
            const double a0 = rlo + shift - reach - s.M2f, b0 = rhi + shift + reach - s.M2f;
            double a, b;
            if (std::fabs(slope) < 1e-9) {
                if (a0 > 0 || b0 < 0) continue;
                a = 0;
                b = Q / 2;
            } else {
                a = a0 / slope;
                b = b0 / slope;
                if (a > b) std::swap(a, b);
                a = std::max(0.0, std::floor(a) - 2.0);
                b = std::min(double(Q / 2), std::ceil(b) + 2.0);
                if (!(a <= b)) continue;
            }
            runs.emplace_back(int32_t(a), int32_t(b));
        }
    }
    merge_runs(&runs, out);
}

// The footprints of every angle's frequencies j = 0 .. Q/2, made once: the
// kernel's weights were most of a projection's arithmetic, the same at every
// call. Only for footprints of at most eight cells a side and a table no
// larger than one grid (sparse views, where iterating pays); otherwise, or
// without the memory, the footprints are computed as they are used, the
// same values either way.
void make_footprint_table(const recon_state &st, projector *p) {
    const int32_t per_angle = p->Q / 2 + 1;
    const double entries = double(p->n_ang) * per_angle;
    if (st.geo.work_len > 8 || entries * 20 * sizeof(float) > double(p->M) * p->stride * sizeof(complex))
        return;
    try {
        p->footprint_weights.resize(std::size_t(entries) * 16);
        p->footprint_cells.resize(std::size_t(entries) * 4);
    } catch (const std::bad_alloc &) {
        p->footprint_weights = {};
        p->footprint_cells = {};
        return;
    }
    const sampler smp(st, *p);
    footprint f(st.geo.work_len);
    for (int32_t n = 0; n < p->n_ang; n++)
        for (int32_t j = 0; j < per_angle; j++) {
            const std::size_t e = std::size_t(n) * std::size_t(per_angle) + std::size_t(j);
            int32_t *c = &p->footprint_cells[4 * e];
            float *w = &p->footprint_weights[16 * e];
            smp.compute(n, j, &f);
            c[0] = f.u_first;
            c[1] = f.nu;
            c[2] = f.v_first;
            c[3] = f.nv;
            for (int32_t k = 0; k < 8; k++) {
                w[k] = k < f.nu ? f.wu[std::size_t(k)] : 0.0f;
                w[8 + k] = k < f.nv ? f.wv[std::size_t(k)] : 0.0f;
            }
        }
}

}  // namespace

projector::~projector() {
    pool.clear();
    lock_planner();
    for (fftwf_plan *pl : {&grid_forward, &grid_inverse, &line_forward, &line_inverse})
        if (*pl) fftwf_destroy_plan(*pl);
    unlock_planner();
}

projector_work::~projector_work() {
    free_large(grid, grid_bytes);
    free_large(column_grid, grid_bytes);
    fftwf_free(spectra);
    for (complex *c : line) fftwf_free(c);
    for (complex *c : columns) fftwf_free(c);
    fftwf_free(sinograms);
    fftwf_free(images);
}

int32_t projector_length(const grid_geometry &g) {
    const double centre = g.centre, N = g.M0;
    const double half_diagonal = std::sqrt(2.0) * (std::max(centre, N - 1 - centre) + 0.5);
    const double axis = g.axis_element + g.axis_fraction;
    const double detector = std::max(axis + 0.5, g.n_det - 0.5 - axis);
    // A few elements more, for the tails of the pixels' band-limited
    // projections beyond the half-diagonal.
    return int32_t(fast_length(int64_t(std::ceil(half_diagonal + detector)) + 16));
}

int64_t projector_bytes(const grid_geometry &g, int32_t threads) {
    const double Q = projector_length(g), M = g.M;
    const double values = double(threads) * (2 * M * (M + kColumnPad) + double(g.n_ang) * (Q + 1) + Q +
                                             double(std::min(kColumnBlock, g.M)) * (M + kColumnPad));
    return int64_t(std::min(values * double(sizeof(complex)), 9.2e18));
}

int32_t projector_create(const recon_state &st, unsigned fftw_flags, std::unique_ptr<projector> *out,
                         lumatra_error *err) {
    const grid_geometry &g = st.geo;
    if (st.mode != LUMATRA_MODE_ACCURATE || g.image_grid != LUMATRA_GRID_CONVENTIONAL)
        return fail(err, LUMATRA_ERR_ARGUMENT,
                    "projection needs a plan of the accurate mode on the conventional grid");
    auto p = std::make_unique<projector>();
    p->N = g.M0;
    p->M = g.M;
    p->stride = g.M + kColumnPad;
    p->Q = projector_length(g);
    p->n_ang = g.n_ang;
    p->n_det = g.n_det;
    p->scale = float(double(g.M) / double(p->Q));
    const int32_t Q = p->Q, M = p->M;
    p->phase.resize(std::size_t(Q) + 1);
    for (int32_t j = -Q / 2; j <= Q / 2; j++) {
        const double ph = -2 * kPi * j * g.axis_fraction / Q;
        p->phase[std::size_t(j + Q / 2)] = {float(std::cos(ph) / Q), float(std::sin(ph) / Q)};
    }
    p->grid_index.resize(std::size_t(p->N));
    for (int32_t i = 0; i < p->N; i++) p->grid_index[std::size_t(i)] = wrap(i - g.centre, M);
    make_footprint_table(st, p.get());

    // Planned on an array of its own (measured planning overwrites it),
    // executed on the workers': all allocated by FFTW, so equally aligned.
    auto *scratch = static_cast<fftwf_complex *>(
        fftwf_malloc(sizeof(fftwf_complex) * std::size_t(std::max(M, Q))));
    if (!scratch) return fail(err, LUMATRA_ERR_MEMORY, "not enough memory for the projector's plans");
    lock_planner();
    p->grid_forward = fftwf_plan_dft_1d(M, scratch, scratch, FFTW_FORWARD, fftw_flags);
    p->grid_inverse = fftwf_plan_dft_1d(M, scratch, scratch, FFTW_BACKWARD, fftw_flags);
    p->line_forward = fftwf_plan_dft_1d(Q, scratch, scratch, FFTW_FORWARD, fftw_flags);
    p->line_inverse = fftwf_plan_dft_1d(Q, scratch, scratch, FFTW_BACKWARD, fftw_flags);
    unlock_planner();
    fftwf_free(scratch);
    if (!p->grid_forward || !p->grid_inverse || !p->line_forward || !p->line_inverse)
        return fail(err, LUMATRA_ERR_FFT, "FFTW made no plan for the projector (grid %d, line %d)",
                    M, Q);
    *out = std::move(p);
    return LUMATRA_OK;
}

int32_t prepare_projector_work(const projector &p, projector_work *w, int32_t threads,
                               lumatra_error *err) {
    threads = std::max(1, threads);
    if (w->grid && int32_t(w->line.size()) >= threads) {
        w->threads = threads;
        return LUMATRA_OK;
    }
    const int32_t M = p.M, Q = p.Q;
    const std::size_t cells = std::size_t(M) * std::size_t(p.stride);
    const std::size_t col_values = std::size_t(std::min(kColumnBlock, M)) * (std::size_t(M) + kColumnPad);
    // In huge pages where the system has them (allocate_large): a grid's
    // rows lie pages apart, so every footprint and every column copy would
    // otherwise miss the TLB.
    w->grid_bytes = sizeof(complex) * cells;
    if (!w->grid) w->grid = static_cast<complex *>(allocate_large(w->grid_bytes));
    if (!w->column_grid) w->column_grid = static_cast<complex *>(allocate_large(w->grid_bytes));
    if (!w->spectra)
        w->spectra = static_cast<complex *>(
            fftwf_malloc(sizeof(complex) * std::size_t(p.n_ang) * (std::size_t(Q) + 1)));
    bool ok = w->grid && w->column_grid && w->spectra;
    while (ok && int32_t(w->line.size()) < threads) {
        auto *l = static_cast<complex *>(fftwf_malloc(sizeof(complex) * std::size_t(Q)));
        auto *c = static_cast<complex *>(fftwf_malloc(sizeof(complex) * col_values));
        if (l) w->line.push_back(l);
        if (c) w->columns.push_back(c);
        ok = l && c;
    }
    if (!ok)
        return fail(err, LUMATRA_ERR_MEMORY, "not enough memory for a projection grid (%.0f MiB)",
                    double(sizeof(complex)) * double(cells) / 1048576.0);
    w->threads = threads;
    return LUMATRA_OK;
}

// The threads of the rounds of one pair a worker: T, or fewer when there
// are fewer pairs (one worker, and its grid, each).
int32_t round_threads(int32_t full, int32_t T) { return full > 0 ? std::min(full, T) : 1; }

// The workers for `pairs` pairs on T threads: rounds of up to T pairs one
// pair a worker (`*full` pairs), the rest one after another on every thread.
// A pair on every thread keeps half of them or more busy only at the
// projector's larger sizes, and passes through a barrier for each of its
// stages, which costs most where idle threads sleep: so pairs left over
// from whole rounds run one a worker too when they are at least half the
// threads (8 pairs on 15 threads: 8.3 ms for one pair's TV iteration on one
// thread against 53-111 ms for the 8 on every thread one after another;
// docs/performance.md, "Idle threads on a shared machine").
int32_t ready_workers(const recon_state &st, projector *p, int32_t pairs, int32_t T,
                      int64_t memory_limit, int32_t *full, lumatra_error *err) {
    const grid_geometry &g = st.geo;
    const int32_t whole = pairs / T * T;
    const auto room_for = [&](int32_t full) {
        const int32_t more = round_threads(full, T) - int32_t(p->pool.size());
        return more <= 0 ? LUMATRA_OK
                         : check_memory(double(projector_bytes(g, more)), memory_limit,
                                        "the projection's workers need",
                                        "fewer threads would need less", err);
    };
    *full = 2 * (pairs % T) >= T ? pairs : whole;
    if (int32_t rc = room_for(*full)) {
        // Where the left-over pairs' workers do not fit, those pairs run one
        // after another instead.
        if (*full == whole) return rc;
        *full = whole;
        if (int32_t rc = room_for(*full)) return rc;
    }
    const int32_t workers = round_threads(*full, T);
    while (int32_t(p->pool.size()) < workers) p->pool.push_back(std::make_unique<projector_work>());
    for (int32_t k = 0; k < workers; k++)
        if (int32_t rc = prepare_projector_work(*p, p->pool[std::size_t(k)].get(),
                                                *full > 0 && k > 0 ? 1 : (pairs > *full ? T : 1), err))
            return rc;
    return LUMATRA_OK;
}

int32_t project_volume(const recon_state &st, projector *p, const float *in, int32_t n,
                       float *out, bool forward, int32_t threads, int64_t memory_limit,
                       lumatra_error *err) {
    const grid_geometry &g = st.geo;
    const std::size_t slice_len = std::size_t(g.M0) * std::size_t(g.M0);
    const std::size_t sino_len = std::size_t(g.n_ang) * std::size_t(g.n_det);
    const std::size_t in_len = forward ? slice_len : sino_len, out_len = forward ? sino_len : slice_len;
    const int32_t pairs = (n + 1) / 2, T = std::max(1, threads);
    int32_t full = 0;
    if (int32_t rc = ready_workers(st, p, pairs, T, memory_limit, &full, err)) return rc;
    // Finite input of large magnitude can overflow inside the transforms;
    // the first pair whose result is not finite makes the call a failure, as
    // a reconstruction's does, instead of a success full of infinities.
    std::atomic<int32_t> first_overflow{pairs};
    auto one = [&](int32_t k, projector_work *w, int32_t inner) {
        w->threads = inner;
        const int32_t a = 2 * k;
        const bool two = a + 1 < n;
        const float *i1 = in + std::size_t(a) * in_len;
        const float *i2 = two ? i1 + in_len : nullptr;
        float *o1 = out + std::size_t(a) * out_len;
        float *o2 = two ? o1 + out_len : nullptr;
        if (forward)
            project_pair(st, *p, w, i1, i2, o1, o2);
        else
            backproject_pair(st, *p, w, i1, i2, o1, o2);
        if (!values_finite(o1, (two ? 2 : 1) * out_len)) {
            int32_t seen = first_overflow.load();
            while (k < seen && !first_overflow.compare_exchange_weak(seen, k)) {
            }
        }
    };
    run_pairs(p, pairs, full, T, one);
    if (const int32_t k = first_overflow.load(); k < pairs) {
        const int32_t a = 2 * k, b = a + 1 < n ? a + 1 : a;
        return forward ? fail(err, LUMATRA_ERR_DATA,
                              "slices %d-%d: the sinograms overflow single precision; the "
                              "slices' values are too large for the transforms (scale them down)",
                              a, b)
                       : fail(err, LUMATRA_ERR_DATA,
                              "sinograms %d-%d: the slices overflow single precision; the "
                              "sinograms' values are too large for the transforms (scale them "
                              "down)",
                              a, b);
    }
    return LUMATRA_OK;
}

void project_pair(const recon_state &st, const projector &pp, projector_work *w, const float *x1,
                  const float *x2, float *s1, float *s2) {
    const projector *p = &pp;
    const int32_t N = p->N, M = p->M, Q = p->Q, T = w->threads, n_det = p->n_det;
    const std::size_t G = std::size_t(p->stride);
    const float *winv = st.tab.winv.data();
    const int32_t *gi = p->grid_index.data();
    complex *grid = w->grid;

    std::vector<int32_t> slice_row(std::size_t(M), -1);  // the slice row on grid row u, if any
    for (int32_t i = 0; i < N; i++) slice_row[std::size_t(gi[i])] = i;
    // Each grid row zeroed, filled and transformed in one visit.
#pragma omp parallel for num_threads(T) schedule(dynamic, 8) if (T > 1)
    for (int32_t u = 0; u < M; u++) {
        // Rows without slice data are not read (the columns take them as 0).
        const int32_t i = slice_row[std::size_t(u)];
        if (i < 0) continue;
        complex *row = grid + std::size_t(u) * G;
        std::memset(static_cast<void *>(row), 0, sizeof(complex) * G);
        const float *a = x1 + std::size_t(i) * N;
        const float *b = x2 ? x2 + std::size_t(i) * N : nullptr;
        for (int32_t k = 0; k < N; k++) {
            const float w = winv[i] * winv[k];
            row[gi[k]] = {w * a[k], b ? w * b[k] : 0.0f};
        }
        fftwf_execute_dft(p->grid_forward, reinterpret_cast<fftwf_complex *>(row),
                          reinterpret_cast<fftwf_complex *>(row));
    }
    std::vector<char> image_rows(std::size_t(M), 0), all(std::size_t(M), 1);
    for (int32_t i = 0; i < N; i++) image_rows[std::size_t(gi[i])] = 1;
    // The transformed columns stay where they were transformed, as the rows
    // of the worker's column grid, which the interpolation reads: no copy
    // back to the grid.
    complex *columns = w->column_grid;
    grid_columns(pp, w, p->grid_forward, image_rows, all, columns,
                 [](const complex *, std::size_t, int32_t, int32_t) {});

    const sampler smp(st, *p);
    const bool vectors = vector_paths(smp);
    // Element m lies at m - c0 on the Q-periodic line.
    const int32_t first_q = int32_t(((-int64_t(st.geo.axis_element)) % Q + Q) % Q);
#pragma omp parallel num_threads(T) if (T > 1)
    {
        footprint f(st.geo.work_len), g(st.geo.work_len);
        complex *line = w->line[std::size_t(worker_thread())];
#pragma omp for schedule(dynamic, 1)
        for (int32_t n = 0; n < p->n_ang; n++) {
            complex *spectrum = w->spectra + std::size_t(n) * (std::size_t(Q) + 1);
#if defined(__x86_64__) && defined(__GNUC__)
            if (vectors)
                avx2_path::interpolate_line(smp, columns, n, Q, p->phase.data(), spectrum, &f, &g);
            else
#endif
                interpolate_line(smp, columns, n, Q, p->phase.data(), spectrum, &f, &g);
            for (int32_t j = -Q / 2 + 1; j < Q / 2; j++) line[wrap(j, Q)] = spectrum[j + Q / 2];
            const complex lo = spectrum[0], hi = spectrum[Q];
            line[Q / 2] = {0.5f * (lo.r + hi.r), 0.5f * (lo.i + hi.i)};
            fftwf_execute_dft(p->line_inverse, reinterpret_cast<fftwf_complex *>(line),
                              reinterpret_cast<fftwf_complex *>(line));
            float *r1 = s1 + std::size_t(n) * n_det;
            float *r2 = s2 ? s2 + std::size_t(n) * n_det : nullptr;
            for (int32_t m = 0, q = first_q; m < n_det; m++, q = q + 1 == Q ? 0 : q + 1) {
                r1[m] = line[q].r;
                if (r2) r2[m] = line[q].i;
            }
        }
    }
}

void backproject_pair(const recon_state &st, const projector &pp, projector_work *w,
                      const float *s1, const float *s2, float *x1, float *x2) {
    const projector *p = &pp;
    const int32_t N = p->N, M = p->M, Q = p->Q, T = w->threads, n_det = p->n_det;
    const int32_t first_q = int32_t(((-int64_t(st.geo.axis_element)) % Q + Q) % Q);
    complex *grid = w->grid;

#pragma omp parallel num_threads(T) if (T > 1)
    {
        complex *line = w->line[std::size_t(worker_thread())];
#pragma omp for schedule(dynamic, 1)
        for (int32_t n = 0; n < p->n_ang; n++) {
            std::memset(static_cast<void *>(line), 0, sizeof(complex) * std::size_t(Q));
            const float *r1 = s1 + std::size_t(n) * n_det;
            const float *r2 = s2 ? s2 + std::size_t(n) * n_det : nullptr;
            // Elements that fall on one point of the period (a detector
            // longer than it) add there, as the transpose of reading it twice.
            for (int32_t m = 0, q = first_q; m < n_det; m++, q = q + 1 == Q ? 0 : q + 1) {
                line[q].r += r1[m];
                if (r2) line[q].i += r2[m];
            }
            fftwf_execute_dft(p->line_forward, reinterpret_cast<fftwf_complex *>(line),
                              reinterpret_cast<fftwf_complex *>(line));
            complex *spectrum = w->spectra + std::size_t(n) * (std::size_t(Q) + 1);
            for (int32_t j = -Q / 2; j <= Q / 2; j++) {
                complex v = line[wrap(j, Q)];
                if (j == -Q / 2 || j == Q / 2) v = {0.5f * v.r, 0.5f * v.i};
                const complex ph = p->phase[std::size_t(j + Q / 2)];
                spectrum[j + Q / 2] = {v.r * ph.r + v.i * ph.i, v.i * ph.r - v.r * ph.i};
            }
        }
    }

    const sampler smp(st, *p);
    const bool vectors = vector_paths(smp);
    // Each band visits every sample that reaches it (its footprint or its
    // mirror's), so fewer, taller bands visit fewer twice: one thread takes
    // the whole grid as one band, several about four bands each. A cell's
    // additions come in sample order whatever the bands, so their height
    // changes no bit.
    const int32_t band_rows = T == 1 ? M : std::max(16, std::min(128, M / (4 * T)));
    const int32_t bands = (M + band_rows - 1) / band_rows;
#pragma omp parallel num_threads(T) if (T > 1)
    {
        footprint f(st.geo.work_len), g(st.geo.work_len);
        std::vector<std::pair<int32_t, int32_t>> runs;
#pragma omp for schedule(dynamic, 1)
        for (int32_t b = 0; b < bands; b++) {
            const int32_t lo = b * band_rows, hi = std::min(M, lo + band_rows) - 1;
            std::memset(static_cast<void *>(grid + std::size_t(lo) * std::size_t(p->stride)), 0,
                        sizeof(complex) * std::size_t(p->stride) * std::size_t(hi - lo + 1));
            for (int32_t n = 0; n < p->n_ang; n++) {
                const complex *spectrum = w->spectra + std::size_t(n) * (std::size_t(Q) + 1);
                reaching(smp, n, Q, lo, hi, &runs);
                for (const auto &run : runs) {
#if defined(__x86_64__) && defined(__GNUC__)
                    if (vectors) {
                        avx2_path::spread_run(smp, grid, n, Q, run.first, run.second, spectrum, lo, hi, &f, &g);
                        continue;
                    }
#endif
                    spread_run(smp, grid, n, Q, run.first, run.second, spectrum, lo, hi, &f, &g);
                }
            }
            // The band's rows are final: transformed now, while in cache.
            for (int32_t u = lo; u <= hi; u++) {
                auto *row = reinterpret_cast<fftwf_complex *>(grid + std::size_t(u) * std::size_t(p->stride));
                fftwf_execute_dft(p->grid_inverse, row, row);
            }
        }
    }

    const int32_t *gi = p->grid_index.data();
    std::vector<char> image(std::size_t(M), 0), all(std::size_t(M), 1);
    std::vector<int32_t> image_column(std::size_t(M), -1);  // the slice column on grid column v, if any
    for (int32_t i = 0; i < N; i++) {
        image[std::size_t(gi[i])] = 1;
        image_column[std::size_t(gi[i])] = i;
    }
    // The deapodised crop straight from each block of transformed columns,
    // instead of writing them back to the grid and reading them again.
    const float *winv = st.tab.winv.data();
    grid_columns(pp, w, p->grid_inverse, all, image, nullptr,
                 [&](const complex *buf, std::size_t S, int32_t v0, int32_t block) {
                     int32_t ks[kColumnBlock], ts[kColumnBlock], nk = 0;
                     for (int32_t t = 0; t < block; t++) {
                         const int32_t k = image_column[std::size_t(v0 + t)];
                         if (k < 0) continue;
                         ks[nk] = k;
                         ts[nk++] = t;
                     }
                     for (int32_t i = 0; i < N; i++) {
                         const std::size_t u = std::size_t(gi[i]);
                         float *a = x1 + std::size_t(i) * N;
                         float *b = x2 ? x2 + std::size_t(i) * N : nullptr;
                         for (int32_t q = 0; q < nk; q++) {
                             const float wk = winv[i] * winv[ks[q]];
                             const complex c = buf[std::size_t(ts[q]) * S + u];
                             a[ks[q]] = wk * c.r;
                             if (b) b[ks[q]] = wk * c.i;
                         }
                     }
                 });
}

}  // namespace lumatra
