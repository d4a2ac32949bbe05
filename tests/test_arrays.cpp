// Vectors and row-pointer matrices.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "grid.h"

namespace {

TEST(Matrix, RowsAreConsecutiveSlicesOfOneBlock) {
    // Unequal nr and nc expose swapped dimensions: in the 5x3 shape, row 2 must start 6 elements
    // into the block, not 10.
    const struct {
        int32_t nr, nc;
    } shapes[] = {{1, 1}, {1, 7}, {5, 3}, {64, 33}};
    for (const auto &s : shapes) {
        SCOPED_TRACE(testing::Message() << s.nr << "x" << s.nc);
        float **f = malloc_matrix_f(s.nr, s.nc);
        complex **c = malloc_matrix_c(s.nr, s.nc);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(c, nullptr);
        for (int32_t i = 0; i < s.nr; i++) {
            EXPECT_EQ(f[i], f[0] + std::ptrdiff_t(i) * s.nc);
            EXPECT_EQ(c[i], c[0] + std::ptrdiff_t(i) * s.nc);
        }
        // Every element is writable: the last row ends exactly at the block's end.
        for (int32_t i = 0; i < s.nr; i++)
            for (int32_t j = 0; j < s.nc; j++) {
                f[i][j] = float(i * s.nc + j);
                c[i][j] = {f[i][j], -f[i][j]};
            }
        // Reads far past the end of row 0, which reaches the last element only because the rows
        // share one block: for 5x3, index 14 must hold 14.
        EXPECT_EQ(f[0][s.nr * s.nc - 1], float(s.nr * s.nc - 1));
        EXPECT_EQ(c[0][s.nr * s.nc - 1].i, -float(s.nr * s.nc - 1));
        rel_sgram(f);
        // The block goes first, since its address is kept in the row-pointer array: freeing c
        // before c[0] would mean reading released memory.
        std::free(c[0]);
        std::free(c);
    }
}

TEST(Vector, ComplexIsAnInterleavedFloatPair) {
    complex *v = malloc_vector_c(3);
    ASSERT_NE(v, nullptr);
    v[1] = {2.0f, 3.0f};
    // Element 1 starts two floats in, real part first. Element 0 is never set, so raw[0] and
    // raw[1] are not read.
    const float *raw = reinterpret_cast<const float *>(v);
    EXPECT_EQ(raw[2], 2.0f);
    EXPECT_EQ(raw[3], 3.0f);
    std::free(v);
}

TEST(Allocators, FailuresPrintTheirMessageAndReturnNull) {
    const struct {
        const char *what;
        // Lambdas without captures convert to plain function pointers, and the cast to void * lets
        // allocators of different types share one table.
        void *(*call)();
        const char *message;
    } cases[] = {
        {"float vector", [] { return (void *)malloc_vector_f(-1); },
         "malloc error in malloc_vector_f for length -1.\n"},
        {"complex vector", [] { return (void *)malloc_vector_c(-5); },
         "malloc error in malloc_vector_c for length -5.\n"},
        {"float matrix without rows", [] { return (void *)malloc_matrix_f(0, 4); },
         "malloc error in malloc_matrix_f for 0 row pointers.\n"},
        {"complex matrix, negative columns", [] { return (void *)malloc_matrix_c(3, -1); },
         "malloc error in malloc_matrix_c for 3 row with -1 columns.\n"},
        // 2^16 x 2^31-1 complex values overflow no size_t but no allocator has them.
        {"complex matrix too large", [] { return (void *)malloc_matrix_c(65536, INT32_MAX); },
         "malloc error in malloc_matrix_c for 65536 row with 2147483647 columns.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        void *p = c.call();
        // A sanitizer's allocator may say a word of its own first.
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string want = c.message;
        // Only the tail is compared. The size test keeps the unsigned subtraction from wrapping
        // when the output is shorter than the message; the whole output is then compared and the
        // check fails.
        EXPECT_EQ(err.substr(err.size() > want.size() ? err.size() - want.size() : 0), want);
        EXPECT_EQ(p, nullptr);
    }
}

// There is nothing to compare: the test passes if the call returns.
TEST(Allocators, ReleaseOfANullMatrixIsHarmless) { rel_sgram(nullptr); }

}  // namespace
