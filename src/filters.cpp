// Ramp-type projection filters and their name table. Each filter is
// evaluated in double precision; only its result is rounded to float.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "catalogues.h"
#include "filters.h"

namespace {
constexpr double kPi = 3.14159265359;
constexpr double kTwoPi = 6.28318530718;
}  // namespace

extern "C" {

float shlo(float x) { return float(std::fabs(std::sin(kPi * double(x)) / kPi)); }

float hann(float x) {
    return float(std::fabs(double(x)) * 0.5 * (std::cos(kTwoPi * double(x)) + 1.0));
}

float hamm(float x) {
    return float((0.54 + 0.46 * std::cos(kTwoPi * double(x))) * std::fabs(double(x)));
}

float ramp(float x) { return std::fabs(x); }

filter_entry fltbl[7] = {
    {"shlo", shlo}, {"shepp", shlo}, {"hann", hann},   {"hamm", hamm},
    {"hamming", hamm}, {"ramp", ramp}, {"ramlak", ramp},
};

}  // extern "C"

namespace lumatra {

filter_fn find_filter(const char *name) {
    if (!name) return nullptr;
    for (const filter_entry &entry : fltbl)
        if (std::strcmp(name, entry.name) == 0) return entry.fp;
    return nullptr;
}

}  // namespace lumatra

extern "C" {

float (*get_filter(char *name))(float) {
    if (name) {
        for (const filter_entry &entry : fltbl)
            if (std::strcmp(name, entry.name) == 0) return entry.fp;
    }
    std::printf(" Using default filter: %s.\n", fltbl[0].name);
    if (name) std::memcpy(name, fltbl[0].name, std::strlen(fltbl[0].name) + 1);
    return fltbl[0].fp;
}

}  // extern "C"
