// The reentrant interface of lumatra.h: the same bits as the legacy face in
// the faithful mode, the same bits at any thread count, returned errors for
// bad input, plans in several threads at once, progress and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "grid.h"
#include "lumatra.h"

namespace {

// faithful() turns a Geometry into plan parameters and legacy() turns the same one into the older
// structs, so both interfaces get the same numbers. The instances are filled by position, so a
// change in the order of the fields silently changes every geometry below. `what` is the label
// shown when a check fails.
struct Geometry {
    const char *what;
    int32_t n_det, n_ang, layout;  // layout: LUMATRA_ANGLES_*
    double center, sampl, X0, Y0;
};

// A smooth object and a point off the axis, different in every slice.
std::vector<float> sinograms(int32_t n, int32_t n_ang, int32_t n_det, uint32_t seed) {
    // Widening the first factor makes the whole product a std::size_t rather than a 32-bit one.
    std::vector<float> s(std::size_t(n) * n_ang * n_det);
    for (int32_t k = 0; k < n; k++)
        for (int32_t a = 0; a < n_ang; a++)
            for (int32_t m = 0; m < n_det; m++) {
                // x runs from -0.5 to just under 0.5. With 64 detectors, column 32 gives x = 0,
                // where the smooth part peaks at 1 + 0.1 * k.
                const double x = (m - n_det / 2.0) / n_det;
                // The added 0.5 falls on every 17th column and moves by one column per angle and
                // per slice. Neighbouring rows and slices therefore differ, and a row or slice
                // taken from the wrong place shows up in the bits.
                const double v = std::exp(-40 * x * x) * (1 + 0.1 * k) +
                                 ((m + a + k + seed) % 17 == 0 ? 0.5 : 0.0);
                s[(std::size_t(k) * n_ang + a) * n_det + m] = float(v);
            }
    return s;
}

// Uneven angles in degrees. With n_ang = 40 the step of 4.275 is shifted by 0, 0.37 or 0.74 in
// turn, which gives 3, 7.645, 12.29, 15.825 and so on. The list keeps rising as long as 171 /
// n_ang is larger than 0.74.
std::vector<double> listed_angles(int32_t n_ang) {
    std::vector<double> a(static_cast<std::size_t>(n_ang));
    for (int32_t k = 0; k < n_ang; k++) a[k] = 3.0 + 171.0 * k / n_ang + 0.37 * (k % 3);
    return a;
}

// The defaults are loaded first and then partly overwritten, so whatever is not set here (kernel,
// filter, R, pixel size, table length, threads) keeps its default. The result points into the
// caller's `angles`, which must therefore live at least until the plan has been created.
lumatra_params faithful(const Geometry &g, const std::vector<double> *angles) {
    lumatra_params p;
    lumatra_params_default(&p);
    p.mode = LUMATRA_MODE_FAITHFUL;
    p.n_ang = g.n_ang;
    p.n_det = g.n_det;
    p.angle_layout = g.layout;
    // Without a list the pointer keeps its default, and the case "listed without angles" below
    // relies on that being null.
    if (angles) p.angles = angles->data();
    p.center = g.center;
    p.sampl = g.sampl;
    p.X0 = g.X0;
    p.Y0 = g.Y0;
    return p;
}

// Owns one plan for the length of a scope. The checks inside are EXPECT and not ASSERT, because a
// fatal gtest assertion returns from its function without a value, which neither a constructor nor
// run() allows. After a failed create the test thus goes on, with the error already reported.
struct Plan {
    lumatra_plan *p = nullptr;
    lumatra_error err{};
    explicit Plan(const lumatra_params &params) {
        EXPECT_EQ(lumatra_plan_create(&params, &p, &err), LUMATRA_OK) << err.message;
    }
    ~Plan() { lumatra_plan_destroy(p); }
    int32_t side() const { return lumatra_plan_image_side(p); }
    std::vector<float> run(const std::vector<float> &sino, int32_t n) {
        // Filled with -7 so that a pixel the engine never wrote differs from the wanted image
        // instead of passing as a plausible zero.
        std::vector<float> out(std::size_t(n) * side() * side(), -7.0f);
        EXPECT_EQ(lumatra_reconstruct(p, sino.data(), n, out.data(), nullptr, nullptr, &err),
                  LUMATRA_OK)
            << err.message;
        return out;
    }
};

// do_recon on the same input, pair by pair.
std::vector<float> legacy(const Geometry &g, const std::vector<double> *angles,
                          const std::vector<float> &sino, int32_t n) {
    sg_struct sg{};
    grid_struct gp{};
    // Declared at function scope because sg.angles points into it until the reconstruction is
    // over. The legacy struct takes its angles as floats, so the doubles are narrowed here.
    std::vector<float> deg;
    if (angles)
        for (double a : *angles) deg.push_back(float(a));
    sg.n_ang = g.n_ang;
    sg.n_det = g.n_det;
    sg.geom = g.layout;
    sg.angles = deg.empty() ? nullptr : deg.data();
    sg.center = float(g.center);
    // The kernel, filter, R, pixel size and table length written out here have to amount to what
    // lumatra_params_default() chooses, since faithful() does not set them. If a default changes,
    // these lines must follow or the bit comparison fails.
    get_pswf(6.0f, &gp.pswf);
    // A writable array, not a literal: get_filter() takes the text by pointer and rewrites it when
    // it does not know the name.
    char name[16] = "shlo";
    gp.filter = get_filter(name);
    gp.sampl = float(g.sampl);
    gp.R = 1.0f;
    gp.MaxPixSiz = 1.0f;
    gp.X0 = float(g.X0);
    gp.Y0 = float(g.Y0);
    gp.ltbl = 512;
    int32_t M0 = 0;
    recon_init(&gp, &sg, &M0);
    // M0, the image side, is known only after recon_init(), so the image buffers can't be sized
    // any earlier.
    const std::size_t per = std::size_t(g.n_ang) * g.n_det, img = std::size_t(M0) * M0;
    // do_recon() works on two slices at a time. When n is odd the last slice is paired with the
    // `zero` sinogram, and the second image goes into `spare` and is dropped. With n = 5 this
    // happens at k = 4.
    std::vector<float> out(std::size_t(n) * img, 0.0f), zero(per, 0.0f), spare(img);
    for (int32_t k = 0; k < n; k += 2) {
        std::vector<float *> r1, r2, t1, t2;
        for (int32_t a = 0; a < g.n_ang; a++) {
            // The const_cast only meets the legacy signature. The caller hands the same sinograms
            // to the plan afterwards, so the comparison depends on do_recon() leaving them as they
            // were.
            r1.push_back(const_cast<float *>(&sino[k * per + std::size_t(a) * g.n_det]));
            r2.push_back(k + 1 < n ? const_cast<float *>(&sino[(k + 1) * per + std::size_t(a) * g.n_det])
                                   : &zero[std::size_t(a) * g.n_det]);
        }
        for (int32_t j = 0; j < M0; j++) {
            t1.push_back(&out[k * img + std::size_t(j) * M0]);
            t2.push_back(k + 1 < n ? &out[(k + 1) * img + std::size_t(j) * M0]
                                   : &spare[std::size_t(j) * M0]);
        }
        // do_recon() takes the address of each row table, so the tables need named pointers. The
        // pixels arrive in `out` by way of the rows.
        float **T1 = t1.data(), **T2 = t2.data();
        do_recon(r1.data(), r2.data(), &T1, &T2);
    }
    // No handle passes between recon_init(), do_recon() and recon_free(), so the setup lives
    // inside the legacy code. It is released here before the next geometry calls recon_init()
    // again.
    recon_free();
    return out;
}

// Comparing bytes is stricter than comparing floats: 0 and -0 count as different, while two NaNs
// with the same bits count as equal. The sizes are compared first so that memcmp can't read beyond
// the shorter vector.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Other tests pick entries 0 and 5 by index, so new geometries belong at the end. The case "listed
// NaN angle" also holds an array of 48 angles to suit the n_ang of entry 0.
const Geometry kGeometries[] = {
    {"180 degrees", 64, 48, LUMATRA_ANGLES_180, 32.0, 1.25, 0, 0},
    {"360 degrees", 64, 50, LUMATRA_ANGLES_360, 31.5, 1.25, 0, 0},
    {"listed angles", 64, 40, LUMATRA_ANGLES_LISTED, 30.25, 1.25, 0, 0},
    {"centre shift", 64, 36, LUMATRA_ANGLES_180, 32.0, 1.25, 0.05, -0.1},
    {"odd n_det", 77, 45, LUMATRA_ANGLES_180, 38.0, 1.25, 0, 0},
    {"sampl 1.5", 96, 60, LUMATRA_ANGLES_180, 47.5, 1.5, 0, 0},
};

TEST(ApiFaithful, SameBitsAsTheLegacyFace) {
    for (const Geometry &g : kGeometries) {
        SCOPED_TRACE(g.what);
        const auto angles = listed_angles(g.n_ang);
        const auto *a = g.layout == LUMATRA_ANGLES_LISTED ? &angles : nullptr;
        const int32_t n = 5;  // two pairs and a slice alone
        const auto sino = sinograms(n, g.n_ang, g.n_det, 3);
        // The legacy face plans first (measured); the plan's measured planning
        // then finds the same algorithms in the process's wisdom.
        const auto want = legacy(g, a, sino, n);
        lumatra_params p = faithful(g, a);
        // With two threads the match also covers work divided between workers, not just the
        // arithmetic of a single one.
        p.threads = 2;
        Plan plan(p);
        EXPECT_TRUE(same_bits(plan.run(sino, n), want));
    }
}

TEST(ApiFaithful, SameBitsAtAnyThreadCount) {
    const Geometry g = {"threads", 128, 90, LUMATRA_ANGLES_180, 63.5, 1.25, 0.02, 0.03};
    const auto sino = sinograms(7, g.n_ang, g.n_det, 11);
    // Holds the volume from the first round, the one with a single thread. Each later thread count
    // is compared with it, and so is the first round's own pair.
    std::vector<float> first;
    for (int32_t threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        lumatra_params p = faithful(g, nullptr);
        p.threads = threads;
        Plan plan(p);
        // Many slices (a pair per worker) and one pair split over the threads.
        const auto volume = plan.run(sino, 7);
        const auto pair = plan.run(sino, 2);
        if (first.empty()) first = volume;
        EXPECT_TRUE(same_bits(volume, first));
        // `pair` holds two images and `first` seven, so only the head is compared. This works
        // because slices 0 and 1 form the first pair in both calls.
        EXPECT_TRUE(std::equal(pair.begin(), pair.end(), first.begin()));
    }
}

// The pair call takes tables of row pointers where the volume call takes one block. The tables
// here point into ordinary contiguous arrays, so both calls see the same data and their results
// can be compared directly.
TEST(ApiFaithful, PairByRowPointersEqualsTheVolumeCall) {
    const Geometry g = kGeometries[0];
    const auto sino = sinograms(2, g.n_ang, g.n_det, 5);
    Plan plan(faithful(g, nullptr));
    const auto want = plan.run(sino, 2);
    const int32_t M0 = plan.side();
    std::vector<float> a(std::size_t(M0) * M0), b(a.size());
    std::vector<const float *> r1, r2;
    std::vector<float *> t1, t2;
    for (int32_t k = 0; k < g.n_ang; k++) {
        r1.push_back(&sino[std::size_t(k) * g.n_det]);
        // Rows of the second sinogram start after all n_ang rows of the first. With 48 angles and
        // 64 detectors its row 0 is at 48 * 64 = 3072.
        r2.push_back(&sino[(std::size_t(g.n_ang) + k) * g.n_det]);
    }
    for (int32_t j = 0; j < M0; j++) {
        t1.push_back(&a[std::size_t(j) * M0]);
        t2.push_back(&b[std::size_t(j) * M0]);
    }
    lumatra_error err{};
    ASSERT_EQ(lumatra_reconstruct_pair(plan.p, r1.data(), r2.data(), t1.data(), t2.data(), &err), 0)
        << err.message;
    // Appending the second image to the first gives the layout of a two-slice volume, as `want`
    // has it.
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_TRUE(same_bits(a, want));
}

// Each case spoils one setting of a valid parameter set, so the error can only come from that
// setting. The message is searched for a fragment and not compared whole, which leaves its
// remaining wording free to change.
TEST(ApiErrors, BadParametersAreReturnedWithTheirNameAndValue) {
    const Geometry g = kGeometries[0];
    const struct {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing. The NaN angles
        // in the last case are static for that reason: the pointer stored in p must outlive the
        // lambda.
        void (*change)(lumatra_params &);
        int32_t code;
        const char *text;
    } cases[] = {
        {"no angles", [](lumatra_params &p) { p.n_ang = 0; }, LUMATRA_ERR_ARGUMENT, "n_ang must be at least 1, got 0"},
        {"no detectors", [](lumatra_params &p) { p.n_det = -3; }, LUMATRA_ERR_ARGUMENT, "n_det must be at least 1, got -3"},
        {"layout", [](lumatra_params &p) { p.angle_layout = 3; }, LUMATRA_ERR_ARGUMENT, "angle_layout must be"},
        {"listed without angles", [](lumatra_params &p) { p.angle_layout = 0; }, LUMATRA_ERR_ARGUMENT, "angles is null"},
        {"NaN centre", [](lumatra_params &p) { p.center = INFINITY; }, LUMATRA_ERR_ARGUMENT, "center must be a finite number, got inf"},
        {"NaN X0", [](lumatra_params &p) { p.X0 = NAN; }, LUMATRA_ERR_ARGUMENT, "X0 must be a finite"},
        {"negative sampl", [](lumatra_params &p) { p.sampl = -1; }, LUMATRA_ERR_ARGUMENT, "sampl must be a positive finite number, got -1"},
        {"R beyond float", [](lumatra_params &p) { p.R = 1e300; }, LUMATRA_ERR_ARGUMENT, "R must be a positive"},
        {"kernel", [](lumatra_params &p) { p.kernel_c = 4.1; }, LUMATRA_ERR_ARGUMENT, "kernel_c 4.1 is not in the catalogue"},
        {"filter", [](lumatra_params &p) { std::strcpy(p.filter, "cosine"); }, LUMATRA_ERR_ARGUMENT, "filter \"cosine\" is unknown"},
        {"threads", [](lumatra_params &p) { p.threads = -1; }, LUMATRA_ERR_ARGUMENT, "threads must lie in 0..4096"},
        {"table", [](lumatra_params &p) { p.ltbl = 1 << 30; }, LUMATRA_ERR_ARGUMENT, "ltbl must lie in 0..16777216"},
        {"mode", [](lumatra_params &p) { p.mode = 9; }, LUMATRA_ERR_ARGUMENT, "mode must be"},
        {"grid", [](lumatra_params &p) { p.image_grid = LUMATRA_GRID_CONVENTIONAL; }, LUMATRA_ERR_ARGUMENT, "only the native grid"},
        {"no pixels", [](lumatra_params &p) { p.max_pixel_size = 1e30; }, LUMATRA_ERR_ARGUMENT, "the image would have no pixels"},
        {"huge centre", [](lumatra_params &p) { p.center = 3e38; }, LUMATRA_ERR_ARGUMENT, "makes the phase"},
        {"struct size", [](lumatra_params &p) { p.struct_size = 12; }, LUMATRA_ERR_ARGUMENT, "struct_size is 12"},
        {"memory limit", [](lumatra_params &p) { p.memory_limit = -2; }, LUMATRA_ERR_ARGUMENT, "memory_limit must be -1 (no check), 0"},
        {"listed NaN angle", [](lumatra_params &p) { static const double a[48] = {NAN}; p.angle_layout = 0; p.angles = a; },
         LUMATRA_ERR_ARGUMENT, "angles[0] must be a finite number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lumatra_params p = faithful(g, nullptr);
        c.change(p);
        // Starting from a non-null value makes the null check below meaningful: a create that
        // failed without touching its output would be caught.
        lumatra_plan *plan = reinterpret_cast<lumatra_plan *>(&p);  // must be overwritten
        lumatra_error err{};
        EXPECT_EQ(lumatra_plan_create(&p, &plan, &err), c.code);
        EXPECT_EQ(plan, nullptr);
        EXPECT_NE(std::string(err.message).find(c.text), std::string::npos) << err.message;
        EXPECT_EQ(err.code, c.code);
        lumatra_plan_info info{};
        // The estimate has to refuse the same parameters with the same code, and has to accept a
        // null error record while doing so.
        EXPECT_EQ(lumatra_plan_estimate(&p, &info, nullptr), c.code);
    }
    EXPECT_EQ(lumatra_plan_create(nullptr, nullptr, nullptr), LUMATRA_ERR_ARGUMENT);
}

TEST(ApiErrors, BadCallsLeaveThePlanAndTheCallersArraysAlone) {
    const Geometry g = kGeometries[0];
    Plan plan(faithful(g, nullptr));
    const int32_t side = plan.side();
    auto sino = sinograms(3, g.n_ang, g.n_det, 1);
    const auto good = plan.run(sino, 3);
    // The value 5 marks pixels that nobody has written. The refused calls that follow must leave
    // every one of them in place.
    std::vector<float> out(good.size(), 5.0f);
    lumatra_error err{};
    EXPECT_EQ(lumatra_reconstruct(plan.p, nullptr, 3, out.data(), nullptr, nullptr, &err), LUMATRA_ERR_ARGUMENT);
    EXPECT_EQ(lumatra_reconstruct(plan.p, sino.data(), 0, out.data(), nullptr, nullptr, &err), LUMATRA_ERR_ARGUMENT);
    EXPECT_EQ(lumatra_reconstruct(plan.p, sino.data(), 3, nullptr, nullptr, nullptr, &err), LUMATRA_ERR_ARGUMENT);
    // A NaN in the last sinogram: refused before any slice is written.
    sino[sino.size() - 5] = NAN;
    EXPECT_EQ(lumatra_reconstruct(plan.p, sino.data(), 3, out.data(), nullptr, nullptr, &err), LUMATRA_ERR_DATA);
    EXPECT_NE(std::string(err.message).find("sinograms[2] (counted from 0 in the call) holds nan"), std::string::npos) << err.message;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 5.0f; }));
    // Without the check of the whole input, each pair is checked as it comes:
    // the same refusal, named by its pair.
    {
        lumatra_params q = faithful(g, nullptr);
        q.check_finite = 0;
        Plan unchecked(q);
        // `out` is not checked for untouched pixels after this call, because slices 0 and 1 form a
        // good pair that may be written before the bad one is reached.
        EXPECT_EQ(lumatra_reconstruct(unchecked.p, sino.data(), 3, out.data(), nullptr, nullptr, &err),
                  LUMATRA_ERR_DATA);
        // Slice 2 is alone in the second pair, hence "2-2". Within a pair the sinograms are
        // counted from 1, unlike the message above, which counts from 0 over the whole call.
        EXPECT_NE(std::string(err.message).find("slices 2-2: sinogram 1 holds nan"), std::string::npos)
            << err.message;
    }
    sino[sino.size() - 5] = 0.0f;
    // Values whose transforms overflow single precision.
    std::vector<float> huge(sino.size(), 3e38f);
    EXPECT_EQ(lumatra_reconstruct(plan.p, huge.data(), 3, out.data(), nullptr, nullptr, &err), LUMATRA_ERR_DATA);
    EXPECT_NE(std::string(err.message).find("overflow"), std::string::npos) << err.message;
    // The plan still works, and gives what it gave before.
    auto again = sinograms(3, g.n_ang, g.n_det, 1);
    EXPECT_TRUE(same_bits(plan.run(again, 3), good));
    EXPECT_EQ(side, plan.side());

    // Handles that are not live plans.
    lumatra_plan *dead = nullptr;
    lumatra_params p = faithful(g, nullptr);
    ASSERT_EQ(lumatra_plan_create(&p, &dead, nullptr), LUMATRA_OK);
    // No plan may be created between this line and the last use of `dead`. A new plan could be
    // given the same address, and the handle would then be live again.
    lumatra_plan_destroy(dead);
    for (lumatra_plan *h : {static_cast<lumatra_plan *>(nullptr), dead,
                            reinterpret_cast<lumatra_plan *>(out.data())}) {
        EXPECT_EQ(lumatra_reconstruct(h, sino.data(), 1, out.data(), nullptr, nullptr, &err), LUMATRA_ERR_PLAN);
        EXPECT_EQ(lumatra_plan_image_side(h), -1);
    }
    lumatra_plan_destroy(dead);  // a second destroy does nothing
}

