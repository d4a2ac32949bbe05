// The FFT adapter: conventions, plan caching, and the unit-offset interface.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fft_cache.h"

namespace {

using lumatra::fft1_cache;
using lumatra::fft2_cache;

// Gives each test empty caches of its own and releases their FFTW plans and buffers at the end,
// also when an assertion leaves the test early.
struct Caches {
    fft1_cache one;
    fft2_cache two;
    ~Caches() {
        // A test may use only one of the caches, or have its sizes refused, so plans can still be
        // null here.
        for (fftwf_plan p : {one.forward_plan, one.backward_plan, two.forward_plan,
                             two.backward_plan})
            if (p) fftwf_destroy_plan(p);
        fftwf_free(one.buffer);
        fftwf_free(two.buffer);
    }
};

// A single 1 at index at, which must be below n. Its transform is a pure exponential, so the
// expected values can be written down by hand.
std::vector<complex> delta(std::size_t n, std::size_t at) {
    std::vector<complex> v(n, complex{0.0f, 0.0f});
    v[at] = {1.0f, 0.0f};
    return v;
}

void expect_near(const std::vector<complex> &got, const std::vector<complex> &want) {
    // Stops before the loop could read past the shorter vector. A fatal assertion leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); k++) {
        EXPECT_NEAR(got[k].r, want[k].r, 1e-6) << k;
        EXPECT_NEAR(got[k].i, want[k].i, 1e-6) << k;
    }
}

TEST(Fft1, UnnormalisedInBothDirectionsWithExponentSignOfIsign) {
    Caches c;
    auto v = delta(4, 0);
    ASSERT_EQ(lumatra::fft1_transform(&c.one, v.data(), 4, -1, nullptr), 0);
    expect_near(v, {{1, 0}, {1, 0}, {1, 0}, {1, 0}});
    ASSERT_EQ(lumatra::fft1_transform(&c.one, v.data(), 4, 1, nullptr), 0);
    // Forward and then backward multiplies by n: the 1 comes back as 4, because neither direction
    // divides.
    expect_near(v, {{4, 0}, {0, 0}, {0, 0}, {0, 0}});
    // Forward is exp(-2 pi i jk/n); every isign other than -1 is backward.
    v = delta(4, 1);
    ASSERT_EQ(lumatra::fft1_transform(&c.one, v.data(), 4, -1, nullptr), 0);
    // With the delta at j = 1, value k is exp(-2 pi i k/4): 1, -i, -1, i. The backward transform
    // below gives the conjugates.
    expect_near(v, {{1, 0}, {0, -1}, {-1, 0}, {0, 1}});
    v = delta(4, 1);
    ASSERT_EQ(lumatra::fft1_transform(&c.one, v.data(), 4, 7, nullptr), 0);
    expect_near(v, {{1, 0}, {0, 1}, {-1, 0}, {0, -1}});
}

TEST(Fft2, RowsAreTheSlowerIndex) {
    Caches c;
    // 2 rows of 4 columns; a delta one column in varies along columns only.
    auto v = delta(8, 1);
    ASSERT_EQ(lumatra::fft2_transform(&c.two, v.data(), 2, 4, -1, nullptr), 0);
    // Each row runs through 1, -i, -1, i and both rows are equal. Had the two sizes been swapped,
    // the pattern would differ.
    expect_near(v, {{1, 0}, {0, -1}, {-1, 0}, {0, 1}, {1, 0}, {0, -1}, {-1, 0}, {0, 1}});
    // A delta one row down alternates from row to row.
    v = delta(8, 4);
    ASSERT_EQ(lumatra::fft2_transform(&c.two, v.data(), 2, 4, 1, nullptr), 0);
    // Index 4 is row 1, column 0, so the factor depends on the row alone: +1 throughout row 0 and
    // -1 throughout row 1.
    expect_near(v, {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}});
}

TEST(FftCache, PlansOnlyWhenTheSizeChanges) {
    Caches c;
    std::vector<complex> a(8), b(16);
    testing::internal::CaptureStdout();
    ASSERT_EQ(lumatra::fft1_transform(&c.one, a.data(), 8, -1, nullptr), 0);
    ASSERT_EQ(lumatra::fft1_transform(&c.one, a.data(), 8, 1, nullptr), 0);
    ASSERT_EQ(lumatra::fft1_transform(&c.one, b.data(), 16, -1, nullptr), 0);
    ASSERT_EQ(lumatra::fft1_transform(&c.one, a.data(), 8, -1, nullptr), 0);
    ASSERT_EQ(lumatra::fft2_transform(&c.two, b.data(), 4, 4, -1, nullptr), 0);
    ASSERT_EQ(lumatra::fft2_transform(&c.two, b.data(), 4, 4, -1, nullptr), 0);
    ASSERT_EQ(lumatra::fft2_transform(&c.two, b.data(), 2, 8, -1, nullptr), 0);
    // The second call is silent because both directions are planned together. Going back to 8
    // plans again, since the cache keeps one size only. The last line comes from 2 rows of 8: nx
    // is the row length and ny the number of rows, and 16 values in another shape still need new
    // plans.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "fft_test1f: creating plans, n=8, n_prev=0\n"
              "fft_test1f: creating plans, n=16, n_prev=8\n"
              "fft_test1f: creating plans, n=8, n_prev=16\n"
              "fft_test2f: creating plans, nx=4, ny=4, nx_prev=0, ny_prev=0\n"
              "fft_test2f: creating plans, nx=8, ny=2, nx_prev=4, ny_prev=4\n");
}

