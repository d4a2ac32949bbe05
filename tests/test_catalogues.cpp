// Kernel and filter catalogues.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "catalogues.h"
#include "filters.h"
#include "grid.h"
#include "lumatra.h"

namespace {

// get_pswf() hands back a pointer into pswf_db and not a copy, so the test compares addresses.
// 6.005 and 5.995 are both within 0.01 of 6 and must give entry 3.
TEST(KernelLookup, ChoosesTheEntryWithinOneHundredth) {
    const struct {
        float C;
        int index;
    } cases[] = {{4.0f, 0}, {4.2f, 1}, {4.19f, 1}, {5.0f, 2}, {6.0f, 3},
                 {6.005f, 3}, {5.995f, 3}, {7.0f, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.C);
        pswf_struct *p = nullptr;
        get_pswf(c.C, &p);
        EXPECT_EQ(p, &pswf_db[c.index]);
    }
}

TEST(KernelLookupDeathTest, UnknownBandwidthEndsWithStatus2) {
    // As floats, 6.01 and 5.99 lie 0.0100002 from 6: just beyond the bound.
    const struct {
        float C;
        // This text becomes part of a regular expression matched against the error output. That is
        // why NaN can be given with an optional minus sign, which some C libraries print.
        const char *shown;
    } cases[] = {{6.01f, "6.010000"}, {5.99f, "5.990000"}, {6.02f, "6.020000"},
                 {4.21f, "4.210000"}, {4.1f, "4.100000"}, {0.0f, "0.000000"},
                 // NaN lies within 0.01 of nothing, though it is farther from nothing.
                 {NAN, "[-]?nan"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.C);
        pswf_struct *p = nullptr;
        // The call runs in a child process, so its exit doesn't end the test run, and p in this
        // process keeps its null.
        EXPECT_EXIT(get_pswf(c.C, &p), testing::ExitedWithCode(2),
                    std::string("^Prolate parameter, C = ") + c.shown + " not in data base\n$");
        EXPECT_EQ(p, nullptr);
    }
}

TEST(KernelCatalogue, EntriesAreAsPublished) {
    // Two values that are easy to mistype by a power of ten.
    EXPECT_EQ(pswf_db[1].coefs[3], -0.0175596f);
    EXPECT_EQ(pswf_db[3].lmbda, 0.9990188f);
    const int nt[] = {16, 16, 18, 18, 20};
    for (int e = 0; e < 5; e++) {
        EXPECT_EQ(pswf_db[e].nt, nt[e]);
        // The coefficients in use are 0 to nt / 2, and the rest up to index 14 must be zero. With
        // nt = 16 that means 9 to 14, with nt = 20 only 11 to 14.
        for (int m = nt[e] / 2 + 1; m < 15; m++) EXPECT_EQ(pswf_db[e].coefs[m], 0.0f);
    }
}

TEST(FilterLookup, KnownNamesLeaveTheTextAlone) {
    const struct {
        const char *name;
        float (*fp)(float);
    } cases[] = {{"shlo", shlo}, {"shepp", shlo}, {"hann", hann},   {"hamm", hamm},
                 {"hamming", hamm}, {"ramp", ramp}, {"ramlak", ramp}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // get_filter() may rewrite its argument, so each name is copied into a writable buffer.
        // Afterwards the buffer is compared with the original.
        char text[16];
        std::strcpy(text, c.name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_filter(text), c.fp);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_STREQ(text, c.name);
    }
}

TEST(FilterLookup, OtherNamesFallBackToSheppLoganAndRewriteTheText) {
    // The lookup is exact: capitals, a trailing blank and an empty name all count as unknown.
    for (const char *name : {"Hann", "HAMMING", "", "shlo ", "gauss"}) {
        SCOPED_TRACE(name);
        char text[16] = {};
        std::strcpy(text, name);
        // Fills everything after the terminator with 'x', so no stray zero can end the new name.
        // For the empty name, writing the four letters without a terminator would leave
        // "shloxxx..." and fail the check below.
        std::memset(text + std::strlen(name) + 1, 'x', sizeof text - std::strlen(name) - 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_filter(text), shlo);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), " Using default filter: shlo.\n");
        EXPECT_STREQ(text, "shlo");
    }
}

