// Look-ups in the kernel and filter catalogues that neither print nor end
// the process; the legacy get_pswf/get_filter add their notices on top.
#ifndef LUMATRA_CATALOGUES_H
#define LUMATRA_CATALOGUES_H

#include <cstdint>
#include <string>

#include "grid.h"

namespace lumatra {

// The catalogue entry within 0.01 of C, or null.
pswf_struct *find_kernel(double C);

using filter_fn = float (*)(float);

// One entry of the filter catalogue (filters.cpp), the one list every face
// offers: a name, the filter it is another name for (its own name if none),
// the faithful mode's response and the accurate mode's window over the
// sampled ramp at f cycles per element; null where a mode lacks it.
struct filter_entry {
    const char *name;
    const char *alias_of;
    filter_fn faithful;
    double (*window)(double f);
    // The highest frequency, in cycles per element, the accurate mode takes
    // from the detector: its Nyquist frequency, or above it for a window
    // whose pixels are means over their squares (the detector's spectrum
    // continued periodically, as interpolating between elements does).
    double reach = 0.5;
};
const filter_entry *filter_catalogue(int32_t *count);
// The entry called `name` (byte for byte), or null.
const filter_entry *find_filter_entry(const char *name);
bool filter_in_mode(const filter_entry &f, int32_t mode);
// The faithful response of the filter called `name`, or null.
filter_fn find_filter(const char *name);
// A mode's default filter, and its filters' names for a message.
const char *default_filter(int32_t mode);
std::string filter_names(int32_t mode);

}  // namespace lumatra

#endif