TEST(FftCache, PlanningNeverTouchesTheCallersData) {
    // Measured planning scribbles over its arrays; the first call at a new
    // size must still transform exactly what the caller passed.
    Caches c;
    std::vector<complex> v(64);
    // Varied values, so that data overwritten during planning could not pass for the original.
    for (std::size_t k = 0; k < v.size(); k++) v[k] = {float(k % 5), float(k % 3)};
    const auto original = v;
    ASSERT_EQ(lumatra::fft1_transform(&c.one, v.data(), 64, -1, nullptr), 0);
    ASSERT_EQ(lumatra::fft1_transform(&c.one, v.data(), 64, 1, nullptr), 0);
    for (std::size_t k = 0; k < v.size(); k++) {
        // The round trip scales by n = 64, which is divided out before comparing.
        EXPECT_NEAR(v[k].r / 64, original[k].r, 1e-5) << k;
        EXPECT_NEAR(v[k].i / 64, original[k].i, 1e-5) << k;
    }
}

TEST(FftExports, UnitOffsetArrays) {
    // data[0] is never touched: the first value is data[1], data[2].
    std::vector<float> data = {99.0f, 1, 0, 0, 0, 0, 0, 0, 0};
    // Four complex values fill data[1] to data[8], so the array needs nine floats.
    four1(data.data(), 4, -1);
    EXPECT_EQ(data, (std::vector<float>{99.0f, 1, 0, 1, 0, 1, 0, 1, 0}));

    std::vector<float> grid = {-7.0f, 0, 0, 1, 0, 0, 0, 0, 0};  // 2x2, delta at (0,1)
    // The sizes are unit-offset too: nn[0] is ignored, nn[1] counts rows and nn[2] columns.
    uint32_t nn[3] = {0, 2, 2};
    fourn(grid.data(), nn, 2, -1);
    // The delta's real part sits at grid[3], one column in, so the result alternates 1, -1 within
    // each row.
    EXPECT_EQ(grid, (std::vector<float>{-7.0f, 1, 0, -1, 0, 1, 0, -1, 0}));
}

TEST(FftExports, OnlyTwoDimensions) {
    std::vector<float> grid = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    const auto original = grid;
    // The sizes multiply to 4 complex values, which the array does hold: the call is turned down
    // for its three dimensions, not for its length.
    uint32_t nn[4] = {0, 2, 2, 1};
    testing::internal::CaptureStdout();
    fourn(grid.data(), nn, 3, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fourn only works with ndim=2\n");
    EXPECT_EQ(grid, original);
}

TEST(FftCache, SizesWithoutAPlanAreRefusedAndLeaveTheCacheEmpty) {
    Caches c;
    std::vector<complex> v(1, complex{3.0f, 4.0f});
    lumatra_error err{};
    EXPECT_EQ(lumatra::fft1_transform(&c.one, v.data(), 0, -1, &err), LUMATRA_ERR_FFT);
    EXPECT_STREQ(err.message, "four1: cannot make an FFTW plan for 0 complex values.");
    EXPECT_EQ(lumatra::fft2_transform(&c.two, v.data(), 0, 4, -1, &err), LUMATRA_ERR_FFT);
    // A refused size must not be remembered as planned, or a later call with that size would skip
    // planning.
    EXPECT_EQ(c.one.n_prev, 0);
    EXPECT_EQ(c.two.nx_prev, 0);
    EXPECT_EQ(v[0].r, 3.0f);
}

TEST(FftDeathTest, SizesWithoutAPlanEndWithStatus2) {
    std::vector<complex> v(1);
    float *data = reinterpret_cast<float *>(v.data()) - 1;
    // Where fft1_transform returns an error code, the exported calls end the process, so each runs
    // in a child.
    EXPECT_EXIT(four1(data, 0, -1), testing::ExitedWithCode(2),
                "four1: cannot make an FFTW plan for 0 complex values");
    uint32_t empty[3] = {0, 0, 4};
    EXPECT_EXIT(fourn(data, empty, 2, -1), testing::ExitedWithCode(2),
                "fourn: cannot make an FFTW plan for 0 complex values");
    // A byte count that wraps 64 bits used to allocate a tiny buffer that
    // planning then wrote past.
    uint32_t nn[3] = {0, 1073807362u, 2147352580u};
    // The sizes multiply to 2^61 + 8 values of 8 bytes each, which is 2^64 + 64 bytes and would
    // wrap to just 64. The message shows the true count, which starts with 2305.
    EXPECT_EXIT(fourn(data, nn, 2, -1), testing::ExitedWithCode(2),
                "fourn: cannot make an FFTW plan for 2305.* complex");
}

}  // namespace
