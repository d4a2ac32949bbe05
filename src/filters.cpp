// The filter catalogue: ramp-type projection filters for the faithful mode
// (each evaluated in double precision, only its result rounded to float),
// the accurate mode's windows, their names and aliases, and the query every
// face builds its list from.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "catalogues.h"
#include "filters.h"
#include "lumatra.h"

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

namespace {

// The accurate mode's windows over the sampled ramp, at f cycles per element
// (0 .. 1/2).
constexpr double kPiAccurate = 3.141592653589793;
double sinc(double f) { return f == 0 ? 1.0 : std::sin(kPiAccurate * f) / (kPiAccurate * f); }
double window_sinc2(double f) { return sinc(f) * sinc(f); }
double window_flat(double) { return 1.0; }
double window_cosine(double f) { return std::cos(kPiAccurate * f); }
// Third-order Butterworth at 0.41 cycles per element: flat through the
// middle frequencies, so an edge as sharp as filtered back-projection's with
// linear interpolation, and steep above them, so less noise than it
// (docs/accuracy.md).
double window_butterworth(double f) { return 1.0 / (1.0 + std::pow(f / 0.41, 6.0)); }
// Each pixel the mean of the slice over its square: the detector's spectrum
// continued periodically above its Nyquist frequency (what linear
// interpolation between elements passes), flat to 0.2 cycles per element,
// then a raised cosine to zero at kPixelMeanReach; the engine multiplies each
// sample by the pixel's response, sinc(kx) sinc(ky) (docs/accuracy.md, "The
// pixel-mean filter").
constexpr double kPixelMeanFlat = 0.2, kPixelMeanReach = 0.8;
double window_pixelmean(double f) {
    if (f <= kPixelMeanFlat) return 1.0;
    if (f >= kPixelMeanReach) return 0.0;
    return 0.5 * (1.0 + std::cos(kPiAccurate * (f - kPixelMeanFlat) / (kPixelMeanReach - kPixelMeanFlat)));
}
double window_hann(double f) { return 0.5 * (1.0 + std::cos(2 * kPiAccurate * f)); }
double window_hamming(double f) { return 0.54 + 0.46 * std::cos(2 * kPiAccurate * f); }

// Every filter a face may offer, once: the faithful mode's responses (the
// legacy table fltbl, in its order) and the accurate mode's windows.
const filter_entry kCatalogue[] = {
    {"shlo", "shlo", shlo, sinc},
    {"shepp", "shlo", shlo, sinc},
    {"hann", "hann", hann, window_hann},
    {"hamm", "hamm", hamm, window_hamming},
    {"hamming", "hamm", hamm, window_hamming},
    {"ramp", "ramp", ramp, window_flat},
    {"ramlak", "ramp", ramp, window_flat},
    {"sinc2", "sinc2", nullptr, window_sinc2},
    {"cosine", "cosine", nullptr, window_cosine},
    {"butterworth", "butterworth", nullptr, window_butterworth},
    {"pixelmean", "pixelmean", nullptr, window_pixelmean, kPixelMeanReach},
    // scikit-image's name for shlo (ramp x sinc); its "ramp", "cosine",
    // "hamming" and "hann" are this catalogue's already, each the same window
    // over the ramp. After the legacy table's names, which stay its start.
    {"shepp-logan", "shlo", shlo, sinc},
};
constexpr int32_t kCatalogueSize = int32_t(sizeof kCatalogue / sizeof kCatalogue[0]);

}  // namespace

const filter_entry *filter_catalogue(int32_t *count) {
    *count = kCatalogueSize;
    return kCatalogue;
}

const filter_entry *find_filter_entry(const char *name) {
    if (!name) return nullptr;
    for (const filter_entry &f : kCatalogue)
        if (std::strcmp(name, f.name) == 0) return &f;
    return nullptr;
}

bool filter_in_mode(const filter_entry &f, int32_t mode) {
    return mode == LUMATRA_MODE_ACCURATE ? f.window != nullptr : f.faithful != nullptr;
}

filter_fn find_filter(const char *name) {
    const filter_entry *f = find_filter_entry(name);
    return f ? f->faithful : nullptr;
}

const char *default_filter(int32_t mode) {
    return mode == LUMATRA_MODE_ACCURATE ? "sinc2" : "shlo";
}

std::string filter_names(int32_t mode) {
    std::string names;
    for (const filter_entry &f : kCatalogue) {
        if (!filter_in_mode(f, mode)) continue;
        if (!names.empty()) names += ", ";
        names += f.name;
    }
    return names;
}

}  // namespace lumatra

extern "C" {

int32_t lumatra_filter_count(void) { return lumatra::kCatalogueSize; }

int32_t lumatra_filter_info(int32_t index, const char **name, const char **alias_of,
                            int32_t *modes) {
    if (index < 0 || index >= lumatra::kCatalogueSize) return LUMATRA_ERR_ARGUMENT;
    const lumatra::filter_entry &f = lumatra::kCatalogue[index];
    if (name) *name = f.name;
    if (alias_of) *alias_of = f.alias_of;
    if (modes)
        *modes = (f.window ? LUMATRA_FILTER_ACCURATE : 0) | (f.faithful ? LUMATRA_FILTER_FAITHFUL : 0);
    return LUMATRA_OK;
}

const char *lumatra_filter_default(int32_t mode) {
    if (mode != LUMATRA_MODE_ACCURATE && mode != LUMATRA_MODE_FAITHFUL) return nullptr;
    return lumatra::default_filter(mode);
}

}  // extern "C"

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
