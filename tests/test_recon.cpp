// End-to-end reconstructions of ellipse phantoms through the C interface:
// each slice is compared with its phantom rasterised on the slice's own
// grid, which pins down accuracy, orientation, centre and pixel size at once.
// Geometry conventions are those of docs/geometry.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "grid.h"
#include "phantom.h"

namespace {

namespace ph = lumatra::phantom;

// A row-pointer matrix from the library's allocator.
class matrix {
public:
    matrix(int32_t rows, int32_t cols) : rows_(rows), cols_(cols), p_(malloc_matrix_f(rows, cols)) {
        if (p_) std::memset(p_[0], 0, sizeof(float) * std::size_t(rows) * std::size_t(cols));
    }
    matrix(matrix &&o) noexcept : rows_(o.rows_), cols_(o.cols_), p_(o.p_) { o.p_ = nullptr; }
    matrix(const matrix &) = delete;
    matrix &operator=(const matrix &) = delete;
    ~matrix() {
        if (p_) rel_sgram(p_);
    }
    float **rows() const { return p_; }
    float *operator[](int32_t j) const { return p_[j]; }
    int32_t side() const { return rows_; }
    bool same_bits(const matrix &o) const {
        return std::memcmp(p_[0], o.p_[0], sizeof(float) * std::size_t(rows_) * cols_) == 0;
    }

private:
    int32_t rows_, cols_;
    float **p_;
};

struct setup {
    int32_t n_det = 300;  // padded to 512, which keeps the filtering's wrap-round
                          // off the object (see "Density scale" in docs/geometry.md)
    int32_t n_ang = 360;
    int32_t geom = 1;
    double center = 150.0;
    float R = 1.0f;
    float sampl = 1.25f;
    float X0 = 0.0f, Y0 = 0.0f;

    double span() const { return geom == 2 ? 360.0 : 180.0; }
    // Phantoms fill 90% of the detector's width.
    double radius() const { return 0.45 * n_det; }
};

struct slice_pair {
    matrix a, b;
    ph::slice_grid grid;
};

// Both slices from one call, then the engine is released.
slice_pair reconstruct(const setup &s, const matrix &g1, const matrix &g2) {
    sg_struct sg;
    grid_struct gp;
    std::memset(&sg, 0, sizeof sg);
    std::memset(&gp, 0, sizeof gp);
    sg.n_ang = s.n_ang;
    sg.n_det = s.n_det;
    sg.geom = s.geom;
    sg.center = float(s.center);
    get_pswf(6.0f, &gp.pswf);
    char name[16] = "shlo";
    gp.filter = get_filter(name);
    gp.sampl = s.sampl;
    gp.R = s.R;
    gp.MaxPixSiz = 1.0f;
    gp.X0 = s.X0;
    gp.Y0 = s.Y0;
    gp.ltbl = 512;
    int32_t M0 = 0;
    recon_init(&gp, &sg, &M0);
    slice_pair out{matrix(M0, M0), matrix(M0, M0), ph::engine_grid(s.n_det, s.R, M0, s.X0, s.Y0)};
    float **t1 = out.a.rows(), **t2 = out.b.rows();
    do_recon(g1.rows(), g2.rows(), &t1, &t2);
    recon_free();
    return out;
}

// Projections of a phantom by an averaging detector (four points per element).
matrix sinogram(const setup &s, const ph::phantom_t &p) {
    matrix m(s.n_ang, s.n_det);
    ph::sinogram(p, ph::equal_angles(s.n_ang, s.span()), s.n_det, s.center, 4, m.rows());
    return m;
}

matrix raster(const ph::phantom_t &p, const ph::slice_grid &g) {
    matrix m(g.M0, g.M0);
    ph::rasterise(p, g, 4, m.rows());
    return m;
}

// The reconstruction circle: pixels no farther than M0/2 from the centre.
bool in_circle(int32_t M0, int32_t j, int32_t k) {
    const int32_t c = M0 / 2;
    return (j - c) * (j - c) + (k - c) * (k - c) <= c * c;
}

double rmse_in_circle(const matrix &t, const matrix &ref) {
    double se = 0.0;
    long n = 0;
    for (int32_t j = 0; j < t.side(); j++)
        for (int32_t k = 0; k < t.side(); k++)
            if (in_circle(t.side(), j, k)) {
                const double d = double(t[j][k]) - ref[j][k];
                se += d * d;
                n++;
            }
    return std::sqrt(se / double(n));
}

// Least-squares fit slice = gain * phantom + offset over the pixels of the
// circle that lie at least two detector widths from every ellipse edge, and
// the RMSE that is left: the slice's accuracy where the band limit of the
// data does not matter.
struct fit {
    double gain, offset, residual;
};

fit fit_interior(const matrix &t, const matrix &ref, const ph::phantom_t &p,
                 const ph::slice_grid &g) {
    std::vector<std::pair<double, double>> v;  // (phantom, slice)
    for (int32_t j = 0; j < g.M0; j++)
        for (int32_t k = 0; k < g.M0; k++)
            if (in_circle(g.M0, j, k) && ph::clear_of_edges(p, g, j, k, 2.0))
                v.emplace_back(ref[j][k], t[j][k]);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto &q : v) {
        sx += q.first;
        sy += q.second;
        sxx += q.first * q.first;
        sxy += q.first * q.second;
    }
    const double n = double(v.size());
    fit f;
    f.gain = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    f.offset = (sy - f.gain * sx) / n;
    double se = 0.0;
    for (const auto &q : v) {
        const double d = q.second - f.gain * q.first - f.offset;
        se += d * d;
    }
    f.residual = std::sqrt(se / n);
    return f;
}

