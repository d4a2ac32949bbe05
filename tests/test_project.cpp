// Forward projection and back-projection of lumatra.h: the adjoint identity,
// where a point projects, exact line integrals of a phantom, pairs without
// crosstalk, the same bits at any thread count, and refused input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "lumatra.h"
#include "phantom.h"
#include "isa.h"
#include "project.h"
#include "tv.h"

namespace {

namespace ph = lumatra::phantom;

struct Geometry {
    const char *what;
    int32_t N, n_det, n_ang;
    double center;  // NaN: the default
    int32_t layout;
};

// The parameters of a plan for projection (fast planning: these tests
// compare values, not speed).
lumatra_params params_for(const Geometry &g, int32_t threads, int64_t memory_limit = 0) {
    lumatra_params p;
    lumatra_params_default(&p);
    p.n_ang = g.n_ang;
    p.n_det = g.n_det;
    p.center = g.center;
    p.image_size = g.N;
    p.angle_layout = g.layout;
    p.threads = threads;
    p.planning = LUMATRA_PLAN_ESTIMATE;
    p.memory_limit = memory_limit;
    return p;
}

struct Plan {
    lumatra_plan *plan = nullptr;
    std::vector<double> angles;
    Plan(const Geometry &g, int32_t threads = 0, const std::vector<double> *listed = nullptr,
         int64_t memory_limit = 0) {
        lumatra_params p = params_for(g, threads, memory_limit);
        if (listed) {
            angles = *listed;
            p.angle_layout = LUMATRA_ANGLES_LISTED;
            p.angle_unit = LUMATRA_RADIANS;
            p.angles = angles.data();
        }
        lumatra_error err{};
        EXPECT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_OK) << err.message;
    }
    ~Plan() { lumatra_plan_destroy(plan); }
};

std::vector<float> project(const Plan &p, const Geometry &g, const std::vector<float> &x, int32_t n) {
    std::vector<float> s(std::size_t(n) * g.n_ang * g.n_det, -7.0f);
    lumatra_error err{};
    EXPECT_EQ(lumatra_project(p.plan, x.data(), n, s.data(), &err), LUMATRA_OK) << err.message;
    return s;
}

std::vector<float> backproject(const Plan &p, const Geometry &g, const std::vector<float> &s,
                               int32_t n) {
    std::vector<float> x(std::size_t(n) * g.N * g.N, -7.0f);
    lumatra_error err{};
    EXPECT_EQ(lumatra_backproject(p.plan, s.data(), n, x.data(), &err), LUMATRA_OK) << err.message;
    return x;
}

std::vector<float> uniform(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v) x = u(rng);
    return v;
}

double dot(const std::vector<float> &a, const std::vector<float> &b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); i++) s += double(a[i]) * double(b[i]);
    return s;
}

// The RMS of a[offset ..] - b over b's length (of a itself, b empty).
double rms_difference(const std::vector<float> &a, std::size_t offset, const std::vector<float> &b) {
    const std::size_t n = b.empty() ? a.size() : b.size();
    double s = 0;
    for (std::size_t i = 0; i < n; i++) {
        const double d = double(a[offset + i]) - (b.empty() ? 0.0 : double(b[i]));
        s += d * d;
    }
    return std::sqrt(s / double(n));
}

const Geometry kGeometries[] = {
    {"square, default axis", 64, 64, 45, NAN, LUMATRA_ANGLES_180},
    {"odd side, half-element axis", 65, 65, 33, 32.5, LUMATRA_ANGLES_180},
    {"wider detector, fractional axis off centre", 48, 80, 20, 43.3, LUMATRA_ANGLES_180},
    {"narrower detector", 96, 64, 30, 31.0, LUMATRA_ANGLES_180},
    {"over 360 degrees", 40, 40, 36, 19.75, LUMATRA_ANGLES_360},
    {"one angle", 32, 32, 1, NAN, LUMATRA_ANGLES_180},
};