TEST(ApiThreads, TwoPlansOfDifferentGeometriesRunAtOnce) {
    const Geometry a = kGeometries[0], b = kGeometries[5];
    const auto sa = sinograms(6, a.n_ang, a.n_det, 2), sb = sinograms(4, b.n_ang, b.n_det, 4);
    std::vector<float> want_a, want_b;
    {
        Plan pa(faithful(a, nullptr)), pb(faithful(b, nullptr));
        want_a = pa.run(sa, 6);
        want_b = pb.run(sb, 4);
    }
    // Each thread writes only its own vector, so no lock is needed. The joins below must come
    // before the vectors are read.
    std::vector<float> got_a, got_b;
    // Planning happens inside the threads too.
    std::thread ta([&] { for (int i = 0; i < 3; i++) { Plan p(faithful(a, nullptr)); got_a = p.run(sa, 6); } });
    // Three rounds of create, run and destroy per thread give the planning and clean-up of one
    // plan a chance to overlap the reconstruction of the other.
    std::thread tb([&] { for (int i = 0; i < 3; i++) { Plan p(faithful(b, nullptr)); got_b = p.run(sb, 4); } });
    ta.join();
    tb.join();
    EXPECT_TRUE(same_bits(got_a, want_a));
    EXPECT_TRUE(same_bits(got_b, want_b));
}

