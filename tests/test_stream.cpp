// The live stream of lumatra.h: a producer and a reader thread at once (run
// under ThreadSanitizer with the engine's tests), and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "../bench/bench_common.h"
#include "lumatra.h"

namespace {

// kDet is even, so the integer kDet / 2 is exactly 48, the axis used both for filling the scan and
// for the stream's final snapshot.
constexpr int32_t kAng = 60, kDet = 96, kRows = 3;

// Holds the data in sinogram order, row by row, as lumatra_reconstruct takes it; projection()
// regroups it for the stream. Row 1 of projection 2 starts at (1 * 60 + 2) * 96 = 5952.
struct scan {
    std::vector<float> sino;  // [kRows][kAng][kDet]
    std::vector<double> deg;
    scan() : sino(std::size_t(kRows) * kAng * kDet), deg(kAng) {
        // Steps of 3 degrees from 0 to 177; 180 itself is left out.
        for (int32_t a = 0; a < kAng; a++) deg[std::size_t(a)] = 180.0 * a / kAng;
        for (int32_t k = 0; k < kRows; k++)
            for (int32_t a = 0; a < kAng; a++)
                lumatra_bench::volume_row(&sino[(std::size_t(k) * kAng + a) * kDet], 20 * k, a,
                                          kAng, kDet, kDet / 2);
    }
    // Projection a's rows, [kRows][kDet].
    std::vector<float> projection(int32_t a) const {
        // One projection's rows lie kAng * kDet = 5760 floats apart in sino, so they are gathered
        // into a contiguous block of 3 * 96 = 288.
        std::vector<float> p(std::size_t(kRows) * kDet);
        for (int32_t k = 0; k < kRows; k++)
            std::copy_n(&sino[(std::size_t(k) * kAng + a) * kDet], kDet, &p[std::size_t(k) * kDet]);
        return p;
    }
};

struct plan_holder {
    lumatra_plan *plan = nullptr;
    explicit plan_holder(int32_t threads, double center = NAN) {
        lumatra_params p;
        lumatra_params_default(&p);
        p.n_ang = kAng;
        p.n_det = kDet;
        p.threads = threads;
        p.center = center;
        p.planning = LUMATRA_PLAN_ESTIMATE;
        lumatra_error err;
        // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor. A failure is recorded and the test body still runs.
        EXPECT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_OK) << err.message;
    }
    ~plan_holder() { lumatra_plan_destroy(plan); }
};

// Largest error over the slices, each divided by its own peak in b, so a dim slice is judged as
// strictly as a bright one: a difference of 0.002 under a peak of 4 counts as 0.0005. Every slice
// of b needs a nonzero value, since its peak is the divisor.
double worst_relative(const std::vector<float> &a, const std::vector<float> &b, std::size_t per) {
    double worst = 0;
    for (std::size_t s = 0; s < a.size() / per; s++) {
        double diff = 0, top = 0;
        for (std::size_t i = s * per; i < (s + 1) * per; i++) {
            diff = std::max(diff, double(std::fabs(a[i] - b[i])));
            top = std::max(top, double(std::fabs(b[i])));
        }
        worst = std::max(worst, diff / top);
    }
    return worst;
}