class Projection : public ::testing::TestWithParam<Geometry> {};

TEST_P(Projection, BackProjectionIsTheAdjoint) {
    // Positive x and y, so that neither inner product is a small difference
    // of large terms; three slices: one pair and one alone.
    const Geometry g = GetParam();
    const Plan p(g);
    ASSERT_TRUE(p.plan);
    const int32_t n = 3;
    const auto x = uniform(std::size_t(n) * g.N * g.N, 1);
    const auto y = uniform(std::size_t(n) * g.n_ang * g.n_det, 2);
    const double px_y = dot(project(p, g, x, n), y), x_pty = dot(x, backproject(p, g, y, n));
    EXPECT_NEAR(px_y / x_pty, 1.0, 1e-4);
}

TEST_P(Projection, PairedSlicesDoNotCrossTalk) {
    // Each of a pair projects (and back-projects) as it does alone; a wrong
    // split of the complex problem mixes in the partner at full scale.
    const Geometry g = GetParam();
    const Plan p(g);
    ASSERT_TRUE(p.plan);
    const std::size_t img = std::size_t(g.N) * g.N, sino = std::size_t(g.n_ang) * g.n_det;
    const auto x = uniform(2 * img, 3), y = uniform(2 * sino, 4);
    const auto s = project(p, g, x, 2), b = backproject(p, g, y, 2);
    for (int32_t k = 0; k < 2; k++) {
        const std::vector<float> xk(x.begin() + k * img, x.begin() + (k + 1) * img);
        const std::vector<float> yk(y.begin() + k * sino, y.begin() + (k + 1) * sino);
        const auto sk = project(p, g, xk, 1), bk = backproject(p, g, yk, 1);
        // Float rounding alone leaves differences of about 1e-7 of the
        // values' RMS; towards the slice's corners the deapodisation
        // amplifies the grid's rounding a hundredfold, so the slices are
        // compared on the disc the reconstruction is defined on.
        EXPECT_LT(rms_difference(s, k * sino, sk), 1e-5 * rms_difference(sk, 0, {}));
        std::vector<float> disc_b, disc_bk;
        for (int32_t i = 0; i < g.N; i++)
            for (int32_t j = 0; j < g.N; j++) {
                const double a = i - g.N / 2, c = j - g.N / 2;
                if (a * a + c * c > (g.N / 2.0 - 1) * (g.N / 2.0 - 1)) continue;
                disc_b.push_back(b[k * img + std::size_t(i) * g.N + j]);
                disc_bk.push_back(bk[std::size_t(i) * g.N + j]);
            }
        EXPECT_LT(rms_difference(disc_b, 0, disc_bk), 1e-5 * rms_difference(disc_bk, 0, {}));
    }
}