TEST(ApiThreads, DestroyWaitsForACallRunningInAnotherThread) {
    const Geometry g = kGeometries[0];
    lumatra_params p = faithful(g, nullptr);
    p.threads = 1;
    lumatra_plan *plan = nullptr;
    ASSERT_EQ(lumatra_plan_create(&p, &plan, nullptr), LUMATRA_OK);
    const auto sino = sinograms(6, g.n_ang, g.n_det, 8);
    std::vector<float> out(std::size_t(6) * lumatra_plan_image_side(plan) *
                           lumatra_plan_image_side(plan));
    // `started` tells the main thread that the call is under way, and `finished` records that its
    // last report was made. They are atomic because two threads use them without a lock.
    struct sync_t {
        std::atomic<bool> started{false}, finished{false};
    } sync;
    // The last report comes before the call can end.
    auto slow = [](void *user, int32_t done, int32_t total) -> int32_t {
        auto *s = static_cast<sync_t *>(user);
        s->started = true;
        // On one thread six slices give three reports, at 2, 4 and 6. `started` is set before the
        // first sleep, so the call still has some 300 ms to run when the main thread asks for the
        // plan to be destroyed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done == total) s->finished = true;
        return 0;
    };
    int32_t rc = -1;
    std::thread worker([&] {
        rc = lumatra_reconstruct(plan, sino.data(), 6, out.data(), slow, &sync, nullptr);
    });
    while (!sync.started) std::this_thread::yield();
    lumatra_plan_destroy(plan);  // returns only once the call has ended
    // This must be checked before worker.join(). The join waits for the call by itself, so
    // afterwards the flag would be set even if the destroy had not waited.
    EXPECT_TRUE(sync.finished.load());
    worker.join();
    EXPECT_EQ(rc, LUMATRA_OK);
    EXPECT_EQ(lumatra_plan_image_side(plan), -1);
}