TEST(Stream, ProducerAndReaderThreadsEndOnTheDirectReconstruction) {
    const scan sc;
    plan_holder ph(2);
    const int32_t side = lumatra_plan_image_side(ph.plan);
    const std::size_t per = std::size_t(side) * side;
    std::vector<float> direct(kRows * per), slices(kRows * per);
    lumatra_error err;
    ASSERT_EQ(lumatra_reconstruct(ph.plan, sc.sino.data(), kRows, direct.data(), nullptr, nullptr,
                                  &err),
              LUMATRA_OK)
        << err.message;

    // One entry per slice: if kRows grows, extend this list, or the missing entries become 0.
    const int32_t rows[kRows] = {0, 1, 2};
    lumatra_stream *s = nullptr;
    ASSERT_EQ(lumatra_stream_create(ph.plan, kRows, rows, LUMATRA_STREAM_KEEP_ALL, &s, &err),
              LUMATRA_OK)
        << err.message;
    std::vector<int32_t> order(kAng);
    std::iota(order.begin(), order.end(), 0);
    // The fixed seed repeats the same shuffled arrival order from run to run, so a failure can be
    // reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    std::atomic<bool> done{false};
    std::atomic<int32_t> producer_rc{LUMATRA_OK};
    std::thread producer([&] {
        // The producer has its own error record, because the reader writes err at the same time.
        lumatra_error e;
        for (int32_t a : order) {
            const std::vector<float> p = sc.projection(a);
            const int32_t rc = lumatra_stream_add(s, 1, &sc.deg[std::size_t(a)], p.data(), kRows, &e);
            // The code is kept for a check after the join; a fatal assertion here would only leave
            // the lambda, not the test.
            if (rc != LUMATRA_OK) producer_rc = rc;
        }
        // Set after the last add has returned, so a reader that sees it knows no projection is
        // still to come.
        done = true;
    });
    // The reader moves the axis away and back while projections come.
    int32_t snaps = 0;
    int32_t last_held = 0;
    lumatra_stream_status st;
    // The second condition forces at least one snapshot even if the producer finishes before the
    // loop starts.
    while (!done || snaps == 0) {
        ASSERT_EQ(lumatra_stream_snapshot(s, slices.data(), &st, &err), LUMATRA_OK) << err.message;
        EXPECT_GE(st.held, last_held);
        last_held = st.held;
        // Even passes set 49.5 and odd ones 48, so the loop may end with the axis displaced.
        ASSERT_EQ(lumatra_stream_set_center(s, snaps % 2 ? kDet / 2 : kDet / 2 + 1.5, &err),
                  LUMATRA_OK);
        snaps++;
    }
    producer.join();
    EXPECT_EQ(producer_rc.load(), LUMATRA_OK);
    // Puts the axis back at 48 whatever the loop left, since the direct slices are the reference
    // for the last snapshot.
    ASSERT_EQ(lumatra_stream_set_center(s, kDet / 2, &err), LUMATRA_OK);
    ASSERT_EQ(lumatra_stream_snapshot(s, slices.data(), &st, &err), LUMATRA_OK);
    EXPECT_EQ(st.held, kAng);
    EXPECT_EQ(st.added, kAng);
    // A tolerance, not equality: floating-point sums depend on the order of their terms, and the
    // projections came shuffled.
    EXPECT_LT(worst_relative(slices, direct, per), 1e-5);
    lumatra_stream_destroy(s);
    lumatra_stream_destroy(s);  // a second time: ignored
}

