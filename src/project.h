// Forward projection on the gridding engine, and its exact adjoint.
//
// The projector samples the 2-D transform of a slice on the polar lines of
// the projections (the transform of a projection is a line of the slice's
// transform): the slice is deapodised by the kernel's transform, transformed
// on the plan's oversampled grid, interpolated at each angle's frequencies
// with the plan's kernel, and each line transformed back to detector
// elements. The back-projection runs the transposed sequence of those linear
// steps, so that <P x, y> = <x, P' y> up to float rounding. Two real slices
// travel as one complex problem; the projections of real slices are real,
// so real and imaginary parts separate again without crosstalk.
//
// Both use the tables of an accurate-mode plan on the conventional grid
// (kernel table, deapodisation, angles, axis) and make their own transforms.
#ifndef LUMATRA_PROJECT_H
#define LUMATRA_PROJECT_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <fftw3.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "lumatra.h"
#include "pair.h"
#include "setup.h"

namespace lumatra {

// The arrays one worker projects a pair on, with the threads it splits the
// pair over.
struct projector_work {
    int32_t threads = 1;
    complex *grid = nullptr;      // M rows of `stride` cells
    complex *column_grid = nullptr;  // the same, row v holding grid column v (a projection's
                                     // transformed columns, read by its interpolation)
    std::size_t grid_bytes = 0;      // of each (allocate_large)
    complex *spectra = nullptr;   // [n_ang][Q+1]
    std::vector<complex *> line;     // per thread, Q values
    std::vector<complex *> columns;  // per thread, kColumnBlock rows of M + kColumnPad
    float *sinograms = nullptr;  // a pair's sinograms and back-projections in an iteration
    float *images = nullptr;     // (tv_iterate), made by its first call
    ~projector_work();
    projector_work() = default;
    projector_work(const projector_work &) = delete;
    projector_work &operator=(const projector_work &) = delete;
};

// What every worker shares: sizes, tables and FFT plans (executed on the
// workers' arrays), and the workers' arrays kept between calls.
struct projector {
    int32_t N = 0;   // slice side
    int32_t M = 0;   // grid side (the plan's)
    int32_t stride = 0;  // cells from one grid row to the next: M + kColumnPad, so that a
                         // footprint's rows do not share the caches' sets (rows M cells apart
                         // would, for the usual sides)
    int32_t Q = 0;   // length of the detector lines' transforms
    int32_t n_ang = 0, n_det = 0;
    float scale = 0;  // grid cells per frequency index, M/Q
    std::vector<complex> phase;  // [Q+1], j = -Q/2 .. Q/2: the axis fraction's phase over Q
    std::vector<int32_t> grid_index;  // [N]: slice row or column i sits at grid index (i - centre) mod M
    // Every angle's footprints for j = 0 .. Q/2 when kept (else empty):
    // [n_ang][Q/2+1][2][8] row then column weights (0 past the footprint)
    // and [n_ang][Q/2+1][4] first row (unwrapped), rows, first column, columns.
    std::vector<float> footprint_weights;
    std::vector<int32_t> footprint_cells;
    fftwf_plan grid_forward = nullptr, grid_inverse = nullptr;  // length M, exponents -1 and +1
    fftwf_plan line_forward = nullptr, line_inverse = nullptr;  // length Q, exponents -1 and +1
    std::vector<std::unique_ptr<projector_work>> pool;
    ~projector();
    projector() = default;
    projector(const projector &) = delete;
    projector &operator=(const projector &) = delete;
};

// The transform length a projector of this geometry needs: the slice's
// projections (up to its half-diagonal from the axis) and the detector's
// extent round the axis must fit in one period without overlapping.
int32_t projector_length(const grid_geometry &g);

// Makes the projector for an accurate-mode state on the conventional grid
// (anything else is refused with LUMATRA_ERR_ARGUMENT).
int32_t projector_create(const recon_state &st, unsigned fftw_flags, std::unique_ptr<projector> *out,
                         lumatra_error *err);

// Bytes a projector of this geometry holds for `threads` workers.
int64_t projector_bytes(const grid_geometry &g, int32_t threads);

// Makes `w` fit the projector for `threads` threads, reusing what it has.
int32_t prepare_projector_work(const projector &p, projector_work *w, int32_t threads,
                               lumatra_error *err);

// One pair: slices x1, x2 (N x N, contiguous; x2 may be null for zeros)
// into sinograms s1, s2 (n_ang x n_det; s2 null when x2 is), and back; on
// w->threads threads.
void project_pair(const recon_state &st, const projector &p, projector_work *w, const float *x1,
                  const float *x2, float *s1, float *s2);
void backproject_pair(const recon_state &st, const projector &p, projector_work *w,
                      const float *s1, const float *s2, float *x1, float *x2);

// n slices or sinograms (contiguous) through either, pairs 2k and 2k+1
// together: whole rounds of `threads` pairs one pair a worker, the rest one
// after another on every thread; the same bits either way. Workers not yet
// made are first compared with the memory the process can have
// (check_memory's memory_limit).
int32_t project_volume(const recon_state &st, projector *p, const float *in, int32_t n,
                       float *out, bool forward, int32_t threads, int64_t memory_limit,
                       lumatra_error *err);

// Whether every value is finite: one compare per value, without a branch
// (NaN fails it), for the checks of the results.
inline bool values_finite(const float *v, std::size_t n) {
    bool finite = true;
    for (std::size_t i = 0; i < n; i++) finite &= std::fabs(v[i]) <= FLT_MAX;
    return finite;
}

// The pair scheduling shared by project_volume and tv_iterate (tv.cpp).
// The OpenMP thread number of the calling thread within its team.
inline int32_t worker_thread() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}
// The threads of the rounds of one pair a worker: T, or fewer when there
// are fewer pairs (one worker, and its grid, each).
int32_t round_threads(int32_t full, int32_t T);
// The workers for `pairs` pairs on T threads, made and prepared: rounds of
// up to T pairs one pair a worker (`*full` pairs), the rest one after
// another on every thread (project.cpp says when which).
int32_t ready_workers(const recon_state &st, projector *p, int32_t pairs, int32_t T,
                      int64_t memory_limit, int32_t *full, lumatra_error *err);
// `one(k, worker, threads)` for every pair k as ready_workers laid them out:
// the first `full` one a worker in rounds, the rest one after another on
// every thread with worker 0.
template <class One>
void run_pairs(projector *p, int32_t pairs, int32_t full, int32_t T, One one) {
    if (full > 0) {
        const int32_t R = round_threads(full, T);
#pragma omp parallel for num_threads(R) schedule(dynamic, 1) if (R > 1)
        for (int32_t k = 0; k < full; k++) one(k, p->pool[std::size_t(worker_thread())].get(), 1);
    }
    for (int32_t k = full; k < pairs; k++) one(k, p->pool[0].get(), T);
}


}  // namespace lumatra

#endif