TEST_P(Projection, SameBitsAtAnyThreadCount) {
    const Geometry g = GetParam();
    const int32_t n = 5;  // two pairs and one alone
    const auto x = uniform(std::size_t(n) * g.N * g.N, 5);
    const auto y = uniform(std::size_t(n) * g.n_ang * g.n_det, 6);
    std::vector<float> s1, b1;
    for (int32_t threads : {1, 2, 3, 8}) {
        const Plan p(g, threads);
        ASSERT_TRUE(p.plan);
        const auto s = project(p, g, x, n), b = backproject(p, g, y, n);
        if (threads == 1) {
            s1 = s;
            b1 = b;
            continue;
        }
        EXPECT_EQ(std::memcmp(s.data(), s1.data(), sizeof(float) * s.size()), 0) << threads;
        EXPECT_EQ(std::memcmp(b.data(), b1.data(), sizeof(float) * b.size()), 0) << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, Projection, ::testing::ValuesIn(kGeometries),
                         [](const ::testing::TestParamInfo<Geometry> &i) {
                             return "g" + std::to_string(i.index);
                         });

TEST(ProjectionPaths, EveryInstructionSetGivesTheSameBits) {
    // The interpolation and the spreading have a baseline path and vector
    // paths (a footprint and its mirror from one read of the footprint
    // table, columns and rows walked by pointer unless they wrap); they must make the
    // same bits. Few views, so that the projector keeps its table (the
    // vector paths need it); the sides put footprints on the grid's edges
    // (taken cell by cell) and wrap their rows; three threads split the
    // spreading into bands that cut footprints.
    const Geometry cases[] = {
        {"square, default axis", 64, 64, 6, NAN, LUMATRA_ANGLES_180},
        {"odd side, half-element axis", 65, 65, 5, 32.5, LUMATRA_ANGLES_180},
        {"wider detector, fractional axis off centre", 48, 80, 4, 43.3, LUMATRA_ANGLES_180},
        {"over 360 degrees", 40, 40, 7, 19.75, LUMATRA_ANGLES_360},
        {"one angle", 32, 32, 1, NAN, LUMATRA_ANGLES_180},
        // 90 degrees among the angles: its line runs along a row of the
        // grid out to the first and last columns.
        {"the line along a row to the grid's edges", 128, 128, 16, NAN, LUMATRA_ANGLES_180},
    };
    for (const auto &g : cases) {
        SCOPED_TRACE(g.what);
        const int32_t n = 3;  // a pair and one alone
        const auto x = uniform(std::size_t(n) * g.N * g.N, 7);
        const auto y = uniform(std::size_t(n) * g.n_ang * g.n_det, 8);
        for (int32_t threads : {1, 3}) {
            const Plan p(g, threads);
            ASSERT_TRUE(p.plan);
            ASSERT_TRUE(lumatra::set_instruction_set(lumatra::instruction_set::baseline));
            const auto s0 = project(p, g, x, n), b0 = backproject(p, g, y, n);
            for (const auto isa : {lumatra::instruction_set::avx2, lumatra::instruction_set::best}) {
                if (!lumatra::set_instruction_set(isa)) continue;
                const auto s = project(p, g, x, n), b = backproject(p, g, y, n);
                EXPECT_EQ(std::memcmp(s.data(), s0.data(), sizeof(float) * s.size()), 0)
                    << "projection, instruction set " << int(isa) << ", threads " << threads;
                EXPECT_EQ(std::memcmp(b.data(), b0.data(), sizeof(float) * b.size()), 0)
                    << "back-projection, instruction set " << int(isa) << ", threads " << threads;
            }
            lumatra::set_instruction_set(lumatra::instruction_set::best);
        }
    }
}

TEST(ProjectionGeometry, APointProjectsOntoItsElementAtEveryAngle) {
    // One pixel at row i, column k (a = i - N/2 down, b = k - N/2 right)
    // projects onto m0 = center + b cos(theta) - a sin(theta), as the
    // reconstruction's frame has it (docs/geometry.md); a band-limited point
    // gives sinc(m - m0) on the elements round it. An axis half an element
    // off, a turned or mirrored frame or a wrong angle all move m0 by half an
    // element or more, where sinc differs by 0.36.
    const struct {
        double center;
        int32_t i, k;
    } cases[] = {{64.0, 40, 90}, {64.5, 40, 90}, {63.5, 100, 20}, {70.25, 64, 64}};
    std::vector<double> theta;
    for (int32_t n = 0; n < 48; n++) theta.push_back(n * 2 * M_PI / 48 + 0.01);
    theta.push_back(0.0);
    theta.push_back(M_PI / 2);
    for (const auto &c : cases) {
        SCOPED_TRACE("center " + std::to_string(c.center) + ", pixel " + std::to_string(c.i) +
                     "," + std::to_string(c.k));
        const Geometry g{"point", 128, 128, int32_t(theta.size()), c.center, LUMATRA_ANGLES_LISTED};
        const Plan p(g, 0, &theta);
        ASSERT_TRUE(p.plan);
        std::vector<float> x(std::size_t(g.N) * g.N, 0.0f);
        x[std::size_t(c.i) * g.N + c.k] = 1.0f;
        const auto s = project(p, g, x, 1);
        const double a = c.i - g.N / 2, b = c.k - g.N / 2;
        for (int32_t n = 0; n < g.n_ang; n++) {
            const double m0 = c.center + b * std::cos(theta[n]) - a * std::sin(theta[n]);
            double worst = 0;
            for (int32_t m = int32_t(std::floor(m0)) - 3; m <= int32_t(std::floor(m0)) + 4; m++) {
                const double d = m - m0;
                const double expect = std::fabs(d) < 1e-9 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
                worst = std::fmax(worst, std::fabs(s[std::size_t(n) * g.n_det + m] - expect));
            }
            EXPECT_LT(worst, 0.03) << "angle " << theta[n];
        }
    }
}

// The phantom module's frame is the conventional one turned a quarter.
std::vector<float> exact_sinogram(const ph::phantom_t &p, int32_t n_ang, int32_t n_det, double center) {
    std::vector<float> s(std::size_t(n_ang) * n_det);
    std::vector<float *> rows;
    std::vector<double> deg;
    for (int32_t k = 0; k < n_ang; k++) {
        deg.push_back(k * 180.0 / n_ang + 90.0);
        rows.push_back(&s[std::size_t(k) * n_det]);
    }
    ph::sinogram(p, deg, n_det, center, 1, rows.data());
    return s;
}

std::vector<float> raster(const ph::phantom_t &p, int32_t N) {
    return ph::raster_conventional(p, N, 4);
}

TEST(ProjectionAccuracy, ARasterProjectsNearItsPhantomsLineIntegrals) {
    // The raster holds each pixel's mean density; its projection differs
    // from the exact line integrals by what the raster lost (about 0.7% of
    // the largest integral here, scikit-image's radon of the same raster
    // 0.8%, tests/python's comparison). A raster turned upside down, or
    // projected half an element off, is several times further away.
    const int32_t N = 128, n_ang = 90;
    const double center = 64.0;
    const ph::phantom_t phantoms[] = {ph::shepp_logan(0.45 * N), ph::asymmetric(0.45 * N)};
    for (const auto &phm : phantoms) {
        const auto exact = exact_sinogram(phm, n_ang, N, center);
        const auto img = raster(phm, N);
        const Geometry g{"phantom", N, N, n_ang, center, LUMATRA_ANGLES_180};
        const Plan p(g);
        ASSERT_TRUE(p.plan);
        double peak = 0;
        for (float v : exact) peak = std::fmax(peak, std::fabs(v));
        auto rms = [&](const std::vector<float> &s) {
            double se = 0;
            for (std::size_t i = 0; i < s.size(); i++) se += (s[i] - exact[i]) * (s[i] - exact[i]);
            return std::sqrt(se / s.size()) / peak;
        };
        const double err = rms(project(p, g, img, 1));
        EXPECT_LT(err, 0.012);
        std::vector<float> flipped(img.size());
        for (int32_t j = 0; j < N; j++)
            std::memcpy(&flipped[std::size_t(j) * N], &img[std::size_t(N - 1 - j) * N], sizeof(float) * N);
        EXPECT_GT(rms(project(p, g, flipped, 1)), 3 * err);
        const Geometry off{"off", N, N, n_ang, center + 0.5, LUMATRA_ANGLES_180};
        const Plan q(off);
        EXPECT_GT(rms(project(q, off, img, 1)), 2 * err);
    }
}

TEST(ProjectionAccuracy, TheReconstructionOfAProjectionIsTheSlice) {
    // Projection and reconstruction share their frame: an error in either's
    // axis or orientation leaves a shifted or turned slice.
    const int32_t N = 128, n_ang = 180;
    const auto img = raster(ph::asymmetric(0.45 * N), N);
    for (double center : {64.0, 63.5}) {
        SCOPED_TRACE(center);
        const Geometry g{"round trip", N, N, n_ang, center, LUMATRA_ANGLES_180};
        const Plan p(g);
        ASSERT_TRUE(p.plan);
        const auto s = project(p, g, img, 1);
        std::vector<float> back(img.size());
        lumatra_error err{};
        ASSERT_EQ(lumatra_reconstruct(p.plan, s.data(), 1, back.data(), nullptr, nullptr, &err),
                  LUMATRA_OK)
            << err.message;
        double se = 0;
        long n = 0;
        for (int32_t j = 0; j < N; j++)
            for (int32_t k = 0; k < N; k++) {
                const double a = j - N / 2, b = k - N / 2;
                if (a * a + b * b > 60.0 * 60.0) continue;
                const double d = back[std::size_t(j) * N + k] - img[std::size_t(j) * N + k];
                se += d * d;
                n++;
            }
        EXPECT_LT(std::sqrt(se / n), 0.03);  // densities 0 .. 1
    }
}

TEST(ProjectionMemory, LeftOverPairsRunOneAfterAnotherWhereTheirWorkersDoNotFit) {
    // Three pairs on four threads take a worker each; under a limit with room
    // for one worker they run one after another on it instead of failing,
    // with the bits of one thread.
    const Geometry g{"memory", 64, 64, 45, NAN, LUMATRA_ANGLES_180};
    const int32_t n = 6;
    const auto x = uniform(std::size_t(n) * g.N * g.N, 9);
    const auto fits = [&](int64_t limit, int32_t threads, int32_t slices) {
        const lumatra_params p = params_for(g, threads, limit);
        lumatra_plan *plan = nullptr;
        if (lumatra_plan_create(&p, &plan, nullptr) != LUMATRA_OK) return false;
        std::vector<float> s(std::size_t(slices) * g.n_ang * g.n_det);
        const bool ok = lumatra_project(plan, x.data(), slices, s.data(), nullptr) == LUMATRA_OK;
        lumatra_plan_destroy(plan);
        return ok;
    };
    // The least limit (to 1 %) at which one pair projects on one thread.
    int64_t lo = 1 << 16, hi = int64_t(1) << 34;
    ASSERT_TRUE(fits(hi, 1, 2));
    while (double(hi - lo) > 0.01 * double(lo)) {
        const int64_t mid = lo + (hi - lo) / 2;
        (fits(mid, 1, 2) ? hi : lo) = mid;
    }
    const int64_t limit = hi + hi / 5;
    ASSERT_FALSE(fits(limit, 3, 6)) << "three workers fit the limit: no fallback to see";
    const Plan one(g, 1), four(g, 4, nullptr, limit);
    ASSERT_TRUE(four.plan);
    const auto want = project(one, g, x, n), got = project(four, g, x, n);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * want.size()), 0);
}

