// Float and complex vectors and row-pointer matrices, and the diagnostic
// switch. Failures print a message on standard error and return null.
#include <cstdio>
#include <cstdlib>

#include "grid.h"

namespace {

// Byte size of count elements, or 0 when a negative count or an overflow of
// size_t makes the request impossible.
bool byte_size(int64_t count, std::size_t elem, std::size_t *bytes) {
    if (count < 0) return false;
    return !__builtin_mul_overflow(static_cast<std::size_t>(count), elem, bytes);
}

void *alloc_block(int64_t count, std::size_t elem) {
    std::size_t bytes = 0;
    if (!byte_size(count, elem, &bytes)) return nullptr;
    return std::malloc(bytes);
}

template <typename T>
T **alloc_matrix(int32_t nr, int32_t nc, const char *fn) {
    // A matrix always has row pointer 0, so fewer than one row is a failure.
    T **m = nr >= 1 ? static_cast<T **>(alloc_block(nr, sizeof(T *))) : nullptr;
    if (!m) {
        std::fprintf(stderr, "malloc error in %s for %ld row pointers.\n", fn, (long)nr);
        return nullptr;
    }
    T *block = nc >= 0 ? static_cast<T *>(alloc_block(int64_t(nr) * nc, sizeof(T))) : nullptr;
    if (!block) {
        std::fprintf(stderr, "malloc error in %s for %ld row with %ld columns.\n", fn, (long)nr,
                     (long)nc);
        std::free(m);
        return nullptr;
    }
    m[0] = block;
    for (int32_t i = 1; i < nr; i++) m[i] = m[i - 1] + nc;
    return m;
}

}  // namespace

extern "C" {

int32_t verbose = 0;

float *malloc_vector_f(int32_t n) {
    auto *v = static_cast<float *>(alloc_block(n, sizeof(float)));
    if (!v) std::fprintf(stderr, "malloc error in malloc_vector_f for length %ld.\n", (long)n);
    return v;
}

complex *malloc_vector_c(int32_t n) {
    auto *v = static_cast<complex *>(alloc_block(n, sizeof(complex)));
    if (!v) std::fprintf(stderr, "malloc error in malloc_vector_c for length %ld.\n", (long)n);
    return v;
}

float **malloc_matrix_f(int32_t nr, int32_t nc) {
    return alloc_matrix<float>(nr, nc, "malloc_matrix_f");
}

complex **malloc_matrix_c(int32_t nr, int32_t nc) {
    return alloc_matrix<complex>(nr, nc, "malloc_matrix_c");
}

void rel_sgram(float **S) {
    if (!S) return;
    std::free(S[0]);
    std::free(S);
}

}  // extern "C"
