// The accurate mode of lumatra.h on exact projections of ellipse phantoms:
// density scale (offset and slope), a constant object, where a point lands
// on the conventional grid, and the same bits at any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "engine.h"
#include "lumatra.h"
#include "phantom.h"

namespace {

namespace ph = lumatra::phantom;

// The conventional grid: pixel 1, the axis on pixel (N/2, N/2), x along the
// columns and y up the rows, the projection at theta seeing
// m - center = x cos(theta) + y sin(theta) (the phantom module measures its
// detector coordinate a quarter turn further on).
struct Scan {
    int32_t n_det, n_ang;
    double center;
    std::vector<double> theta;  // radians
    std::vector<float> sino;

    Scan(const ph::phantom_t &p, int32_t n_det_, int32_t n_ang_, double center_)
        : n_det(n_det_), n_ang(n_ang_), center(center_) {
        sino.assign(std::size_t(n_ang) * n_det, 0.0f);
        std::vector<float *> rows;
        std::vector<double> deg;
        for (int32_t k = 0; k < n_ang; k++) {
            theta.push_back(k * M_PI / n_ang);
            deg.push_back(k * 180.0 / n_ang + 90.0);
            rows.push_back(&sino[std::size_t(k) * n_det]);
        }
        ph::sinogram(p, deg, n_det, center, 1, rows.data());
    }
};

lumatra_params accurate(const Scan &s, int32_t threads = 0) {
    lumatra_params p;
    lumatra_params_default(&p);
    p.n_ang = s.n_ang;
    p.n_det = s.n_det;
    p.center = s.center;
    p.threads = threads;
    p.planning = LUMATRA_PLAN_ESTIMATE;
    return p;
}

std::vector<float> reconstruct(const lumatra_params &p, const std::vector<float> &sino, int32_t n,
                               int32_t *side) {
    lumatra_plan *plan = nullptr;
    lumatra_error err{};
    EXPECT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_OK) << err.message;
    if (!plan) return {};
    *side = lumatra_plan_image_side(plan);
    std::vector<float> out(std::size_t(n) * *side * *side);
    EXPECT_EQ(lumatra_reconstruct(plan, sino.data(), n, out.data(), nullptr, nullptr, &err),
              LUMATRA_OK)
        << err.message;
    lumatra_plan_destroy(plan);
    return out;
}

// The phantom's mean density over each pixel of the conventional grid.
std::vector<float> raster(const ph::phantom_t &p, int32_t N) {
    return ph::raster_conventional(p, N, 4);
}

struct Fit {
    double rmse, offset, slope;
};

// Inside the reconstruction disc: error, mean error, and the slope of the
// slice against the phantom.
Fit fit(const std::vector<float> &img, const std::vector<float> &ref, int32_t N) {
    double se = 0, e = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    long n = 0;
    for (int32_t j = 0; j < N; j++)
        for (int32_t k = 0; k < N; k++) {
            const double a = j - N / 2, b = k - N / 2;
            if (a * a + b * b >= (N / 2.0 - 1) * (N / 2.0 - 1)) continue;
            const double x = ref[std::size_t(j) * N + k], y = img[std::size_t(j) * N + k];
            se += (y - x) * (y - x);
            e += y - x;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
            n++;
        }
    return {std::sqrt(se / n), e / n, (n * sxy - sx * sy) / (n * sxx - sx * sx)};
}

TEST(AccurateMode, DensityScaleOnThePhantoms) {
    // Bounds about twice what the mode reaches here (scikit-image's iradon
    // gives 0.023 and 0.012 on the same data), and at least a flipped slice
    // away from a wrong orientation.
    const struct {
        const char *what;
        ph::phantom_t p;
        double rmse, slope;  // the small features of Shepp-Logan lose more to the
                             // apodisation at this size: 0.98
    } cases[] = {{"Shepp-Logan", ph::shepp_logan(0.45 * 256), 0.03, 0.03},
                 {"asymmetric", ph::asymmetric(0.45 * 256), 0.02, 0.01}};
    for (const char *filter : {"sinc2", "pixelmean"})
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << filter << " " << c.what);
        const Scan s(c.p, 256, 256, 128.0);
        int32_t N = 0;
        lumatra_params p = accurate(s);
        std::strcpy(p.filter, filter);
        const auto img = reconstruct(p, s.sino, 1, &N);
        ASSERT_EQ(N, 256);
        const auto ref = raster(c.p, N);
        const Fit f = fit(img, ref, N);
        EXPECT_LT(f.rmse, c.rmse);
        EXPECT_LT(std::fabs(f.offset), 0.002);
        EXPECT_NEAR(f.slope, 1.0, c.slope);
        // The same slice turned upside down must fail the bound.
        std::vector<float> flipped(img.size());
        for (int32_t j = 0; j < N; j++)
            std::memcpy(&flipped[std::size_t(j) * N], &img[std::size_t(N - 1 - j) * N],
                        sizeof(float) * N);
        EXPECT_GT(fit(flipped, ref, N).rmse, 2 * c.rmse);
    }
}

