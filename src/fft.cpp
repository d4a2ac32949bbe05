// The FFT layer: the planner's lock and wisdom files, and the unit-offset
// adapter's caches behind four1/fourn. Nothing here ends the process.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

#include "fft_cache.h"
#include "fft_plans.h"
#include "status.h"

namespace lumatra {

// Runs in-place single-precision FFTs through a cache that the caller passes in, and moves FFTW
// wisdom to and from files. A transform compares its size with the cache's last one, rebuilds
// buffer and plans if they differ, then copies the data through the buffer. The planner's state is
// shared by the whole process, so planning, plan destruction and wisdom calls take one mutex,
// while execution runs outside it. That mutex does not cover a cache's buffer, so calls sharing a
// cache must not overlap.
fft1_cache module_fft1;
fft2_cache module_fft2;

namespace {

// Built on first use, so the lock also works when static initialisers elsewhere call it. It is not
// recursive: code that holds it must not call anything that locks again, such as drop().
std::mutex &planner_mutex() {
    static std::mutex m;
    return m;
}

// Drops a cache's buffer and plans (plans of an old size are never run again).
template <typename Cache>
void drop(Cache *c) {
    // Destroying a plan touches the planner's shared state just as making one does; in FFTW only
    // execution may run unlocked.
    lock_planner();
    if (c->forward_plan) fftwf_destroy_plan(c->forward_plan);
    if (c->backward_plan) fftwf_destroy_plan(c->backward_plan);
    unlock_planner();
    if (c->buffer) fftwf_free(c->buffer);
    c->forward_plan = c->backward_plan = nullptr;
    c->buffer = nullptr;
}

// Returns the code from fail(), so callers can report and return in one statement; fail() strips
// the trailing newline.
int32_t no_plan(lumatra_error *err, const char *fn, long long values) {
    return fail(err, LUMATRA_ERR_FFT, "%s: cannot make an FFTW plan for %lld complex values.\n",
                fn, values);
}

// The plans are bound to the cache's buffer, so the data is copied in, transformed in place and
// copied back, whatever its own alignment. Any isign other than -1 runs the backward plan. FFTW
// does not scale: forward then backward multiplies the data by the number of values.
template <typename Cache>
void run(Cache *c, complex *data, long long values, int32_t isign) {
    const std::size_t bytes = std::size_t(values) * sizeof(fftwf_complex);
    std::memcpy(c->buffer, data, bytes);
    fftwf_execute(isign == -1 ? c->forward_plan : c->backward_plan);
    std::memcpy(data, c->buffer, bytes);
}

}  // namespace

void lock_planner() { planner_mutex().lock(); }
void unlock_planner() { planner_mutex().unlock(); }

int32_t wisdom_import(const char *path, lumatra_error *err) {
    if (!path || !*path) return fail(err, LUMATRA_ERR_ARGUMENT, "no wisdom file named");
    FILE *f = std::fopen(path, "r");
    if (!f) {
        // No file yet is the first run's normal case.
        if (errno == ENOENT) return LUMATRA_OK;
        return fail(err, LUMATRA_ERR_IO, "cannot read the wisdom file %s: %s", path,
                    std::strerror(errno));
    }
    lock_planner();
    const int ok = fftwf_import_wisdom_from_file(f);
    unlock_planner();
    // Closed before the result is examined, so both outcomes release the file.
    std::fclose(f);
    if (!ok)
        return fail(err, LUMATRA_ERR_IO,
                    "%s cannot be read as single-precision FFTW wisdom (not wisdom, or written "
                    "by another FFTW build, such as its threaded library)",
                    path);
    return LUMATRA_OK;
}

void wisdom_forget() {
    lock_planner();
    fftwf_forget_wisdom();
    unlock_planner();
}

int32_t wisdom_export(const char *path, lumatra_error *err) {
    if (!path || !*path) return fail(err, LUMATRA_ERR_ARGUMENT, "no wisdom file named");
    // Written beside the target and renamed over it, so that a reader never
    // sees half a file.
    const std::string tmp = std::string(path) + ".tmp." + std::to_string(long(getpid()));
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return fail(err, LUMATRA_ERR_IO, "cannot write the wisdom file %s: %s", tmp.c_str(),
                    std::strerror(errno));
    lock_planner();
    fftwf_export_wisdom_to_file(f);
    unlock_planner();
    // The bytes reach the disk before the rename, so the target's name never moves to contents
    // still waiting to be written.
    const bool written = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    const bool closed = std::fclose(f) == 0;
    // The rename is tried only after a complete write and close; otherwise the old target stays as
    // it was.
    if (!written || !closed || std::rename(tmp.c_str(), path) != 0) {
        // Saved first because remove() may overwrite errno.
        const int e = errno;
        std::remove(tmp.c_str());
        return fail(err, LUMATRA_ERR_IO, "cannot write the wisdom file %s: %s", path,
                    std::strerror(e));
    }
    return LUMATRA_OK;
}

int32_t fft1_transform(fft1_cache *c, complex *data, uint32_t n, int32_t isign,
                       lumatra_error *err) {
    // FFTW takes the length as an int. Refusing 0 also leaves 0 free to mean "no plans" in n_prev.
    if (n == 0 || n > uint32_t(INT32_MAX))
        return no_plan(err, "four1", (long long)n);
    const int32_t size = int32_t(n);
    if (size != c->n_prev) {
        drop(c);
        c->buffer = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * n));
        if (!c->buffer) {
            // With 0 stored, the next call of any valid size rebuilds instead of using the missing
            // buffer.
            c->n_prev = 0;
            return fail(err, LUMATRA_ERR_MEMORY,
                        "four1: cannot allocate the transfer buffer for %lld complex values.\n",
                        (long long)n);
        }
        std::printf("fft_test1f: creating plans, n=%d, n_prev=%d\n", size, c->n_prev);
        c->n_prev = size;
        lock_planner();
        // FFTW_MEASURE overwrites the buffer while it times candidates, so the caller's data is
        // copied in only afterwards, by run().
        c->forward_plan = fftwf_plan_dft_1d(size, c->buffer, c->buffer, FFTW_FORWARD, FFTW_MEASURE);
        c->backward_plan =
            fftwf_plan_dft_1d(size, c->buffer, c->buffer, FFTW_BACKWARD, FFTW_MEASURE);
        unlock_planner();
        if (!c->forward_plan || !c->backward_plan) {
            // Comes after the unlock, since drop() takes the same lock. Either plan may be null
            // here.
            drop(c);
            c->n_prev = 0;
            return no_plan(err, "four1", (long long)n);
        }
    }
    run(c, data, (long long)n, isign);
    return LUMATRA_OK;
}