TEST(ApiProgress, ReportsEverySliceAndStopsWhenAsked) {
    const Geometry g = kGeometries[0];
    lumatra_params p = faithful(g, nullptr);
    // A single thread makes the order of the reports predictable and lets the callback append to a
    // plain vector without a lock.
    p.threads = 1;
    Plan plan(p);
    const auto sino = sinograms(9, g.n_ang, g.n_det, 6);
    struct log_t {
        std::vector<int32_t> done;
        // The callback asks for a stop once `done` reaches this number. 1000 is beyond the nine
        // slices, so the first run goes to its end.
        int32_t stop_at;
    } log{{}, 1000};
    auto cb = [](void *user, int32_t done, int32_t total) -> int32_t {
        auto *l = static_cast<log_t *>(user);
        l->done.push_back(done);
        EXPECT_EQ(total, 9);
        return done >= l->stop_at;
    };
    std::vector<float> out(std::size_t(9) * plan.side() * plan.side(), 1.0f);
    lumatra_error err{};
    ASSERT_EQ(lumatra_reconstruct(plan.p, sino.data(), 9, out.data(), cb, &log, &err), LUMATRA_OK);
    // Reports come once per pair and carry the running total. Nine slices make four pairs and a
    // single one, hence the last step from 8 to 9.
    EXPECT_EQ(log.done, (std::vector<int32_t>{2, 4, 6, 8, 9}));
    // Stop after the second pair: the rest of the output is left alone.
    log = {{}, 4};
    std::vector<float> part(out.size(), 1.0f);
    EXPECT_EQ(lumatra_reconstruct(plan.p, sino.data(), 9, part.data(), cb, &log, &err), LUMATRA_ERR_CANCELLED);
    const std::size_t img = std::size_t(plan.side()) * plan.side();
    // With stop_at = 4 the report at 2 lets the call go on and the report at 4 ends it. Four
    // images are therefore complete and equal to those of the full run, and the others still hold
    // 1.
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 4 * img, out.begin()));
    EXPECT_TRUE(std::all_of(part.begin() + 4 * img, part.end(), [](float v) { return v == 1.0f; }));
    // And the plan carries on.
    EXPECT_TRUE(same_bits(plan.run(sino, 9), out));
}

