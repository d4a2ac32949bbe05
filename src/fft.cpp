// Complex FFTs through FFTW in single precision. Plans are measured on the
// cache's own transfer buffer, so planning (which overwrites its arrays)
// never touches caller data; every call copies the data in and back out.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "fft_cache.h"

namespace lumatra {

fft1_cache module_fft1;
fft2_cache module_fft2;

namespace {

[[noreturn]] void fft_failure(const char *fn, const char *what, long long values) {
    fatal("%s: cannot %s for %lld complex values.\n", fn, what, values);
}

// Drops a cache's buffer and plans (plans of an old size are never run again).
template <typename Cache>
void drop(Cache *c) {
    if (c->forward_plan) fftwf_destroy_plan(c->forward_plan);
    if (c->backward_plan) fftwf_destroy_plan(c->backward_plan);
    if (c->buffer) fftwf_free(c->buffer);
    c->forward_plan = c->backward_plan = nullptr;
    c->buffer = nullptr;
}

fftwf_complex *new_buffer(const char *fn, long long values) {
    void *p = values > 0 ? fftwf_malloc(std::size_t(values) * sizeof(fftwf_complex)) : nullptr;
    if (!p) fft_failure(fn, "allocate the transfer buffer", values);
    return static_cast<fftwf_complex *>(p);
}

template <typename Cache>
void run(Cache *c, complex *data, long long values, int32_t isign) {
    const std::size_t bytes = std::size_t(values) * sizeof(fftwf_complex);
    std::memcpy(c->buffer, data, bytes);
    fftwf_execute(isign == -1 ? c->forward_plan : c->backward_plan);
    std::memcpy(data, c->buffer, bytes);
}

}  // namespace

void fft1_transform(fft1_cache *c, complex *data, uint32_t n, int32_t isign) {
    if (n == 0 || n > uint32_t(INT32_MAX)) fft_failure("four1", "make an FFTW plan", (long long)n);
    const int32_t size = int32_t(n);
    if (size != c->n_prev) {
        drop(c);
        c->buffer = new_buffer("four1", (long long)n);
        std::printf("fft_test1f: creating plans, n=%d, n_prev=%d\n", size, c->n_prev);
        c->n_prev = size;
        c->forward_plan = fftwf_plan_dft_1d(size, c->buffer, c->buffer, FFTW_FORWARD, FFTW_MEASURE);
        c->backward_plan =
            fftwf_plan_dft_1d(size, c->buffer, c->buffer, FFTW_BACKWARD, FFTW_MEASURE);
        if (!c->forward_plan || !c->backward_plan) {
            drop(c);
            c->n_prev = 0;
            fft_failure("four1", "make an FFTW plan", (long long)n);
        }
    }
    run(c, data, (long long)n, isign);
}

void fft2_transform(fft2_cache *c, complex *data, uint32_t rows, uint32_t cols, int32_t isign) {
    const long long values = (long long)rows * cols;
    // The buffer's byte count must fit an address range, or the allocation
    // would wrap round to a small block.
    if (values == 0 || rows > uint32_t(INT32_MAX) || cols > uint32_t(INT32_MAX) ||
        values > (long long)(PTRDIFF_MAX / sizeof(fftwf_complex)))
        fft_failure("fourn", "make an FFTW plan", values);
    const int32_t nx = int32_t(cols), ny = int32_t(rows);
    if (nx != c->nx_prev || ny != c->ny_prev) {
        drop(c);
        c->buffer = new_buffer("fourn", values);
        std::printf("fft_test2f: creating plans, nx=%d, ny=%d, nx_prev=%d, ny_prev=%d\n", nx, ny,
                    c->nx_prev, c->ny_prev);
        c->nx_prev = nx;
        c->ny_prev = ny;
        c->forward_plan =
            fftwf_plan_dft_2d(ny, nx, c->buffer, c->buffer, FFTW_FORWARD, FFTW_MEASURE);
        c->backward_plan =
            fftwf_plan_dft_2d(ny, nx, c->buffer, c->buffer, FFTW_BACKWARD, FFTW_MEASURE);
        if (!c->forward_plan || !c->backward_plan) {
            drop(c);
            c->nx_prev = c->ny_prev = 0;
            fft_failure("fourn", "make an FFTW plan", values);
        }
    }
    run(c, data, values, isign);
}

}  // namespace lumatra

extern "C" {

void four1(float *data, uint32_t nn, int32_t isign) {
    lumatra::fft1_transform(&lumatra::module_fft1, reinterpret_cast<complex *>(data + 1), nn,
                            isign);
}

void fourn(float *data, uint32_t *nn, int32_t ndim, int32_t isign) {
    if (ndim != 2) {
        std::printf("fourn only works with ndim=2\n");
        return;
    }
    lumatra::fft2_transform(&lumatra::module_fft2, reinterpret_cast<complex *>(data + 1), nn[1],
                            nn[2], isign);
}

}  // extern "C"