TEST(AccurateMode, AConstantObjectReconstructsToItsConstant) {
    // A disc of density 1 filling 90% of the detector, off the axis by a
    // fraction of an element: inside, away from the rim, the value is 1.
    const ph::phantom_t disc = {{0.0, 0.0, 0.45 * 200, 0.45 * 200, 0.0, 1.0}};
    const Scan s(disc, 200, 240, 100.3);
    int32_t N = 0;
    const auto img = reconstruct(accurate(s), s.sino, 1, &N);
    double sum = 0, worst = 0;
    long n = 0;
    for (int32_t j = 0; j < N; j++)
        for (int32_t k = 0; k < N; k++) {
            const double a = j - N / 2, b = k - N / 2;
            if (a * a + b * b > 70.0 * 70.0) continue;
            const double v = img[std::size_t(j) * N + k];
            sum += v;
            worst = std::max(worst, std::fabs(v - 1.0));
            n++;
        }
    EXPECT_NEAR(sum / n, 1.0, 0.002);
    EXPECT_LT(worst, 0.02);
}

TEST(AccurateMode, APointLandsWhereTheConventionalGridPutsIt) {
    // x to the right of the axis, y up: row N/2 - y, column N/2 + x; with the
    // axis at a fractional element and an odd detector.
    const struct {
        double x, y, center;
        int32_t n_det;
    } cases[] = {{20, 35, 64.0, 128}, {-30, 12, 63.5, 128}, {10, -25, 60.25, 121}};
    for (const char *filter : {"sinc2", "pixelmean"})
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << filter << " " << c.x);
        const ph::phantom_t spot = {{c.x, c.y, 1.5, 1.5, 0.0, 1.0}};
        const Scan s(spot, c.n_det, 180, c.center);
        int32_t N = 0;
        lumatra_params p = accurate(s);
        std::strcpy(p.filter, filter);
        const auto img = reconstruct(p, s.sino, 1, &N);
        ASSERT_EQ(N, c.n_det);
        std::size_t best = 0;
        for (std::size_t i = 1; i < img.size(); i++)
            if (img[i] > img[best]) best = i;
        EXPECT_EQ(int32_t(best / N), N / 2 - int32_t(c.y));
        EXPECT_EQ(int32_t(best % N), N / 2 + int32_t(c.x));
    }
}

// The volume scheduler lays pairs out by their count against the threads:
// whole rounds of a pair per thread, pairs left over on teams in one or
// several rounds (teams of unequal size too), those teams turning into
// single workers, more threads than pairs, a last pair of one slice. Each
// layout must give every slice the bits of one thread, in its own place
// (each slice's sinogram differs), also when one plan's workers are reused
// from layout to layout.
TEST(AccurateMode, SameBitsInEveryVolumeLayout) {
    const Scan s(ph::asymmetric(0.45 * 96), 96, 100, 47.5);
    const int32_t most = 29;
    std::vector<float> volume;
    for (int32_t k = 0; k < most; k++)
        for (float v : s.sino) volume.push_back(v * (1.0f + 0.01f * float(k)));
    // threads 4: 8 = one whole round, 10 = a pair on all four then whole pairs;
    // 8: 21 = whole round, teams of 8 then of 4, then whole pairs, last pair one
    // slice; 6: 9 = teams in two rounds and no whole pairs; 5: 14 = teams of 3
    // and 2; 7: 29 = two whole rounds after a pair on all seven.
    const int32_t counts[] = {8, 10, 21, 9, 14, 29, 1};
    std::vector<std::vector<float>> want;
    for (int32_t threads : {1, 4, 5, 6, 7, 8}) {
        SCOPED_TRACE(threads);
        const lumatra_params p = accurate(s, threads);
        lumatra_plan *plan = nullptr;
        lumatra_error err{};
        ASSERT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_OK)
            << err.message;
        const std::size_t side = std::size_t(lumatra_plan_image_side(plan));
        for (std::size_t c = 0; c < std::size(counts); c++) {
            SCOPED_TRACE(counts[c]);
            std::vector<float> out(std::size_t(counts[c]) * side * side);
            ASSERT_EQ(lumatra_reconstruct(plan, volume.data(), counts[c], out.data(), nullptr,
                                          nullptr, &err),
                      LUMATRA_OK)
                << err.message;
            if (threads == 1) want.push_back(out);
            else EXPECT_EQ(std::memcmp(out.data(), want[c].data(), out.size() * sizeof(float)), 0);
        }
        lumatra_plan_destroy(plan);
    }
}