TEST(ApiProgress, AStopAskedByTheFirstPairHoldsForEveryLaterLayout) {
    // On several threads the left-over pair runs first, alone on every
    // thread; a stop asked at its report must keep every later round, team
    // and whole pair from writing.
    const Geometry g = kGeometries[0];
    // Nine slices make five pairs: two threads share four of them whole, which leaves pair 4, that
    // is slice 8. Twenty-one slices make eleven pairs: eight threads take eight whole, which
    // leaves pairs 8, 9 and 10, and pair 8 is slices 16 and 17.
    const struct {
        int32_t threads, slices, first, last;  // the slices of the pair that runs first
    } cases[] = {
        {2, 9, 8, 8},     // the last pair (one slice) on both threads, then whole pairs
        {8, 21, 16, 17},  // pair 8 on all eight, pairs 9 and 10 on teams of four, whole pairs
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.threads);
        lumatra_params p = faithful(g, nullptr);
        p.threads = c.threads;
        Plan plan(p);
        const auto sino = sinograms(c.slices, g.n_ang, g.n_det, 6);
        const auto want = plan.run(sino, c.slices);
        auto stop = [](void *, int32_t, int32_t) -> int32_t { return 1; };
        std::vector<float> out(want.size(), 1.0f);
        lumatra_error err{};
        EXPECT_EQ(lumatra_reconstruct(plan.p, sino.data(), c.slices, out.data(), stop, nullptr,
                                      &err),
                  LUMATRA_ERR_CANCELLED);
        const long img = long(plan.side()) * plan.side();
        // `last` is inclusive, hence the + 1. In the first case `end` is the end of the whole
        // output, so the last check below has an empty range.
        const auto first = out.begin() + c.first * img, end = out.begin() + (c.last + 1) * img;
        auto untouched = [](float v) { return v == 1.0f; };
        EXPECT_TRUE(std::all_of(out.begin(), first, untouched));
        // The pair whose report asked for the stop was already finished, so it must be there in
        // full.
        EXPECT_TRUE(std::equal(first, end, want.begin() + c.first * img));
        EXPECT_TRUE(std::all_of(end, out.end(), untouched));
    }
}

