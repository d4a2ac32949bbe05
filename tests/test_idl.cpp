// The host entry points, called the way IDL's CALL_EXTERNAL calls them: an
// argument count and an array of addresses of the host's own variables.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine.h"

namespace {

struct Geometry {
    const char *label;
    int32_t n_ang, n_det, geom;
    float center, C, sampl, R, MaxPixSiz, X0, Y0;
    int32_t ltbl;
    const char *filter;
};

// No case shares its projection length (pdim) or grid side (M) with the
// plan-cache test's geometry.
const Geometry kListed = {"listed angles, shifted centre", 40, 48, 0, 23.6f, 5.0f, 1.3f,
                          1.0f, 1.0f, 0.04f, -0.02f, 300, "hann"};
const Geometry kHalfTurn = {"half turn", 36, 64, 1, 31.5f, 6.0f, 1.25f,
                            1.0f, 1.0f, 0.0f, 0.0f, 256, "shepp"};
const Geometry kFullTurn = {"full turn, small region", 50, 100, 2, 50.3f, 4.2f, 1.5f,
                            0.8f, 1.5f, 0.0f, 0.05f, 512, "hamming"};

// Angle storage that ends where an inaccessible page begins, so reading past
// the angles faults; seal() makes the angles themselves inaccessible. With
// no angles, data() is the inaccessible page itself.
class GuardedFloats {
public:
    explicit GuardedFloats(std::size_t count) : page_(std::size_t(sysconf(_SC_PAGESIZE))) {
        if (count * sizeof(float) > page_) std::abort();
        void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<char *>(p);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) std::abort();
        data_ = reinterpret_cast<float *>(base_ + page_) - count;
    }
    ~GuardedFloats() { munmap(base_, 2 * page_); }
    GuardedFloats(const GuardedFloats &) = delete;
    GuardedFloats &operator=(const GuardedFloats &) = delete;

    float *data() const { return data_; }
    void seal() {
        if (mprotect(base_, page_, PROT_NONE) != 0) std::abort();
    }

private:
    std::size_t page_;
    char *base_;
    float *data_;
};

// Angles as a host lists them for geom 0: not evenly spaced.
std::unique_ptr<GuardedFloats> angles_for(const Geometry &g) {
    auto a = std::make_unique<GuardedFloats>(g.geom == 0 ? std::size_t(g.n_ang) : 0);
    if (g.geom == 0)
        for (int32_t n = 0; n < g.n_ang; n++)
            a->data()[n] = float(n * 180.0 / g.n_ang + 0.8 * std::sin(3.0 * n));
    else
        a->seal();
    return a;
}

std::vector<float> sinogram(const Geometry &g, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> s(std::size_t(g.n_ang) * g.n_det);
    for (float &v : s) v = float(gen() % 100000) / 100000.0f;
    return s;
}

struct Slices {
    int32_t M0 = 0;
    float sampl = 0;  // the engine's record after set-up
    std::vector<float> one, two;
};

// The native C path: records, get_pswf, recon_init, do_recon with
// row-pointer arrays, recon_free.
Slices native(const Geometry &g, float (*filter)(float), float *angles,
              std::vector<float> &s1, std::vector<float> &s2) {
    sg_struct sg{};
    grid_struct gp{};
    sg.n_ang = g.n_ang;
    sg.n_det = g.n_det;
    sg.geom = g.geom;
    sg.angles = angles;
    sg.center = g.center;
    get_pswf(g.C, &gp.pswf);
    gp.filter = filter;
    gp.sampl = g.sampl;
    gp.R = g.R;
    gp.MaxPixSiz = g.MaxPixSiz;
    gp.X0 = g.X0;
    gp.Y0 = g.Y0;
    gp.ltbl = g.ltbl;
    Slices out;
    recon_init(&gp, &sg, &out.M0);
    out.sampl = gp.sampl;
    const std::size_t side = std::size_t(out.M0);
    out.one.assign(side * side, 0.0f);
    out.two.assign(side * side, 0.0f);
    std::vector<float *> g1, g2, t1, t2;
    for (int32_t n = 0; n < g.n_ang; n++) {
        g1.push_back(&s1[std::size_t(n) * g.n_det]);
        g2.push_back(&s2[std::size_t(n) * g.n_det]);
    }
    for (std::size_t r = 0; r < side; r++) {
        t1.push_back(&out.one[r * side]);
        t2.push_back(&out.two[r * side]);
    }
    float **T1 = t1.data(), **T2 = t2.data();
    do_recon(g1.data(), g2.data(), &T1, &T2);
    recon_free();
    return out;
}

float (*filter_named(const char *name))(float) {
    char text[16] = {};
    std::strncpy(text, name, sizeof text - 1);
    return get_filter(text);
}

template <typename T>
char *addr(T &v) {
    return reinterpret_cast<char *>(&v);
}