TEST(ProjectionErrors, BadCallsAreRefusedAndWriteNothing) {
    const Geometry g{"errors", 32, 32, 10, NAN, LUMATRA_ANGLES_180};
    const Plan p(g);
    ASSERT_TRUE(p.plan);
    std::vector<float> x(2 * 32 * 32, 1.0f), s(2 * 10 * 32, 1.0f);
    std::vector<float> bad_x = x, bad_s = s;
    bad_x[32 * 32 + 17] = NAN;
    bad_s[10 * 32 + 5] = INFINITY;
    lumatra_params faithful;
    lumatra_params_default(&faithful);
    faithful.mode = LUMATRA_MODE_FAITHFUL;
    faithful.n_ang = 10;
    faithful.n_det = 32;
    faithful.planning = LUMATRA_PLAN_ESTIMATE;
    lumatra_plan *fp = nullptr;
    lumatra_error err{};
    ASSERT_EQ(lumatra_plan_create(&faithful, &fp, &err), LUMATRA_OK) << err.message;
    lumatra_params native = faithful;
    native.mode = LUMATRA_MODE_ACCURATE;
    native.image_grid = LUMATRA_GRID_NATIVE;
    lumatra_plan *np = nullptr;
    ASSERT_EQ(lumatra_plan_create(&native, &np, &err), LUMATRA_OK) << err.message;
    const struct {
        const char *what;
        bool forward;
        lumatra_plan *plan;
        const float *in;
        int32_t n;
        int32_t code;
    } cases[] = {
        {"null plan", true, nullptr, x.data(), 2, LUMATRA_ERR_PLAN},
        {"null input", true, p.plan, nullptr, 2, LUMATRA_ERR_ARGUMENT},
        {"no slices", false, p.plan, s.data(), 0, LUMATRA_ERR_ARGUMENT},
        {"NaN in the second slice", true, p.plan, bad_x.data(), 2, LUMATRA_ERR_DATA},
        {"infinity in the second sinogram", false, p.plan, bad_s.data(), 2, LUMATRA_ERR_DATA},
        {"faithful plan", true, fp, x.data(), 1, LUMATRA_ERR_ARGUMENT},
        {"native grid", false, np, s.data(), 1, LUMATRA_ERR_ARGUMENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> out(4096, 42.0f);
        lumatra_error e{};
        const int32_t rc = c.forward ? lumatra_project(c.plan, c.in, c.n, out.data(), &e)
                                     : lumatra_backproject(c.plan, c.in, c.n, out.data(), &e);
        EXPECT_EQ(rc, c.code) << e.message;
        EXPECT_EQ(e.code, c.code);
        EXPECT_GT(std::strlen(e.message), 10u);
        for (float v : out) ASSERT_EQ(v, 42.0f);
    }
    EXPECT_EQ(lumatra_project(p.plan, x.data(), 1, nullptr, &err), LUMATRA_ERR_ARGUMENT);
    lumatra_plan_destroy(fp);
    lumatra_plan_destroy(np);
}

// Finite input whose result overflows single precision inside the
// transforms is refused as a reconstruction refuses it, naming the pair,
// instead of a success full of infinities; values just short of it pass.
TEST(ProjectionErrors, ResultsThatOverflowAreRefused) {
    const Geometry g{"overflow", 256, 256, 24, NAN, LUMATRA_ANGLES_180};
    const Plan p(g, 2);
    ASSERT_TRUE(p.plan);
    const std::size_t slice = 256 * 256, sino = 24 * 256;
    auto square = [&](float v, int32_t n, int32_t which) {
        std::vector<float> x(std::size_t(n) * slice, 0.5f);
        for (int32_t r = 96; r < 160; r++)
            for (int32_t c = 96; c < 160; c++) x[std::size_t(which) * slice + r * 256 + c] = v;
        return x;
    };
    const struct {
        const char *what;
        bool forward;
        std::vector<float> in;
        int32_t n;
        const char *names;  // the pair named, or null for a success
    } cases[] = {
        {"a square of 3e35", true, square(3e35f, 1, 0), 1, "slices 0-0"},
        {"1e36 everywhere", true, std::vector<float>(slice, 1e36f), 1, "slices 0-0"},
        {"only the third slice", true, square(3e35f, 3, 2), 3, "slices 2-2"},
        {"sinograms of 3e37", false, std::vector<float>(2 * sino, 3e37f), 2, "sinograms 0-1"},
        {"a square of 1e28", true, square(1e28f, 2, 1), 2, nullptr},
        {"sinograms of 1e28", false, std::vector<float>(sino, 1e28f), 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> out(std::size_t(c.n) * (c.forward ? sino : slice));
        lumatra_error e{};
        const int32_t rc = c.forward ? lumatra_project(p.plan, c.in.data(), c.n, out.data(), &e)
                                     : lumatra_backproject(p.plan, c.in.data(), c.n, out.data(), &e);
        if (!c.names) {
            EXPECT_EQ(rc, LUMATRA_OK) << e.message;
            for (float v : out) ASSERT_TRUE(std::isfinite(v));
            continue;
        }
        EXPECT_EQ(rc, LUMATRA_ERR_DATA) << e.message;
        EXPECT_NE(std::strstr(e.message, c.names), nullptr) << e.message;
        EXPECT_NE(std::strstr(e.message, "overflow single precision"), nullptr) << e.message;
    }
}

}  // namespace

namespace {

// A step whose result overflows (or whose input was not finite) is a
// failure naming the slice, not a success with infinities in the state.
TEST(TvStep, AResultThatOverflowsIsRefused) {
    const Geometry g{"tv overflow", 16, 16, 8, NAN, LUMATRA_ANGLES_180};
    const Plan p(g, 1);
    ASSERT_TRUE(p.plan);
    const std::size_t len = 2 * 16 * 16;
    const float mu[2] = {0.1f, 0.1f};
    const struct {
        const char *what;
        float x, grad, tau;
        std::size_t bad_at;  // where x is set to `x` (elsewhere 1)
        int32_t code;
        const char *slice;
    } cases[] = {
        {"xbar = 2 x - x of 3e38", 3e38f, 0.0f, 1.0f, 300, LUMATRA_ERR_DATA, "slice 1"},
        {"a NaN in x", NAN, 0.0f, 0.5f, 5, LUMATRA_ERR_DATA, "slice 0"},
        {"large but inside the range", 1e37f, 0.0f, 1.0f, 300, LUMATRA_OK, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x(len, 1.0f), xbar(len, 1.0f), qx(len, 0.0f), qy(len, 0.0f),
            grad(len, c.grad);
        x[c.bad_at] = c.x;
        lumatra_error e{};
        const int32_t rc = lumatra_tv_step(p.plan, 2, x.data(), xbar.data(), qx.data(), qy.data(),
                                           grad.data(), mu, 0.2f, c.tau, 0, &e);
        EXPECT_EQ(rc, c.code) << e.message;
        if (c.slice) {
            EXPECT_NE(std::strstr(e.message, c.slice), nullptr) << e.message;
        }
    }
}

TEST(TvStep, SameBitsAtAnyThreadCountAndRefusesABadWeight) {
    const Geometry g{"tv", 40, 40, 10, NAN, LUMATRA_ANGLES_180};
    const int32_t n = 3;
    const std::size_t len = std::size_t(n) * 40 * 40;
    std::vector<std::vector<float>> first;
    for (int32_t threads : {1, 4}) {
        const Plan p(g, threads);
        ASSERT_TRUE(p.plan);
        std::vector<std::vector<float>> a;
        for (unsigned s = 0; s < 5; s++) {
            auto v = uniform(len, 20 + s);
            for (float &x : v) x -= 0.5f;
            a.push_back(v);
        }
        const float mu[3] = {0.5f, 0.1f, 2.0f};
        lumatra_error err{};
        for (int32_t step = 0; step < 3; step++)
            ASSERT_EQ(lumatra_tv_step(p.plan, n, a[0].data(), a[1].data(), a[2].data(), a[3].data(),
                                      a[4].data(), mu, 0.3f, 0.3f, 1, &err),
                      LUMATRA_OK)
                << err.message;
        for (float v : a[0]) ASSERT_GE(v, 0.0f);
        if (first.empty()) {
            first = a;
            const float bad[3] = {0.5f, 0.0f, 1.0f};
            EXPECT_EQ(lumatra_tv_step(p.plan, n, a[0].data(), a[1].data(), a[2].data(), a[3].data(),
                                      a[4].data(), bad, 0.3f, 0.3f, 1, &err),
                      LUMATRA_ERR_ARGUMENT);
            EXPECT_NE(std::strstr(err.message, "mu[1]"), nullptr) << err.message;
            EXPECT_EQ(a[0], first[0]);  // untouched by the refused call
            continue;
        }
        for (int32_t k = 0; k < 4; k++)
            EXPECT_EQ(std::memcmp(a[k].data(), first[k].data(), sizeof(float) * len), 0) << k;
    }
}

}  // namespace