// Slices moved by their own axis shifts (lumatra_reconstruct_shifted): a
// pair's two slices moved apart, a pair not moved, a last slice alone; the
// same bits at any thread count, and the unmoved pair the bits of the call
// without shifts. (The Python tests hold the moved slices to plans made at
// those axes.)
TEST(AccurateMode, AxisShiftsKeepTheSameBitsAtAnyThreadCount) {
    const Scan s(ph::asymmetric(0.45 * 96), 96, 100, 47.5);
    const double shifts[] = {0.3, -0.45, 0.0, 0.0, 0.5};
    const int32_t n = int32_t(std::size(shifts));
    std::vector<float> volume;
    for (int32_t k = 0; k < n; k++) volume.insert(volume.end(), s.sino.begin(), s.sino.end());
    for (const char *filter : {"pixelmean", "sinc2"}) {
        std::vector<float> first, plain;
        for (int32_t threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << filter << " threads " << threads);
            lumatra_params p = accurate(s, threads);
            std::strcpy(p.filter, filter);
            lumatra_plan *plan = nullptr;
            lumatra_error err{};
            ASSERT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_OK) << err.message;
            const std::size_t slice = std::size_t(lumatra_plan_image_side(plan)) *
                                      std::size_t(lumatra_plan_image_side(plan));
            std::vector<float> out(std::size_t(n) * slice), again(out.size());
            ASSERT_EQ(lumatra_reconstruct_shifted(plan, volume.data(), n, shifts, out.data(),
                                                  nullptr, nullptr, &err),
                      LUMATRA_OK)
                << err.message;
            ASSERT_EQ(lumatra_reconstruct(plan, volume.data(), n, again.data(), nullptr, nullptr,
                                          &err),
                      LUMATRA_OK)
                << err.message;
            EXPECT_EQ(lumatra_reconstruct_shifted(plan, volume.data(), n, nullptr, out.data(),
                                                  nullptr, nullptr, &err),
                      LUMATRA_ERR_ARGUMENT);
            lumatra_plan_destroy(plan);
            if (first.empty()) {
                first = out;
                plain = again;
                // The pair of slices 2 and 3 is not moved: the unmoved bits
                // (a slice's bits depend on its partner, so only a whole pair).
                for (int32_t k = 0; k < n; k++)
                    EXPECT_EQ(std::memcmp(&first[k * slice], &plain[k * slice], slice * sizeof(float)) == 0,
                              shifts[k] == 0.0)
                        << k;
            } else {
                EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(float)), 0);
                EXPECT_EQ(std::memcmp(again.data(), plain.data(), again.size() * sizeof(float)), 0);
            }
        }
    }
}

TEST(AccurateMode, SameBitsAtAnyThreadCountAndOnTheNativeGrid) {
    const Scan s(ph::asymmetric(0.45 * 96), 96, 100, 47.5);
    std::vector<float> volume;
    for (int32_t k = 0; k < 5; k++) volume.insert(volume.end(), s.sino.begin(), s.sino.end());
    for (float &v : volume) v *= 1.0f + 1e-3f * float(&v - volume.data()) / float(volume.size());
    std::vector<float> first;
    for (const char *filter : {"pixelmean", "sinc2"}) {
        first.clear();
        for (int32_t threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << filter << ", threads " << threads);
            int32_t N = 0;
            lumatra_params p = accurate(s, threads);
            std::strcpy(p.filter, filter);
            const auto got = reconstruct(p, volume, 5, &N);
            if (first.empty()) first = got;
            EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0);
        }
    }
    // The native grid of the same scan: side M0 and pixel R*n_det/M0, with
    // the rotation axis on the centre pixel.
    lumatra_params p = accurate(s, 2);
    p.image_grid = LUMATRA_GRID_NATIVE;
    lumatra_plan_info info{};
    ASSERT_EQ(lumatra_plan_estimate(&p, &info, nullptr), LUMATRA_OK);
    EXPECT_EQ(info.image_side % 2, 1);
    EXPECT_NEAR(info.pixel_size, 96.0 / info.image_side, 1e-12);
    int32_t M0 = 0;
    const auto native = reconstruct(p, s.sino, 1, &M0);
    double sum = 0;
    for (float v : native) sum += v;
    double conv = 0;
    for (std::size_t i = 0; i < first.size() / 5; i++) conv += first[i];
    // The same mass on either grid (pixel areas differ).
    EXPECT_NEAR(sum * info.pixel_size * info.pixel_size, conv, 0.01 * std::fabs(conv));
}

