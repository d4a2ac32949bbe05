/* Projection filters: responses at a normalised frequency in [0, 0.5). */
#ifndef LUMATRA_FILTERS_H
#define LUMATRA_FILTERS_H

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char *name;
    float (*fp)(float);
} filter_entry;

/* "shlo", "shepp", "hann", "hamm", "hamming", "ramp", "ramlak"; entry 0 is
 * the default. */
LUMATRA_API extern filter_entry fltbl[7];

/* The filter called `name`. An unknown name yields shlo, prints a notice on
 * standard output and writes "shlo" over the caller's text, which must be
 * writable and hold at least 5 bytes. */
LUMATRA_API float (*get_filter(char *name))(float);

LUMATRA_API float shlo(float x); /* |sin(pi x)/pi|, Shepp-Logan */
LUMATRA_API float hann(float x); /* |x| (cos(2 pi x) + 1)/2 */
LUMATRA_API float hamm(float x); /* (0.54 + 0.46 cos(2 pi x)) |x| */
LUMATRA_API float ramp(float x); /* |x|, Ram-Lak */

#ifdef __cplusplus
}
#endif

#endif
