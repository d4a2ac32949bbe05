// What the legacy face of grid.h (legacy.cpp) shows the tests: its records
// as a request in their own names, their geometry, and its module-wide
// state. Only the legacy face and its tests include this.
#ifndef LUMATRA_LEGACY_FACE_H
#define LUMATRA_LEGACY_FACE_H

#include <cstddef>

#include "grid.h"
#include "pair.h"
#include "setup.h"

namespace lumatra {

// The legacy face's view of the same (legacy.cpp): its records as a request
// in their own names, and their geometry.
engine_request request_from_records(const grid_struct *GP, const sg_struct *SGP);
const char *derive_geometry(const grid_struct *GP, const sg_struct *SGP, grid_geometry *geo,
                            char *msg, std::size_t msg_len);

// The legacy face's module-wide state (for the tests).
const recon_state &legacy_state();

}  // namespace lumatra

#endif
