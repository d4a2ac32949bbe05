// The one-pass corrections (lumatra_correct) on cases small enough to work
// out by hand: flats interpolated between their positions, invalid runs at
// either end of a line and a line with nothing valid, the transpose, the
// same bits on any thread count, and every argument it must refuse before
// writing. Here so the sanitizer builds run the pass too.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "isa.h"
#include "lumatra.h"

namespace {

struct band {
    int32_t n_ang = 4, rows = 2, cols = 5;
    std::vector<uint16_t> raw;
    std::vector<float> flats, dark;
    std::vector<double> positions{0.0, 3.0};

    band() {
        raw.resize(std::size_t(n_ang * rows * cols));
        // Counts 10 + 100 t with t = (a + 1) / 8 + c / 80: dark 10, flats
        // 110 at angle 0 and 210 at angle 3, so the interpolated flat less
        // the dark is 100 (1 + a / 3).
        for (int32_t a = 0; a < n_ang; ++a)
            for (int32_t r = 0; r < rows; ++r)
                for (int32_t c = 0; c < cols; ++c)
                    raw[std::size_t((a * rows + r) * cols + c)] = uint16_t(10 + 100 * (a + 1) + 10 * c);
        flats.assign(std::size_t(2 * rows * cols), 110.0f);
        std::fill(flats.begin() + rows * cols, flats.end(), 210.0f);
        dark.assign(std::size_t(rows * cols), 10.0f);
    }
    lumatra_corrections record() {
        lumatra_corrections c;
        lumatra_corrections_default(&c);
        c.n_angles = n_ang;
        c.n_rows = rows;
        c.n_columns = cols;
        c.input_type = LUMATRA_TYPE_UINT16;
        c.projections = raw.data();
        c.flats = flats.data();
        c.n_flats = 2;
        c.flat_positions = positions.data();
        c.dark = dark.data();
        return c;
    }
    std::size_t size() const { return raw.size(); }
};

float expected_transmission(int32_t a, int32_t c) {
    // (100 (a + 1) + 10 c) / (100 (1 + a / 3)), in the pass's own rounding.
    const float w = float(double(a) / 3.0);
    const float flat = (1.0f - w) * 100.0f + w * 200.0f;
    return float(100 * (a + 1) + 10 * c) / flat;
}

TEST(Corrections, FlatsInterpolatedByProjectionAndTransposedToSinograms) {
    band b;
    lumatra_corrections c = b.record();
    c.minus_log = 0;
    std::vector<float> out(b.size(), -1.0f);
    int64_t bad = -1;
    ASSERT_EQ(lumatra_correct(&c, out.data(), &bad, nullptr), LUMATRA_OK);
    EXPECT_EQ(bad, 0);
    for (int32_t r = 0; r < b.rows; ++r)
        for (int32_t a = 0; a < b.n_ang; ++a)
            for (int32_t col = 0; col < b.cols; ++col)
                EXPECT_EQ(out[std::size_t((r * b.n_ang + a) * b.cols + col)],
                          expected_transmission(a, col))
                    << "row " << r << " angle " << a << " column " << col;
    c.minus_log = 1;
    ASSERT_EQ(lumatra_correct(&c, out.data(), nullptr, nullptr), LUMATRA_OK);
    EXPECT_NEAR(out[std::size_t(1 * b.cols + 2)], -std::log(double(expected_transmission(1, 2))),
                1e-6);
}

TEST(Corrections, InvalidRunsAreRepairedFromTheirNeighboursOrClipped) {
    band b;
    // Angle 0, row 0: columns 0-1 dead (at the start), angle 1 row 0: column
    // 4 (the end), angle 2 row 1: every column (nothing valid).
    b.raw[0] = b.raw[1] = 10;
    b.raw[std::size_t(1 * b.rows * b.cols + 4)] = 0;
    for (int32_t col = 0; col < b.cols; ++col) b.raw[std::size_t((2 * b.rows + 1) * b.cols + col)] = 5;
    lumatra_corrections c = b.record();
    c.minus_log = 0;
    c.output_layout = LUMATRA_LAYOUT_PROJECTIONS;
    c.fallback = 7.0f;
    std::vector<float> out(b.size());
    int64_t bad = 0;
    ASSERT_EQ(lumatra_correct(&c, out.data(), &bad, nullptr), LUMATRA_OK);
    EXPECT_EQ(bad, 2 + 1 + 5);
    EXPECT_EQ(out[0], expected_transmission(0, 2));  // the nearest valid value
    EXPECT_EQ(out[1], expected_transmission(0, 2));
    EXPECT_EQ(out[std::size_t(1 * b.rows * b.cols + 4)], expected_transmission(1, 3));
    for (int32_t col = 0; col < b.cols; ++col)
        EXPECT_EQ(out[std::size_t((2 * b.rows + 1) * b.cols + col)], 7.0f);

    c.invalid = LUMATRA_INVALID_CLIP;
    ASSERT_EQ(lumatra_correct(&c, out.data(), &bad, nullptr), LUMATRA_OK);
    EXPECT_EQ(bad, 8);
    EXPECT_EQ(out[0], c.floor);
    EXPECT_EQ(out[std::size_t((2 * b.rows + 1) * b.cols)], c.floor);
}

TEST(Corrections, TheSameBitsOnAnyThreadCountAndInPlace) {
    band b;
    b.n_ang = 37;
    b.rows = 3;
    b.cols = 301;
    b.positions = {0.0, 36.0};
    b.raw.resize(std::size_t(b.n_ang * b.rows * b.cols));
    for (std::size_t i = 0; i < b.raw.size(); ++i) b.raw[i] = uint16_t(11 + (i * 7919) % 3000);
    b.flats.assign(std::size_t(2 * b.rows * b.cols), 3100.0f);
    b.dark.assign(std::size_t(b.rows * b.cols), 10.0f);
    lumatra_corrections c = b.record();
    std::vector<float> one(b.size()), many(b.size());
    c.threads = 1;
    ASSERT_EQ(lumatra_correct(&c, one.data(), nullptr, nullptr), LUMATRA_OK);
    c.threads = 5;
    ASSERT_EQ(lumatra_correct(&c, many.data(), nullptr, nullptr), LUMATRA_OK);
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0);

