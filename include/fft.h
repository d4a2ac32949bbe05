/* In-place complex FFTs in single precision through FFTW, with the plans of
 * the latest size cached. Arrays are unit-offset: data[1] and data[2] are the
 * real and imaginary parts of the first value. No normalisation; isign -1 is
 * the forward transform (exponent -1), any other value the backward one. */
#ifndef LUMATRA_FFT_H
#define LUMATRA_FFT_H

#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* nn complex values at data[1] .. data[2nn]. */
LUMATRA_API void four1(float *data, uint32_t nn, int32_t isign);

/* nn[1] rows (slower index) by nn[2] columns; ndim must be 2. */
LUMATRA_API void fourn(float *data, uint32_t *nn, int32_t ndim, int32_t isign);

#ifdef __cplusplus
}
#endif

#endif
