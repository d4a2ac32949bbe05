/*
 * Supplies what the fuzz cases share: pools of awkward numbers with draws from them, a line-based
 * report, and the table that turns a case index into a function. Keys given to the report pile up
 * in one pending string until describe() sends them as a single case line, while notes and flags
 * go out at once, so a case has to call describe() before a library call that may end the process.
 * A case index becomes a position through family_of(), and that position selects an entry of
 * families().
 */
#include <unistd.h>

#include <cfloat>
#include <cstdarg>
#include <cstdlib>

#include "fuzz.h"

namespace fuzz {

const float kExtremeFloats[] = {
    0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f,
    1e-45f,  // the smallest denormal
    1e-40f, FLT_MIN, 1e-30f, 1e-10f, -1e-40f,
    1e10f, 1e30f, 1e36f, 1e38f, 3e38f, FLT_MAX, -FLT_MAX, -1e30f,
    16777217.0f, 2147483648.0f, -2147483648.0f,
    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
};
// The header declares the array without a bound, so other files cannot apply sizeof to it; the
// count has to be computed here and exported.
const std::size_t kExtremeFloatCount = sizeof kExtremeFloats / sizeof kExtremeFloats[0];

const int32_t kExtremeInts[] = {
    0, 1, -1, 2, 3, -2, 5,
    INT32_MAX, INT32_MAX - 1, INT32_MIN, INT32_MIN + 1,
    1 << 30, (1 << 30) + 1, 1 << 24, 65536, 65537, 46341, -1000000,
};
const std::size_t kExtremeIntCount = sizeof kExtremeInts / sizeof kExtremeInts[0];

float extreme_float(Rng &r) { return kExtremeFloats[r.below(uint32_t(kExtremeFloatCount))]; }
int32_t extreme_int(Rng &r) { return kExtremeInts[r.below(uint32_t(kExtremeIntCount))]; }
double extreme_double(Rng &r) {
    // Values that only a double carries, next to the float ones.
    static const double more[] = {1e300, DBL_MAX, -DBL_MAX, 1e-310, 1e39, -1e39, 1e-320};
    if (r.chance(0.25)) return r.pick(more);
    return double(extreme_float(r));
}

std::string fmt(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

void Report::set(const std::string &key, const std::string &value) {
    pending_ += (pending_.empty() ? "" : " ") + key + "=" + value;
}
void Report::set(const std::string &key, double value) { set(key, fmt(value)); }
void Report::set(const std::string &key, long long value) { set(key, std::to_string(value)); }

void Report::describe() {
    if (pending_.empty()) return;
    write_line("case " + pending_);
    pending_.clear();
}

void Report::note(const char *fmt_, ...) {
    char b[1024];
    va_list ap;
    va_start(ap, fmt_);
    std::vsnprintf(b, sizeof b, fmt_, ap);
    va_end(ap);
    write_line(std::string("note ") + b);
}

void Report::flag(const char *name) { write_line(std::string("flag ") + name); }

// Loops because write() may take only part of the line: if 10 of 25 bytes go out, the next round
// starts at offset 10. An error or a zero return ends the attempt, and the remainder is dropped
// with no status to the caller.
void Report::write_line(const std::string &s) {
    const std::string line = s + "\n";
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t w = ::write(fd_, line.data() + off, line.size() - off);
        if (w <= 0) return;
        off += std::size_t(w);
    }
}

const std::vector<Family> &families() {
    static const std::vector<Family> all = {
        {"legacy.setup", legacy_setup},
        {"legacy.kernel", legacy_kernel},
        {"legacy.sinogram", legacy_sinogram},
        {"legacy.filter", legacy_filter},
        {"legacy.property", legacy_property},
        {"legacy.sequence", legacy_sequence},
        {"legacy.idl", legacy_idl},
        {"legacy.fft", legacy_fft},
        {"legacy.arrays", legacy_arrays},
#ifdef LUMATRA_FUZZ_NEW_API
        {"api.params", api_params},
        {"api.data", api_data},
        {"api.misuse", api_misuse},
        {"api.compare", api_compare},
        {"api.accurate.range", api_accurate_range},
        {"api.accurate.native", api_accurate_native},
#else
        {"api.params", nullptr},
        {"api.data", nullptr},
        {"api.misuse", nullptr},
        {"api.compare", nullptr},
        {"api.accurate.range", nullptr},
        {"api.accurate.native", nullptr},
#endif
    };
    return all;
}

// The schedule is fixed whether or not the new interface is built, so that
// (seed, index) names the same case in every build; slots of a family the
// build lacks are skipped.
std::size_t family_of(uint64_t index) {
    // Entries are positions in families(), so both preprocessor branches there must keep the same
    // order. With 22 slots, index 30 lands on slot 8, which holds 4, legacy.property.
    static const std::size_t schedule[] = {0, 1, 2, 6, 7, 9,  0, 1, 4, 5,  13, 10,
                                           3, 0, 6, 2, 11, 1, 7, 8, 12, 14};
    return schedule[index % (sizeof schedule / sizeof schedule[0])];
}

}  // namespace fuzz
