// Phase 2: the grid's two-dimensional transform, as one-dimensional
// transforms over rows and then over blocks of columns, each with one fixed
// plan executed on new arrays. Every row (and every block of columns) is
// transformed by the same plan whichever thread takes it, so the result has
// the same bits at any thread count.
//
// Only rows within the data's radius carry anything (the rest stay zero, and
// so do their transforms), and only the columns the extraction reads are
// transformed; both skip work without changing a bit of what is read out.
#include <algorithm>
#include <initializer_list>
#include <utility>
#include <cmath>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "fft_plans.h"
#include "modes.h"
#include "pair.h"
#include "status.h"

namespace lumatra {

namespace {

int32_t column_block(int32_t M) { return std::min(kGridColumnBlock, M); }

// Replaces the in-place 1-D plans of length n in `slots` (exponent +1 for
// FFTW_BACKWARD, -1 for FFTW_FORWARD), made on a buffer of their own:
// measured planning overwrites its array. With rows > 1 each plan
// transforms that many rows of n, one after the other. On failure the
// slots are null.
int32_t replace_plans(std::initializer_list<std::pair<fftwf_plan *, int>> slots, int32_t n,
                      unsigned flags, const char *what, lumatra_error *err, int32_t rows = 1) {
    const std::size_t values = std::size_t(n) * std::size_t(rows);
    auto *buf = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * values));
    if (!buf) return fail(err, LUMATRA_ERR_MEMORY, "cannot allocate %s of %zu values", what, values);
    bool ok = true;
    lock_planner();
    for (const auto &slot : slots) {
        if (*slot.first) fftwf_destroy_plan(*slot.first);
        *slot.first = rows == 1 ? fftwf_plan_dft_1d(n, buf, buf, slot.second, flags)
                                : fftwf_plan_many_dft(1, &n, rows, buf, nullptr, 1, n, buf,
                                                      nullptr, 1, n, slot.second, flags);
        ok = ok && *slot.first;
    }
    unlock_planner();
    fftwf_free(buf);
    if (!ok) return fail(err, LUMATRA_ERR_FFT, "FFTW made no plan for %s of %d values", what, n);
    return LUMATRA_OK;
}

// Cells of grid rows row_lo .. row_hi of W columns from `col` into W rows of
// `buf` (stride S): a whole number of cache lines per grid row, fetched well
// ahead, since the stride defeats the hardware's prefetching.
// W = 0: `width` columns (grids narrower than 8).
template <int32_t W>
void copy_in(const fftwf_complex *col, int32_t M, int32_t row_lo, int32_t row_hi,
             fftwf_complex *buf, std::size_t S, int32_t width) {
    constexpr int32_t kAhead = 16;
    const int32_t w = W > 0 ? W : width;
    for (int32_t u = row_lo; u <= row_hi; u++) {
        if (u + kAhead <= row_hi) {
            const fftwf_complex *ahead = col + std::size_t(u + kAhead) * std::size_t(M);
            for (int32_t c = 0; c < w; c += 8) __builtin_prefetch(ahead + c);
        }
        const fftwf_complex *src = col + std::size_t(u) * std::size_t(M);
        for (int32_t t = 0; t < w; t++) {
            fftwf_complex *d = buf + std::size_t(t) * S + std::size_t(u);
            (*d)[0] = src[t][0];
            (*d)[1] = src[t][1];
        }
    }
}

// Cell u of W rows of `buf` (stride S) back into W cells of a grid row.
template <int32_t W>
inline void copy_out(const fftwf_complex *buf, std::size_t S, int32_t u, fftwf_complex *dst,
                     int32_t width) {
    const int32_t w = W > 0 ? W : width;
    for (int32_t t = 0; t < w; t++) {
        const fftwf_complex *d = buf + std::size_t(t) * S + std::size_t(u);
        dst[t][0] = (*d)[0];
        dst[t][1] = (*d)[1];
    }
}

}  // namespace

int32_t make_projection_plan(fft_plans *p, int32_t pdim, unsigned flags, lumatra_error *err) {
    const int32_t rc =
        replace_plans({{&p->projection, FFTW_BACKWARD}}, pdim, flags, "a projection", err);
    p->pdim = rc == LUMATRA_OK ? pdim : 0;
    return rc;
}

int32_t make_grid_plans(fft_plans *p, int32_t M, unsigned flags, lumatra_error *err) {
    // One plan for rows and columns alike (the columns are transformed as
    // rows of a buffer).
    const int32_t rc = replace_plans({{&p->grid_rows, FFTW_FORWARD}}, M, flags, "a grid row", err);
    p->M = rc == LUMATRA_OK ? M : 0;
    return rc;
}

int32_t make_filter_plans(fft_plans *p, int32_t pad_len, int32_t fine, unsigned flags,
                          lumatra_error *err) {
    int32_t rc;
    if (fine == 1) {
        rc = replace_plans({{&p->pad_forward, FFTW_BACKWARD}, {&p->pad_inverse, FFTW_FORWARD}},
                           pad_len, flags, "a padded row", err);
    } else {
        rc = replace_plans({{&p->pad_forward, FFTW_BACKWARD}}, pad_len, flags, "a padded row", err);
        if (rc == LUMATRA_OK)
            rc = replace_plans({{&p->pad_inverse, FFTW_FORWARD}}, pad_len, flags,
                               "a padded row at half elements", err, fine);
    }
    p->pad_len = rc == LUMATRA_OK ? pad_len : 0;
    return rc;
}

