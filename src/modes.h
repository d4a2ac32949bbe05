// The engine's modes, each a row of operations chosen once, when a state is
// set up (modes.cpp): its set-up and the stages of a pair that differ. A new
// mode is a row here, its set-up and its gridding stage.
#ifndef LUMATRA_MODES_H
#define LUMATRA_MODES_H

#include <cstddef>
#include <cstdint>

#include "pair.h"
#include "setup.h"

namespace lumatra {

struct mode_stages {
    const char *name;
    // The geometry and the tables of a request in this mode.
    const char *(*derive)(const engine_request &rq, grid_geometry *g, char *msg, std::size_t len);
    const char *(*tables)(const engine_request &rq, const grid_geometry &g, recon_tables *t,
                          char *msg, std::size_t len);
    // A pair's sinograms onto the grid (the spectra and their spreading).
    void (*grid)(const recon_state *st, workspace *ws, const float *const *G1,
                 const float *const *G2, int32_t threads);
    // Whether `grid` leaves every grid row transformed, so that the
    // transform does the columns only.
    bool grid_transforms_rows;
};

// The row of LUMATRA_MODE_*, or null for an unknown mode.
const mode_stages *stages_of(int32_t mode);

}  // namespace lumatra

#endif
