// Set-up of the reconstruction state: geometry, tables, rejections, release.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

namespace {

using lumatra::recon_state;

// A valid pair of records; tests change what they are about.
struct Records {
    // Value-initialised, so whatever a test leaves alone is zero or null: X0 and Y0 are 0, and
    // sg.angles is null until a test points it somewhere.
    sg_struct sg{};
    grid_struct gp{};
    // Storage behind sg.angles for the tests with geom 0. The record holds a bare pointer into it,
    // so the vector must have its final size before data() is taken.
    std::vector<float> angles;

    Records(int32_t n_det = 1024, float sampl = 1.5f, float C = 6.0f) {
        sg.n_ang = 1;
        sg.n_det = n_det;
        sg.geom = 1;
        // The float divisor keeps the half for an odd count: 1025 detectors put the centre at
        // 512.5.
        sg.center = n_det / 2.0f;
        gp.sampl = sampl;
        gp.R = 1.0f;
        gp.MaxPixSiz = 1.0f;
        gp.ltbl = 64;
        gp.filter = shlo;
        get_pswf(C, &gp.pswf);
    }
};

// The legacy face's state, set up through recon_init (which ends the
// process on bad input) and released at the end of the scope.
struct State {
    // A reference to the one process-wide state, not a copy, so st shows each new set-up and two
    // State objects would share the same arrays.
    const recon_state &st = lumatra::legacy_state();
    // Also runs in a death test's parent process, where no set-up took place; a release with
    // nothing set up does nothing.
    ~State() { recon_free(); }
    int32_t setup(Records &r) {
        // Starts at -1, which no image side can be, so a set-up that left it unwritten would show.
        int32_t imgsiz = -1;
        // Writes the ratio actually used back into r.gp.sampl, so a second set-up with the same
        // Records starts from the adjusted value.
        recon_init(&r.gp, &r.sg, &imgsiz);
        return imgsiz;
    }
};

TEST(Geometry, DerivedValuesToTheLastBit) {
    // 0 marks a value the row does not pin down.
    const struct {
        // sampl is the ratio asked for, eff_sampl the one used, M / M0. First row: 1024 * 1.5 =
        // 1536 is listed as a grid of 1535, the next power of two is M = 2048, M0 = 2 * 682 + 1 =
        // 1365, and 2048 / 1365 = 1.5003663. In the second row 1000 detectors are padded to 1024,
        // so the scale shrinks to 1.5003663 * 1000 / 1024 = 1.4652015.
        int32_t n_det;
        float sampl, MaxPixSiz, C;
        int32_t pdim, grid, M, M02, M0;
        float eff_sampl, L, scale;
    } cases[] = {
        {1024, 1.5f, 1.0f, 6.0f, 1024, 1535, 2048, 682, 1365, 1.5003663f, 5.7309771f, 1.5003663f},
        {1000, 1.5f, 1.0f, 6.0f, 1024, 1499, 2048, 682, 1365, 0, 0, 1.4652015f},
        {1024, 1.0f, 1.0f, 4.0f, 1024, 1023, 1024, 511, 1023, 0, 2.5489683f, 0},
        // L comes from 2048/1203 itself, not from the rounded ratio.
        {1024, 1.7f, 1.0f, 6.0f, 1024, 1739, 2048, 601, 1203, 1.7024107f, 6.5027294f, 0},
        // 0.8 as a float is 0.800000012: a float quotient would give M 2048.
        {656, 1.25f, 0.8f, 6.0f, 1024, 1023, 1024, 409, 819, 1.2503053f, 0, 0},
        {1025, 1.5f, 1.0f, 6.0f, 2048, 1536, 2048, 0, 0, 0, 0, 0},
        {1, 4.0f, 1.0f, 6.0f, 1, 3, 4, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "n_det " << c.n_det << " sampl " << c.sampl);
        Records r(c.n_det, c.sampl, c.C);
        r.gp.MaxPixSiz = c.MaxPixSiz;
        lumatra::grid_geometry g;
        char msg[256];
        // A null result means success. msg is streamed only when the assertion fails, so an
        // unwritten buffer is not read after a success.
        ASSERT_EQ(lumatra::derive_geometry(&r.gp, &r.sg, &g, msg, sizeof msg), nullptr) << msg;
        EXPECT_EQ(g.pdim, c.pdim);
        EXPECT_EQ(int32_t(g.grid_size), c.grid);
        EXPECT_EQ(g.M, c.M);
        // M02 can itself be 0 (M0 = 1), so M0 decides whether the row pins the pair.
        if (c.M0) {
            EXPECT_EQ(g.M02, c.M02);
            EXPECT_EQ(g.M0, c.M0);
        }
        // Checked for the unpinned rows too: an odd side leaves one pixel in the middle, at index
        // M02, with M02 pixels on either side of it.
        EXPECT_EQ(g.M0, 2 * g.M02 + 1);
        // The ratio gives way to the whole, odd M0: 1024 / 819 = 1.2503053 takes the place of the
        // 1.25 asked for.
        EXPECT_EQ(g.sampl, float(double(g.M) / g.M0));
        if (c.eff_sampl) {
            EXPECT_EQ(g.sampl, c.eff_sampl);
        }
        // L is 2 * C * ratio / pi: 12 * 1.5003663 / 3.1415927 = 5.7309771 in the first row.
        if (c.L) {
            EXPECT_EQ(g.L, c.L);
        }
        if (c.scale) {
            EXPECT_EQ(g.scale, c.scale);
        }
    }
}

TEST(Geometry, SetupReportsTheImageSizeAndTheRatioUsed) {
    Records r;
    State s;
    EXPECT_EQ(s.setup(r), 1365);
    EXPECT_EQ(r.gp.sampl, 1.5003663f);
    EXPECT_EQ(s.st.geo.M, 2048);
    EXPECT_EQ(s.st.geo.L, 5.7309771f);
    // Footprints can be one column wider than trunc(L)+1 by rounding.
    EXPECT_EQ(s.st.geo.work_len, 7);
}

// r must stay outside the loop, since each set-up overwrites r.gp.sampl and the next round reads
// it. 1.5 gives 2048 / 1365, that ratio gives 2048 / 1363, then 2048 / 1361, which reproduces
// itself. A caller that reuses its records can therefore lose four pixels of image side.
TEST(Geometry, ReusingTheAdjustedRatioSettlesAfterTwoRounds) {
    Records r;
    const struct {
        int32_t M0;
        float sampl;
    } rounds[] = {{1365, 1.5003663f}, {1363, 1.5025679f}, {1361, 1.5047759f}, {1361, 1.5047759f}};
    for (const auto &round : rounds) {
        State s;
        EXPECT_EQ(s.setup(r), round.M0);
        EXPECT_EQ(r.gp.sampl, round.sampl);
    }
}

// Either coordinate being non-zero raises the flag, however small: -1e-30f counts. Negative zero
// compares equal to zero, so -0.0f leaves the flag at 0.
TEST(Geometry, ShiftFlagFollowsTheSignOfZeroAndNaN) {
    const struct {
        float X0, Y0;
        int32_t flag;
    } cases[] = {{0.0f, 0.0f, 0}, {0.0f, -0.0f, 0}, {-0.0f, 0.0f, 0},
                 {0.1f, 0.0f, 1}, {0.0f, -1e-30f, 1}};
    for (const auto &c : cases) {
        Records r(64, 1.5f);
        r.gp.X0 = c.X0;
        r.gp.Y0 = c.Y0;
        State s;
        s.setup(r);
        EXPECT_EQ(s.st.tab.flag, c.flag) << c.X0 << ", " << c.Y0;
    }
}

TEST(AngleTables, EqualStepsByRecurrence) {
    Records r(64, 1.5f);
    r.sg.n_ang = 4;
    {
        State s;
        s.setup(r);
        // The entries come from adding the 45 degree step again and again in single precision.
        // With 0.70710677 for both sine and cosine, 2 * s * c lands on 0.99999994 instead of 1,
        // while c * c - s * s cancels to exactly 0. Taking the sine of each angle directly would
        // give other last digits.
        const float sine[] = {0.0f, 0.70710677f, 0.99999994f, 0.70710671f};
        const float cose[] = {1.0f, 0.70710677f, 0.0f, -0.70710671f};
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(s.st.tab.SINE[k], sine[k]) << k;
            EXPECT_EQ(s.st.tab.COSE[k], cose[k]) << k;
        }
    }
    {
        // Rounding accumulates along the table: 90 degrees comes out above 1.
        r.sg.n_ang = 180;
        State s;
        s.setup(r);
        EXPECT_EQ(s.st.tab.SINE[90], 1.0000013f);
        EXPECT_EQ(s.st.tab.SINE[0], 0.0f);
        EXPECT_EQ(s.st.tab.COSE[0], 1.0f);
    }
    {
        // geom 2 covers the full turn.
        r.sg.n_ang = 4;
        r.sg.geom = 2;
        State s;
        s.setup(r);
        // Four angles over 360 degrees make a step of 90, so entries 1, 2 and 3 stand for 90, 180
        // and 270 degrees.
        EXPECT_EQ(s.st.tab.SINE[1], 1.0f);
        EXPECT_NEAR(s.st.tab.COSE[2], -1.0f, 1e-6);
        EXPECT_NEAR(s.st.tab.SINE[3], -1.0f, 1e-6);
    }
}