TEST(ApiProgress, AThrowingProgressFunctionEndsTheCallNotTheProcess) {
    // A C++ caller's callback runs on the engine's workers; what it throws
    // must come back as a status, whether the pairs run one per worker or
    // one after another on every thread.
    const Geometry g = kGeometries[0];
    const auto sino = sinograms(9, g.n_ang, g.n_det, 6);
    auto cb = [](void *, int32_t, int32_t) -> int32_t { throw std::runtime_error("disk full"); };
    // Nine slices make five pairs. One or two threads have whole pairs to work on, while eight
    // threads outnumber the pairs, so both ways of dividing the work meet the exception.
    for (int32_t threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        lumatra_params p = faithful(g, nullptr);
        p.threads = threads;
        Plan plan(p);
        std::vector<float> out(std::size_t(9) * plan.side() * plan.side());
        lumatra_error err{};
        // An exception is reported as LUMATRA_ERR_ARGUMENT, which sets it apart from a stop asked
        // by return value, LUMATRA_ERR_CANCELLED. Its text has to reach the caller in the message.
        EXPECT_EQ(lumatra_reconstruct(plan.p, sino.data(), 9, out.data(), cb, nullptr, &err),
                  LUMATRA_ERR_ARGUMENT);
        EXPECT_NE(std::string(err.message).find("disk full"), std::string::npos) << err.message;
        // run() itself expects LUMATRA_OK, and that is what shows the plan still works. The size
        // check only uses the result.
        const auto want = plan.run(sino, 9);  // the plan carries on
        EXPECT_EQ(want.size(), out.size());
    }
}

