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
#include <cmath>
#include <cstring>

#include "engine.h"

namespace lumatra {

namespace {

int32_t column_block(int32_t M) { return std::min(kColumnBlock, M); }

}  // namespace

int32_t make_projection_plan(fft_plans *p, int32_t pdim, unsigned flags, lumatra_error *err) {
    auto *proj =
        static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * std::size_t(pdim)));
    if (!proj)
        return fail(err, LUMATRA_ERR_MEMORY, "cannot allocate a projection of %d values", pdim);
    lock_planner();
    if (p->projection) fftwf_destroy_plan(p->projection);
    p->projection = fftwf_plan_dft_1d(pdim, proj, proj, FFTW_BACKWARD, flags);
    unlock_planner();
    fftwf_free(proj);
    p->pdim = p->projection ? pdim : 0;
    if (!p->projection)
        return fail(err, LUMATRA_ERR_FFT, "FFTW made no plan for projections of %d values", pdim);
    return LUMATRA_OK;
}

int32_t make_grid_plans(fft_plans *p, int32_t M, unsigned flags, lumatra_error *err) {
    const std::size_t grid_values = std::size_t(M) * std::size_t(M);
    // Measured planning overwrites its arrays, so it runs on a scratch grid
    // of its own: the columns' plan strides over a whole grid.
    auto *grid = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * grid_values));
    if (!grid)
        return fail(err, LUMATRA_ERR_MEMORY,
                    "cannot allocate %.0f MiB for planning the transforms of a %d x %d grid",
                    double(sizeof(fftwf_complex) * grid_values) / 1048576.0, M, M);
    const int32_t block = column_block(M);
    const int n[1] = {M};
    lock_planner();
    if (p->grid_rows) fftwf_destroy_plan(p->grid_rows);
    if (p->grid_cols) fftwf_destroy_plan(p->grid_cols);
    p->grid_rows = fftwf_plan_dft_1d(M, grid, grid, FFTW_FORWARD, flags);
    p->grid_cols = fftwf_plan_many_dft(1, n, block, grid, nullptr, M, 1, grid, nullptr, M, 1,
                                       FFTW_FORWARD, flags);
    unlock_planner();
    fftwf_free(grid);
    const bool ok = p->grid_rows && p->grid_cols;
    p->M = ok ? M : 0;
    if (!ok)
        return fail(err, LUMATRA_ERR_FFT, "FFTW made no plan for a %d x %d grid", M, M);
    return LUMATRA_OK;
}

int32_t make_filter_plans(fft_plans *p, int32_t pad_len, unsigned flags, lumatra_error *err) {
    auto *buf =
        static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * std::size_t(pad_len)));
    if (!buf)
        return fail(err, LUMATRA_ERR_MEMORY, "cannot allocate a padded row of %d values", pad_len);
    lock_planner();
    if (p->pad_forward) fftwf_destroy_plan(p->pad_forward);
    if (p->pad_inverse) fftwf_destroy_plan(p->pad_inverse);
    p->pad_forward = fftwf_plan_dft_1d(pad_len, buf, buf, FFTW_BACKWARD, flags);
    p->pad_inverse = fftwf_plan_dft_1d(pad_len, buf, buf, FFTW_FORWARD, flags);
    unlock_planner();
    fftwf_free(buf);
    const bool ok = p->pad_forward && p->pad_inverse;
    p->pad_len = ok ? pad_len : 0;
    if (!ok) return fail(err, LUMATRA_ERR_FFT, "FFTW made no plan for rows of %d values", pad_len);
    return LUMATRA_OK;
}

void destroy_fft_plans(fft_plans *p) {
    lock_planner();
    if (p->pad_forward) fftwf_destroy_plan(p->pad_forward);
    if (p->pad_inverse) fftwf_destroy_plan(p->pad_inverse);
    p->pad_forward = p->pad_inverse = nullptr;
    p->pad_len = 0;
    if (p->projection) fftwf_destroy_plan(p->projection);
    if (p->grid_rows) fftwf_destroy_plan(p->grid_rows);
    if (p->grid_cols) fftwf_destroy_plan(p->grid_cols);
    unlock_planner();
    p->projection = p->grid_rows = p->grid_cols = nullptr;
    p->pdim = p->M = 0;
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
    const fftwf_plan rows = st->fft->grid_rows, cols = st->fft->grid_cols;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
#pragma omp for schedule(static)
        for (int32_t u = row_lo; u <= row_hi; u++) {
            fftwf_complex *row = grid + std::size_t(u) * std::size_t(M);
            fftwf_execute_dft(rows, row, row);
        }
        // The extraction reads the columns (k - centre) mod M, k < M0: the
        // runs M-centre .. M-1 and 0 .. M0-1-centre.
        const int32_t block = column_block(M);
        const int32_t blocks = M / block;
        const int32_t hi_run = M - g.centre;        // first column of the upper run
        const int32_t lo_run_end = g.M0 - g.centre;  // one past the lower run
#pragma omp for schedule(static)
        for (int32_t b = 0; b < blocks; b++) {
            const int32_t c0 = b * block, c1 = c0 + block;
            const bool needed = (c0 < lo_run_end) || (c1 > hi_run && g.centre > 0);
            if (!needed) continue;
            fftwf_complex *col = grid + c0;
            fftwf_execute_dft(cols, col, col);
        }
    }
}

}  // namespace lumatra