TEST(AngleTables, ListedAnglesInDegrees) {
    Records r(64, 1.5f);
    // Out of order, negative and beyond 180 degrees: a listed angle needs no particular order and
    // may leave the half turn.
    r.angles = {0.0f, 30.0f, 90.0f, 200.0f, -45.0f};
    r.sg.geom = 0;
    r.sg.n_ang = int32_t(r.angles.size());
    r.sg.angles = r.angles.data();
    State s;
    s.setup(r);
    for (std::size_t k = 0; k < r.angles.size(); k++) {
        // Degrees become radians in float; sine and cosine are then taken in double and rounded
        // back to float. The comparison is exact, so converting in double instead could shift a
        // last bit and fail.
        const float theta = r.angles[k] * 0.017453292f;
        EXPECT_EQ(s.st.tab.SINE[k], float(std::sin(double(theta)))) << k;
        EXPECT_EQ(s.st.tab.COSE[k], float(std::cos(double(theta)))) << k;
    }
    // Ties 30 degrees to a fixed number that does not depend on the formula repeated in the loop.
    EXPECT_EQ(s.st.tab.SINE[1], 0.5f);
}

// A global, because gp.filter is a plain function pointer and cannot carry a counter. A test that
// counts must reset it before its set-up.
int filter_calls = 0;
float counting_ramp(float x) {
    filter_calls++;
    return std::fabs(x);
}