TEST(ApiInfo, SizesAndVersion) {
    const Geometry g = {"info", 1024, 180, LUMATRA_ANGLES_180, 512, 1.5, 0, 0};
    lumatra_params p = faithful(g, nullptr);
    lumatra_plan_info info{};
    ASSERT_EQ(lumatra_plan_estimate(&p, &info, nullptr), LUMATRA_OK);
    // The expected sizes fit together: 2048 / 1.5 is 1365.33, which leaves a side of 1365 whole
    // pixels, and 2048 / 1365 = 1.5003663 is the sampling reported in place of the 1.5 asked for.
    EXPECT_EQ(info.image_side, 1365);
    EXPECT_EQ(info.grid_side, 2048);
    EXPECT_EQ(info.padded_length, 1024);
    EXPECT_FLOAT_EQ(float(info.sampl), 1.5003663f);
    EXPECT_GE(info.per_thread_bytes, int64_t(2048) * 2048 * 8);
    EXPECT_EQ(lumatra_version(), uint32_t(LUMATRA_VERSION_NUMBER));
    // The version text is written out here and must be changed with the library's, whereas the
    // number above is compared with the header's own macro.
    EXPECT_STREQ(lumatra_version_string(), "1.0.0");
}

// The axis a plan uses comes back in its record, so that no face derives
// the default itself: NaN is floor(n_det/2) (an odd detector's middle is
// not it), a given axis comes back as the engine holds it, in both modes,
// from the estimate and from the plan alike.
TEST(ApiInfo, TheAxisUsedComesBack) {
    // 33.1 has no exact float. The faithful mode holds it in single precision, so it comes back as
    // about 33.0999985, while 30.25 is exact in either precision and returns unchanged.
    const struct {
        int32_t mode, n_det;
        double center, used;
    } cases[] = {
        {LUMATRA_MODE_FAITHFUL, 64, NAN, 32.0},   {LUMATRA_MODE_ACCURATE, 65, NAN, 32.0},
        {LUMATRA_MODE_ACCURATE, 64, 30.25, 30.25}, {LUMATRA_MODE_FAITHFUL, 64, 33.1, double(33.1f)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.n_det) + " " +
                     std::to_string(c.center));
        lumatra_params p;
        lumatra_params_default(&p);
        p.mode = c.mode;
        p.n_det = c.n_det;
        p.n_ang = 16;
        p.center = c.center;
        p.threads = 1;
        p.planning = LUMATRA_PLAN_ESTIMATE;
        lumatra_plan_info estimated{}, held{};
        lumatra_error err{};
        ASSERT_EQ(lumatra_plan_estimate(&p, &estimated, &err), LUMATRA_OK) << err.message;
        // The comparison is exact, not within a tolerance, so even the rounding of the axis to a
        // float is part of what is checked.
        EXPECT_EQ(estimated.center, c.used);
        lumatra_plan *plan = nullptr;
        ASSERT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_OK) << err.message;
        ASSERT_EQ(lumatra_plan_get_info(plan, &held, &err), LUMATRA_OK) << err.message;
        EXPECT_EQ(held.center, c.used);
        lumatra_plan_destroy(plan);
    }
}

}  // namespace