// Centroid (row, column) of the pixels brighter than `threshold`.
std::pair<double, double> centroid_above(const matrix &t, float threshold) {
    double sj = 0, sk = 0;
    long n = 0;
    for (int32_t j = 0; j < t.side(); j++)
        for (int32_t k = 0; k < t.side(); k++)
            if (t[j][k] > threshold) {
                sj += j;
                sk += k;
                n++;
            }
    return n ? std::make_pair(sj / n, sk / n) : std::make_pair(-1.0, -1.0);
}

// Where a phantom point (x, y) falls in a slice, in fractional pixels.
std::pair<double, double> pixel_of(const ph::slice_grid &g, double x, double y) {
    return {g.M0 / 2 - (y - g.cy) / g.pixel, g.M0 / 2 + (x - g.cx) / g.pixel};
}


// The eight ways to lay a square image on its grid: v = 0 is the identity,
// the others are the mirrors, transposes and rotations a convention error
// would produce. Returns the index into t for slice pixel (j, k).
std::pair<int32_t, int32_t> laid(int v, int32_t M0, int32_t j, int32_t k) {
    if (v & 1) j = M0 - 1 - j;
    if (v & 2) k = M0 - 1 - k;
    if (v & 4) std::swap(j, k);
    return {j, k};
}

double rmse_in_circle_laid(const matrix &t, const matrix &ref, int v) {
    double se = 0.0;
    long n = 0;
    const int32_t M0 = t.side();
    for (int32_t j = 0; j < M0; j++)
        for (int32_t k = 0; k < M0; k++)
            if (in_circle(M0, j, k)) {
                const auto p = laid(v, M0, j, k);
                const double d = double(t[p.first][p.second]) - ref[j][k];
                se += d * d;
                n++;
            }
    return std::sqrt(se / double(n));
}

double max_abs(const matrix &x) {
    double m = 0.0;
    for (int32_t j = 0; j < x.side(); j++)
        for (int32_t k = 0; k < x.side(); k++) m = std::max(m, double(std::fabs(x[j][k])));
    return m;
}

double max_abs_diff(const matrix &x, const matrix &y) {
    double m = 0.0;
    for (int32_t j = 0; j < x.side(); j++)
        for (int32_t k = 0; k < x.side(); k++)
            m = std::max(m, std::fabs(double(x[j][k]) - double(y[j][k])));
    return m;
}

// Two reconstructions of the same data that differ only in the order of
// single-precision operations (the real and imaginary halves of the packed
// transform, a phase ramp that cancels a shift) agree to the rounding that
// accumulates over 360 projections and a 512 x 512 transform: measured
// 6e-5 times the slice's peak; 2e-4 leaves room for other FFTW plans.
constexpr double kRoundingTolerance = 2e-4;