TEST(FilterPhase, FilterTimesPhaseRampToTheAxis) {
    Records r(200, 1.5f);  // pdim 256
    r.sg.n_ang = 10;
    r.sg.center = 37.25f;
    r.gp.filter = counting_ramp;
    filter_calls = 0;
    State s;
    s.setup(r);
    const int32_t pd = s.st.geo.pdim;
    ASSERT_EQ(pd, 256);
    // One call for each of the 128 table entries; the upper half of pdim has none.
    EXPECT_EQ(filter_calls, pd / 2);
    const double pi = 3.14159265359;
    for (int32_t j = 0; j < pd / 2; j++) {
        const complex f = s.st.tab.filphase[j];
        // The ramp is fed j / pd, and its result is scaled by pi / (pd * n_ang). For j = 64 that
        // is 0.25 * pi / 2560 = 3.068e-4.
        const double magnitude = (double(j) / pd) * pi / pd / r.sg.n_ang;
        EXPECT_NEAR(std::hypot(f.r, f.i), magnitude, 1e-6 * magnitude + 1e-12) << j;
        // The ramp is 0 at j = 0, and a zero value has no phase to compare.
        if (j == 0) continue;
        // exp(-i 2 pi j center / pd), the shift of the origin to the axis
        const double phase = -2 * pi * j * r.sg.center / pd;
        // atan2 answers within one turn, while phase runs on to about 18.5 turns at j = 127 (127 *
        // 37.25 / 256). remainder drops the whole turns, so only the real difference is left.
        EXPECT_NEAR(std::remainder(std::atan2(f.i, f.r) - phase, 2 * pi), 0.0, 1e-5) << j;
    }
    EXPECT_EQ(s.st.tab.filphase[0].r, 0.0f);
}