int32_t fft2_transform(fft2_cache *c, complex *data, uint32_t rows, uint32_t cols, int32_t isign,
                       lumatra_error *err) {
    // Each side within an int first, so that the product cannot overflow;
    // then the buffer's byte count must fit an address range, or the
    // allocation would wrap round to a small block.
    if (rows > uint32_t(INT32_MAX) || cols > uint32_t(INT32_MAX))
        return fail(err, LUMATRA_ERR_FFT,
                    "fourn: cannot make an FFTW plan for %u x %u complex values.\n", rows, cols);
    const long long values = (long long)rows * cols;
    // Two sides of 2^31 - 1 give almost 2^62 values, which fits a long long but exceeds the limit
    // of about 2^60 values of 8 bytes.
    if (values == 0 || values > (long long)(PTRDIFF_MAX / sizeof(fftwf_complex)))
        return no_plan(err, "fourn", values);
    const int32_t nx = int32_t(cols), ny = int32_t(rows);
    // Both sides are compared, not the product: 4 x 8 and 8 x 4 both hold 32 values but need
    // different plans.
    if (nx != c->nx_prev || ny != c->ny_prev) {
        drop(c);
        c->buffer = static_cast<fftwf_complex *>(
            fftwf_malloc(sizeof(fftwf_complex) * std::size_t(values)));
        if (!c->buffer) {
            c->nx_prev = c->ny_prev = 0;
            return fail(err, LUMATRA_ERR_MEMORY,
                        "fourn: cannot allocate the transfer buffer for %lld complex values.\n",
                        values);
        }
        std::printf("fft_test2f: creating plans, nx=%d, ny=%d, nx_prev=%d, ny_prev=%d\n", nx, ny,
                    c->nx_prev, c->ny_prev);
        c->nx_prev = nx;
        c->ny_prev = ny;
        lock_planner();
        // FFTW takes the slowest-varying dimension first, hence ny before nx: with 8 columns, row
        // 1, column 2 is value 10.
        c->forward_plan =
            fftwf_plan_dft_2d(ny, nx, c->buffer, c->buffer, FFTW_FORWARD, FFTW_MEASURE);
        c->backward_plan =
            fftwf_plan_dft_2d(ny, nx, c->buffer, c->buffer, FFTW_BACKWARD, FFTW_MEASURE);
        unlock_planner();
        if (!c->forward_plan || !c->backward_plan) {
            drop(c);
            c->nx_prev = c->ny_prev = 0;
            return no_plan(err, "fourn", values);
        }
    }
    run(c, data, values, isign);
    return LUMATRA_OK;
}

}  // namespace lumatra