    // Float input corrected where it lies gives what a separate output does.
    std::vector<float> counts(b.raw.begin(), b.raw.end());
    c.input_type = LUMATRA_TYPE_FLOAT32;
    c.projections = counts.data();
    c.output_layout = LUMATRA_LAYOUT_PROJECTIONS;
    std::vector<float> apart(b.size());
    ASSERT_EQ(lumatra_correct(&c, apart.data(), nullptr, nullptr), LUMATRA_OK);
    ASSERT_EQ(lumatra_correct(&c, counts.data(), nullptr, nullptr), LUMATRA_OK);
    EXPECT_EQ(std::memcmp(apart.data(), counts.data(), apart.size() * sizeof(float)), 0);
}

TEST(Corrections, TheSameBitsOnEveryInstructionSet) {
    band b;
    b.n_ang = 9;
    b.cols = 1000;  // vector bodies and their remainders
    b.raw.resize(std::size_t(b.n_ang * b.rows * b.cols));
    for (std::size_t i = 0; i < b.raw.size(); ++i) b.raw[i] = uint16_t((i * 7919) % 4000);
    b.flats.assign(std::size_t(2 * b.rows * b.cols), 3900.0f);
    b.dark.assign(std::size_t(b.rows * b.cols), 10.0f);
    b.positions = {1.0, 7.0};
    lumatra_corrections c = b.record();
    std::vector<float> best(b.size()), other(b.size());
    ASSERT_EQ(lumatra_correct(&c, best.data(), nullptr, nullptr), LUMATRA_OK);
    for (auto isa : {lumatra::instruction_set::avx2, lumatra::instruction_set::baseline}) {
        if (!lumatra::set_instruction_set(isa)) continue;
        ASSERT_EQ(lumatra_correct(&c, other.data(), nullptr, nullptr), LUMATRA_OK);
        EXPECT_EQ(std::memcmp(best.data(), other.data(), best.size() * sizeof(float)), 0)
            << int(isa);
    }
    lumatra::set_instruction_set(lumatra::instruction_set::best);
}

// The repair by np.interp's rule written the plain way, one value at a time:
// each invalid value between its nearest valid neighbours (the fraction in
// double, rounded once), the nearest one alone past the last, the fallback
// in a line without any.
void plain_repair(float *v, int32_t n, float floor, float fallback) {
    auto bad = [&](int32_t i) { return !(v[i] > floor) || !std::isfinite(v[i]); };
    std::vector<float> in(v, v + n);
    std::vector<int32_t> valid;
    for (int32_t i = 0; i < n; ++i)
        if (!bad(i)) valid.push_back(i);
    for (int32_t e = 0; e < n; ++e) {
        if (!(!(in[std::size_t(e)] > floor) || !std::isfinite(in[std::size_t(e)]))) continue;
        if (valid.empty()) {
            v[e] = fallback;
            continue;
        }
        const auto after = std::upper_bound(valid.begin(), valid.end(), e);
        if (after == valid.begin()) {
            v[e] = in[std::size_t(*after)];
        } else if (after == valid.end()) {
            v[e] = in[std::size_t(valid.back())];
        } else {
            const int32_t p = *(after - 1), q = *after;
            const float lo = in[std::size_t(p)], hi = in[std::size_t(q)];
            v[e] = lo + float(double(e - p) / double(float(q - p))) * (hi - lo);
        }
    }
}