TEST(FilterPhase, SingleDetectorHasAnEmptyTableAndNoFilterCall) {
    // pdim is 1, so pdim / 2 leaves no entries. The large ratio is needed: one detector with a
    // ratio of 1 is refused because the image would have no pixels.
    Records r(1, 4.0f);
    r.gp.filter = counting_ramp;
    filter_calls = 0;
    State s;
    s.setup(r);
    EXPECT_EQ(s.st.geo.pdim, 1);
    EXPECT_EQ(filter_calls, 0);
}

// The kernel profile, summed independently with the library's Legendre
// polynomials of the standard library.
double kernel(const pswf_struct &k, double x) {
    double y = 0;
    for (int m = 0; m <= k.nt / 2; m++) y += k.coefs[m] * std::legendre(2 * m, x);
    return y;
}

TEST(KernelTables, ProfileFromCentreToEdge) {
    for (float C : {4.0f, 4.2f, 5.0f, 6.0f, 7.0f}) {
        SCOPED_TRACE(C);
        Records r(128, 1.5f, C);
        // 100 steps put entry i at x = i / 100 and make 101 entries, both ends included.
        r.gp.ltbl = 100;
        State s;
        s.setup(r);
        const pswf_struct &k = *r.gp.pswf;
        EXPECT_EQ(s.st.tab.wtbl[0], 1.0f);
        for (int32_t i = 1; i <= 100; i++) {
            // The table is scaled to 1 at the centre, so the raw sum is divided by its own value
            // there.
            const double expected = kernel(k, i / 100.0) / kernel(k, 0.0);
            EXPECT_NEAR(s.st.tab.wtbl[i], expected, 2e-6 * std::fabs(expected) + 1e-9) << i;
            EXPECT_LT(s.st.tab.wtbl[i], s.st.tab.wtbl[i - 1]) << i;  // bell-shaped
            // The winv table divides by these entries, so none may reach zero.
            EXPECT_GT(s.st.tab.wtbl[i], 0.0f) << i;
        }
    }
}

TEST(KernelTables, DeapodisationAlternatesOutwardFromTheCentre) {
    Records r(128, 1.5f, 5.0f);
    r.gp.ltbl = 1000;
    State s;
    s.setup(r);
    const int32_t M02 = s.st.geo.M02;
    const pswf_struct &k = *r.gp.pswf;
    // Uses the adjusted ratio in st.geo, not the 1.5 asked for. The arithmetic runs in double and
    // is rounded to float once at the end; the exact comparison at the centre relies on that.
    const float norm = float(std::sqrt(1.570796326795 / k.C / k.lmbda) / s.st.geo.sampl);
    EXPECT_EQ(s.st.tab.winv[M02], norm);
    // The added half pixel keeps the outermost pixel inside the table. With M02 = 84, fac = 1000 /
    // 84.5 = 11.834, so pixel 1 reads entry 12 and pixel 84 reads entry 994 of 1000.
    const float fac = float(1000 / (M02 + 0.5));
    for (int32_t i = 1; i <= M02; i++) {
        const float sign = i % 2 ? -1.0f : 1.0f;
        // fac is held as float, but the product is taken in double before 0.5 is added and the sum
        // cut. Another mix of precisions could pick the neighbouring entry near a tie.
        const float expected = sign * norm / s.st.tab.wtbl[int32_t(i * double(fac) + 0.5)];
        EXPECT_EQ(s.st.tab.winv[M02 + i], expected) << i;
        EXPECT_EQ(s.st.tab.winv[M02 - i], expected) << i;
    }
    // Towards the image edge the kernel's transform falls, so its inverse grows.
    EXPECT_GT(std::fabs(s.st.tab.winv[0]), std::fabs(s.st.tab.winv[M02]));
}

