// The FFT adapter's plan caches. Each cache keeps one transfer buffer and a
// forward and a backward measured plan for the size of its latest call, so
// that measured planning is paid only when the size changes. The exported
// four1/fourn use one module-wide cache each.
#ifndef LUMATRA_FFT_CACHE_H
#define LUMATRA_FFT_CACHE_H

#include <cstdint>

#include <fftw3.h>

#include "grid.h"
#include "lumatra.h"

namespace lumatra {

struct fft1_cache {
    int32_t n_prev = 0;
    fftwf_complex *buffer = nullptr;
    fftwf_plan forward_plan = nullptr;
    fftwf_plan backward_plan = nullptr;
};

struct fft2_cache {
    int32_t nx_prev = 0;
    int32_t ny_prev = 0;
    fftwf_complex *buffer = nullptr;
    fftwf_plan forward_plan = nullptr;
    fftwf_plan backward_plan = nullptr;
};

// The caches behind four1 and fourn.
extern fft1_cache module_fft1;
extern fft2_cache module_fft2;

// Transform n values at data[0] .. data[n-1] in place (zero-offset). A size
// without a plan, or a buffer that cannot be had, returns an error and
// leaves the data untouched.
int32_t fft1_transform(fft1_cache *cache, complex *data, uint32_t n, int32_t isign,
                       lumatra_error *err);

// Transform a rows x cols array (rows the slower index) in place.
int32_t fft2_transform(fft2_cache *cache, complex *data, uint32_t rows, uint32_t cols,
                       int32_t isign, lumatra_error *err);

}  // namespace lumatra

#endif