// The reference reconstruction, shared by the tests: the Shepp-Logan phantom
// in the first sinogram, the asymmetric one in the second, and both phantoms
// rasterised on the slices' grid.
class Recon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const setup s;
        shepp = new ph::phantom_t(ph::shepp_logan(s.radius()));
        asym = new ph::phantom_t(ph::asymmetric(s.radius()));
        g_shepp = new matrix(sinogram(s, *shepp));
        g_asym = new matrix(sinogram(s, *asym));
        ref = new slice_pair(reconstruct(s, *g_shepp, *g_asym));
        r_shepp = new matrix(raster(*shepp, ref->grid));
        r_asym = new matrix(raster(*asym, ref->grid));
    }
    static void TearDownTestSuite() {
        delete r_asym;
        delete r_shepp;
        delete ref;
        delete g_asym;
        delete g_shepp;
        delete asym;
        delete shepp;
    }
    static ph::phantom_t *shepp, *asym;
    static matrix *g_shepp, *g_asym, *r_shepp, *r_asym;
    static slice_pair *ref;

    // Accuracy against the rasters. Measured for this geometry (300
    // elements, 360 angles, shlo, C = 6, effective sampl 1.2518, ltbl 512):
    //
    //                 RMSE in circle   gain     offset    interior residual
    //   Shepp-Logan       0.0305      1.0051   -0.0204        0.0076
    //   asymmetric        0.0385      1.0040   -0.0377        0.0041
    //
    // The RMSE has two parts. The edges: the data hold nothing above half a
    // cycle per detector element, so every density step is smeared over
    // about one element on either side and rings beyond; for the
    // Shepp-Logan (steps of 1 and 0.8 along its skull) the 16% of pixels
    // within two elements of an edge carry 0.00054 of the 0.00093 mean
    // square. And a uniform negative offset, proportional to the phantom's
    // total mass (0.157 and 0.298 times pi radius^2 here, offsets in ratio
    // 1.85): the zero-frequency sample of the projections is never put on
    // the grid (see "Density scale" in docs/geometry.md). The bounds sit 15-20% above the
    // measurements, room for rounding and table changes, yet any mirrored or
    // transposed slice exceeds them (next test), as does a 2% gain error in
    // the interior, and the interior residual (what the kernel, the
    // deapodisation and the angular sampling leave, a tenth of the smallest
    // contrast of 0.1) must stay within a third above its measured value.
    struct accuracy_case {
        const char *name;
        const ph::phantom_t *p;
        const matrix *slice, *raster;
        double rmse, residual, offset_floor;
    };
    static std::vector<accuracy_case> accuracy_cases() {
        return {{"shepp-logan", shepp, &ref->a, r_shepp, 0.036, 0.010, -0.025},
                {"asymmetric", asym, &ref->b, r_asym, 0.045, 0.0055, -0.045}};
    }
};

ph::phantom_t *Recon::shepp = nullptr;
ph::phantom_t *Recon::asym = nullptr;
matrix *Recon::g_shepp = nullptr;
matrix *Recon::g_asym = nullptr;
matrix *Recon::r_shepp = nullptr;
matrix *Recon::r_asym = nullptr;
slice_pair *Recon::ref = nullptr;

TEST_F(Recon, SlicesMatchTheirPhantoms) {
    for (const accuracy_case &c : accuracy_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(rmse_in_circle(*c.slice, *c.raster), c.rmse);
        const fit f = fit_interior(*c.slice, *c.raster, *c.p, ref->grid);
        EXPECT_NEAR(f.gain, 1.0, 0.01);
        EXPECT_LT(f.residual, c.residual);
        EXPECT_GT(f.offset, c.offset_floor);
        EXPECT_LT(f.offset, 0.005);
    }
}

TEST_F(Recon, MirroredOrTransposedSlicesWouldFail) {
    // The accuracy bound must tell the convention apart from its seven
    // neighbours: each of them, laid over the raster, exceeds it. The
    // Shepp-Logan is nearly symmetric left to right, so its mirror in k
    // comes closest (0.054 against 0.036; 0.050 without the offset); the
    // asymmetric phantom's nearest is 0.189 against 0.045.
    static const char *const names[] = {"", "flipped rows", "flipped columns", "rotated 180",
                                        "transposed", "rotated", "rotated", "anti-transposed"};
    for (const accuracy_case &c : accuracy_cases())
        for (int v = 1; v < 8; v++) {
            SCOPED_TRACE(std::string(c.name) + ", " + names[v]);
            EXPECT_GT(rmse_in_circle_laid(*c.slice, *c.raster, v), c.rmse);
        }
}

TEST_F(Recon, BrightSpotLiesWhereThePhantomHasIt) {
    // The spot (density 1.5 on 0.5) is the only region above 1.0; it lies up
    // and to the right, 0.56 radii from the axis, so the centroid checks the
    // orientation, the centre and the pixel size together: a 1% pixel-size
    // error would move it by 1 pixel. Measured error 0.06 pixels.
    const ph::spot sp = ph::asymmetric_spot(setup().radius());
    const auto want = pixel_of(ref->grid, sp.x, sp.y);
    const auto got = centroid_above(ref->b, 1.0f);
    EXPECT_NEAR(got.first, want.first, 0.15);
    EXPECT_NEAR(got.second, want.second, 0.15);
    EXPECT_LT(got.first, ref->grid.M0 / 2);   // up: towards row 0
    EXPECT_GT(got.second, ref->grid.M0 / 2);  // right: towards the last column
}