// Invalid values of every kind (zero, negative, NaN, infinity) scattered at
// several densities over lines that end inside, at and just past a word of
// 64 values, with runs reaching the line's ends: the pass's repair equals
// the plain one bit for bit, on every instruction set.
TEST(Corrections, ScatteredInvalidValuesAreRepairedAsOneValueAtATimeWouldBe) {
    const float kinds[] = {0.0f, -3.0f, NAN, INFINITY, 1e-6f};
    uint32_t state = 12345;
    auto next = [&] { return state = state * 1664525u + 1013904223u, state >> 8; };
    for (int32_t cols : {1, 2, 63, 64, 65, 127, 200, 1000}) {
        for (double density : {0.02, 0.5, 0.9, 1.0}) {
            const int32_t lines = 24;
            std::vector<float> data(std::size_t(lines) * std::size_t(cols));
            for (float &x : data)
                x = next() % 1000 < density * 1000 ? kinds[next() % 5] : 0.01f + float(next() % 997);
            std::vector<float> expected = data;
            for (int32_t l = 0; l < lines; ++l)
                plain_repair(expected.data() + std::size_t(l) * std::size_t(cols), cols, 1e-5f, 7.0f);
            lumatra_corrections c;
            lumatra_corrections_default(&c);
            c.n_angles = lines;
            c.n_rows = 1;
            c.n_columns = cols;
            c.projections = data.data();
            c.minus_log = 0;
            c.output_layout = LUMATRA_LAYOUT_PROJECTIONS;
            c.fallback = 7.0f;
            for (auto isa : {lumatra::instruction_set::best, lumatra::instruction_set::avx2,
                             lumatra::instruction_set::baseline}) {
                if (!lumatra::set_instruction_set(isa)) continue;
                std::vector<float> out(data.size());
                ASSERT_EQ(lumatra_correct(&c, out.data(), nullptr, nullptr), LUMATRA_OK);
                for (std::size_t i = 0; i < out.size(); ++i)
                    ASSERT_EQ(std::memcmp(&out[i], &expected[i], sizeof(float)), 0)
                        << cols << " columns, density " << density << ", instruction set "
                        << int(isa) << ", value " << i << ": " << out[i] << " vs " << expected[i];
            }
            lumatra::set_instruction_set(lumatra::instruction_set::best);
        }
    }
}

struct refusal {
    const char *what;
    std::function<void(lumatra_corrections &, band &)> spoil;
    bool overlap_output = false;
};

TEST(Corrections, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
    const refusal cases[] = {
        {"struct_size", [](lumatra_corrections &c, band &) { c.struct_size -= 4; }},
        {"negative", [](lumatra_corrections &c, band &) { c.n_rows = -1; }},
        {"input_type", [](lumatra_corrections &c, band &) { c.input_type = 99; }},
        {"strides", [](lumatra_corrections &c, band &) { c.row_stride = -5; }},
        {"invalid", [](lumatra_corrections &c, band &) { c.invalid = 3; }},
        {"floor", [](lumatra_corrections &c, band &) { c.floor = NAN; }},
        {"output_layout", [](lumatra_corrections &c, band &) { c.output_layout = 2; }},
        {"threads", [](lumatra_corrections &c, band &) { c.threads = -1; }},
        {"n_flats", [](lumatra_corrections &c, band &) { c.n_flats = 0; }},
        {"flat_positions", [](lumatra_corrections &c, band &) { c.flat_positions = nullptr; }},
        {"increasing", [](lumatra_corrections &, band &b) { b.positions = {3.0, 3.0}; }},
        {"without flats", [](lumatra_corrections &c, band &) { c.flats = nullptr; }},
        {"projections are null", [](lumatra_corrections &c, band &) { c.projections = nullptr; }},
        {"overlaps", [](lumatra_corrections &, band &) {}, true},
    };
    for (const refusal &k : cases) {
        band b;
        lumatra_corrections c = b.record();
        k.spoil(c, b);
        std::vector<float> out(b.size(), 42.0f);
        float *target = out.data();
        std::vector<float> counts;
        if (k.overlap_output) {  // float input written over as sinograms
            counts.assign(b.raw.begin(), b.raw.end());
            c.input_type = LUMATRA_TYPE_FLOAT32;
            c.projections = counts.data();
            target = counts.data() + 1;
        }
        lumatra_error err{};
        int64_t bad = 5;
        EXPECT_EQ(lumatra_correct(&c, target, &bad, &err), LUMATRA_ERR_ARGUMENT) << k.what;
        EXPECT_NE(std::strstr(err.message, k.what), nullptr) << k.what << ": " << err.message;
        EXPECT_EQ(bad, 0);
        for (float v : out) ASSERT_EQ(v, 42.0f) << k.what;
    }
    EXPECT_EQ(lumatra_correct(nullptr, nullptr, nullptr, nullptr), LUMATRA_ERR_ARGUMENT);
}

}  // namespace
