// Gridding at the edges of its design: footprint clipping, the rounding
// corner case of the kernel width, and projections too short to grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

namespace {

// The engine's state on its own, with plans and a workspace of its own.
struct Case {
    sg_struct sg{};
    grid_struct gp{};
    lumatra::recon_state st;
    lumatra::fft_plans fft;
    lumatra::workspace ws;
    std::vector<float> sino1, sino2;
    std::vector<float *> rows1, rows2;

    Case(int32_t n_det, int32_t n_ang, float sampl, float R, float C, float MaxPixSiz = 1.0f) {
        sg.n_ang = n_ang;
        sg.n_det = n_det;
        sg.geom = 1;
        sg.center = n_det / 2.0f;
        gp.sampl = sampl;
        gp.R = R;
        gp.MaxPixSiz = MaxPixSiz;
        gp.ltbl = 512;
        gp.filter = ramp;
        get_pswf(C, &gp.pswf);
        setup();
        // A point on the axis: every frequency index carries signal.
        sino1.assign(std::size_t(n_ang) * n_det, 0.0f);
        sino2 = sino1;
        for (int32_t n = 0; n < n_ang; n++) {
            sino1[std::size_t(n) * n_det + n_det / 2] = 1.0f;
            sino2[std::size_t(n) * n_det + (n_det - 1) / 2] = 0.5f;
            rows1.push_back(&sino1[std::size_t(n) * n_det]);
            rows2.push_back(&sino2[std::size_t(n) * n_det]);
        }
    }
    void setup() {
        lumatra_error err{};
        ASSERT_EQ(lumatra::recon_setup(&st, lumatra::request_from_records(&gp, &sg), &err), 0)
            << err.message;
        ASSERT_EQ(lumatra::make_projection_plan(&fft, st.geo.pdim, FFTW_ESTIMATE, &err), 0);
        ASSERT_EQ(lumatra::prepare_workspace(&ws, st.geo, 1, &err), 0);
        st.fft = &fft;
    }
    // The same records through the legacy face: recon_init, do_recon.
    void legacy_run(float **T1, float **T2) {
        grid_struct g = gp;  // recon_init writes the effective ratio back
        sg_struct a = sg;
        int32_t imgsiz = 0;
        recon_init(&g, &a, &imgsiz);
        do_recon(rows1.data(), rows2.data(), &T1, &T2);
    }
    void grid() { lumatra::recon_grid(&st, &ws, rows1.data(), rows2.data(), 1); }
    bool touched(int32_t u, int32_t v) const {
        return ws.H[u][v].r != 0.0f || ws.H[u][v].i != 0.0f;
    }
};

TEST(Footprint, ClippedAtRowsAndColumnsOneAndMMinusOne) {
    // sampl close to 2 puts the highest frequencies within a kernel
    // half-width of the grid's edge.
    Case c(64, 4, 1.99f, 1.0f, 6.0f);
    const int32_t M = c.st.geo.M;
    ASSERT_EQ(M, 128);
    c.grid();
    bool first_row = false, last_row = false, first_col = false, last_col = false;
    for (int32_t k = 0; k < M; k++) {
        EXPECT_FALSE(c.touched(0, k)) << k;
        EXPECT_FALSE(c.touched(k, 0)) << k;
        first_row |= c.touched(1, k);
        last_row |= c.touched(M - 1, k);
        first_col |= c.touched(k, 1);
        last_col |= c.touched(k, M - 1);
    }
    EXPECT_TRUE(first_row && last_row && first_col && last_col);
}

TEST(Footprint, KernelWidthJustBelowAWholeNumberKeepsBothEdgeColumns) {
    // L = 3.9999623: V -/+ L/2 round to whole columns, and the placement on
    // the first angle (sine exactly 0, so V is exactly M/2) covers 5 columns.
    Case c(1024, 1, 1.495f, 1.0f, 4.2f);
    ASSERT_EQ(c.st.geo.L, 3.9999623f);
    ASSERT_EQ(c.st.tab.SINE[0], 0.0f);
    c.grid();
    const int32_t M2 = c.st.geo.M / 2;
    const int32_t iu = M2 + 10;  // some row inside the first angle's footprints
    for (int32_t v = M2 - 2; v <= M2 + 2; v++) EXPECT_TRUE(c.touched(iu, v)) << v;
    EXPECT_FALSE(c.touched(iu, M2 - 3));
    EXPECT_FALSE(c.touched(iu, M2 + 3));
}

TEST(Footprint, ProjectionsOfAtMostTwoElementsGridNothing) {
    for (int32_t n_det : {1, 2}) {
        Case c(n_det, 3, 2.0f, 4.0f, 6.0f);
        ASSERT_GT(c.st.geo.M0, 1);
        std::vector<float> img1(std::size_t(c.st.geo.M0) * c.st.geo.M0, 1.0f), img2 = img1;
        std::vector<float *> t1, t2;
        for (int32_t j = 0; j < c.st.geo.M0; j++) {
            t1.push_back(&img1[std::size_t(j) * c.st.geo.M0]);
            t2.push_back(&img2[std::size_t(j) * c.st.geo.M0]);
        }
        c.legacy_run(t1.data(), t2.data());
        for (std::size_t k = 0; k < img1.size(); k++) {
            EXPECT_EQ(img1[k], 0.0f) << k;
            EXPECT_EQ(img2[k], 0.0f) << k;
        }
    }
}

TEST(Footprint, SamplesFarBeyondTheGridAreDropped) {
    // A pixel limit far above the region leaves a 16-cell grid on which the
    // frequency samples land billions of cells out: beyond the range of an
    // int, so they must be discarded before any conversion.
    Case c(10, 4, 1.0f, 1e10f, 6.0f, 1e10f);
    ASSERT_EQ(c.st.geo.M, 16);
    ASSERT_GT(c.st.geo.scale, 1e9f);
    c.grid();
    for (int32_t u = 0; u < c.st.geo.M; u++)
        for (int32_t v = 0; v < c.st.geo.M; v++) EXPECT_FALSE(c.touched(u, v)) << u << "," << v;
}

TEST(Footprint, SamplesAtANaNAngleAreDropped) {
    // A listed angle that is not a number gives no grid position at all.
    Case c(64, 3, 1.5f, 1.0f, 6.0f);
    std::vector<float> angles = {NAN, NAN, NAN};
    c.sg.geom = 0;
    c.sg.angles = angles.data();
    c.setup();
    c.grid();
    for (int32_t u = 0; u < c.st.geo.M; u++)
        for (int32_t v = 0; v < c.st.geo.M; v++) EXPECT_FALSE(c.touched(u, v)) << u << "," << v;
}

TEST(Diagnostics, VerboseReconstructionNamesItsGeometryAndPhases) {
    Case c(64, 4, 1.5f, 1.0f, 6.0f);
    std::vector<float> img(std::size_t(c.st.geo.M0) * c.st.geo.M0);
    std::vector<float *> t(std::size_t(c.st.geo.M0));
    for (int32_t j = 0; j < c.st.geo.M0; j++) t[j] = &img[std::size_t(j) * c.st.geo.M0];
    c.legacy_run(t.data(), t.data());  // plans made
    verbose = 1;
    testing::internal::CaptureStdout();
    c.legacy_run(t.data(), t.data());
    const std::string out = testing::internal::GetCapturedStdout();
    verbose = 0;
    char head[128];
    std::snprintf(head, sizeof head, "do_recon(): M0=%d M= %d pdim=64 L=%f scale=%f\n", c.st.geo.M0,
                  c.st.geo.M, double(c.st.geo.L), double(c.st.geo.scale));
    // The set-up's own dump comes first; the reconstruction's lines close it.
    const std::size_t at = out.find("do_recon(): ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at), std::string(head) + "Start Phase 1\nStart Phase 2\nStart Phase 3\n");
}

TEST(TableIndex, StaysInsideTheTableForAnyProduct) {
    // The longest accepted table: distance x spacing beyond the range of an int.
    const int32_t longest = INT32_MAX - 1;
    const struct {
        float product;
        int32_t ltbl, index;
    } cases[] = {{0.0f, 512, 0},        {0.49f, 512, 0},      {0.5f, 512, 1},
                 {511.7f, 512, 512},    {512.6f, 512, 512},   {3e9f, longest, longest},
                 {1e30f, longest, longest}, {INFINITY, 512, 512}, {NAN, 512, 512}};
    for (const auto &c : cases)
        EXPECT_EQ(lumatra::table_index(c.product, c.ltbl), c.index) << c.product;
}

TEST(ReconDeathTest, NonFiniteSinogramsOrSlicesEndWithStatus2) {
    // One NaN or infinity, or values whose transforms overflow single
    // precision, would leave every pixel NaN: such calls end with a message.
    const struct {
        const char *what;
        float value;
        const char *message;
    } cases[] = {
        {"NaN", NAN, "do_recon: sinogram 1 holds nan at angle row 2, element 5"},
        {"infinity", -INFINITY, "do_recon: sinogram 1 holds -inf at angle row 2"},
        {"huge", 3e38f, "do_recon: the slices overflow single precision"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Case k(64, 4, 1.5f, 1.0f, 6.0f);
        if (std::isfinite(c.value)) {
            for (float &x : k.sino1) x = c.value;
        } else {
            k.sino1[2 * 64 + 5] = c.value;
        }
        std::vector<float> img(std::size_t(k.st.geo.M0) * k.st.geo.M0);
        std::vector<float *> t(std::size_t(k.st.geo.M0));
        for (int32_t j = 0; j < k.st.geo.M0; j++) t[j] = &img[std::size_t(j) * k.st.geo.M0];
        EXPECT_EXIT(k.legacy_run(t.data(), t.data()),
                    testing::ExitedWithCode(2), c.message);
    }
}

TEST(Spreading, VectorAndScalarVisitsGiveTheSameGrid) {
    // On processors with AVX2 the visits run eight cells at a time (AVX2, and
    // AVX-512 where the processor has it); each cell must still get the same
    // products and sums as in the scalar visit.
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here: one visit only";
    const struct {
        int32_t n_det, n_ang;
        float sampl, C;
    } cases[] = {{64, 30, 1.25f, 6.0f}, {77, 45, 1.5f, 4.0f}, {128, 64, 1.7f, 7.0f},
                 {33, 20, 1.495f, 4.2f}, {200, 90, 1.25f, 5.0f}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.n_det);
        Case c(k.n_det, k.n_ang, k.sampl, 1.0f, k.C);
        const std::size_t cells = std::size_t(c.st.geo.M) * c.st.geo.M;
        lumatra::set_instruction_set(lumatra::instruction_set::baseline);
        c.grid();
        const std::vector<complex> scalar_grid(c.ws.grid, c.ws.grid + cells);
        for (const auto isa : {lumatra::instruction_set::avx2, lumatra::instruction_set::best}) {
            lumatra::set_instruction_set(isa);
            c.grid();
            EXPECT_EQ(std::memcmp(scalar_grid.data(), c.ws.grid, cells * sizeof(complex)), 0)
                << "instruction set " << int(isa);
        }
        lumatra::set_instruction_set(lumatra::instruction_set::best);
    }
}

TEST(Transform, ColumnBlocksOfAnySideGiveOneColumnAtATimesBits) {
    // The column pass takes 16 columns at a time, a last block of 8 where
    // the side is no multiple of 16, and fewer on the tiniest grids: each
    // read-out cell must be what the same plan gives on its column alone.
    // The faithful grids here are powers of two; the accurate mode's
    // conventional grid of side 40 or 120 ends in a block of 8.
    bool side_of_eight = false, side_of_sixteen = false, tiny = false;
    const struct {
        int32_t mode, n_det, n_ang;
        float R, sampl;  // sampl 0: the mode's own, on its native grid
    } cases[] = {{LUMATRA_MODE_FAITHFUL, 2, 4, 1.5f, 0},    {LUMATRA_MODE_FAITHFUL, 20, 9, 1.0f, 0},
                 {LUMATRA_MODE_FAITHFUL, 64, 5, 1.0f, 0},   {LUMATRA_MODE_ACCURATE, 66, 9, 1.0f, 0},
                 {LUMATRA_MODE_ACCURATE, 30, 7, 1.0f, 1.25f}, {LUMATRA_MODE_ACCURATE, 80, 5, 1.0f, 1.5f},
                 {LUMATRA_MODE_ACCURATE, 100, 5, 1.0f, 1.5f}};
    for (const auto &k : cases) {
        lumatra::engine_request rq;
        rq.mode = k.mode;
        rq.n_ang = k.n_ang;
        rq.n_det = k.n_det;
        rq.center = k.n_det / 2.0f;
        rq.R = k.R;
        if (k.sampl > 0) {
            rq.sampl = k.sampl;
            rq.image_grid = LUMATRA_GRID_CONVENTIONAL;
        }
        pswf_struct *kernel = nullptr;
        if (k.mode == LUMATRA_MODE_FAITHFUL) {
            rq.filter = ramp;
            get_pswf(6.0f, &kernel);
            rq.pswf = kernel;
        } else {
            rq.window = lumatra::find_filter_entry("sinc2");
            ASSERT_NE(rq.window, nullptr);
        }
        lumatra::recon_state st;
        lumatra::fft_plans fft;
        lumatra::workspace ws;
        lumatra_error err{};
        ASSERT_EQ(lumatra::recon_setup(&st, rq, &err), 0) << err.message;
        const lumatra::grid_geometry &g = st.geo;
        const int32_t M = g.M, M0 = g.M0;
        ASSERT_EQ(lumatra::make_projection_plan(&fft, g.fine * g.pdim, FFTW_ESTIMATE, &err), 0);
        ASSERT_EQ(lumatra::make_grid_plans(&fft, M, FFTW_ESTIMATE, &err), 0) << err.message;
        if (g.pad_len > 0) {
            ASSERT_EQ(lumatra::make_filter_plans(&fft, g.pad_len, g.fine, FFTW_ESTIMATE, &err), 0);
        }
        ASSERT_EQ(lumatra::prepare_workspace(&ws, g, 1, &err), 0);
        st.fft = &fft;
        side_of_eight |= M % 16 == 8 && M > 8;
        side_of_sixteen |= M % 16 == 0;
        tiny |= M < 8;
        // A point off the axis: every cell within reach carries something.
        std::vector<float> sino(std::size_t(k.n_ang) * k.n_det, 0.0f);
        std::vector<const float *> rows;
        for (int32_t n = 0; n < k.n_ang; n++) {
            sino[std::size_t(n) * k.n_det + (n * 7) % k.n_det] = 1.0f + n;
            rows.push_back(&sino[std::size_t(n) * k.n_det]);
        }
        if (k.mode == LUMATRA_MODE_ACCURATE)
            lumatra::recon_grid_accurate(&st, &ws, rows.data(), rows.data(), 1);
        else
            lumatra::recon_grid(&st, &ws, rows.data(), rows.data(), 1);
        // The reference: the rows (unless the spreading did them), then every
        // column, one at a time, in an array of FFTW's alignment.
        std::vector<complex> ref(std::size_t(M) * std::size_t(M));
        auto *line = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * std::size_t(M)));
        ASSERT_NE(line, nullptr);
        for (int32_t u = 0; u < M; u++) {
            std::memcpy(line, ws.H[u], sizeof(complex) * std::size_t(M));
            if (!st.stages->grid_transforms_rows) fftwf_execute_dft(fft.grid_rows, line, line);
            std::memcpy(&ref[std::size_t(u) * M], line, sizeof(complex) * std::size_t(M));
        }
        for (int32_t v = 0; v < M; v++) {
            for (int32_t u = 0; u < M; u++)
                std::memcpy(line + u, &ref[std::size_t(u) * M + v], sizeof(complex));
            fftwf_execute_dft(fft.grid_rows, line, line);
            for (int32_t u = 0; u < M; u++)
                std::memcpy(&ref[std::size_t(u) * M + v], line + u, sizeof(complex));
        }
        fftwf_free(line);
        lumatra::recon_transform(&st, &ws, 1);
        auto image = [&](int32_t i) { return (i + g.centre) % M < M0; };
        int32_t differ = 0, nonzero = 0;
        for (int32_t u = 0; u < M; u++)
            for (int32_t v = 0; v < M; v++)
                if (image(u) && image(v)) {
                    differ += std::memcmp(&ws.H[u][v], &ref[std::size_t(u) * M + v], sizeof(complex)) != 0;
                    nonzero += ws.H[u][v].r != 0.0f;
                }
        EXPECT_EQ(differ, 0) << "mode " << k.mode << ", n_det " << k.n_det << ", M " << M;
        // (Two elements grid nothing: the tiny grid's case is its bounds,
        // which the sanitizer builds watch.)
        if (k.n_det > 2) {
            EXPECT_GT(nonzero, 0) << "M " << M;
        }
    }
    EXPECT_TRUE(side_of_eight && side_of_sixteen && tiny)
        << "the cases no longer reach every kind of last block";
}

TEST(ReconDeathTest, ReconstructionNeedsASetup) {
    recon_free();
    EXPECT_EXIT(do_recon(nullptr, nullptr, nullptr, nullptr),
                testing::ExitedWithCode(2), "do_recon: no reconstruction is set up");
}

}  // namespace