TEST_F(Recon, ExchangingTheSinogramsExchangesTheSlices) {
    const setup s;
    const slice_pair x = reconstruct(s, *g_asym, *g_shepp);
    const double tol = kRoundingTolerance * max_abs(ref->a);
    EXPECT_LT(max_abs_diff(x.a, ref->b), tol);
    EXPECT_LT(max_abs_diff(x.b, ref->a), tol);
}

TEST_F(Recon, AllZeroSinogramsGiveAllZeroSlices) {
    const setup s;
    const matrix zero(s.n_ang, s.n_det);
    const slice_pair x = reconstruct(s, zero, zero);
    EXPECT_EQ(max_abs(x.a), 0.0);
    EXPECT_EQ(max_abs(x.b), 0.0);
}

TEST_F(Recon, SecondCallGivesBitIdenticalSlices) {
    const setup s;
    const slice_pair x = reconstruct(s, *g_shepp, *g_asym);
    EXPECT_TRUE(x.a.same_bits(ref->a));
    EXPECT_TRUE(x.b.same_bits(ref->b));
}

TEST_F(Recon, CentreShiftMovesTheRegion) {
    // X0 and Y0, in units of half the padded length (pdim/2 = 256 elements),
    // move the region's centre along the rows (j) and the columns (k). With
    // whole-pixel shifts the shifted slice is the reference read dj rows and
    // dk columns further on. It differs from it only in what depends on the
    // position within the slice (the deapodisation's errors, the edge of the
    // circle): measured RMS 0.0010-0.0016, and the spot moves to 0.001 pixels.
    const setup s;
    const double step = 2.0 * ref->grid.pixel / ph::padded_length(s.n_det);
    const struct {
        int32_t dj, dk;
    } cases[] = {{20, 0}, {0, -30}, {-15, 25}};
    const auto spot0 = centroid_above(ref->b, 1.0f);
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "dj " << c.dj << ", dk " << c.dk);
        setup t = s;
        t.X0 = float(c.dj * step);
        t.Y0 = float(c.dk * step);
        const slice_pair x = reconstruct(t, *g_shepp, *g_asym);
        const int32_t M0 = x.a.side();
        double se = 0.0;
        long n = 0;
        for (int32_t j = 0; j < M0; j++)
            for (int32_t k = 0; k < M0; k++) {
                const int32_t a = j + c.dj, b = k + c.dk;
                if (!in_circle(M0, j, k) || a < 0 || b < 0 || a >= M0 || b >= M0 ||
                    !in_circle(M0, a, b))
                    continue;
                const double d1 = double(x.a[j][k]) - ref->a[a][b];
                const double d2 = double(x.b[j][k]) - ref->b[a][b];
                se += d1 * d1 + d2 * d2;
                n += 2;
            }
        EXPECT_LT(std::sqrt(se / double(n)), 0.003);
        const auto spot = centroid_above(x.b, 1.0f);
        EXPECT_NEAR(spot.first, spot0.first - c.dj, 0.02);
        EXPECT_NEAR(spot.second, spot0.second - c.dk, 0.02);
        // The documented grid of the shifted slice holds the phantom.
        EXPECT_LT(rmse_in_circle(x.b, raster(*asym, x.grid)), accuracy_cases()[1].rmse);
    }
}

TEST_F(Recon, OffCentreAxisIsHonoured) {
    // Projections taken about an axis at `center` and reconstructed with it
    // give the reference slice. A whole-element shift moves the data exactly,
    // so only rounding may differ; a fractional one samples the phantom at
    // other points, which changes the edge errors (measured up to 0.23 at
    // single pixels) but not the accuracy against the raster.
    const setup s;
    const struct {
        double shift;
        bool whole;
    } cases[] = {{7.0, true}, {-12.0, true}, {3.5, false}, {-20.25, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "center " << s.center + c.shift);
        setup t = s;
        t.center = s.center + c.shift;
        const slice_pair x = reconstruct(t, sinogram(t, *shepp), sinogram(t, *asym));
        if (c.whole) {
            const double tol = kRoundingTolerance * max_abs(ref->a);
            EXPECT_LT(max_abs_diff(x.a, ref->a), tol);
            EXPECT_LT(max_abs_diff(x.b, ref->b), tol);
        } else {
            for (const accuracy_case &a : accuracy_cases()) {
                const matrix &slice = a.slice == &ref->a ? x.a : x.b;
                EXPECT_LT(rmse_in_circle(slice, *a.raster), a.rmse) << a.name;
                EXPECT_LT(fit_interior(slice, *a.raster, *a.p, x.grid).residual, a.residual)
                    << a.name;
            }
        }
    }
}