TEST(AccurateMode, EveryInstructionSetSpreadsTheSameBits) {
    // The spreading has a baseline path and vector paths (a footprint inside
    // one band of rows walked by pointer, the footprints' places computed
    // eight at a time); they must make the same bits. Cases put footprints
    // on the grid's edges and its centre row, wrap them round (coarse
    // native pixels, or a spectrum reaching above the detector's Nyquist
    // frequency), and move the axis off the centre.
    const struct {
        int32_t n_det, n_ang;
        double center, sampl, R, max_pixel_size;
        int32_t grid, threads;
        const char *filter;
    } cases[] = {
        {96, 100, 47.5, 0, 1, 0, LUMATRA_GRID_CONVENTIONAL, 1, "sinc2"},
        {200, 150, 93.3, 2.0, 1, 0, LUMATRA_GRID_CONVENTIONAL, 3, "sinc2"},
        {256, 181, 128, 1.25, 1, 0, LUMATRA_GRID_CONVENTIONAL, 2, "sinc2"},
        {16, 180, 8, 1.25, 0.84, 1.96, LUMATRA_GRID_NATIVE, 1, "sinc2"},
        {64, 90, 32, 1.0, 1, 3.5, LUMATRA_GRID_NATIVE, 2, "sinc2"},
        {200, 150, 93.3, 1.25, 1, 0, LUMATRA_GRID_CONVENTIONAL, 3, "pixelmean"},
        {64, 90, 32, 1.0, 1, 1.5, LUMATRA_GRID_NATIVE, 2, "pixelmean"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_det << "x" << c.n_ang << " " << c.filter);
        const Scan a(ph::asymmetric(0.45 * c.n_det), c.n_det, c.n_ang, c.center);
        const Scan b(ph::shepp_logan(0.4 * c.n_det), c.n_det, c.n_ang, c.center);
        std::vector<float> pair = a.sino;
        pair.insert(pair.end(), b.sino.begin(), b.sino.end());
        lumatra_params p = accurate(a, c.threads);
        if (c.sampl > 0) p.sampl = c.sampl;
        p.image_grid = c.grid;
        std::strcpy(p.filter, c.filter);
        if (c.grid == LUMATRA_GRID_NATIVE) {
            p.R = c.R;
            p.max_pixel_size = c.max_pixel_size;
        }
        int32_t N = 0;
        ASSERT_TRUE(lumatra::set_instruction_set(lumatra::instruction_set::baseline));
        const auto baseline = reconstruct(p, pair, 2, &N);
        for (const auto isa : {lumatra::instruction_set::avx2, lumatra::instruction_set::best}) {
            if (!lumatra::set_instruction_set(isa)) continue;
            const auto got = reconstruct(p, pair, 2, &N);
            ASSERT_EQ(got.size(), baseline.size());
            EXPECT_EQ(std::memcmp(got.data(), baseline.data(), got.size() * sizeof(float)), 0)
                << "instruction set " << int(isa);
        }
        lumatra::set_instruction_set(lumatra::instruction_set::best);
    }
}