// The host's variables, with the widths IDL gives LONG and FLOAT.
struct Host {
    int32_t n_ang, n_det, geom;
    float *angles;
    float center, C, sampl, R, MaxPixSiz, X0, Y0;
    int32_t ltbl;
    char *fname;
    int32_t M0 = -1;
    std::vector<float> one, two;

    Host(const Geometry &g, float *angles_, char *fname_)
        : n_ang(g.n_ang), n_det(g.n_det), geom(g.geom), angles(angles_), center(g.center),
          C(g.C), sampl(g.sampl), R(g.R), MaxPixSiz(g.MaxPixSiz), X0(g.X0), Y0(g.Y0),
          ltbl(g.ltbl), fname(fname_) {}

    int32_t init() {
        char *argv[14] = {addr(n_ang), addr(n_det), addr(geom), reinterpret_cast<char *>(angles),
                          addr(center), addr(C), addr(sampl), addr(R), addr(MaxPixSiz), addr(X0),
                          addr(Y0), addr(ltbl), fname, addr(M0)};
        recon_init_IDL(14, argv);
        return M0;
    }

    // Outputs start as NaN, so a pixel left unwritten shows.
    void recon(std::vector<float> &s1, std::vector<float> &s2) {
        const std::size_t side = M0 > 0 ? std::size_t(M0) : 0;
        one.assign(side * side, NAN);
        two.assign(side * side, NAN);
        char *argv[7] = {addr(n_ang), addr(n_det), addr(M0), addr(s1[0]), addr(s2[0]),
                         addr(one[0]), addr(two[0])};
        do_recon_IDL(7, argv);
    }
};

// A writable name buffer holding `name`, of at least `size` bytes.
std::vector<char> text(const char *name, std::size_t size = 16) {
    std::vector<char> t(std::max(size, std::strlen(name) + 1), '\0');
    std::memcpy(t.data(), name, std::strlen(name));
    return t;
}

