// The table of options against the engine that reads it: the defaults
// lumatra_params_default writes are the table's, and a value outside a
// row's range is refused with a message that names the row's field (which
// is what the faces translate into their own words).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lumatra.h"
#include "plan_source.h"

namespace {

std::vector<const lumatra_option *> rows() {
    std::vector<const lumatra_option *> out;
    for (int32_t i = 0; i < lumatra_option_count(); i++) out.push_back(lumatra_option_at(i));
    return out;
}

double read(const lumatra_params &p, const lumatra_option &o) {
    const char *at = reinterpret_cast<const char *>(&p) + o.offset;
    int32_t i32;
    int64_t i64;
    double d;
    switch (o.type) {
    case LUMATRA_OPTION_INT32: std::memcpy(&i32, at, sizeof i32); return i32;
    case LUMATRA_OPTION_INT64: std::memcpy(&i64, at, sizeof i64); return double(i64);
    case LUMATRA_OPTION_DOUBLE: std::memcpy(&d, at, sizeof d); return d;
    default: return 0;
    }
}

void write(lumatra_params *p, const lumatra_option &o, double v) {
    char *at = reinterpret_cast<char *>(p) + o.offset;
    if (o.type == LUMATRA_OPTION_INT32) {
        const int32_t i = int32_t(v);
        std::memcpy(at, &i, sizeof i);
    } else if (o.type == LUMATRA_OPTION_INT64) {
        const int64_t i = int64_t(v);
        std::memcpy(at, &i, sizeof i);
    } else {
        std::memcpy(at, &v, sizeof v);
    }
}

bool numeric(const lumatra_option &o) {
    return o.type == LUMATRA_OPTION_INT32 || o.type == LUMATRA_OPTION_INT64 ||
           o.type == LUMATRA_OPTION_DOUBLE;
}

TEST(OptionTable, TheDefaultsAreTheTablesAndInItsRanges) {
    lumatra_params p;
    std::memset(&p, 0x5a, sizeof p);
    lumatra_params_default(&p);
    for (const lumatra_option *o : rows()) {
        SCOPED_TRACE(o->field);
        if (numeric(*o)) {
            const double v = read(p, *o);
            if (std::isnan(o->record_default)) {
                EXPECT_TRUE(std::isnan(v));
            } else {
                EXPECT_EQ(v, o->record_default);
            }
            // n_ang and n_det have no default: the caller gives them.
            const bool given = std::string(o->field) == "n_ang" || std::string(o->field) == "n_det";
            if (!std::isnan(o->low) && !std::isnan(v) && !given) {
                EXPECT_TRUE(o->low <= v && v <= o->high);
            }
        } else {
            // Text and addresses start empty.
            const char *at = reinterpret_cast<const char *>(&p) + o->offset;
            for (uint32_t k = 0; k < o->size; k++) EXPECT_EQ(at[k], 0);
        }
    }
    EXPECT_EQ(lumatra_option_at(-1), nullptr);
    EXPECT_EQ(lumatra_option_at(lumatra_option_count()), nullptr);
}

TEST(OptionTable, EveryFaceNamesEachOptionOnce) {
    // A face's word stands for one option; the only words that fold two
    // fields are Python's shift (X0, Y0).
    for (auto face : {&lumatra_option::python, &lumatra_option::flag, &lumatra_option::idl}) {
        std::set<std::string> seen;
        for (const lumatra_option *o : rows()) {
            const std::string name = o->*face;
            if (name.empty() || name == "shift") continue;
            EXPECT_TRUE(seen.insert(name).second) << name << " names two options";
        }
    }
    for (const lumatra_option *o : rows()) EXPECT_GT(std::strlen(o->doc), 10u) << o->field;
}

// What a stage reads: the request carries the caller's record checked, each
// field left at its default holding its mode's value (the table's), every
// other as given, the axis in its place. A new option's stage reads it
// there, so this is the one copy from record to request.
TEST(OptionTable, TheRequestCarriesTheRecordAtEachModesValues) {
    for (int32_t mode : {LUMATRA_MODE_ACCURATE, LUMATRA_MODE_FAITHFUL}) {
        SCOPED_TRACE(mode);
        lumatra_params p;
        lumatra_params_default(&p);
        p.mode = mode;
        p.n_ang = 30;
        p.n_det = 65;
        p.planning = LUMATRA_PLAN_ESTIMATE;
        p.threads = 2;
        lumatra_plan *plan = nullptr;
        ASSERT_EQ(lumatra_plan_create(&p, &plan, nullptr), LUMATRA_OK);
        lumatra::plan_source src;
        ASSERT_EQ(lumatra::get_plan_source(plan, &src, nullptr), LUMATRA_OK);
        lumatra_plan_destroy(plan);
        for (const lumatra_option *o : rows()) {
            if (!numeric(*o) || o->offset == offsetof(lumatra_params, mode)) continue;
            const double given = read(p, *o);
            const double of_mode = mode == LUMATRA_MODE_FAITHFUL ? o->faithful : o->accurate;
            double want = given == o->record_default && !std::isnan(of_mode) ? of_mode : given;
            if (o->offset == offsetof(lumatra_params, center)) want = 32;  // floor(65 / 2)
            EXPECT_EQ(read(src.rq.options, *o), want) << o->field;
        }
        EXPECT_EQ(src.rq.options.threads, 2);
        EXPECT_EQ(src.rq.options.angles, nullptr);
    }
}

// A value just outside each row's range, on each side that has one.
struct Outside {
    const lumatra_option *row;
    double value;
};

std::vector<Outside> outside_values() {
    std::vector<Outside> out;
    for (const lumatra_option *o : rows()) {
        if (!numeric(*o) || std::isnan(o->low)) continue;
        const bool whole = o->type != LUMATRA_OPTION_DOUBLE;
        out.push_back({o, whole ? o->low - 1 : o->low - std::fmax(1e-3, std::fabs(o->low) * 1e-3)});
        if (o->high < 2147483647.0)
            out.push_back({o, whole ? o->high + 1 : o->high + std::fmax(1e-3, std::fabs(o->high) * 1e-3)});
    }
    return out;
}

class OutsideTheRange : public ::testing::TestWithParam<Outside> {};

TEST_P(OutsideTheRange, IsRefusedNamingTheField) {
    const Outside &c = GetParam();
    lumatra_params p;
    lumatra_params_default(&p);
    p.n_ang = 30;
    p.n_det = 64;
    p.planning = LUMATRA_PLAN_ESTIMATE;
    write(&p, *c.row, c.value);
    lumatra_error err{};
    EXPECT_EQ(lumatra_plan_estimate(&p, nullptr, &err), LUMATRA_ERR_ARGUMENT)
        << c.row->field << " = " << c.value;
    EXPECT_NE(std::strstr(err.message, c.row->field), nullptr) << err.message;
}

INSTANTIATE_TEST_SUITE_P(EveryRow, OutsideTheRange, ::testing::ValuesIn(outside_values()),
                         [](const ::testing::TestParamInfo<Outside> &info) {
                             return std::string(info.param.row->field) +
                                    (info.param.value < info.param.row->low ? "_below" : "_above");
                         });

}  // namespace