TEST(AccurateMode, NativePixelsCoarserThanAnElement) {
    // On the native grid a pixel can be several elements wide (a large
    // max_pixel_size, or the rounding of a small detector): the spectrum then
    // reaches more than one period of the grid beyond its edges, which once
    // indexed outside the grid. A disc of density 1 round the axis must come
    // back finite, with its mass, and near 1 inside.
    const struct {
        int32_t n_det, n_ang;
        double R, max_pixel_size, sampl;
    } cases[] = {
        {16, 180, 0.84, 1.96, 1.25},  // found by the fuzzer: pixel 2.7 elements
        {24, 90, 1.0, 3.5, 1.0},
        {64, 90, 1.0, 4.0, 0},
        {128, 120, 1.0, 3.0, 0},
        {48, 60, 1.2, 2.5, 1.1},
        {100, 100, 1.0, 1.2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "n_det " << c.n_det << ", max_pixel_size "
                                          << c.max_pixel_size);
        const double radius = 0.4 * c.n_det;
        const ph::phantom_t disc = {{0.0, 0.0, radius, radius, 0.0, 1.0}};
        const Scan s(disc, c.n_det, c.n_ang, c.n_det / 2);
        lumatra_params p = accurate(s);
        p.image_grid = LUMATRA_GRID_NATIVE;
        p.R = c.R;
        p.max_pixel_size = c.max_pixel_size;
        p.sampl = c.sampl;
        lumatra_plan_info info{};
        lumatra_error err{};
        ASSERT_EQ(lumatra_plan_estimate(&p, &info, &err), LUMATRA_OK) << err.message;
        EXPECT_GT(info.pixel_size, 1.0);
        int32_t M0 = 0;
        const auto img = reconstruct(p, s.sino, 1, &M0);
        ASSERT_EQ(M0, info.image_side);
        double mass = 0, inside = 0;
        long n_inside = 0;
        for (int32_t j = 0; j < M0; j++)
            for (int32_t k = 0; k < M0; k++) {
                const float v = img[std::size_t(j) * M0 + k];
                ASSERT_TRUE(std::isfinite(v));
                mass += v;
                const double u = (j - M0 / 2) * info.pixel_size, w = (k - M0 / 2) * info.pixel_size;
                if (std::hypot(u, w) < radius - 2 * info.pixel_size) {
                    inside += v;
                    n_inside++;
                }
            }
        // The mass where the disc lies well inside the image.
        if (radius + 2 * info.pixel_size < 0.5 * M0 * info.pixel_size) {
            EXPECT_NEAR(mass * info.pixel_size * info.pixel_size, M_PI * radius * radius,
                        0.03 * M_PI * radius * radius);
        }
        if (n_inside > 20) {
            EXPECT_NEAR(inside / n_inside, 1.0, 0.03);
        }
    }
}

// The object's mass: the phantom's ellipses lie inside one another.
double mass(const ph::phantom_t &p) {
    double m = 0;
    for (const ph::ellipse &e : p) m += e.density * M_PI * e.a * e.b;
    return m;
}

TEST(AccurateMode, EveryFieldKeepsTheObjectsMass) {
    // The slice is the backprojection of the window round the axis repeated
    // periodically; a field reaching farther than half the window read the
    // object's copy (ghosts up to 0.8 of its density outside the detector's
    // circle) or another element's tails: a disc's mass was off by -2.8 %
    // at region 1.2, -25 % at 1.5, +2.7 % at 2, +395 % at 3, and +14 % on a
    // conventional image twice the detector. Against the analytic mass, and
    // against zero outside the circle.
    const struct {
        int32_t grid;
        double R, max_pixel_size, X0, Y0;
        int32_t image_size;
        double mass_tolerance;
    } fields[] = {
        {LUMATRA_GRID_NATIVE, 1.0, 1.0, 0, 0, 0, 0.002},
        {LUMATRA_GRID_NATIVE, 1.2, 1.0, 0, 0, 0, 0.002},
        {LUMATRA_GRID_NATIVE, 1.5, 1.0, 0, 0, 0, 0.002},
        {LUMATRA_GRID_NATIVE, 2.0, 1.0, 0, 0, 0, 0.002},
        {LUMATRA_GRID_NATIVE, 3.0, 1.0, 0, 0, 0, 0.002},
        {LUMATRA_GRID_NATIVE, 1.5, 1.0, 0.1, -0.05, 0, 0.002},
        // Pixels of 2.3 elements sample the slice at points, whose sum is the
        // integral only to about 1 % (the disc itself sampled there: -0.8 %).
        {LUMATRA_GRID_NATIVE, 2.0, 2.5, 0, 0, 0, 0.01},
        {LUMATRA_GRID_CONVENTIONAL, 0, 0, 0, 0, 0, 0.002},
        {LUMATRA_GRID_CONVENTIONAL, 0, 0, 0, 0, 144, 0.002},
        {LUMATRA_GRID_CONVENTIONAL, 0, 0, 0, 0, 192, 0.002},
    };
    const int32_t n_det = 96, n_ang = 90;
    const struct {
        const char *what;
        ph::phantom_t p;
    } objects[] = {{"disc", {{0.0, 0.0, 0.4 * n_det, 0.4 * n_det, 0.0, 1.0}}},
                   {"asymmetric", ph::asymmetric(0.45 * n_det)}};
    // The pixel-mean filter's spectrum reaches above the Nyquist frequency,
    // so its footprints wrap round every grid.
    for (const char *filter : {"sinc2", "pixelmean"})
    for (const auto &o : objects)
        for (const auto &f : fields) {
            SCOPED_TRACE(::testing::Message() << filter << ", " << o.what << ", grid " << f.grid
                                              << ", R " << f.R << ", pixel " << f.max_pixel_size
                                              << ", X0 " << f.X0 << ", side " << f.image_size);
            const Scan s(o.p, n_det, n_ang, n_det / 2);
            lumatra_params p = accurate(s, 2);
            std::strcpy(p.filter, filter);
            p.image_grid = f.grid;
            if (f.grid == LUMATRA_GRID_NATIVE) {
                p.R = f.R;
                p.max_pixel_size = f.max_pixel_size;
                p.X0 = f.X0;
                p.Y0 = f.Y0;
            }
            p.image_size = f.image_size;
            lumatra_plan_info info{};
            lumatra_error err{};
            ASSERT_EQ(lumatra_plan_estimate(&p, &info, &err), LUMATRA_OK) << err.message;
            int32_t N = 0;
            const auto img = reconstruct(p, s.sino, 1, &N);
            ASSERT_EQ(N, info.image_side);
            const double pixel = f.grid == LUMATRA_GRID_NATIVE ? info.pixel_size : 1.0;
            // Where the field's pixel (j, k) lies relative to the axis.
            const ph::slice_grid at = f.grid == LUMATRA_GRID_NATIVE
                                          ? ph::engine_grid(n_det, f.R, N, f.X0, f.Y0)
                                          : ph::slice_grid{N, 1.0, 0.0, 0.0};
            double sum = 0, outside = 0;
            long n_outside = 0;
            for (int32_t j = 0; j < N; j++)
                for (int32_t k = 0; k < N; k++) {
                    const double v = img[std::size_t(j) * N + k];
                    sum += v;
                    if (std::hypot(at.x(k), at.y(j)) > 0.5 * n_det + 2) {
                        outside += v * v;
                        n_outside++;
                    }
                }
            const double m = mass(o.p);
            EXPECT_NEAR(sum * pixel * pixel, m, f.mass_tolerance * m);
            if (n_outside > 0) {
                EXPECT_LT(std::sqrt(outside / n_outside), 0.03);
            }
        }
}

