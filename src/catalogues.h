// Look-ups in the kernel and filter catalogues that neither print nor end
// the process; the legacy get_pswf/get_filter add their notices on top.
#ifndef LUMATRA_CATALOGUES_H
#define LUMATRA_CATALOGUES_H

#include "grid.h"

namespace lumatra {

// The catalogue entry within 0.01 of C, or null.
pswf_struct *find_kernel(double C);

using filter_fn = float (*)(float);
// The filter called `name` (byte for byte), or null.
filter_fn find_filter(const char *name);

}  // namespace lumatra

#endif
