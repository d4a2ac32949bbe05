// What a plan of lumatra.h was made from, for the parts of the library that
// build their own states on the same geometry (the live stream, stream.cpp).
#ifndef LUMATRA_PLAN_SOURCE_H
#define LUMATRA_PLAN_SOURCE_H

#include <string>

#include "lumatra.h"
#include "setup.h"

namespace lumatra {

struct plan_source {
    engine_request rq;       // angles cleared: a plan keeps none of a caller's arrays
    lumatra_params params;   // the record the plan was made from (angles cleared)
    int32_t threads = 1;     // the plan's resolved worker count
};

// Copies the request, filter and parameters of a live plan into `out`;
// LUMATRA_ERR_PLAN for a null or destroyed plan. The fields copied never
// change after the plan is made, so this may run while the plan reconstructs.
int32_t get_plan_source(const lumatra_plan *plan, plan_source *out, lumatra_error *err);

}  // namespace lumatra

#endif
