// The checks of a lumatra_params record, made from the table of options
// (option_table.h): each row names its check, and the rows are checked in
// the table's order, each after its field took the mode's value where the
// caller left the default.
#ifndef LUMATRA_OPTION_CHECKS_H
#define LUMATRA_OPTION_CHECKS_H

#include <cstdint>

#include "lumatra.h"

namespace lumatra {

// The record `given` (of the current size) checked field by field into
// `resolved`: each field the caller left at its default holds the mode's
// value, the axis its place (NaN: floor(n_det/2)). The first field that
// cannot be taken is refused with a message naming it.
int32_t check_options(const lumatra_params &given, lumatra_params *resolved, lumatra_error *err);

// A record built against an older header (lumatra_params grows at its end)
// as one of the current size, the fields it lacks at their defaults; `p`
// itself when it is of the current size or of no size an older header had.
const lumatra_params *completed(const lumatra_params *p, lumatra_params *room);

}  // namespace lumatra

#endif  // LUMATRA_OPTION_CHECKS_H