TEST(ReconGeometry, PointLandsWhereTheDocumentedFormulaPutsIt) {
    // Independent of the phantom code: a point at (u, v) from the rotation
    // axis (u along the rows' index j, v along the columns' index k) projects
    // onto element m = center + u cos(theta) + v sin(theta), and appears at
    // j = M02 + (u - X0 pdim/2)/pixel, k = M02 + (v - Y0 pdim/2)/pixel.
    // Positions are whole pixels, so the peak pixel is the answer.
    const struct {
        int32_t dj, dk;  // the point, in pixels from the axis
        int32_t sj, sk;  // the centre shift, in pixels
        double center;
    } cases[] = {{-40, 70, 0, 0, 150.0}, {55, -20, 0, 0, 141.3}, {30, 45, 12, -25, 158.75}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "point " << c.dj << ", " << c.dk << "; shift "
                                          << c.sj << ", " << c.sk << "; center " << c.center);
        setup s;
        s.center = c.center;
        const int32_t pdim = ph::padded_length(s.n_det);
        const double pixel = double(s.R) * s.n_det / 409;  // M0 is 409 here
        s.X0 = float(2.0 * c.sj * pixel / pdim);
        s.Y0 = float(2.0 * c.sk * pixel / pdim);
        matrix g(s.n_ang, s.n_det);
        for (int32_t n = 0; n < s.n_ang; n++) {
            const double t = std::acos(-1.0) * n / s.n_ang;
            const double m = c.center + (c.dj * std::cos(t) + c.dk * std::sin(t)) * pixel;
            const int32_t m0 = int32_t(std::floor(m));
            g[n][m0] = float(m0 + 1 - m);
            g[n][m0 + 1] = float(m - m0);
        }
        const slice_pair x = reconstruct(s, g, g);
        ASSERT_EQ(x.grid.M0, 409);
        int32_t bj = 0, bk = 0;
        for (int32_t j = 0; j < x.a.side(); j++)
            for (int32_t k = 0; k < x.a.side(); k++)
                if (x.a[j][k] > x.a[bj][bk]) bj = j, bk = k;
        EXPECT_EQ(bj, 204 + c.dj - c.sj);
        EXPECT_EQ(bk, 204 + c.dk - c.sk);
    }
}

TEST(ReconGeometry, PixelSizeAndRegionFollowTheRecords) {
    // The pixel is R*n_det/M0 detector widths whatever R, sampl, the padding,
    // the axis position and the angle range: the asymmetric phantom's spot is
    // found where that grid puts it. The spot's centroid is measured to 0.06
    // pixels, except 0.21 for 200 elements padded to 256, where the offset
    // of the short padding (see "Density scale" in docs/geometry.md) tilts the background under it; a
    // 1% pixel-size error would move it by 0.6 to 1.1 pixels.
    const struct {
        int32_t n_det, geom;
        double center;
        float R, sampl;
    } cases[] = {
        {256, 1, 128.0, 1.0f, 1.25f},  // pixel 0.626, no padding
        {256, 1, 130.25, 1.0f, 2.0f},  // pixel 1.004, M0 255
        {200, 1, 97.5, 1.5f, 1.5f},    // pixel 0.880, region wider than the detector
        {300, 1, 150.0, 0.8f, 1.6f},   // pixel 0.752, region narrower
        {300, 2, 150.0, 1.0f, 1.25f},  // angles over 360 degrees
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "n_det " << c.n_det << ", geom " << c.geom << ", R "
                                          << c.R << ", sampl " << c.sampl);
        setup s;
        s.n_det = c.n_det;
        s.geom = c.geom;
        s.center = c.center;
        s.R = c.R;
        s.sampl = c.sampl;
        const ph::phantom_t p = ph::asymmetric(s.radius());
        const matrix g = sinogram(s, p);
        const slice_pair x = reconstruct(s, g, g);
        EXPECT_NEAR(x.grid.pixel * x.grid.M0, double(c.R) * c.n_det, 1e-9);
        const ph::spot sp = ph::asymmetric_spot(s.radius());
        const auto want = pixel_of(x.grid, sp.x, sp.y);
        const auto got = centroid_above(x.a, 1.0f);
        EXPECT_NEAR(got.first, want.first, 0.3);
        EXPECT_NEAR(got.second, want.second, 0.3);
    }
}

}  // namespace
