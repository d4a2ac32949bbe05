// Shared pieces of the parameter fuzzer: the per-case random source, the
// report channel from a case process to the runner, the pools of adversarial
// values and the families of cases.
//
// A case is fully determined by (seed, index): the family comes from the
// index through a fixed schedule and every value inside it from a generator
// seeded with both, so a replay is the same case bit for bit.
#ifndef LUMATRA_FUZZ_H
#define LUMATRA_FUZZ_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace fuzz {

// Exit statuses of a case process. The library's own refusal is status 2,
// so the harness never uses it; everything at or above kFaultBase is a fault
// the case itself noticed (the runner adds crashes, timeouts and the rest).
enum : int {
    kExitOk = 0,
    kExitLibraryRejected = 2,  // legacy face only: the library's own exit(2)
    kExitApiRejected = 10,     // new interface: nonzero status with a message
    kFaultBase = 11,
    kExitApiNoMessage = 11,    // nonzero status with an empty message
    kExitNonFinite = 12,       // success with non-finite slices from finite input
    kExitProperty = 13,        // an invariant of a successful reconstruction broke
    kExitHarness = 14,         // the harness itself could not run the case
    kExitAccepted = 15,        // input that must be refused was accepted
    kExitCorrupt = 16,         // caller memory outside the outputs changed
    kExitLibraryExit = 17,     // the library ended the process where it must return
};

// splitmix64: tiny, fast and with no state beyond one word, so a case's
// values depend on nothing but its seed and index.
class Rng {
public:
    Rng(uint64_t seed, uint64_t index) : s_(mix(seed ^ 0x6a09e667f3bcc909ull) ^ mix(index + 1)) {}
    uint64_t next() {
        s_ += 0x9e3779b97f4a7c15ull;
        return mix(s_);
    }
    // 0 .. n-1 (0 for n == 0).
    uint32_t below(uint32_t n) { return n ? uint32_t(next() % n) : 0; }
    int32_t range(int32_t lo, int32_t hi) {  // lo .. hi inclusive
        return int32_t(int64_t(lo) + int64_t(next() % uint64_t(int64_t(hi) - lo + 1)));
    }
    double unit() { return double(next() >> 11) * 0x1p-53; }
    double uniform(double a, double b) { return a + (b - a) * unit(); }
    bool chance(double p) { return unit() < p; }
    template <typename T, std::size_t N>
    T pick(const T (&a)[N]) {
        return a[below(uint32_t(N))];
    }
    template <typename T>
    T pick(const std::vector<T> &a) {
        return a[below(uint32_t(a.size()))];
    }

private:
    static uint64_t mix(uint64_t z) {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint64_t s_;
};

// Adversarial scalars. Each family mixes these into otherwise sensible
// records, a few fields at a time, so that every field's own check is
// reached instead of the first one refusing everything.
extern const float kExtremeFloats[];
extern const std::size_t kExtremeFloatCount;
extern const int32_t kExtremeInts[];
extern const std::size_t kExtremeIntCount;
float extreme_float(Rng &r);
int32_t extreme_int(Rng &r);
double extreme_double(Rng &r);

// The report channel: one line per record, written straight to a file
// descriptor so that it survives a crash of the case. "case" lines describe
// the input, "note" lines say what was seen, "flag" lines carry facts the
// runner uses in its classification.
class Report {
public:
    explicit Report(int fd) : fd_(fd) {}
    void set(const std::string &key, const std::string &value);
    void set(const std::string &key, double value);
    void set(const std::string &key, long long value);
    void set_int(const std::string &key, long long value) { set(key, value); }
    void set_float(const std::string &key, float value) { set(key, double(value)); }
    // Writes the case line collected so far (once; later keys start a new one).
    void describe();
    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void flag(const char *name);

private:
    void write_line(const std::string &s);
    int fd_;
    std::string pending_;
};

// %.9g round-trips a float; NaN and infinities print as nan/inf.
std::string fmt(double v);

// What a family's case function gets.
struct Context {
    Rng rng;
    Report &rep;
    std::string scratch_dir;  // a directory the case may write files into
    // Bytes the case may take, in a sanitizer build (no address-space limit
    // there, the sanitizer's allocator limits instead); 0 elsewhere.
    int64_t memory_budget = 0;
};

using CaseFn = int (*)(Context &);

struct Family {
    const char *name;
    CaseFn fn;  // null when the build lacks the interface it exercises
};

// Every family, in a fixed order; schedule() maps a case index onto them.
const std::vector<Family> &families();
std::size_t family_of(uint64_t index);

// Families, by file.
int legacy_setup(Context &);
int legacy_kernel(Context &);
int legacy_sinogram(Context &);
int legacy_filter(Context &);
int legacy_property(Context &);
int legacy_sequence(Context &);
int legacy_idl(Context &);
int legacy_fft(Context &);
int legacy_arrays(Context &);
#ifdef LUMATRA_FUZZ_NEW_API
int api_params(Context &);
int api_data(Context &);
int api_accurate_range(Context &);
int api_accurate_native(Context &);
int api_misuse(Context &);
int api_compare(Context &);
#endif

// Marks the harness's own ending, so that an exit() from inside the library
// can be told apart from it (see main.cpp).
[[noreturn]] void harness_exit(int code);

}  // namespace fuzz

#endif