TEST(Filters, ValuesAtChosenFrequencies) {
    // The expected values are sin(pi x) / pi for shlo, x (1 + cos 2 pi x) / 2 for hann, x (0.54 +
    // 0.46 cos 2 pi x) for hamm and x for ramp. At 0.25 the cosine is 0, which gives 0.125 and
    // 0.135. At 0.5 it is -1, which gives 0 and 0.5 * 0.08 = 0.04.
    const double pi = 3.14159265359;
    const struct {
        float x, shlo, hann, hamm, ramp;
    } cases[] = {
        {0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        {0.5f, float(1 / pi), 0.0f, 0.04f, 0.5f},
        {0.25f, float(std::sin(pi / 4) / pi), 0.125f, 0.135f, 0.25f},
        {0.125f, float(std::sin(pi / 8) / pi), float(0.0625 * (std::cos(pi / 4) + 1)),
         float((0.54 + 0.46 * std::cos(pi / 4)) * 0.125), 0.125f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        for (float x : {c.x, -c.x}) {  // all four are even
            EXPECT_FLOAT_EQ(shlo(x), c.shlo);
            // An absolute tolerance, because the expected value is 0 at both 0 and 0.5.
            // EXPECT_FLOAT_EQ scales with the value and would allow next to no rounding error
            // there.
            EXPECT_NEAR(hann(x), c.hann, 1e-9);
            EXPECT_FLOAT_EQ(hamm(x), c.hamm);
            EXPECT_EQ(ramp(x), c.ramp);
        }
    }
    // At 0.5 these two must be exact to the last bit, which is stricter than the comparison in the
    // loop.
    EXPECT_EQ(shlo(0.5f), float(1 / pi));
    EXPECT_EQ(hamm(0.5f), 0.04f);
}

struct catalogue_entry {
    std::string name, alias_of;
    int32_t modes;
};

// Reads the catalogue through the public calls alone, so the tests see what a user of the library
// sees. Both texts are copied into strings and so must not be null; an entry that is no alias
// names itself in `alias_of`.
std::vector<catalogue_entry> catalogue() {
    std::vector<catalogue_entry> out;
    for (int32_t i = 0; i < lumatra_filter_count(); i++) {
        const char *name = nullptr, *alias_of = nullptr;
        int32_t modes = 0;
        EXPECT_EQ(lumatra_filter_info(i, &name, &alias_of, &modes), LUMATRA_OK);
        out.push_back({name, alias_of, modes});
    }
    return out;
}

// Names added later (another toolkit's spelling) come after the legacy
// table's, so that it stays the start of the faithful part.
TEST(FilterCatalogue, TheLegacyTableIsItsFaithfulPartInOrder) {
    std::vector<std::string> faithful;
    for (const auto &e : catalogue())
        if (e.modes & LUMATRA_FILTER_FAITHFUL) faithful.push_back(e.name);
    const std::size_t legacy = sizeof fltbl / sizeof fltbl[0];
    // This has to be fatal: the loop below indexes `faithful` up to the length of the legacy
    // table.
    ASSERT_GE(faithful.size(), legacy);
    for (std::size_t i = 0; i < legacy; i++) {
        EXPECT_EQ(faithful[i], fltbl[i].name);
        EXPECT_EQ(lumatra::find_filter(fltbl[i].name), fltbl[i].fp);
    }
    EXPECT_STREQ(lumatra_filter_default(LUMATRA_MODE_FAITHFUL), fltbl[0].name);
}

// The two entries are compared by the functions they hold for each mode, so an alias can't drift
// away from the filter it names.
TEST(FilterCatalogue, AnAliasIsTheSameFilterAsTheOneItNames) {
    for (const auto &e : catalogue()) {
        SCOPED_TRACE(e.name);
        const lumatra::filter_entry *a = lumatra::find_filter_entry(e.name.c_str());
        const lumatra::filter_entry *b = lumatra::find_filter_entry(e.alias_of.c_str());
        ASSERT_TRUE(a && b);
        EXPECT_EQ(b->alias_of, std::string(b->name));  // no alias of an alias
        EXPECT_EQ(a->faithful, b->faithful);
        EXPECT_EQ(a->window, b->window);
        EXPECT_NE(e.modes, 0);
    }
    EXPECT_EQ(lumatra_filter_info(-1, nullptr, nullptr, nullptr), LUMATRA_ERR_ARGUMENT);
    // Valid indices end at count - 1, so the count itself is the first one refused, as is -1 at
    // the other end.
    EXPECT_EQ(lumatra_filter_info(lumatra_filter_count(), nullptr, nullptr, nullptr),
              LUMATRA_ERR_ARGUMENT);
    EXPECT_EQ(lumatra_filter_default(7), nullptr);
}

// The engine takes exactly the names the catalogue offers a mode: each in
// the modes it names, none elsewhere, and the modes' defaults among them.
TEST(FilterCatalogue, EachModeAcceptsExactlyItsEntries) {
    // `mode` is the value a plan is given, while `bit` is the mask for that mode in an entry's
    // `modes`. The two are different sets of constants and can't be exchanged.
    const struct {
        int32_t mode, bit;
    } modes[] = {{LUMATRA_MODE_ACCURATE, LUMATRA_FILTER_ACCURATE},
                 {LUMATRA_MODE_FAITHFUL, LUMATRA_FILTER_FAITHFUL}};
    for (const auto &m : modes) {
        std::vector<std::string> names;
        for (const auto &e : catalogue()) names.push_back(e.name);
        // A name outside the catalogue, so that each mode has at least one name to refuse even if
        // it is offered every entry.
        names.push_back("parzen");
        const std::string fallback = lumatra_filter_default(m.mode);
        bool default_listed = false;
        for (const std::string &name : names) {
            SCOPED_TRACE(testing::Message() << "mode " << m.mode << ", " << name);
            bool offered = false;
            // An entry counts only if both its name and the mode's bit match. A filter listed for
            // the other mode alone must therefore be refused here.
            for (const auto &e : catalogue()) offered |= e.name == name && (e.modes & m.bit);
            default_listed |= offered && name == fallback;
            lumatra_params p;
            lumatra_params_default(&p);
            p.mode = m.mode;
            p.n_ang = 30;
            p.n_det = 64;
            std::strcpy(p.filter, name.c_str());
            lumatra_error err{};
            // The estimate checks the filter name without creating a plan, and a null info pointer
            // is accepted when only the status matters.
            const int32_t rc = lumatra_plan_estimate(&p, nullptr, &err);
            EXPECT_EQ(rc, offered ? LUMATRA_OK : LUMATRA_ERR_ARGUMENT) << err.message;
            if (!offered) {
                EXPECT_NE(std::string(err.message).find("is unknown"), std::string::npos)
                    << err.message;
            }
        }
        EXPECT_TRUE(default_listed);
    }
}

}  // namespace