TEST(Stream, RefusesWhatItCannotServe) {
    const scan sc;
    plan_holder ph(1);
    const int32_t rows[2] = {4, 5};
    lumatra_stream *s = nullptr;
    lumatra_error err;
    EXPECT_EQ(lumatra_stream_create(ph.plan, 0, rows, 0, &s, &err), LUMATRA_ERR_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(lumatra_stream_create(ph.plan, 2, nullptr, 0, &s, &err), LUMATRA_ERR_ARGUMENT);
    EXPECT_EQ(lumatra_stream_create(ph.plan, 2, rows, 7, &s, &err), LUMATRA_ERR_ARGUMENT);
    EXPECT_EQ(lumatra_stream_create(nullptr, 2, rows, 0, &s, &err), LUMATRA_ERR_PLAN);
    EXPECT_EQ(lumatra_stream_create(ph.plan, 2, rows, 0, nullptr, &err), LUMATRA_ERR_ARGUMENT);
    ASSERT_EQ(lumatra_stream_create(ph.plan, 2, rows, 0, &s, &err), LUMATRA_OK) << err.message;

    std::vector<float> two(std::size_t(2) * 2 * kDet, 1.0f);
    const double angles[2] = {0.0, NAN};
    EXPECT_EQ(lumatra_stream_add(s, 2, angles, two.data(), 2, &err), LUMATRA_ERR_ARGUMENT);
    EXPECT_NE(std::string(err.message).find("angles_deg[1]"), std::string::npos) << err.message;
    const double good[2] = {0.0, 3.0};
    // Index 199 is in the second half of the 384 values. It stays infinite through the next calls,
    // which must still report the bad argument rather than the data.
    two[2 * kDet + 7] = INFINITY;
    EXPECT_EQ(lumatra_stream_add(s, 2, good, two.data(), 2, &err), LUMATRA_ERR_DATA);
    EXPECT_EQ(lumatra_stream_add(s, -1, good, two.data(), 2, &err), LUMATRA_ERR_ARGUMENT);
    EXPECT_EQ(lumatra_stream_add(s, 1, nullptr, two.data(), 2, &err), LUMATRA_ERR_ARGUMENT);
    // A block of another row count (made before a row change) is never read.
    EXPECT_EQ(lumatra_stream_add(s, 1, good, two.data(), 3, &err), LUMATRA_ERR_ARGUMENT);
    EXPECT_NE(std::string(err.message).find("shows 2"), std::string::npos) << err.message;
    lumatra_stream_status st;
    ASSERT_EQ(lumatra_stream_get_status(s, &st, &err), LUMATRA_OK);
    EXPECT_EQ(st.held, 0);  // nothing of a refused block was taken
    EXPECT_TRUE(std::isnan(st.newest));
    EXPECT_EQ(lumatra_stream_set_center(s, INFINITY, &err), LUMATRA_ERR_ARGUMENT);
    EXPECT_EQ(lumatra_stream_set_center(s, 1e6, &err), LUMATRA_ERR_ARGUMENT);
    EXPECT_EQ(lumatra_stream_snapshot(s, nullptr, &st, &err), LUMATRA_ERR_ARGUMENT);
    EXPECT_EQ(lumatra_stream_set_rows(s, 0, rows, &err), LUMATRA_ERR_ARGUMENT);
    ASSERT_EQ(lumatra_stream_end(s, &err), LUMATRA_OK);
    // Makes the data finite again, so that the refusal below can only come from the stream having
    // ended.
    two[2 * kDet + 7] = 1.0f;
    EXPECT_EQ(lumatra_stream_add(s, 2, good, two.data(), 2, &err), LUMATRA_ERR_ARGUMENT);
    lumatra_stream_destroy(s);
    // s still holds the old handle value; calls on a destroyed stream are expected to return an
    // error code.
    EXPECT_EQ(lumatra_stream_get_status(s, &st, &err), LUMATRA_ERR_PLAN);
    EXPECT_EQ(lumatra_stream_add(s, 2, good, two.data(), 2, &err), LUMATRA_ERR_PLAN);
}

// The inner scope destroys the plan while the stream lives on, so side is read before it closes.
TEST(Stream, OutlivesItsPlanAndAnEmptyStreamShowsZeros) {
    const int32_t rows[1] = {0};
    lumatra_stream *s = nullptr;
    lumatra_error err;
    int32_t side = 0;
    {
        plan_holder ph(1);
        side = lumatra_plan_image_side(ph.plan);
        ASSERT_EQ(lumatra_stream_create(ph.plan, 1, rows, LUMATRA_STREAM_LAST_180, &s, &err),
                  LUMATRA_OK);
    }
    // Filled with 5 so that the zeros checked below must have been written by the snapshot.
    std::vector<float> slice(std::size_t(side) * side, 5.0f);
    ASSERT_EQ(lumatra_stream_snapshot(s, slice.data(), nullptr, &err), LUMATRA_OK) << err.message;
    EXPECT_TRUE(std::all_of(slice.begin(), slice.end(), [](float v) { return v == 0.0f; }));
    std::vector<float> row(kDet, 1.0f);
    const double a = 10.0;
    ASSERT_EQ(lumatra_stream_add(s, 1, &a, row.data(), 1, &err), LUMATRA_OK);
    ASSERT_EQ(lumatra_stream_snapshot(s, slice.data(), nullptr, &err), LUMATRA_OK);
    EXPECT_TRUE(std::any_of(slice.begin(), slice.end(), [](float v) { return v != 0.0f; }));
    lumatra_stream_destroy(s);
}

}  // namespace