// Bit for bit, so that NaN and signed zeros count.
::testing::AssertionResult same_bits(const std::vector<float> &got,
                                     const std::vector<float> &want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " pixels, expected " << want.size();
    std::size_t differ = 0, first = 0;
    for (std::size_t k = 0; k < got.size(); k++)
        if (std::memcmp(&got[k], &want[k], sizeof(float)) != 0 && differ++ == 0) first = k;
    if (differ == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differ << " of " << got.size()
                                         << " pixels differ; first at " << first << ": "
                                         << got[first] << " vs " << want[first];
}

std::size_t count(const std::string &s, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

TEST(idlEntryPoints, SlicesEqualTheNativePathBitForBit) {
    for (const Geometry &g : {kListed, kHalfTurn, kFullTurn}) {
        SCOPED_TRACE(g.label);
        // For geom 1 and 2 the angle address faults on any read; listed angles
        // are sealed once set-up is done, since only set-up may read them.
        auto angles = angles_for(g);
        std::vector<float> s1 = sinogram(g, 1), s2 = sinogram(g, 2);
        const std::vector<float> s1_before = s1, s2_before = s2;

        // Native first, then the host, with nothing between: both run the
        // same cached FFT plans.
        const Slices want = native(g, filter_named(g.filter), angles->data(), s1, s2);
        ASSERT_NE(want.sampl, g.sampl) << "the case should make the effective ratio differ";

        std::vector<char> name = text(g.filter);
        Host host(g, angles->data(), name.data());
        EXPECT_EQ(host.init(), want.M0);
        if (g.geom == 0) angles->seal();
        EXPECT_EQ(host.sampl, g.sampl);  // the engine's record changes, not the host's
        EXPECT_STREQ(name.data(), g.filter);
        host.recon(s1, s2);

        EXPECT_TRUE(same_bits(host.one, want.one));
        EXPECT_TRUE(same_bits(host.two, want.two));
        EXPECT_FALSE(same_bits(host.one, host.two)) << "the two slices should differ";
        EXPECT_TRUE(same_bits(s1, s1_before));
        EXPECT_TRUE(same_bits(s2, s2_before));
        EXPECT_FALSE(lumatra::legacy_state().ready) << "do_recon_IDL releases the engine";
    }
}

TEST(idlEntryPoints, RamlakSelectsTheRampFilter) {
    const Geometry g = kHalfTurn;
    std::vector<float> s1 = sinogram(g, 3), s2 = sinogram(g, 4);
    const Slices ramp_slices = native(g, ramp, nullptr, s1, s2);
    const Slices shlo_slices = native(g, shlo, nullptr, s1, s2);
    ASSERT_FALSE(same_bits(ramp_slices.one, shlo_slices.one));

    std::vector<char> name = text("ramlak");
    Host host(g, nullptr, name.data());
    host.init();
    host.recon(s1, s2);
    EXPECT_TRUE(same_bits(host.one, ramp_slices.one));
    EXPECT_TRUE(same_bits(host.two, ramp_slices.two));
    EXPECT_STREQ(name.data(), "ramlak");
}

TEST(idlEntryPoints, UnknownFilterFallsBackToSheppLoganAndRewritesTheText) {
    const Geometry g = kHalfTurn;
    std::vector<float> s1 = sinogram(g, 5), s2 = sinogram(g, 6);
    const Slices want = native(g, shlo, nullptr, s1, s2);
    // Buffers of exactly their text's size: "Hann" leaves room for no more
    // than "shlo" and its NUL, which a sanitizer build holds the library to.
    for (const char *unknown : {"Hann", "gauss", "ramlak2"}) {
        SCOPED_TRACE(unknown);
        std::vector<char> name = text(unknown, 0);
        Host host(g, nullptr, name.data());
        testing::internal::CaptureStdout();
        host.init();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count(out, " Using default filter: shlo.\n"), 1u) << out;
        EXPECT_STREQ(name.data(), "shlo");
        host.recon(s1, s2);
        EXPECT_TRUE(same_bits(host.one, want.one));
        EXPECT_TRUE(same_bits(host.two, want.two));
    }
}

TEST(idlEntryPoints, RepeatedPairsOfOneGeometryPlanTheTransformsOnce) {
    // Projection length 32 and grid 32: sizes no other test here plans, and
    // a different geometry runs first, so the first pair must plan.
    const Geometry g = {"plan cache", 24, 20, 1, 10.0f, 6.0f, 1.25f,
                        1.0f, 1.0f, 0.0f, 0.0f, 128, "shlo"};
    {
        std::vector<float> s1 = sinogram(kListed, 7), s2 = sinogram(kListed, 8);
        auto angles = angles_for(kListed);
        std::vector<char> name = text(kListed.filter);
        Host other(kListed, angles->data(), name.data());
        other.init();
        other.recon(s1, s2);
    }
    std::vector<float> s1 = sinogram(g, 9), s2 = sinogram(g, 10);
    std::vector<Host> runs;
    std::vector<std::vector<char>> names(3, text(g.filter));
    testing::internal::CaptureStdout();
    for (int pair = 0; pair < 3; pair++) {
        runs.emplace_back(g, nullptr, names[pair].data());
        runs.back().init();
        runs.back().recon(s1, s2);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "fft_test1f: creating plans"), 1u) << out;
    EXPECT_EQ(count(out, "fft_test1f: creating plans, n=32, n_prev=64\n"), 1u) << out;
    EXPECT_EQ(count(out, "fft_test2f: creating plans"), 1u) << out;
    EXPECT_EQ(count(out, "fft_test2f: creating plans, nx=32, ny=32, nx_prev=64, ny_prev=64\n"),
              1u)
        << out;
    // A pair leaves nothing behind that changes the next one.
    for (int pair = 1; pair < 3; pair++) {
        EXPECT_TRUE(same_bits(runs[pair].one, runs[0].one));
        EXPECT_TRUE(same_bits(runs[pair].two, runs[0].two));
    }
}

TEST(idlEntryPointsDeathTest, BandwidthOutsideTheCatalogueEndsWithStatus2) {
    const struct {
        float C;
        const char *shown;
    } cases[] = {{4.1f, "4.100000"}, {6.5f, "6.500000"}, {-6.0f, "-6.000000"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        Geometry g = kHalfTurn;
        g.C = c.C;
        std::vector<char> name = text(g.filter);
        Host host(g, nullptr, name.data());
        EXPECT_EXIT(host.init(), testing::ExitedWithCode(2),
                    std::string("^Prolate parameter, C = ") + c.shown + " not in data base\n$");
        EXPECT_EQ(host.M0, -1);
    }
}

TEST(idlEntryPointsDeathTest, ReconstructionOutsideASetUpPairEndsWithStatus2) {
    const Geometry g = kHalfTurn;
    std::vector<float> s1 = sinogram(g, 11), s2 = sinogram(g, 12);
    std::vector<char> name = text(g.filter);

    // The host's arrays carry no length: counts other than those of the
    // set-up are refused rather than read or written past.
    EXPECT_EXIT(
        {
            Host host(g, nullptr, name.data());
            host.init();
            host.n_det = g.n_det - 1;
            host.recon(s1, s2);
        },
        testing::ExitedWithCode(2), "differ from those of recon_init_IDL \\(36, 64, ");
    // The engine is released after every reconstruction: a second one needs
    // its own set-up.
    EXPECT_EXIT(
        {
            Host host(g, nullptr, name.data());
            host.init();
            host.recon(s1, s2);
            host.recon(s1, s2);
        },
        testing::ExitedWithCode(2), "no reconstruction is set up");
}

}  // namespace