// A disc filling the field to within an element of its border, with a dense
// and a light inset near the border: the periodic images of such a field lie
// right next to it on the grid.
ph::phantom_t full_field(int32_t n_det) {
    const double r = 0.5 * n_det - 1;
    return {{0.0, 0.0, r, r, 0.0, 1.0},
            {0.6 * r, 0.5 * r, 0.12 * r, 0.12 * r, 0.0, 1.0},
            {-0.7 * r, -0.55 * r, 0.1 * r, 0.15 * r, 30.0, -0.5}};
}

TEST(AccurateMode, NoErrorRingOnAFieldFullToItsBorder) {
    // Against the same scan on a grid twice as fine (sampl 3): there the
    // field's periodic images lie a whole field away. (Not on a larger image
    // cropped: its window round the axis is longer, which alone changes the
    // outer ring by 2e-3 RMS; and the kernels designed for the two grids
    // differ there by up to 2.4e-4 in the mean.) A kernel whose
    // transform leaves them in its pass band, divided out by the
    // deapodisation, gave a ring of error growing towards the border (mean
    // 3e-3 to 1e-2, RMS 5e-3 to 2e-2, worst 3e-2 to 7e-2 in r > 0.85 R).
    const struct {
        int32_t n_det, n_ang;
        double sampl;
    } cases[] = {{128, 120, 0.0}, {201, 180, 2.0}, {256, 256, 1.25}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n_det);
        const Scan s(full_field(c.n_det), c.n_det, c.n_ang, c.n_det / 2);
        lumatra_params p = accurate(s, 2);
        p.sampl = c.sampl;
        int32_t N = 0, fine_side = 0;
        const auto img = reconstruct(p, s.sino, 1, &N);
        lumatra_params fine = accurate(s, 2);
        fine.sampl = 3.0;
        const auto ref = reconstruct(fine, s.sino, 1, &fine_side);
        ASSERT_EQ(fine_side, N);
        double sum = 0, sq = 0, worst = 0;
        long n = 0;
        for (int32_t j = 0; j < N; j++)
            for (int32_t k = 0; k < N; k++) {
                const double a = j - N / 2, b = k - N / 2, r = std::sqrt(a * a + b * b);
                if (r <= 0.85 * 0.5 * N || r > 0.5 * N - 1) continue;
                const double e = double(img[std::size_t(j) * N + k]) -
                                 double(ref[std::size_t(j) * N + k]);
                sum += e;
                sq += e * e;
                worst = std::max(worst, std::fabs(e));
                n++;
            }
        EXPECT_LT(std::fabs(sum / n), 3e-4);
        EXPECT_LT(std::sqrt(sq / n), 5e-4);
        EXPECT_LT(worst, 2e-3);
    }
}

