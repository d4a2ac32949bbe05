// A volume: every pair of a stack, shared out over the workers (volume.cpp).
#ifndef LUMATRA_VOLUME_H
#define LUMATRA_VOLUME_H

#include <cstdint>
#include <memory>
#include <vector>

#include "lumatra.h"
#include "pair.h"
#include "workspace.h"

namespace lumatra {

// A volume: n_slices sinograms [n_slices][n_ang][n_det] into slices
// [n_slices][M0][M0], slices 2k and 2k+1 a pair. `check_first`: the whole
// input passes check_volume before any pair runs; else each pair is checked as it
// comes, so a failure may leave the slices of pairs done before it written
// (the left-over pairs of a partial round run first, the rest as workers come
// free).
struct volume_job {
    const float *sinograms = nullptr;
    float *slices = nullptr;
    int32_t n_slices = 0;
    // Every value checked before any pair runs (check_volume), once the
    // call's memory and threads are known to fit.
    bool check_first = false;
    // Per slice, its rotation axis in elements from the plan's (accurate
    // mode; null: none moved).
    const double *axis_shifts = nullptr;
    lumatra_progress_fn progress = nullptr;
    void *progress_user = nullptr;
    // lumatra_params.memory_limit: the workers' new arrays are checked
    // against the memory the process can have, unless negative.
    int64_t memory_limit = -1;
};
// The workers' arrays, kept between volumes of one state.
using workspace_pool = std::vector<std::unique_ptr<workspace>>;
// Every value of the stack finite, checked on `threads` threads.
int32_t check_volume(const recon_state *st, const float *sinograms, int32_t n_slices,
                     int32_t threads, lumatra_error *err);
// Every pair of the job on `threads` threads, with the same bits at any
// count; the pool grows to what the workers need.
int32_t recon_volume(const recon_state *st, workspace_pool *pool, int32_t threads,
                     const volume_job &job, lumatra_error *err);

}  // namespace lumatra

#endif