TEST(KernelTables, EmptyTableGivesPlusMinusNorm) {
    Records r(64, 1.5f);
    // Without steps the table is the centre entry alone, and each winv entry divides by that 1.
    r.gp.ltbl = 0;
    State s;
    s.setup(r);
    EXPECT_EQ(s.st.tab.wtbl[0], 1.0f);
    const float norm = s.st.tab.winv[s.st.geo.M02];
    // Left of the centre k - M02 is negative and an odd distance gives -1 for % 2, which still
    // counts as true, so both sides alternate alike.
    for (int32_t k = 0; k < s.st.geo.M0; k++)
        EXPECT_EQ(s.st.tab.winv[k], (k - s.st.geo.M02) % 2 ? -norm : norm) << k;
}

TEST(Lifecycle, ExportedFunctionsUseTheModuleInstance) {
    Records r(64, 1.5f);
    int32_t imgsiz = 0;
    // Called directly and not through State, because the second set-up has to meet the first one's
    // arrays unreleased.
    recon_init(&r.gp, &r.sg, &imgsiz);
    EXPECT_TRUE(lumatra::legacy_state().ready);
    EXPECT_EQ(lumatra::legacy_state().geo.M0, imgsiz);
    // A second set-up replaces the first one's arrays (the leak checker of
    // the sanitizer build sees any that are lost).
    Records bigger(128, 1.5f);
    recon_init(&bigger.gp, &bigger.sg, &imgsiz);
    EXPECT_EQ(lumatra::legacy_state().geo.n_det, 128);
    recon_free();
    EXPECT_FALSE(lumatra::legacy_state().ready);
    EXPECT_TRUE(lumatra::legacy_state().tab.SINE.empty());
    recon_free();  // a second release does nothing
}

// What a set-up with the diagnostics switched on prints.
std::string verbose_setup(Records &r) {
    // A global switch: it must be back at 0 on return, or the set-ups of later tests would print
    // too.
    verbose = 1;
    testing::internal::CaptureStdout();
    {
        // The inner scope ends while output is still captured, so anything the release prints is
        // part of the result.
        State s;
        s.setup(r);
    }
    verbose = 0;
    return testing::internal::GetCapturedStdout();
}

TEST(Lifecycle, VerboseDumpShowsTheRecordsAsPassed) {
    Records r(64, 1.5f);
    std::strcpy(r.gp.fname, "slice_0042");
    r.gp.X0 = 0.25f;
    // The dump must show sampl=1.500000 although the set-up overwrites gp.sampl, so it has to be
    // printed before the adjusted ratio is written back.
    const std::string out = verbose_setup(r);
    // No angle at index 100 exists with geom 1: the line shows no angle.
    const std::string dump =
        "recon_init: \nSGP->n_ang=1\nSGP->n_det=64\nSGP->geom=1\nSGP->angles[100]=nan\n"
        "SGP->center=32.000000\nGP->sampl=1.500000\nGP->MaxPixSiz=1.000000\nGP->R=1.000000\n"
        "GP->X0=0.250000\nGP->Y0=0.000000\nGP->fname=slice_0042\nGP->ltbl=64\n"
        "filphase_su, pd=64, center=32.000000, pf=";
    // Only the beginning is compared; what follows pf= is left open.
    EXPECT_EQ(out.substr(0, dump.size()), dump);
}

TEST(Lifecycle, VerboseDumpShowsTheHundredthListedAngle) {
    Records r(64, 1.5f);
    // Index 100 exists only from 101 angles on, and that entry is 100 * 0.5 = 50.
    r.angles.resize(101);
    for (int k = 0; k <= 100; k++) r.angles[k] = k * 0.5f;
    r.sg.geom = 0;
    r.sg.n_ang = 101;
    r.sg.angles = r.angles.data();
    const std::string out = verbose_setup(r);
    EXPECT_NE(out.find("SGP->angles[100]=50.000000\n"), std::string::npos) << out;
}