// The largest |value| of n floats.
double peak(const float *v, std::size_t n) {
    double m = 0;
    for (std::size_t i = 0; i < n; i++) m = std::max(m, std::fabs(double(v[i])));
    return m;
}

TEST(AccurateMode, ASliceDoesNotDependOnItsPartner) {
    // The pair shares one complex grid; the partner's part of it must come
    // out in the other half of the transform to float rounding. A bright
    // partner (a metal rod at 40 times the slice's density) shows it: its
    // leak was 2e-4 to 1.3e-3 of its own peak in the corners, where the
    // deapodisation magnified the rounding of the shared transform.
    const struct {
        int32_t n_det, n_ang;
        double center, sampl;
        int32_t grid;
        const char *filter;
    } cases[] = {{128, 120, 64.0, 0.0, LUMATRA_GRID_CONVENTIONAL, "sinc2"},
                 {161, 150, 80.3, 2.0, LUMATRA_GRID_CONVENTIONAL, "sinc2"},
                 {144, 128, 71.5, 1.25, LUMATRA_GRID_NATIVE, "sinc2"},
                 // Many views at the lowest oversampling: the cells round
                 // the zero frequency sum a sample of nearly every angle,
                 // and their single-precision sums leaked 3e-5 and more.
                 {256, 1440, 128.0, 1.25, LUMATRA_GRID_CONVENTIONAL, "sinc2"},
                 // A spectrum reaching above the Nyquist frequency, folded
                 // onto the grid.
                 {161, 150, 80.3, 0.0, LUMATRA_GRID_CONVENTIONAL, "pixelmean"},
                 {144, 128, 71.5, 1.25, LUMATRA_GRID_NATIVE, "pixelmean"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_det << " " << c.filter);
        const double r = 0.45 * c.n_det;
        const Scan slice(ph::shepp_logan(r), c.n_det, c.n_ang, c.center);
        ph::phantom_t bright = ph::asymmetric(r);
        bright.push_back({0.3 * r, -0.2 * r, 0.06 * r, 0.06 * r, 0.0, 40.0});
        const Scan partner(bright, c.n_det, c.n_ang, c.center);
        const std::size_t rows = slice.sino.size();
        std::vector<float> pair(slice.sino), alone(slice.sino), partner_alone(2 * rows, 0.0f);
        pair.insert(pair.end(), partner.sino.begin(), partner.sino.end());
        alone.resize(2 * rows, 0.0f);
        std::copy(partner.sino.begin(), partner.sino.end(), partner_alone.begin() + long(rows));
        lumatra_params p = accurate(slice, 2);
        p.sampl = c.sampl;
        p.image_grid = c.grid;
        std::strcpy(p.filter, c.filter);
        int32_t N = 0;
        const auto both = reconstruct(p, pair, 2, &N);
        const auto first = reconstruct(p, alone, 2, &N);
        const auto second = reconstruct(p, partner_alone, 2, &N);
        const std::size_t px = std::size_t(N) * N;
        double leak = 0, back = 0;
        for (std::size_t i = 0; i < px; i++) {
            leak = std::max(leak, std::fabs(double(both[i]) - double(first[i])));
            back = std::max(back, std::fabs(double(both[px + i]) - double(second[px + i])));
        }
        EXPECT_LT(leak, 2e-5 * peak(second.data() + px, px)) << leak / peak(second.data() + px, px);
        // The other way round the bright partner's own rounding sets the scale.
        EXPECT_LT(back, 2e-5 * peak(second.data() + px, px));
    }
}