fft_plans::~fft_plans() {
    lock_planner();
    for (fftwf_plan plan : {projection, grid_rows, pad_forward, pad_inverse})
        if (plan) fftwf_destroy_plan(plan);
    unlock_planner();
}

void recon_transform(const recon_state *st, workspace *ws, int32_t threads) {
    const grid_geometry &g = st->geo;
    const int32_t M = g.M, M2 = M / 2;
    auto *grid = reinterpret_cast<fftwf_complex *>(ws->grid);

    // Rows that can hold data: within the largest frequency's reach of the centre.
    const double reach =
        std::ceil(double(g.scale) * double(std::max(g.j_end - 1, 0)) + 0.5 * double(g.L)) + 1.0;
    const int32_t r = int32_t(std::min(reach, double(M)));
    // (Row 0 gets data only in the accurate mode, whose samples reach the edge.)
    const int32_t row_lo = std::max(0, M2 - r), row_hi = std::min(M - 1, M2 + r);
    const fftwf_plan plan = st->fft->grid_rows;
    const int32_t block = column_block(M), blocks = (M + block - 1) / block;
    // Block b's columns: M is a multiple of 8 (or a tiny grid), so the last
    // block may be narrower.
    auto block_width = [M, block](int32_t b) { return std::min(block, M - b * block); };
    // Image row or column k is grid row or column (k - centre) mod M.
    auto image_index = [M, &g](int32_t v) { return int32_t((int64_t(v) + g.centre) % M); };
    auto needed_block = [&](int32_t b) {
        for (int32_t v = b * block; v < b * block + block_width(b); v++)
            if (image_index(v) < g.M0) return true;
        return false;
    };
    // Rows and blocks of columns go to threads as they come free, so that a
    // preempted thread of a team delays its own few, not a fixed share.
    // (The accurate mode's spreading transforms its rows as it finishes them.)
    if (!st->stages->grid_transforms_rows) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 16) if (threads > 1)
        for (int32_t u = row_lo; u <= row_hi; u++) {
            fftwf_complex *row = grid + std::size_t(u) * std::size_t(M);
            fftwf_execute_dft(plan, row, row);
        }
    }
    // The columns, a block at a time: copied into rows of the thread's own
    // buffer, transformed there by the same plan as the rows, and copied
    // back. FFTW's plans for strided columns spend more of their time
    // copying than transforming; these copies take 16 cells (two cache lines)
    // of each grid row at a time: against 8, a tenth less time for the column
    // pass at 1536 and 3072 a side. Rows beyond the data's radius are
    // zero and are not read; only the rows the extraction reads are copied
    // back.
    const int32_t col_threads = std::min(threads, int32_t(ws->columns.size()));
    const std::size_t S = std::size_t(M) + kColumnPad;  // the buffer's row stride
#pragma omp parallel num_threads(col_threads) if (col_threads > 1)
    {
        int tid = 0;
#ifdef _OPENMP
        tid = omp_get_thread_num();
#endif
        auto *buf = reinterpret_cast<fftwf_complex *>(ws->columns[std::size_t(tid)]);
#pragma omp for schedule(dynamic, 1)
        for (int32_t b = 0; b < blocks; b++) {
            if (!needed_block(b)) continue;
            const int32_t width = block_width(b);
            fftwf_complex *col = grid + std::size_t(b) * std::size_t(block);
            for (int32_t t = 0; t < width; t++) {
                fftwf_complex *d = buf + std::size_t(t) * S;
                std::memset(static_cast<void *>(d), 0, sizeof(fftwf_complex) * std::size_t(row_lo));
                std::memset(static_cast<void *>(d + row_hi + 1), 0,
                            sizeof(fftwf_complex) * std::size_t(M - 1 - row_hi));
            }
            if (width == kGridColumnBlock)
                copy_in<kGridColumnBlock>(col, M, row_lo, row_hi, buf, S, width);
            else if (width == 8)
                copy_in<8>(col, M, row_lo, row_hi, buf, S, width);
            else
                copy_in<0>(col, M, row_lo, row_hi, buf, S, width);
            for (int32_t t = 0; t < width; t++) {
                fftwf_complex *d = buf + std::size_t(t) * S;
                fftwf_execute_dft(plan, d, d);
            }
            for (int32_t u = 0; u < M; u++) {
                if (image_index(u) >= g.M0) continue;
                fftwf_complex *dst = col + std::size_t(u) * std::size_t(M);
                if (width == kGridColumnBlock) copy_out<kGridColumnBlock>(buf, S, u, dst, width);
                else if (width == 8) copy_out<8>(buf, S, u, dst, width);
                else copy_out<0>(buf, S, u, dst, width);
            }
        }
    }
}

}  // namespace lumatra