TEST(SetupDeathTest, InvalidInputEndsWithStatus2BeforeAnyAllocation) {
    // Each row turns valid records into ones that must be refused. message is a regular expression
    // searched for in standard error, so a fragment is enough unless ^ and $ tie it to the whole
    // text.
    const struct {
        const char *what;
        void (*change)(Records &);
        const char *message;
    } cases[] = {
        {"geom 3", [](Records &r) { r.sg.geom = 3; },
         "^Illegal value for angle geometry indicator.\n$"},
        {"geom -1", [](Records &r) { r.sg.geom = -1; },
         "^Illegal value for angle geometry indicator.\n$"},
        {"no detectors", [](Records &r) { r.sg.n_det = 0; }, "n_det must lie in 1\\.\\."},
        {"negative detectors", [](Records &r) { r.sg.n_det = -5; }, "n_det must lie"},
        {"no angles", [](Records &r) { r.sg.n_ang = 0; }, "n_ang must be at least 1"},
        {"listed angles missing", [](Records &r) { r.sg.geom = 0; }, "no angle array"},
        {"zero R", [](Records &r) { r.gp.R = 0; }, "GP->R must be a positive finite"},
        {"NaN sampl", [](Records &r) { r.gp.sampl = NAN; }, "GP->sampl must be a positive"},
        {"infinite sampl", [](Records &r) { r.gp.sampl = INFINITY; }, "GP->sampl must be"},
        {"negative pixel", [](Records &r) { r.gp.MaxPixSiz = -1; }, "GP->MaxPixSiz must be"},
        {"negative ltbl", [](Records &r) { r.gp.ltbl = -1; }, "GP->ltbl must lie in 0\\.\\."},
        {"no filter", [](Records &r) { r.gp.filter = nullptr; }, "GP->filter is not set"},
        {"no kernel", [](Records &r) { r.gp.pswf = nullptr; }, "GP->pswf is not set"},
        {"empty image", [](Records &r) { r.sg.n_det = 1; r.gp.sampl = 1.0f; },
         "the image would have no pixels"},
        {"image outside the grid", [](Records &r) { r.gp.sampl = 0.4f; },
         "the image would not fit in the grid"},
        {"grid beyond 32 bits", [](Records &r) { r.gp.R = 1e7f; }, "would exceed"},
        // The largest grid admitted: its byte count does not fit an int64.
        {"grid of 2^30 a side", [](Records &r) { r.sg.n_det = 33; r.gp.sampl = 16777216.0f; },
         "recon_init: not enough memory for the reconstruction arrays"},
        // Grid values at or below -1 used to make the power-of-two search endless.
        {"huge pixel size", [](Records &r) { r.sg.n_det = 64; r.gp.sampl = 1.25f;
                                              r.gp.MaxPixSiz = 1e30f; }, "no pixels"},
        {"tiny region", [](Records &r) { r.sg.n_det = 64; r.gp.R = 1e-30f; }, "no pixels"},
        {"tiny sampl", [](Records &r) { r.sg.n_det = 64; r.gp.sampl = 1e-30f; }, "no pixels"},
        {"NaN centre", [](Records &r) { r.sg.center = NAN; }, "SGP->center must be a finite"},
        {"infinite X0", [](Records &r) { r.gp.X0 = INFINITY; }, "GP->X0 must be a finite"},
        {"NaN Y0", [](Records &r) { r.gp.Y0 = NAN; }, "GP->Y0 must be a finite"},
        // Finite records whose tables overflow single precision.
        {"huge centre", [](Records &r) { r.sg.center = 3e38f; }, "center=3e.38 makes the phase"},
        {"huge X0", [](Records &r) { r.gp.X0 = 1e36f; }, "centre-shift phase overflow"},
        {"huge Y0", [](Records &r) { r.sg.n_ang = 4; r.gp.Y0 = -1e36f; }, "centre-shift phase overflow"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so that one row's change cannot reach the next.
        Records r;
        c.change(r);
        State s;
        // The set-up runs in a child process, whose exit status and standard error are checked;
        // the parent's state stays untouched.
        EXPECT_EXIT(s.setup(r), testing::ExitedWithCode(2), c.message);
    }
}

TEST(SetupDeathTest, KernelRecordsOutsideTheDesign) {
    const struct {
        const char *what;
        void (*change)(pswf_struct &);
        const char *message;
    } cases[] = {
        {"nt 30", [](pswf_struct &k) { k.nt = 30; }, "nt must lie in 0\\.\\.28 \\(got 30\\)"},
        {"zero C", [](pswf_struct &k) { k.C = 0; }, "C and lmbda must be positive finite"},
        {"NaN lmbda", [](pswf_struct &k) { k.lmbda = NAN; }, "C and lmbda must be positive"},
        // A kernel of no width: its table spacing is infinite.
        {"tiny C", [](pswf_struct &k) { k.C = 1e-40f; }, "table spacing"},
        // int(L)+2 used to overflow; such a kernel is wider than any grid.
        {"huge C", [](pswf_struct &k) { k.C = 1e10f; }, "wider than the grid"},
        {"largest C", [](pswf_struct &k) { k.C = 3.4e38f; }, "wider than the grid"},
        {"tiny lmbda", [](pswf_struct &k) { k.lmbda = 1e-45f; }, "not finite in single precision"},
        {"zero coefficients", [](pswf_struct &k) { std::memset(k.coefs, 0, sizeof k.coefs); },
         "not finite in single precision"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Records r;
        // A copy, because pswf_db is shared and the change is made in the parent process: editing
        // the entry itself would carry over to later rows and tests.
        pswf_struct k = pswf_db[3];
        c.change(k);
        r.gp.pswf = &k;
        State s;
        EXPECT_EXIT(s.setup(r), testing::ExitedWithCode(2), c.message);
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Left out under AddressSanitizer, which reserves far more address space than the cap allows.
// 16384 detectors at a ratio of 2 need a grid of 32768 a side: 32768 * 32768 * 8 bytes = 8 GiB,
// twice the cap of 4 GiB.
TEST(SetupDeathTest, AllocationFailureEndsCleanly) {
    // With the address space capped, the 8 GiB grid cannot be had.
    Records r(16384, 2.0f);
    State s;
    // Wrapped in a lambda so that the cap is set in the child only; an ordinary process cannot
    // raise a lowered hard limit again. It also keeps the comma inside the braces away from the
    // macro's argument list.
    auto capped_setup = [&] {
        // The cast comes before the shift, since shifting a 32-bit int by 32 is undefined.
        const rlimit cap{rlim_t(1) << 32, rlim_t(1) << 32};
        setrlimit(RLIMIT_AS, &cap);
        s.setup(r);
    };
    EXPECT_EXIT(capped_setup(), testing::ExitedWithCode(2),
        "malloc error in malloc_matrix_c for 32768 row with 32768 columns.\n"
        "recon_init: not enough memory for the reconstruction arrays.\n");
}
#endif

}  // namespace

namespace {

// Turns literal text into a pattern that must match all of standard error. Unescaped, the * in
// 2*pi and the + in 3e+38 would mean repetition and the brackets in (M=4) a group; that piece
// becomes \(M=4\). The text must hold no NUL character, because strchr would find it as the
// terminator.
std::string regex_quoted(const std::string &text) {
    std::string out = "^";
    for (char c : text) {
        if (std::strchr(".[]{}()*+?^$|\\", c)) out += '\\';
        out += c;
    }
    return out + "$";
}

// The same refusal through both faces: the legacy face's callers read their
// record fields and its prefix, word for word as ever; a lumatra.h caller
// reads the names of lumatra.h and nothing of records it never saw.
TEST(SetupDeathTest, EachFaceNamesTheParametersItsCallersSet) {
    // One set-up in both notations. change edits the float records and the double parameters
    // together, so both faces are asked to refuse the same input.
    struct both {
        Records r;
        lumatra_params p;
    };
    const struct {
        const char *what;
        // Values for the constructor, enough on their own for the rows with an empty change. In
        // the kernel row 3 detectors at 1.25 give M = 4 and a ratio of 4 / 3, so L = 14 * 1.3333 /
        // pi = 5.94 cells on a grid of 4.
        int32_t n_det;
        float sampl, C;
        void (*change)(both &);
        const char *legacy;  // all of standard error
        const char *api;     // the returned message
    } cases[] = {
        {"huge centre", 1024, 1.5f, 6.0f, [](both &b) { b.r.sg.center = 3e38f; b.p.center = 3e38; },
         "recon_init: SGP->center=3e+38 makes the phase 2*pi*j*center/pdim overflow single precision.\n",
         "center=3e+38 makes the phase 2*pi*j*center/pdim overflow single precision."},
        {"huge X0", 1024, 1.5f, 6.0f, [](both &b) { b.r.gp.X0 = 1e36f; b.p.X0 = 1e36; },
         "recon_init: GP->X0=1e+36, GP->Y0=0 make the centre-shift phase overflow single precision.\n",
         "X0=1e+36, Y0=0 make the centre-shift phase overflow single precision."},
        {"no pixels", 1024, 1.5f, 6.0f, [](both &b) { b.r.gp.MaxPixSiz = 1e30f; b.p.max_pixel_size = 1e30; },
         "recon_init: the image would have no pixels (R*sampl*n_det/MaxPixSiz = 0 gives a grid "
         "of 1); raise R or n_det, or lower MaxPixSiz.\n",
         "the image would have no pixels (R*sampl*n_det/max_pixel_size = 0 gives a grid of 1); "
         "raise R or n_det, or lower max_pixel_size."},
        {"image outside the grid", 1024, 0.4f, 6.0f, [](both &) {},
         "recon_init: the image would not fit in the grid (M02=639, M=512); GP->sampl must be above "
         "M/(2M+1), and at least 1 for a meaningful image (got 0.400000).\n",
         "the image would not fit in the grid (M02=639, M=512); sampl must be above M/(2M+1), and at "
         "least 1 for a meaningful image (got 0.400000)."},
        {"kernel wider than the grid", 3, 1.25f, 7.0f, [](both &) {},
         "recon_init: the kernel's C=7 gives a kernel L=5.94178 grid cells wide, wider than the grid "
         "(M=4).\n",
         "kernel_c=7 gives a kernel L=5.94178 grid cells wide, wider than the grid (M=4)."},
        {"angle layout", 1024, 1.5f, 6.0f, [](both &b) { b.r.sg.geom = 3; b.p.angle_layout = 3; },
         "Illegal value for angle geometry indicator.\n",
         "angle_layout must be 0 (listed), 1 (180 degrees) or 2 (360 degrees), got 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        both b{Records(c.n_det, c.sampl, c.C), {}};
        // The defaults go in first, then the values shared with the records, and change(b) last;
        // in another order the row's edit would be overwritten.
        lumatra_params_default(&b.p);
        b.p.mode = LUMATRA_MODE_FAITHFUL;
        b.p.n_ang = b.r.sg.n_ang;
        b.p.n_det = b.r.sg.n_det;
        b.p.center = b.r.sg.center;
        b.p.sampl = b.r.gp.sampl;
        b.p.kernel_c = c.C;
        b.p.ltbl = b.r.gp.ltbl;
        std::strcpy(b.p.filter, "shlo");
        c.change(b);
        lumatra_error err{};
        // Here a refusal comes back as a code with the text in err, so it can be checked in this
        // process; the legacy face exits and needs the child process below.
        EXPECT_EQ(lumatra_plan_estimate(&b.p, nullptr, &err), LUMATRA_ERR_ARGUMENT);
        EXPECT_STREQ(err.message, c.api);
        State s;
        EXPECT_EXIT(s.setup(b.r), testing::ExitedWithCode(2), regex_quoted(c.legacy));
    }
}

}  // namespace
