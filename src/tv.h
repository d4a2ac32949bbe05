// Total-variation regularisation (tv.cpp): the primal-dual step on slices,
// and one iteration of the projector's data term with it.
#ifndef LUMATRA_TV_H
#define LUMATRA_TV_H

#include <cstdint>

#include "lumatra.h"
#include "pair.h"
#include "project.h"

namespace lumatra {

// The TV step of lumatra_tv_step on n slices of side N, the slices shared
// out among `threads` threads; the data term's gradient is grad_data times
// grad_scale (1 for lumatra_tv_step).
void tv_step(int32_t n, int32_t N, float *x, float *xbar, float *qx, float *qy,
             const float *grad_data, float grad_scale, const float *mu, float sigma, float tau,
             bool nonnegative, int32_t threads);

// One iteration of lumatra_tv_iterate on n slices, pair by pair as
// project_volume shares them out: the pair's projection, the data dual,
// its back-projection and the TV step, each stage on the worker's own
// copies while in cache.
int32_t tv_iterate(const recon_state &st, projector *p, int32_t n, const float *data, float *dual,
                   float *x, float *xbar, float *qx, float *qy, const float *mu, float scale,
                   float sigma, float tau, bool nonnegative, int32_t threads,
                   int64_t memory_limit, lumatra_error *err);

}  // namespace lumatra

#endif