TEST(AccurateMode, AVolumeGivesEachSliceAsAlone) {
    // Neighbouring slices of one object, reconstructed in pairs, against each
    // slice reconstructed on its own.
    const int32_t n_det = 150, n_ang = 160, n = 5;
    std::vector<float> volume;
    for (int32_t k = 0; k < n; k++) {
        const double r = 0.45 * n_det * (1.0 - 0.04 * k);
        ph::phantom_t p = k % 2 ? ph::asymmetric(r) : ph::shepp_logan(r);
        p.push_back({-0.2 * r + 3 * k, 0.3 * r, 4.0, 4.0, 0.0, 3.0});
        const Scan s(p, n_det, n_ang, 74.6);
        volume.insert(volume.end(), s.sino.begin(), s.sino.end());
    }
    const Scan geometry({}, n_det, n_ang, 74.6);
    const lumatra_params p = accurate(geometry, 3);
    int32_t N = 0;
    const auto all = reconstruct(p, volume, n, &N);
    const std::size_t rows = std::size_t(n_ang) * n_det, px = std::size_t(N) * N;
    for (int32_t k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        const std::vector<float> one(volume.begin() + long(k * rows), volume.begin() + long((k + 1) * rows));
        const auto alone = reconstruct(p, one, 1, &N);
        double worst = 0;
        for (std::size_t i = 0; i < px; i++)
            worst = std::max(worst, std::fabs(double(all[k * px + i]) - double(alone[i])));
        EXPECT_LT(worst, 1e-5 * peak(alone.data(), px));
    }
}

TEST(AccurateMode, FiltersAndShiftsItRefuses) {
    const Scan s(ph::asymmetric(20), 48, 30, 24);
    const struct {
        const char *what;
        void (*change)(lumatra_params &);
        const char *text;
    } cases[] = {
        {"unknown filter", [](lumatra_params &p) { std::strcpy(p.filter, "parzen"); }, "filter \"parzen\" is unknown"},
        {"shift on the conventional grid", [](lumatra_params &p) { p.X0 = 0.1; }, "X0 and Y0 shift the native grid only"},
        {"sampl below 1", [](lumatra_params &p) { p.sampl = 0.9; }, "sampl must be at least 1"},
        // Far axes used to overflow the element index and read outside the row.
        {"axis far off", [](lumatra_params &p) { p.center = 1e10; }, "lies too far from the detector"},
        {"axis far below", [](lumatra_params &p) { p.center = -2147483648.0; }, "lies too far"},
        {"axis just beyond", [](lumatra_params &p) { p.center = 48 * 1.5 + 0.5; }, "lies too far"},
        // A huge sampl overflowed the grid side's conversion (a grid of 8 for
        // an image of 48); a large one sent the fast-length search through
        // gaps of 1e14. Both must be refused at once, naming sampl.
        {"sampl 1e18", [](lumatra_params &p) { p.sampl = 1e18; }, "sampl=1e+18"},
        {"sampl 3.4e38", [](lumatra_params &p) { p.sampl = 3.4e38; }, "sampl=3.4e+38"},
        {"sampl 1e16", [](lumatra_params &p) { p.sampl = 1e16; }, "sampl=1e+16"},
        {"sampl 1e7", [](lumatra_params &p) { p.sampl = 1e7; }, "needs a grid of side"},
        {"sampl just too large", [](lumatra_params &p) { p.sampl = 1048577.0 / 48; }, "needs a grid of side"},
        {"image side beyond the grid", [](lumatra_params &p) { p.image_size = (1 << 20) + 1; }, "image side 1048577"},
        {"native sampl 1e30", [](lumatra_params &p) { p.image_grid = LUMATRA_GRID_NATIVE; p.sampl = 1e30; }, "sampl"},
        // The window round the axis covers the field: a field far from the
        // detector would need one of billions of elements.
        {"native shift far off", [](lumatra_params &p) { p.image_grid = LUMATRA_GRID_NATIVE; p.X0 = 1e9; }, "from the rotation axis"},
        {"native region of huge pixels", [](lumatra_params &p) { p.image_grid = LUMATRA_GRID_NATIVE; p.R = 1e7; p.max_pixel_size = 1e7; }, "from the rotation axis"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lumatra_params p = accurate(s);
        c.change(p);
        lumatra_plan *plan = nullptr;
        lumatra_error err{};
        EXPECT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_ERR_ARGUMENT);
        EXPECT_NE(std::strstr(err.message, c.text), nullptr) << err.message;
    }
    for (const char *name :
         {"sinc2", "butterworth", "pixelmean", "ramp", "shepp", "cosine", "hann", "hamming"}) {
        lumatra_params p = accurate(s);
        std::strcpy(p.filter, name);
        lumatra_plan *plan = nullptr;
        EXPECT_EQ(lumatra_plan_create(&p, &plan, nullptr), LUMATRA_OK) << name;
        lumatra_plan_destroy(plan);
    }
}

}  // namespace
