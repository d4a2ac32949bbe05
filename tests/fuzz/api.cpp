// Cases for the reentrant interface, lumatra.h. Its contract is stricter than
// the legacy face's: every bad input comes back as a nonzero status with a
// message, the process never ends and nothing is printed; a success gives
// finite slices, and a failed call leaves each slice either whole or as it
// was.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <cctype>
#include <thread>
#include <tuple>
#include <vector>

#include "fuzz.h"
#include "grid.h"
#include "lumatra.h"

namespace fuzz {
namespace {

// The scratch directory of the running case (for wisdom files).
std::string g_scratch;
// Falls back to the current directory while no case has set g_scratch. The case functions set it
// first, because mutate_params builds wisdom paths from it.
std::string c_scratch_dir() { return g_scratch.empty() ? std::string(".") : g_scratch; }

// The cast to unsigned char is needed because isspace is undefined for negative values, which a
// plain char above 127 may have.
bool has_visible(const char *s) {
    for (; *s; s++)
        if (!std::isspace((unsigned char)*s)) return true;
    return false;
}

// The exponent bits are all ones and the top mantissa bit is clear, which makes this a signalling
// NaN; arithmetic that yields a NaN gives a quiet one, with that bit set.
constexpr uint32_t kSentinelBits = 0x7fb6c3d4u;  // "not written": a NaN no arithmetic produces

float sentinel() {
    float f;
    std::memcpy(&f, &kSentinelBits, sizeof f);
    return f;
}
// Compares the bits as an integer: a NaN is unequal to itself, so a float comparison would not
// find the mark.
bool is_sentinel(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b == kSentinelBits;
}

// A float array with guard zones before and after it.
class Buffer {
public:
    // The whole vector starts as sentinels and then only the middle n floats are filled, so both
    // guard zones keep the mark. With n = 10 the vector holds 138 floats and data() starts at
    // index 64.
    explicit Buffer(std::size_t n, float fill = 0.0f) : v_(n + 2 * kPad, sentinel()), n_(n) {
        std::fill(data(), data() + n, fill);
    }
    float *data() { return v_.data() + kPad; }
    const float *data() const { return v_.data() + kPad; }
    std::size_t size() const { return n_; }
    // Walks inwards from both ends at once. A write of up to 64 floats before or after the data is
    // seen here, unless it stores the sentinel's own bits.
    bool guards_intact() const {
        for (std::size_t i = 0; i < kPad; i++)
            if (!is_sentinel(v_[i]) || !is_sentinel(v_[v_.size() - 1 - i])) return false;
        return true;
    }

private:
    static constexpr std::size_t kPad = 64;
    std::vector<float> v_;
    std::size_t n_;
};

// The parameters together with the storage they point to. p.angles and p.wisdom_path are set by
// bind, so a change to angles or wisdom, or a copy of the case, needs another bind before p is
// passed to the library.
struct ApiCase {
    lumatra_params p{};
    std::vector<double> angles;
    bool angles_null = false;
    std::string wisdom;  // kept alive for p.wisdom_path
    std::string refuse;  // why the contract says the parameters must be refused
};

// Writes the parameters into the report before the library is called with them, so a case that
// dies in the library can still be read from its report.
void describe_params(Context &c, const ApiCase &a) {
    const lumatra_params &p = a.p;
    auto &r = c.rep;
    r.set_int("struct_size", p.struct_size);
    r.set_int("mode", p.mode);
    r.set_int("n_ang", p.n_ang);
    r.set_int("n_det", p.n_det);
    r.set_int("angle_layout", p.angle_layout);
    r.set_int("angle_unit", p.angle_unit);
    if (p.angle_layout == LUMATRA_ANGLES_LISTED)
        r.set("angles", a.angles_null ? std::string("null") : std::to_string(a.angles.size()) + " listed");
    r.set("center", p.center);
    r.set("sampl", p.sampl);
    r.set("R", p.R);
    r.set("max_pixel_size", p.max_pixel_size);
    r.set("X0", p.X0);
    r.set("Y0", p.Y0);
    r.set_int("image_grid", p.image_grid);
    r.set_int("image_size", p.image_size);
    r.set("kernel_c", p.kernel_c);
    r.set_int("ltbl", p.ltbl);
    // One byte more than the field, so that a name filling all of p.filter can be printed as a C
    // string. The memchr below adds a mark to such a name.
    char f[sizeof p.filter + 1];
    std::memcpy(f, p.filter, sizeof p.filter);
    f[sizeof p.filter] = '\0';
    r.set("filter", "\"" + std::string(f) + "\"" + (std::memchr(p.filter, 0, sizeof p.filter) ? "" : "(unterminated)"));
    r.set_int("threads", p.threads);
    r.set_int("planning", p.planning);
    r.set("wisdom", p.wisdom_path ? "\"" + std::string(p.wisdom_path) + "\"" : std::string("null"));
    r.set_int("check_finite", p.check_finite);
    r.set_int("memory_limit", p.memory_limit);
}

// The filter field holds up to 16 bytes, with no terminator when full.
void set_filter(lumatra_params &p, const char *name) {
    std::memset(p.filter, 0, sizeof p.filter);
    // A 16-character name fills the field and leaves no zero; a shorter one is followed by the
    // zeros of the memset. A longer name is cut off.
    std::memcpy(p.filter, name, std::min(std::strlen(name), sizeof p.filter));
}

// Draws ordinary parameters, which the callers then bend towards their subject. Starts from the
// library's defaults, so a field that is not drawn keeps its default value. max_det must be at
// least 1, the smallest table entry, or the draw below would not end.
void nominal_params(Rng &r, ApiCase &a, int32_t max_det = 512) {
    lumatra_params_default(&a.p);
    lumatra_params &p = a.p;
    static const int32_t dets[] = {1, 2, 3, 5, 8, 16, 31, 32, 64, 100, 128, 200, 256, 300, 511, 512};
    static const int32_t angs[] = {1, 2, 3, 7, 16, 45, 90, 180, 181, 256, 360};
    do p.n_det = r.pick(dets);
    while (p.n_det > max_det);
    p.n_ang = r.pick(angs);
    p.mode = r.chance(0.5) ? LUMATRA_MODE_ACCURATE : LUMATRA_MODE_FAITHFUL;
    // Out of ten equal draws, six take the 180 degree layout, two the 360 degree one and two a
    // list of angles.
    const uint32_t g = r.below(10);
    p.angle_layout = g < 6 ? LUMATRA_ANGLES_180 : g < 8 ? LUMATRA_ANGLES_360 : LUMATRA_ANGLES_LISTED;
    if (p.angle_layout == LUMATRA_ANGLES_LISTED) {
        p.angle_unit = r.chance(0.7) ? LUMATRA_DEGREES : LUMATRA_RADIANS;
        a.angles.resize(std::size_t(p.n_ang));
        const double span = p.angle_unit == LUMATRA_DEGREES ? 180.0 : 3.141592653589793;
        // About half the angles lie on the regular grid and the others anywhere in twice the span,
        // so lists are usually uneven and out of order. In degrees with 45 angles, the regular
        // value for k = 1 is 4.
        for (std::size_t k = 0; k < a.angles.size(); k++)
            a.angles[k] = r.chance(0.5) ? span * double(k) / double(a.angles.size()) : r.uniform(0, 2 * span);
    }
    // Half the cases keep the default centre, a quarter take the middle of the detector and a
    // quarter any place on it.
    if (r.chance(0.5)) p.center = r.chance(0.5) ? p.n_det / 2.0 : r.uniform(0, p.n_det);
    static const double sampls[] = {0.0, 0.0, 1.25, 1.5, 2.0};
    p.sampl = r.pick(sampls);
    if (r.chance(0.3)) {
        p.image_grid = r.chance(0.5) ? LUMATRA_GRID_NATIVE : LUMATRA_GRID_CONVENTIONAL;
        // The faithful mode with the conventional grid is a refusal by contract, so ordinary
        // parameters must not contain that pair.
        if (p.mode == LUMATRA_MODE_FAITHFUL) p.image_grid = LUMATRA_GRID_NATIVE;
    }
    if (r.chance(0.3)) p.image_size = r.range(1, 300);
    if (r.chance(0.3)) {
        p.R = r.uniform(0.3, 1.5);
        p.max_pixel_size = r.uniform(0.6, 2.0);
    }
    if (r.chance(0.2)) {
        // A shift moves the native grid only.
        p.image_grid = LUMATRA_GRID_NATIVE;
        p.X0 = r.uniform(-0.4, 0.4);
        p.Y0 = r.uniform(-0.4, 0.4);
    }
    static const double Cs[] = {0.0, 4.0, 4.2, 5.0, 6.0, 7.0};
    // Zero is the value refusal_reason exempts from the catalogue search; the other entries name a
    // kernel by its C.
    p.kernel_c = r.pick(Cs);
    static const int32_t ltbls[] = {512, 512, 64, 2048, 3};
    p.ltbl = r.pick(ltbls);
    static const char *filters[] = {"", "shlo", "shepp", "hann", "hamm", "hamming", "ramp", "ramlak"};
    set_filter(p, r.pick(filters));
    static const int32_t threads[] = {1, 1, 2, 3};
    p.threads = r.pick(threads);
    // Measured planning is bounded by the runner; estimate keeps most cases quick.
    p.planning = r.chance(0.8) ? LUMATRA_PLAN_ESTIMATE : LUMATRA_PLAN_MEASURE;
}

// What the header's contract says must come back as an error.
std::string refusal_reason(const ApiCase &a) {
    const lumatra_params &p = a.p;
    // Written as a negation so that NaN counts as bad along with infinity, zero and negative
    // values.
    auto bad_positive = [](double v) { return !(std::isfinite(v) && v > 0); };
    if (p.struct_size == 0) return "struct_size 0";
    if (p.mode != LUMATRA_MODE_ACCURATE && p.mode != LUMATRA_MODE_FAITHFUL) return "unknown mode";
    if (p.n_ang < 1) return "n_ang below 1";
    if (p.n_det < 1) return "n_det below 1";
    if (p.angle_layout < 0 || p.angle_layout > 2) return "unknown angle_layout";
    if (p.angle_layout == LUMATRA_ANGLES_LISTED && a.angles_null) return "listed angles without an array";
    if (p.angle_layout == LUMATRA_ANGLES_LISTED && p.angle_unit != 0 && p.angle_unit != 1) return "unknown angle_unit";
    // Angles count only in the listed layout; leftovers in the vector are ignored for the other
    // two. The magnitude limit is 1e30, so the 1e300 that api_data plants is refused although it
    // is finite.
    if (p.angle_layout == LUMATRA_ANGLES_LISTED && !a.angles_null)
        for (double v : a.angles)
            if (!std::isfinite(v) || std::fabs(v) > 1e30) return "a listed angle that is not a usable number";
    // Only infinity is refused. NaN is an accepted centre, and the accurate cases pass it on
    // purpose.
    if (std::isinf(p.center)) return "infinite center";
    if (!std::isfinite(p.X0) || !std::isfinite(p.Y0)) return "non-finite X0/Y0";
    // Zero is let through as a permitted setting. NaN differs from zero, so it reaches
    // bad_positive and is refused.
    if (p.sampl != 0 && bad_positive(p.sampl)) return "sampl not positive finite";
    if (bad_positive(p.R)) return "R not positive finite";
    if (bad_positive(p.max_pixel_size)) return "max_pixel_size not positive finite";
    if (p.kernel_c != 0) {
        bool found = false;
        // A kernel matches within 0.01 of its C: 4.205 is 0.005 from 4.2 and passes. NaN fails the
        // comparison with each entry and so is refused.
        for (const pswf_struct &e : pswf_db) found = found || std::fabs(double(e.C) - p.kernel_c) <= 0.01;
        if (!found) return "kernel_c outside the catalogue";
    }
    if (p.ltbl < 0) return "negative ltbl";
    if (p.threads < 0) return "negative threads";
    if (p.image_size < 0) return "negative image_size";
    if (p.memory_limit < -1) return "memory_limit below -1";
    if (p.image_grid < -1 || p.image_grid > 1) return "unknown image_grid";
    if (p.mode == LUMATRA_MODE_FAITHFUL && p.image_grid == LUMATRA_GRID_CONVENTIONAL)
        return "the faithful mode with the conventional grid";
    // The field may be full and unterminated, and strcmp needs an end, so the name is compared
    // from a longer copy.
    char f[sizeof p.filter + 1];
    std::memcpy(f, p.filter, sizeof p.filter);
    f[sizeof p.filter] = '\0';
    if (f[0]) {
        static const char *known[] = {"shlo", "shepp", "hann", "hamm", "hamming", "ramp", "ramlak"};
        bool ok = false;
        for (const char *k : known) ok = ok || std::strcmp(f, k) == 0;
        if (!ok) return "unknown filter name";
    }
    return "";
}

// Points the C parameters at the case's own storage. Resizing angles or assigning wisdom may move
// that storage, so this must come after the last such change. An empty wisdom string becomes a
// null path.
void bind(ApiCase &a) {
    a.p.angles = a.p.angle_layout == LUMATRA_ANGLES_LISTED && !a.angles_null && !a.angles.empty()
                     ? a.angles.data()
                     : nullptr;
    a.p.wisdom_path = a.wisdom.empty() ? nullptr : a.wisdom.c_str();
}

// A returned failure: the code in the record matches, the text is there.
int check_error(Context &c, const char *call, int32_t rc, const lumatra_error &err) {
    // strnlen stops at the end of the array, so a message without a terminator is measured and
    // printed without reading past it.
    const std::size_t len = strnlen(err.message, sizeof err.message);
    c.rep.note("%s returned %d (%s): %.*s", call, rc, lumatra_status_text(rc), int(len), err.message);
    if (len == sizeof err.message) {
        c.rep.note("%s: the message is not terminated", call);
        return kExitApiNoMessage;
    }
    if (len == 0 || !has_visible(err.message)) {
        c.rep.note("%s failed without a message", call);
        return kExitApiNoMessage;
    }
    if (err.code != rc) {
        c.rep.note("%s returned %d but the error record says %d", call, rc, err.code);
        return kExitProperty;
    }
    return kExitApiRejected;
}

// The odd code and the empty text make an untouched record show up: check_error then finds no
// message, or a code that differs from the returned one.
lumatra_error fresh_error() {
    lumatra_error e;
    e.code = -12345;
    std::memset(e.message, 0, sizeof e.message);
    return e;
}

// Input and slice sizes small enough for a case.
bool plan_is_small(const lumatra_plan_info &info, int32_t n_ang, int32_t n_det, int32_t n_slices, std::string *why,
                   double max_work = 1e8) {
    // Estimates the cells updated per sample as a square, two wider than the kernel but with the
    // kernel held to the grid's side. For 180 angles, padded length 512 and width 6 the work is
    // 180 * 256 * 64, about 2.9e6.
    const double foot = std::min<double>(info.kernel_width, info.grid_side) + 2;
    const double work = double(n_ang) * info.padded_length / 2 * foot * foot;
    char b[200];
    std::snprintf(b, sizeof b, "side %d grid %d pdim %d L %.3g work %.3g", info.image_side, info.grid_side,
                  info.padded_length, info.kernel_width, work);
    *why = b;
    // Products are taken in double because the sizes may be extreme and would overflow int32_t.
    // One slice of side 4096 has 16777216 pixels and passes; two have 33554432, above 3.2e7, and
    // do not.
    return info.grid_side <= 4096 && info.image_side <= 4096 && work <= max_work &&
           double(n_ang) * n_det * n_slices <= 3.2e7 &&
           double(info.image_side) * info.image_side * n_slices <= 3.2e7;
}

// count has to stay last: it is the number of kinds, and api_data draws below it. The name table
// in content_name follows the same order and must change with this list.
enum class Content { random, zeros, signed_random, huge, big_1e30, denormal, nan_one, inf_one, nan_all, count };
const char *content_name(Content k) {
    static const char *n[] = {"random", "zeros", "signed", "1e38", "1e30", "denormal", "NaN-one", "inf-one", "NaN-all"};
    return n[int(k)];
}
// The 1e38 and 1e30 kinds count as finite, since each value fits a float. Sums over them may
// overflow, and then the library must refuse or still give finite slices.
bool content_finite(Content k) { return k != Content::nan_one && k != Content::inf_one && k != Content::nan_all; }

// The two kinds with a single bad value first get random numbers from the default branch; the
// lines after the loop then replace one element at a random place.
void fill(Rng &r, float *d, std::size_t n, Content k) {
    for (std::size_t i = 0; i < n; i++) {
        switch (k) {
        case Content::zeros: d[i] = 0; break;
        case Content::signed_random: d[i] = float(r.uniform(-100, 100)); break;
        case Content::huge: d[i] = r.chance(0.5) ? 1e38f : -1e38f; break;
        case Content::big_1e30: d[i] = float(r.unit() * 1e30); break;
        // Values below 1e-40 are under FLT_MIN, about 1.18e-38, so they are stored as denormals or
        // zero.
        case Content::denormal: d[i] = float(r.unit() * 1e-40); break;
        case Content::nan_all: d[i] = std::numeric_limits<float>::quiet_NaN(); break;
        default: d[i] = float(r.unit()); break;
        }
    }
    // n is tested first because there is no element to replace in an empty array. The bound is
    // held to 32 bits to suit below().
    if (n && k == Content::nan_one) d[r.below(uint32_t(std::min<std::size_t>(n, UINT32_MAX)))] = std::numeric_limits<float>::quiet_NaN();
    if (n && k == Content::inf_one) d[r.below(uint32_t(std::min<std::size_t>(n, UINT32_MAX)))] = -std::numeric_limits<float>::infinity();
}

// Each slice is either untouched or wholly written: never half.
int check_whole(Context &c, const Buffer &out, int32_t n_slices, std::size_t per, bool all_untouched) {
    for (int32_t s = 0; s < n_slices; s++) {
        std::size_t untouched = 0;
        for (std::size_t i = 0; i < per; i++) untouched += is_sentinel(out.data()[std::size_t(s) * per + i]);
        if (all_untouched && untouched != per) {
            c.rep.note("slice %d was written although the call failed before any work", s);
            return kExitCorrupt;
        }
        if (untouched != 0 && untouched != per) {
            c.rep.note("slice %d is half written (%zu of %zu pixels untouched)", s, untouched, per);
            return kExitCorrupt;
        }
    }
    return kExitOk;
}

// Estimate, create, and (when small enough) reconstruct the given contents.
// What the plan says of itself that holds for any accepted parameters: the
// accurate mode's grid holds the image (a grid smaller than the image once
// read past it), within the largest side served, and the native grid's pixel
// is the region over the side.
int check_geometry(Context &c, const ApiCase &a, const lumatra_plan_info &info) {
    if (a.p.mode != LUMATRA_MODE_ACCURATE) return kExitOk;
    if (info.grid_side < info.image_side || info.grid_side > (1 << 20)) {
        c.rep.note("a grid of side %d for an image of side %d", info.grid_side, info.image_side);
        return kExitProperty;
    }
    // Any grid other than native, -1 included, is expected to have pixels of size 1 in the
    // accurate mode.
    const bool native = a.p.image_grid == LUMATRA_GRID_NATIVE;
    // With R = 1, 128 elements and a side of 100, the native pixel must be 1.28.
    const double pixel = native ? a.p.R * a.p.n_det / info.image_side : 1.0;
    // The negated comparison also catches a pixel size of NaN, which a plain "greater than" would
    // let pass.
    if (!(std::fabs(info.pixel_size - pixel) <= 1e-6 * pixel)) {
        c.rep.note("pixel size %g, expected %g", info.pixel_size, pixel);
        return kExitProperty;
    }
    return kExitOk;
}

// Doubling every sinogram doubles every slice: each stage is linear, and a
// factor of two is exact in binary floating point, so anything else (a value
// read from outside the arrays, an addition lost or made twice in one of
// the runs) shows. On the plan just used.
int check_doubling(Context &c, lumatra_plan *plan, const Buffer &in, const Buffer &out, int32_t n,
                   bool use_pair) {
    // The doubled run goes through lumatra_reconstruct, so it is compared only with results of
    // that same call.
    if (use_pair) return kExitOk;
    std::vector<float> twice(in.data(), in.data() + in.size()), got(out.size());
    for (float &v : twice) {
        v *= 2.0f;
        if (!std::isfinite(v)) return kExitOk;  // beyond float: nothing to compare
    }
    lumatra_error e = fresh_error();
    const int32_t rc = lumatra_reconstruct(plan, twice.data(), n, got.data(), nullptr, nullptr, &e);
    if (rc != LUMATRA_OK) {
        c.rep.note("the same plan refused the doubled sinograms: %d (%s)", rc, e.message);
        return kExitProperty;
    }
    for (std::size_t i = 0; i < got.size(); i++) {
        const float want = 2.0f * out.data()[i];
        // A doubled pixel beyond the float range has no exact value to compare with and is passed
        // over. The others must be equal exactly, with no tolerance.
        if (std::isfinite(want) && got[i] != want) {
            c.rep.note("pixel %zu: %.9g from doubled sinograms, twice %.9g", i, double(got[i]),
                       double(out.data()[i]));
            return kExitProperty;
        }
    }
    return kExitOk;
}

// `doubling`: also check_doubling; `max_work`: the most gridding work
// (cell updates) a case reconstructs.
int plan_and_run(Context &c, ApiCase &a, std::vector<Content> contents, bool use_pair,
                 bool doubling = false, double max_work = 1e8) {
    Rng &r = c.rng;
    if (use_pair && contents.size() > 2) contents.resize(2);  // a pair call takes one or two
    // Where no address-space limit makes the memory check see the case's
    // limit (a sanitizer build), the case says it: else a set-up of a few
    // GB the machine has would be built, slowly, and then fail allocating.
    if (a.p.memory_limit == 0 && c.memory_budget > 0) a.p.memory_limit = c.memory_budget;
    // From here to the end of the function angles and wisdom must stay put, as the parameters now
    // point into them. The memory limit is set beforehand, so that the prediction and the report
    // see the final values.
    bind(a);
    a.refuse = refusal_reason(a);
    describe_params(c, a);
    std::string cs;
    for (Content k : contents) cs += std::string(cs.empty() ? "" : ",") + content_name(k);
    c.rep.set("slices", cs);
    if (use_pair) c.rep.set("call", "reconstruct_pair");
    // Reported before the first library call, together with the slice contents and the kind of
    // call.
    c.rep.describe();
    c.rep.flag("quiet");
    if (!a.refuse.empty()) c.rep.note("expected refusal: %s", a.refuse.c_str());

    lumatra_plan_info info{};
    lumatra_error e1 = fresh_error();
    // One case in ten passes no error record to estimate, which must be allowed. The status is all
    // that is used of that call later.
    const bool null_err = r.chance(0.1);
    const int32_t rc_est = lumatra_plan_estimate(&a.p, &info, null_err ? nullptr : &e1);
    // A pointer that is neither null nor valid: after a failed create it must have been replaced
    // by null, which an initial null could not show.
    lumatra_plan *plan = reinterpret_cast<lumatra_plan *>(uintptr_t(0x1));
    lumatra_error e2 = fresh_error();
    const int32_t rc_create = lumatra_plan_create(&a.p, &plan, &e2);
    if (rc_create != LUMATRA_OK) {
        if (plan) {
            c.rep.note("lumatra_plan_create failed but left *plan = %p", static_cast<void *>(plan));
            return kExitProperty;
        }
        // Estimate and create must agree on what is a bad argument. Other failures of create are
        // let through, because a real set-up can run out of something that an estimate does not
        // use.
        if (rc_est == LUMATRA_OK && rc_create == LUMATRA_ERR_ARGUMENT) {
            c.rep.note("estimate accepted what create refused as an argument error");
            return kExitProperty;
        }
        // Expected and unexpected refusals both end here. What counts is that the refusal is well
        // formed.
        return check_error(c, "lumatra_plan_create", rc_create, e2);
    }
    if (!plan) {
        c.rep.note("lumatra_plan_create succeeded without a plan");
        return kExitProperty;
    }
    // Tested after create has succeeded, so the plan has to be destroyed on this path, as on the
    // other early returns below.
    if (!a.refuse.empty()) {
        lumatra_plan_destroy(plan);
        c.rep.note("accepted although it must be refused: %s", a.refuse.c_str());
        return kExitAccepted;
    }
    if (rc_est != LUMATRA_OK) {
        lumatra_plan_destroy(plan);
        c.rep.note("estimate refused (%d) what create accepted", rc_est);
        return kExitProperty;
    }
    lumatra_plan_info info2{};
    lumatra_error e3 = fresh_error();
    // Three sources must give the same side: the estimate, the plan's info record and the direct
    // query. A side below 1 is refused as well, since the buffers are sized from it.
    if (lumatra_plan_get_info(plan, &info2, &e3) != LUMATRA_OK || info2.image_side != info.image_side ||
        info2.grid_side != info.grid_side || lumatra_plan_image_side(plan) != info.image_side ||
        info.image_side < 1) {
        lumatra_plan_destroy(plan);
        c.rep.note("plan and estimate disagree on the geometry (side %d / %d / %d)", info.image_side,
                   info2.image_side, lumatra_plan_image_side(plan));
        return kExitProperty;
    }
    // This form relies on kExitOk being zero: only a failure enters the branch.
    if (int k = check_geometry(c, a, info)) {
        lumatra_plan_destroy(plan);
        return k;
    }
    const int32_t n = int32_t(contents.size()), na = a.p.n_ang, nd = a.p.n_det, side = info.image_side;
    std::string why;
    // Creating the plan was the test for a case this large. Without this stop, the buffers below
    // could ask for far more memory and time than a case has.
    if (!plan_is_small(info, na, nd, n, &why, max_work)) {
        c.rep.note("plan only: %s", why.c_str());
        c.rep.flag("setup-only");
        lumatra_plan_destroy(plan);
        return kExitOk;
    }
    c.rep.note("reconstructing: %s", why.c_str());
    const std::size_t per_in = std::size_t(na) * std::size_t(nd), per_out = std::size_t(side) * std::size_t(side);
    // The slices start as sentinels, so a later look can tell pixels the library wrote from those
    // it did not.
    Buffer in(per_in * std::size_t(n)), out(per_out * std::size_t(n), sentinel());
    bool finite = true;
    for (int32_t s = 0; s < n; s++) {
        fill(r, in.data() + std::size_t(s) * per_in, per_in, contents[std::size_t(s)]);
        finite = finite && content_finite(contents[std::size_t(s)]);
    }
    // Kept to show that the library leaves its input alone. It is compared as bytes, since a NaN
    // in the contents would differ from itself as a float.
    const std::vector<float> before(in.data(), in.data() + in.size());
    lumatra_error e4 = fresh_error();
    int32_t rc;
    if (use_pair) {
        // The pair call takes a table of row pointers per sinogram and per image. They point into
        // the same contiguous buffers, so the checks below serve both kinds of call.
        std::vector<const float *> s1(static_cast<std::size_t>(na)), s2(static_cast<std::size_t>(na));
        std::vector<float *> i1(static_cast<std::size_t>(side)), i2(static_cast<std::size_t>(side));
        for (int32_t i = 0; i < na; i++) {
            s1[std::size_t(i)] = in.data() + std::size_t(i) * nd;
            if (n > 1) s2[std::size_t(i)] = in.data() + per_in + std::size_t(i) * nd;
        }
        for (int32_t j = 0; j < side; j++) {
            i1[std::size_t(j)] = out.data() + std::size_t(j) * side;
            if (n > 1) i2[std::size_t(j)] = out.data() + per_out + std::size_t(j) * side;
        }
        // With one slice both second arguments are null. The interface wants them given or left
        // out together, which api_misuse tests.
        rc = lumatra_reconstruct_pair(plan, s1.data(), n > 1 ? s2.data() : nullptr, i1.data(),
                                      n > 1 ? i2.data() : nullptr, &e4);
    } else {
        rc = lumatra_reconstruct(plan, in.data(), n, out.data(), nullptr, nullptr, &e4);
    }
    // An unwritten pixel holds a NaN, so this is false for an incomplete output as well as for a
    // non-finite result.
    bool all_finite_out = true;
    for (std::size_t i = 0; i < out.size() && all_finite_out; i++) all_finite_out = std::isfinite(out.data()[i]);
    // Has to run before the plan is destroyed, because it reconstructs again on it. Its verdict is
    // kept and returned last, so that corruption is reported first.
    const int doubled = doubling && rc == LUMATRA_OK && finite && all_finite_out
                            ? check_doubling(c, plan, in, out, n, use_pair)
                            : kExitOk;
    lumatra_plan_destroy(plan);
    // Checked before the status, as a failing call must keep within its arrays too.
    if (!in.guards_intact() || !out.guards_intact() || std::memcmp(before.data(), in.data(), before.size() * 4)) {
        c.rep.note("the reconstruction wrote outside the slices or into the sinograms");
        return kExitCorrupt;
    }
    if (rc != LUMATRA_OK) {
        const int k = check_error(c, use_pair ? "lumatra_reconstruct_pair" : "lumatra_reconstruct", rc, e4);
        // When non-finite input is caught by check_finite, no slice may have been touched. In
        // other failures slices finished earlier may stay, but none may be half written. A damaged
        // slice outweighs a well-formed refusal.
        const int whole = check_whole(c, out, n, per_out, !finite && a.p.check_finite != 0);
        return whole ? whole : k;
    }
    // This applies with check_finite at 0 too: success on NaN or infinity is never accepted. The
    // setting relaxes only the demand above that the slices stay untouched.
    if (!finite) {
        c.rep.note("accepted although it must be refused: sinograms with NaN or infinity");
        return kExitAccepted;
    }
    // Catches pixels the call left unwritten along with those it computed as NaN or infinity.
    for (std::size_t i = 0; i < out.size(); i++)
        if (!std::isfinite(out.data()[i])) {
            c.rep.note("slice %zu pixel %zu is %g after a successful reconstruction", i / per_out, i % per_out,
                       double(out.data()[i]));
            return kExitNonFinite;
        }
    return doubled;
}

// Overwrites one to three fields, possibly the same one twice, with values at or beyond their
// limits. It does not judge them: refusal_reason later works out from the final values whether a
// refusal is due.
void mutate_params(Rng &r, ApiCase &a, Report &rep) {
    lumatra_params &p = a.p;
    const int n = 1 + int(r.below(3));
    std::string which;
    for (int i = 0; i < n; i++) {
        switch (r.below(23)) {
        case 0: {
            // Too small, slightly short, slightly long and huge. Of these only 0 is a predicted
            // refusal; for the others the library may accept or refuse in proper form.
            const uint32_t sizes[] = {0u, 4u, uint32_t(sizeof p - 8), uint32_t(sizeof p + 8), 0xffffffffu};
            p.struct_size = r.pick(sizes);
            which += " struct_size";
            break;
        }
        case 1: p.mode = r.chance(0.5) ? r.range(-1, 2) : extreme_int(r); which += " mode"; break;
        case 2: p.n_ang = extreme_int(r); which += " n_ang"; break;
        case 3: p.n_det = extreme_int(r); which += " n_det"; break;
        case 4: p.angle_layout = r.chance(0.5) ? r.range(-1, 3) : extreme_int(r); which += " angle_layout"; break;
        case 5: p.angle_unit = r.chance(0.5) ? r.range(-1, 2) : extreme_int(r); which += " angle_unit"; break;
        // Switching to the listed layout may leave an empty vector when the nominal draw chose
        // another one; api_params fills it to the needed length afterwards.
        case 6:
            p.angle_layout = LUMATRA_ANGLES_LISTED;
            a.angles_null = r.chance(0.3);
            which += " angles";
            break;
        case 7: p.center = extreme_double(r); which += " center"; break;
        case 8: p.sampl = r.chance(0.3) ? r.uniform(0.3, 1.0) : extreme_double(r); which += " sampl"; break;
        case 9: p.R = extreme_double(r); which += " R"; break;
        case 10: p.max_pixel_size = extreme_double(r); which += " max_pixel_size"; break;
        case 11: p.X0 = extreme_double(r); which += " X0"; break;
        case 12: p.Y0 = extreme_double(r); which += " Y0"; break;
        case 13: p.image_grid = r.chance(0.5) ? r.range(-2, 2) : extreme_int(r); which += " image_grid"; break;
        case 14: p.image_size = extreme_int(r); which += " image_size"; break;
        case 15: {
            // Near misses around kernels the nominal draw uses: 4.205 lies within 0.01 of 4.2,
            // while 7.011 is 0.011 away from 7.
            static const double odd[] = {4.1, 4.205, 3.99, 7.011, -6.0};
            p.kernel_c = r.chance(0.4) ? r.pick(odd) : extreme_double(r);
            which += " kernel_c";
            break;
        }
        case 16: p.ltbl = r.chance(0.3) ? (1 << 24) + r.range(-1, 1) : extreme_int(r); which += " ltbl"; break;
        case 17: {
            // Each is close to a name or plainly foreign: wrong case, cut short, extended, with a
            // leading space, or bytes outside ASCII. None equals an entry in refusal_reason's
            // list.
            static const char *names[] = {"bogus", "SHLO", "shl", "hamming2", " ramp", "\xff\xfe"};
            set_filter(p, r.chance(0.3) ? "abcdefghijklmnop" : r.pick(names));  // the first: no terminator
            which += " filter";
            break;
        }
        case 18: {
            static const int32_t t[] = {-1, 0, 64, 4096, 4097, INT32_MAX, INT32_MIN};
            p.threads = r.pick(t);
            which += " threads";
            break;
        }
        case 19: p.planning = r.chance(0.5) ? r.range(-1, 3) : extreme_int(r); which += " planning"; break;
        case 20: {
            // The entries in angle brackets are placeholders, turned below into paths in the
            // scratch directory: the directory itself, a file not made here, and a file with a
            // broken body.
            static const char *paths[] = {"/nonexistent-dir/wisdom", "", "/proc/self/status", "<dir>", "<new>", "<garbage>"};
            const std::string w = r.pick(paths);
            if (w == "<dir>") a.wisdom = c_scratch_dir();
            else if (w == "<new>") a.wisdom = c_scratch_dir() + "/wisdom";
            else if (w == "<garbage>") {
                a.wisdom = c_scratch_dir() + "/garbage";
                if (FILE *f = std::fopen(a.wisdom.c_str(), "w")) {
                    // Begins like FFTW wisdom and then breaks off, so a reader gets past the
                    // opening before it finds the text unusable.
                    std::fputs("(fftw-3.3.10 fftwf_wisdom #x0 (not wisdom at all\n", f);
                    std::fclose(f);
                }
            } else a.wisdom = w.empty() ? std::string() : w;
            which += " wisdom_path";
            break;
        }
        case 21: {
            // -2 and INT64_MIN fall below -1 and are predicted refusals. 1 and 4096 are valid
            // numbers that leave hardly any room for a plan.
            static const int64_t limits[] = {-2, -1, 1, 4096, int64_t(1) << 40, INT64_MAX, INT64_MIN};
            p.memory_limit = r.pick(limits);
            which += " memory_limit";
            break;
        }
        default: p.check_finite = extreme_int(r); which += " check_finite"; break;
        }
    }
    // Each name was added with a space before it, and at least one was added, so dropping the
    // first character is valid.
    rep.set("mutated", which.substr(1));
}

}  // namespace

int api_params(Context &c) {
    g_scratch = c.scratch_dir;
    ApiCase a;
    nominal_params(c.rng, a);
    mutate_params(c.rng, a, c.rep);
    if (a.p.angle_layout == LUMATRA_ANGLES_LISTED && !a.angles_null) {
        // As many listed angles as n_ang says, where the harness can hold them.
        const int32_t n = std::max(1, std::min(a.p.n_ang, 1 << 22));
        a.angles.resize(std::size_t(n), 0.0);
        // The library must not be told of more angles than the array holds, so a larger count goes
        // on with an even layout, which needs no array.
        if (a.p.n_ang > (1 << 22)) a.p.angle_layout = LUMATRA_ANGLES_180;
    }
    const int32_t n_slices = 1 + int32_t(c.rng.below(3));
    // The draw for the pair call may come with three slices; plan_and_run then drops the third.
    return plan_and_run(c, a, std::vector<Content>(std::size_t(n_slices), Content::random), c.rng.chance(0.2));
}

int api_data(Context &c) {
    g_scratch = c.scratch_dir;
    ApiCase a;
    nominal_params(c.rng, a, 256);
    while (a.p.n_det < 16) a.p.n_det *= 2;
    Rng &r = c.rng;
    // Without the library's finiteness check, bad input must still not come back as a success, so
    // these cases reach the later defences.
    if (r.chance(0.3)) a.p.check_finite = 0;
    if (a.p.angle_layout == LUMATRA_ANGLES_LISTED && r.chance(0.4)) {
        // Angles that are not numbers must be refused, not gridded.
        a.angles[r.below(uint32_t(a.angles.size()))] = r.chance(0.5) ? std::nan("") : 1e300;
    }
    const int32_t n = 1 + int32_t(r.below(5));
    std::vector<Content> contents(std::size_t(n), Content::random);
    // One slice gets a special kind and the others stay random, which tests a bad slice among good
    // ones. The second draw may fall on the same slice and replace the first.
    contents[r.below(uint32_t(n))] = Content(r.below(uint32_t(Content::count)));
    if (r.chance(0.3)) contents[r.below(uint32_t(n))] = Content(r.below(uint32_t(Content::count)));
    // Offered only for one or two slices, so that no special slice is cut off by plan_and_run.
    const bool pair = n <= 2 && r.chance(0.3);
    return plan_and_run(c, a, contents, pair);
}

namespace {

// A whole number drawn evenly in its logarithm, lo .. hi.
int64_t log_uniform(Rng &r, double lo, double hi) {
    // The upper end is hi + 1 because floor rounds down; without it hi itself would hardly be
    // drawn. The min on the next line holds a result rounded up past hi.
    const double v = std::floor(std::exp(r.uniform(std::log(lo), std::log(hi + 1.0))));
    return int64_t(std::min(v, hi));
}

// Listed angles as many as n_ang says, where the harness can hold them.
void fit_listed_angles(ApiCase &a) {
    if (a.p.angle_layout != LUMATRA_ANGLES_LISTED || a.angles_null) return;
    // A list too long to hold is replaced by the even layout, which needs no array, and n_ang
    // keeps its large value.
    if (a.p.n_ang > (1 << 22)) {
        a.p.angle_layout = LUMATRA_ANGLES_180;
        a.angles.clear();
        return;
    }
    const std::size_t n = std::size_t(std::max(1, a.p.n_ang)), old = a.angles.size();
    a.angles.resize(n);
    for (std::size_t k = old; k < n; k++) a.angles[k] = 180.0 * double(k) / double(n);
}

}  // namespace

// The accurate mode over the whole range of sampl and of the sizes: every
// order of magnitude of sampl up to FLT_MAX, the values whose grid lands
// just inside or outside the largest side served, detectors, image sides and
// angle counts from 1 to beyond what is served. Once, sampl 1e18 and above
// overflowed the grid's side to a grid smaller than the image, and 1e16
// sent the set-up into an endless search.
int api_accurate_range(Context &c) {
    g_scratch = c.scratch_dir;
    Rng &r = c.rng;
    ApiCase a;
    nominal_params(r, a);
    lumatra_params &p = a.p;
    p.mode = LUMATRA_MODE_ACCURATE;
    // nominal_params may have drawn a shift, and a shift belongs to the native grid, while most
    // cases here use another.
    p.X0 = p.Y0 = 0;
    const uint32_t g = r.below(8);
    // Of eight draws five take the conventional grid, two the native one and one leaves the choice
    // to the library with -1.
    p.image_grid = g < 5 ? LUMATRA_GRID_CONVENTIONAL : g < 7 ? LUMATRA_GRID_NATIVE : -1;
    p.image_size = 0;
    switch (r.below(4)) {
    case 0:  // what a case can reconstruct
        p.n_det = int32_t(log_uniform(r, 1, 600));
        if (r.chance(0.5)) p.image_size = int32_t(log_uniform(r, 1, 600));
        break;
    case 1:  // detectors up to beyond the largest served
        p.n_det = int32_t(log_uniform(r, 1, double((1 << 24) + 2)));
        break;
    case 2:  // image sides up to INT32_MAX
        // A small detector keeps the input modest, so that the image side alone is what goes to
        // the extreme.
        p.n_det = int32_t(log_uniform(r, 1, 300));
        p.image_grid = LUMATRA_GRID_CONVENTIONAL;
        p.image_size = int32_t(log_uniform(r, 1, double(INT32_MAX)));
        break;
    default: {  // the borders of the largest grid side and detector
        static const int32_t sides[] = {(1 << 20) - 1, 1 << 20, (1 << 20) + 1, 699050, 699051, 699052};
        p.n_det = int32_t(log_uniform(r, 1, 300));
        p.image_grid = LUMATRA_GRID_CONVENTIONAL;
        p.image_size = r.pick(sides);
        // Some of these cases test the detector's border instead: 16777215, 16777216 or 16777217
        // elements, with no image size given.
        if (r.chance(0.3)) {
            p.image_size = 0;
            p.n_det = (1 << 24) + r.range(-1, 1);
        }
        break;
    }
    }
    switch (r.below(5)) {
    case 0: p.sampl = 0; break;
    // Even in the logarithm from 1 to FLT_MAX, so huge factors are as common per decade as
    // everyday ones.
    case 1: p.sampl = std::exp(r.uniform(0.0, std::log(double(FLT_MAX)))); break;
    case 2: {  // a grid just inside or outside the largest side
        // With no image size set, the detector's length stands for the side when the factor is
        // worked out.
        const double side = p.image_size > 0 ? p.image_size : p.n_det;
        // For a side of 1000 the factor is about 1048.576, which brings the product to within 2 of
        // 1048576. Sides above that would need a factor below 1, so those are held at 1.
        p.sampl = std::max(1.0, (double(1 << 20) + r.range(-2, 2)) / side);
        break;
    }
    case 3: {
        // Includes values a hair to either side of 1, and two, 3.5e38 and 1e300, that are finite
        // as doubles but too large for a float.
        static const double odd[] = {1.0, 0.99999999, 1.00000001, 1e5, 1e10, 1e15, 1e16, 1e17,
                                     1e18, 1e20, 1e30, 3.4e38, double(FLT_MAX), 3.5e38, 1e300};
        p.sampl = r.pick(odd);
        break;
    }
    default: p.sampl = r.uniform(1.0, 4.0); break;
    }
    if (r.chance(0.2)) p.n_ang = int32_t(log_uniform(r, 1, double(INT32_MAX)));
    // A centre the accurate mode accepts for this detector, most of the time.
    if (r.chance(0.7)) p.center = NAN;
    // The angle count may have been redrawn just above, so the list is fitted here, before
    // plan_and_run binds it.
    fit_listed_angles(a);
    p.planning = LUMATRA_PLAN_ESTIMATE;
    const int32_t n_slices = 1 + int32_t(r.below(3));
    // The adversarial part is in the sizes: what is reconstructed stays
    // small enough for a sanitizer build's case time.
    return plan_and_run(c, a, std::vector<Content>(std::size_t(n_slices), Content::random),
                        r.chance(0.2), false, 1e7);
}

// The accurate mode on the native grid: regions, pixel sizes and sampl that
// make the pixel several elements wide (the spectrum then reaches beyond the
// grid's edges, which once read and wrote outside it), small detectors,
// shifts and off-centre axes; every success must also be linear.
int api_accurate_native(Context &c) {
    g_scratch = c.scratch_dir;
    Rng &r = c.rng;
    ApiCase a;
    nominal_params(r, a, 512);
    lumatra_params &p = a.p;
    p.mode = LUMATRA_MODE_ACCURATE;
    p.image_grid = LUMATRA_GRID_NATIVE;
    p.n_det = int32_t(log_uniform(r, 1, 600));
    p.n_ang = int32_t(log_uniform(r, 1, 400));
    // R and the pixel size are drawn evenly in the logarithm, so small and large ratios between
    // them are equally usual.
    p.R = std::exp(r.uniform(std::log(0.05), std::log(3.0)));
    p.max_pixel_size = std::exp(r.uniform(std::log(0.05), std::log(16.0)));
    const uint32_t s = r.below(4);
    p.sampl = s == 0 ? 0.0 : s == 1 ? r.uniform(1.0, 3.0) : s == 2 ? std::exp(r.uniform(0.0, std::log(1e3))) : 1.25;
    // The axis may lie up to a tenth of the detector beyond either end: for 100 elements it falls
    // between -10 and 110. NaN is left in for three cases in ten.
    p.center = r.chance(0.3) ? NAN : p.n_det / 2.0 + r.uniform(-0.6, 0.6) * p.n_det;
    // Clears a shift that nominal_params may have drawn, so that the share of shifted cases is the
    // one set here.
    p.X0 = p.Y0 = 0;
    if (r.chance(0.3)) {
        p.X0 = r.uniform(-0.5, 0.5);
        p.Y0 = r.uniform(-0.5, 0.5);
    }
    if (r.chance(0.1)) p.image_size = int32_t(log_uniform(r, 1, 1000));  // the native grid ignores it
    p.planning = LUMATRA_PLAN_ESTIMATE;
    fit_listed_angles(a);
    const int32_t n = 1 + int32_t(r.below(3));
    std::vector<Content> contents(std::size_t(n), Content::random);
    for (Content &k : contents) {
        // Half random, a third signed and a sixth zeros. All are finite and at most 100 in size,
        // so doubling them cannot overflow and the linearity check applies.
        const uint32_t w = r.below(6);
        k = w < 3 ? Content::random : w < 5 ? Content::signed_random : Content::zeros;
    }
    // Linearity is asked for here. For the cases sent through the pair call check_doubling returns
    // at once, so those get the other checks only.
    return plan_and_run(c, a, contents, r.chance(0.2), true, 1e7);
}

namespace {

// Owns a plan and destroys it on every return from a case. It must not be copied, as both copies
// would destroy the same plan. A case that destroys the plan by hand sets p to null.
struct Plan {
    lumatra_plan *p = nullptr;
    ~Plan() { lumatra_plan_destroy(p); }
};

// A valid plan for the misuse cases.
int make_plan(Context &c, ApiCase &a, Plan &plan) {
    bind(a);
    lumatra_error e = fresh_error();
    const int32_t rc = lumatra_plan_create(&a.p, &plan.p, &e);
    if (rc != LUMATRA_OK) {
        // Not what the case is about; the refusal itself must still be proper.
        c.rep.note("the case's plan was refused, so the case stops here");
        return check_error(c, "lumatra_plan_create", rc, e);
    }
    return kExitOk;
}

// The same call must fail with a message.
int expect_failure(Context &c, const char *what, int32_t rc, const lumatra_error &e) {
    if (rc == LUMATRA_OK) {
        c.rep.note("accepted although it must be refused: %s", what);
        return kExitAccepted;
    }
    const int k = check_error(c, what, rc, e);
    return k == kExitApiRejected ? kExitOk : k;
}

// Random sinograms and sentinel-filled slices for n reconstructions, each stored one after the
// other. side must come from the plan that will write into them.
struct Slices {
    int32_t n, na, nd, side;
    Buffer in, out;
    Slices(Rng &r, int32_t n_, int32_t na_, int32_t nd_, int32_t side_)
        : n(n_), na(na_), nd(nd_), side(side_), in(std::size_t(n_) * na_ * nd_),
          out(std::size_t(n_) * side_ * side_, sentinel()) {
        fill(r, in.data(), in.size(), Content::random);
    }
    std::size_t per_out() const { return std::size_t(side) * side; }
};

// Counts its calls through the user pointer and asks to stop, by a nonzero return, once two slices
// are done.
int32_t cancel_after_two(void *user, int32_t done, int32_t) {
    ++*static_cast<int32_t *>(user);
    return done >= 2 ? 1 : 0;
}

}  // namespace

int api_misuse(Context &c) {
    g_scratch = c.scratch_dir;
    Rng &r = c.rng;
    ApiCase a;
    nominal_params(r, a, 128);
    while (a.p.n_det < 16) a.p.n_det *= 2;
    a.p.threads = 1 + int32_t(r.below(2));
    // The number picks both the name in the report and the switch case, so the table and the cases
    // must keep the same order; 10 is the default case.
    const uint32_t which = r.below(11);
    static const char *names[] = {"null-arguments", "dead-plan", "bad-slice-counts", "pair-nulls", "wisdom",
                                  "status-text", "version", "cancel", "threads-bits", "two-plans-two-threads",
                                  "one-plan-two-threads"};
    c.rep.set("misuse", names[which]);
    describe_params(c, a);
    c.rep.describe();
    c.rep.flag("quiet");
    lumatra_error e = fresh_error();
    switch (which) {
    case 0: {
        lumatra_plan *p = nullptr;
        // The record is passed by reference, so expect_failure reads it after the library call has
        // filled it, in whatever order the arguments are evaluated.
        if (int k = expect_failure(c, "lumatra_plan_create(NULL params)", lumatra_plan_create(nullptr, &p, &e), e)) return k;
        bind(a);
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_plan_create(NULL out)", lumatra_plan_create(&a.p, nullptr, &e), e)) return k;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_plan_estimate(NULL params)", lumatra_plan_estimate(nullptr, nullptr, &e), e)) return k;
        // These two return nothing that could be checked: a null must simply be ignored. The Plan
        // destructor depends on that for destroy.
        lumatra_params_default(nullptr);
        lumatra_plan_destroy(nullptr);
        // A null error record is allowed everywhere.
        if (lumatra_plan_create(nullptr, &p, nullptr) == LUMATRA_OK) return kExitAccepted;
        return kExitOk;
    }
    case 1: {
        // Four floats are enough, because a call without a live plan has to be refused before it
        // reads or writes any data.
        float x[4] = {0, 0, 0, 0};
        lumatra_plan_info info{};
        if (lumatra_plan_image_side(nullptr) != -1) return kExitProperty;
        if (int k = expect_failure(c, "lumatra_reconstruct(NULL plan)",
                                   lumatra_reconstruct(nullptr, x, 1, x, nullptr, nullptr, &e), e)) return k;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_plan_get_info(NULL)", lumatra_plan_get_info(nullptr, &info, &e), e)) return k;
        // A destroyed plan is recognised, not followed.
        Plan plan;
        if (int k = make_plan(c, a, plan)) return k;
        // Only the address is kept, to be offered to the library again. Clearing plan.p after the
        // destroy keeps the destructor from using it a second time.
        lumatra_plan *dead = plan.p;
        lumatra_plan_destroy(plan.p);
        plan.p = nullptr;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_reconstruct(destroyed plan)",
                                   lumatra_reconstruct(dead, x, 1, x, nullptr, nullptr, &e), e)) return k;
        if (lumatra_plan_image_side(dead) != -1) {
            c.rep.note("a destroyed plan still reports a side");
            return kExitProperty;
        }
        lumatra_plan_destroy(dead);  // twice: ignored
        return kExitOk;
    }
    case 2: {
        Plan plan;
        if (int k = make_plan(c, a, plan)) return k;
        const int32_t side = lumatra_plan_image_side(plan.p);
        Slices s(r, 2, a.p.n_ang, a.p.n_det, side);
        static const int32_t counts[] = {0, -1, INT32_MIN};
        const int32_t n = r.pick(counts);
        if (int k = expect_failure(c, "lumatra_reconstruct(n_slices < 1)",
                                   lumatra_reconstruct(plan.p, s.in.data(), n, s.out.data(), nullptr, nullptr, &e), e)) return k;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_reconstruct(NULL sinograms)",
                                   lumatra_reconstruct(plan.p, nullptr, 1, s.out.data(), nullptr, nullptr, &e), e)) return k;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_reconstruct(NULL slices)",
                                   lumatra_reconstruct(plan.p, s.in.data(), 1, nullptr, nullptr, nullptr, &e), e)) return k;
        // None of the refused calls may have touched the slices, so every pixel must still be a
        // sentinel.
        return check_whole(c, s.out, 2, s.per_out(), true);
    }
    case 3: {
        Plan plan;
        if (int k = make_plan(c, a, plan)) return k;
        const int32_t side = lumatra_plan_image_side(plan.p);
        Slices s(r, 2, a.p.n_ang, a.p.n_det, side);
        std::vector<const float *> s1(static_cast<std::size_t>(a.p.n_ang));
        std::vector<float *> i1(static_cast<std::size_t>(side));
        // Rows of the first sinogram and first image only. The memory of the second slice stays
        // out of the library's reach and serves as a check further down.
        for (int32_t i = 0; i < a.p.n_ang; i++) s1[std::size_t(i)] = s.in.data() + std::size_t(i) * a.p.n_det;
        for (int32_t j = 0; j < side; j++) i1[std::size_t(j)] = s.out.data() + std::size_t(j) * side;
        if (int k = expect_failure(c, "lumatra_reconstruct_pair(sino2 without image2)",
                                   lumatra_reconstruct_pair(plan.p, s1.data(), s1.data(), i1.data(), nullptr, &e), e)) return k;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_reconstruct_pair(image2 without sino2)",
                                   lumatra_reconstruct_pair(plan.p, s1.data(), nullptr, i1.data(), i1.data(), &e), e)) return k;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_reconstruct_pair(NULL sino1)",
                                   lumatra_reconstruct_pair(plan.p, nullptr, nullptr, i1.data(), nullptr, &e), e)) return k;
        // Asked before the valid call below, which does write the first slice.
        if (int k = check_whole(c, s.out, 2, s.per_out(), true)) return k;
        e = fresh_error();
        // The proper form for one slice, on the same plan: the refused calls must have left it
        // usable.
        const int32_t rc = lumatra_reconstruct_pair(plan.p, s1.data(), nullptr, i1.data(), nullptr, &e);
        if (rc != LUMATRA_OK) return check_error(c, "lumatra_reconstruct_pair(one slice)", rc, e);
        for (std::size_t i = 0; i < s.per_out(); i++)
            if (!std::isfinite(s.out.data()[i])) return kExitNonFinite;
        // The second half of the output was never handed over, so it must still hold sentinels to
        // the last pixel.
        for (std::size_t i = s.per_out(); i < s.out.size(); i++)
            if (!is_sentinel(s.out.data()[i])) {
                c.rep.note("a single-slice call wrote into the second slice's memory");
                return kExitCorrupt;
            }
        return kExitOk;
    }
    case 4: {
        const std::string dir = c.scratch_dir, good = dir + "/w", garbage = dir + "/garbage";
        if (FILE *f = std::fopen(garbage.c_str(), "w")) {
            std::fputs("this is not wisdom\n", f);
            std::fclose(f);
        }
        if (int k = expect_failure(c, "lumatra_wisdom_import(NULL)", lumatra_wisdom_import(nullptr, &e), e)) return k;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_wisdom_export(NULL)", lumatra_wisdom_export(nullptr, &e), e)) return k;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_wisdom_import(a directory)", lumatra_wisdom_import(dir.c_str(), &e), e)) return k;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_wisdom_import(not wisdom)", lumatra_wisdom_import(garbage.c_str(), &e), e)) return k;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_wisdom_export(into a missing directory)",
                                   lumatra_wisdom_export("/nonexistent-dir/sub/w", &e), e)) return k;
        e = fresh_error();
        if (int k = expect_failure(c, "lumatra_wisdom_export(onto a directory)", lumatra_wisdom_export(dir.c_str(), &e), e)) return k;
        e = fresh_error();
        // After the failures a plain export must work, and the file it writes must be one that
        // import accepts.
        int32_t rc = lumatra_wisdom_export(good.c_str(), &e);
        if (rc != LUMATRA_OK) return check_error(c, "lumatra_wisdom_export", rc, e);
        e = fresh_error();
        rc = lumatra_wisdom_import(good.c_str(), &e);
        if (rc != LUMATRA_OK) return check_error(c, "lumatra_wisdom_import(its own export)", rc, e);
        return kExitOk;
    }
    case 5: {
        // Runs past both ends of the usual codes, since the text must be non-empty for an unknown
        // status as well.
        static const int32_t codes[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, INT32_MAX, INT32_MIN};
        for (int32_t code : codes) {
            const char *t = lumatra_status_text(code);
            if (!t || !*t) {
                c.rep.note("lumatra_status_text(%d) is empty", code);
                return kExitProperty;
            }
        }
        return kExitOk;
    }
    case 6: {
        char want[32];
        std::snprintf(want, sizeof want, "%d.%d.%d", LUMATRA_VERSION_MAJOR, LUMATRA_VERSION_MINOR, LUMATRA_VERSION_PATCH);
        const char *got = lumatra_version_string();
        // Compares the library that is linked with the header this was compiled against, as a
        // number and as text.
        if (lumatra_version() != LUMATRA_VERSION_NUMBER || !got || std::strcmp(got, want) != 0) {
            c.rep.note("version %u \"%s\", header says %d \"%s\"", lumatra_version(), got ? got : "(null)",
                       LUMATRA_VERSION_NUMBER, want);
            return kExitProperty;
        }
        return kExitOk;
    }
    case 7: {
        // Stopped after two slices: the rest stay untouched, and the plan
        // still works and gives the bits of an uninterrupted call.
        a.p.threads = 1;
        Plan plan;
        if (int k = make_plan(c, a, plan)) return k;
        // Four to six slices, so at least two are still to be done when the callback asks to stop.
        const int32_t side = lumatra_plan_image_side(plan.p), n = 4 + int32_t(r.below(3));
        Slices s(r, n, a.p.n_ang, a.p.n_det, side);
        int32_t calls = 0;
        const int32_t rc = lumatra_reconstruct(plan.p, s.in.data(), n, s.out.data(), cancel_after_two, &calls, &e);
        if (rc != LUMATRA_ERR_CANCELLED) {
            c.rep.note("a progress callback asking to stop gave status %d (%d calls)", rc, calls);
            return rc == LUMATRA_OK ? kExitProperty : check_error(c, "lumatra_reconstruct(cancelled)", rc, e);
        }
        // A cancelled call is held to the same form as other failures: a message, and a code equal
        // to the status.
        if (int k = check_error(c, "lumatra_reconstruct(cancelled)", rc, e); k != kExitApiRejected) return k;
        // Slices finished before the stop may be whole, so they are allowed here; a half-written
        // one is not.
        if (int k = check_whole(c, s.out, n, s.per_out(), false)) return k;
        Buffer full(s.out.size(), sentinel());
        e = fresh_error();
        const int32_t rc2 = lumatra_reconstruct(plan.p, s.in.data(), n, full.data(), nullptr, nullptr, &e);
        if (rc2 != LUMATRA_OK) return check_error(c, "lumatra_reconstruct after a cancel", rc2, e);
        for (int32_t k = 0; k < n; k++) {
            const float *a0 = s.out.data() + std::size_t(k) * s.per_out(), *b0 = full.data() + std::size_t(k) * s.per_out();
            // The first pixel tells whether the slice was written, because check_whole has just
            // ruled out mixed ones. The comparison is by bytes, so even the last bit must agree.
            if (!is_sentinel(a0[0]) && std::memcmp(a0, b0, s.per_out() * 4) != 0) {
                c.rep.note("slice %d of the cancelled call differs from the full call", k);
                return kExitProperty;
            }
        }
        return kExitOk;
    }
    case 8:
    case 9: {
        // Bit-identical at any thread count, and plans independent in
        // concurrent threads.
        const int32_t n = 1 + int32_t(r.below(4));
        a.p.threads = 1;
        Plan one;
        if (int k = make_plan(c, a, one)) return k;
        const int32_t side = lumatra_plan_image_side(one.p);
        Slices s(r, n, a.p.n_ang, a.p.n_det, side);
        Buffer ref(s.out.size(), sentinel()), other(s.out.size(), sentinel());
        // The result of the one-thread plan running alone is the reference for both cases.
        int32_t rc = lumatra_reconstruct(one.p, s.in.data(), n, ref.data(), nullptr, nullptr, &e);
        if (rc != LUMATRA_OK) return check_error(c, "lumatra_reconstruct", rc, e);
        // The copied parameters still point at the angles of a; make_plan binds b to its own
        // copies.
        ApiCase b = a;
        b.p.threads = 2 + int32_t(r.below(3));
        Plan many;
        if (int k = make_plan(c, b, many)) return k;
        if (which == 8) {
            e = fresh_error();
            rc = lumatra_reconstruct(many.p, s.in.data(), n, other.data(), nullptr, nullptr, &e);
            if (rc != LUMATRA_OK) return check_error(c, "lumatra_reconstruct", rc, e);
        } else {
            // The first plan writes to a new buffer, so that the reference is left as it was for
            // both comparisons.
            Buffer again(s.out.size(), sentinel());
            int32_t rc_a = -1, rc_b = -1;
            lumatra_error ea = fresh_error(), eb = fresh_error();
            // Each thread has its own plan, output, status and error record. They share only the
            // sinograms, which are read and not written.
            std::thread ta([&] { rc_a = lumatra_reconstruct(one.p, s.in.data(), n, again.data(), nullptr, nullptr, &ea); });
            std::thread tb([&] { rc_b = lumatra_reconstruct(many.p, s.in.data(), n, other.data(), nullptr, nullptr, &eb); });
            ta.join();
            tb.join();
            if (rc_a != LUMATRA_OK) return check_error(c, "lumatra_reconstruct (thread a)", rc_a, ea);
            if (rc_b != LUMATRA_OK) return check_error(c, "lumatra_reconstruct (thread b)", rc_b, eb);
            if (std::memcmp(again.data(), ref.data(), ref.size() * 4) != 0) {
                c.rep.note("a plan run beside another plan gave other bits");
                return kExitProperty;
            }
        }
        // Reached by both cases: the plan with two to four threads must match the one-thread
        // reference bit for bit.
        if (std::memcmp(other.data(), ref.data(), ref.size() * 4) != 0) {
            c.rep.note("%d threads gave other bits than one thread", b.p.threads);
            return kExitProperty;
        }
        return kExitOk;
    }
    default: {
        // One plan, two threads at once: one of them may be told the plan is
        // busy; whatever succeeds has the right bits.
        const int32_t n = 2;
        Plan plan;
        if (int k = make_plan(c, a, plan)) return k;
        const int32_t side = lumatra_plan_image_side(plan.p);
        Slices s(r, n, a.p.n_ang, a.p.n_det, side);
        Buffer ref(s.out.size(), sentinel()), x(s.out.size(), sentinel()), y(s.out.size(), sentinel());
        // Run before the threads start, to have the right bits to compare with and to show that
        // the plan works alone.
        int32_t rc = lumatra_reconstruct(plan.p, s.in.data(), n, ref.data(), nullptr, nullptr, &e);
        if (rc != LUMATRA_OK) return check_error(c, "lumatra_reconstruct", rc, e);
        int32_t rx = -1, ry = -1;
        lumatra_error ex = fresh_error(), ey = fresh_error();
        std::thread tx([&] { rx = lumatra_reconstruct(plan.p, s.in.data(), n, x.data(), nullptr, nullptr, &ex); });
        std::thread ty([&] { ry = lumatra_reconstruct(plan.p, s.in.data(), n, y.data(), nullptr, nullptr, &ey); });
        tx.join();
        ty.join();
        // The same rules apply to both threads, and both may succeed if their calls did not
        // overlap. The tuples carry pointers, so the buffers are not copied.
        for (auto [rcv, buf, er] : {std::make_tuple(rx, &x, &ex), std::make_tuple(ry, &y, &ey)}) {
            if (rcv == LUMATRA_OK) {
                if (std::memcmp(buf->data(), ref.data(), ref.size() * 4) != 0) {
                    c.rep.note("a concurrent call on one plan gave other bits");
                    return kExitProperty;
                }
            } else {
                // Being told that the plan is busy comes as LUMATRA_ERR_PLAN. Another status ends
                // the case with whatever check_error makes of it.
                if (rcv != LUMATRA_ERR_PLAN) return check_error(c, "concurrent lumatra_reconstruct", rcv, *er);
                if (int k = check_error(c, "concurrent lumatra_reconstruct", rcv, *er); k != kExitApiRejected) return k;
                // The refused thread must not have written a single pixel of its output.
                if (int k = check_whole(c, *buf, n, s.per_out(), true)) return k;
            }
        }
        return kExitOk;
    }
    }
}

// The faithful mode against recon_init/do_recon on the same records.
int api_compare(Context &c) {
    g_scratch = c.scratch_dir;
    Rng &r = c.rng;
    ApiCase a;
    nominal_params(r, a, 256);
    lumatra_params &p = a.p;
    while (p.n_det < 16) p.n_det *= 2;
    p.mode = LUMATRA_MODE_FAITHFUL;
    p.image_grid = -1;
    p.image_size = 0;
    p.planning = LUMATRA_PLAN_MEASURE;
    p.threads = 1 + int32_t(r.below(2));
    if (p.angle_layout == LUMATRA_ANGLES_LISTED) {
        p.angle_unit = LUMATRA_DEGREES;
        // Rounded to float and widened again, so that both interfaces reconstruct from exactly the
        // same angles.
        for (double &v : a.angles) v = double(float(v));  // the legacy records carry floats
    }
    static const float Cs[] = {4.0f, 4.2f, 5.0f, 6.0f, 7.0f};
    const float C = r.pick(Cs);
    p.kernel_c = double(C);
    static const float sampls[] = {1.25f, 1.5f, 2.0f};
    // Drawn as floats and widened for the plan, which is exact, so neither side sees a rounding
    // that the other does not.
    const float sampl = r.pick(sampls), center = float(r.uniform(0, p.n_det)), R = float(r.uniform(0.5, 1.5)),
                mps = float(r.uniform(0.7, 1.5));
    const float X0 = r.chance(0.3) ? float(r.uniform(-0.3, 0.3)) : 0.0f, Y0 = r.chance(0.3) ? float(r.uniform(-0.3, 0.3)) : 0.0f;
    p.sampl = sampl;
    p.center = center;
    p.R = R;
    p.max_pixel_size = mps;
    p.X0 = X0;
    p.Y0 = Y0;
    if (!p.filter[0]) std::strcpy(p.filter, "shlo");
    // Follows the change of layout details and the rounding of the angles; make_plan binds once
    // more, which does no harm.
    bind(a);
    describe_params(c, a);
    c.rep.describe();

    Plan plan;
    if (int k = make_plan(c, a, plan)) return k;
    lumatra_plan_info info{};
    lumatra_plan_get_info(plan.p, &info, nullptr);
    std::string why;
    if (!plan_is_small(info, p.n_ang, p.n_det, 2, &why)) {
        c.rep.note("plan only: %s", why.c_str());
        c.rep.flag("setup-only");
        return kExitOk;
    }
    const int32_t side = info.image_side, na = p.n_ang, nd = p.n_det;
    Slices s(r, 2, na, nd, side);
    lumatra_error e = fresh_error();
    // The faithful mode goes first. If it refuses the records the case ends here, and the legacy
    // calls are not made.
    const int32_t rc = lumatra_reconstruct(plan.p, s.in.data(), 2, s.out.data(), nullptr, nullptr, &e);
    if (rc != LUMATRA_OK) {
        c.rep.note("the faithful mode refused what the legacy face is about to run");
        return check_error(c, "lumatra_reconstruct", rc, e);
    }

    sg_struct sg{};
    grid_struct gp{};
    // Exact, as the values were rounded to float above. The vector has to outlive the legacy
    // calls, because sg.angles points into it.
    std::vector<float> angles(a.angles.begin(), a.angles.end());
    sg.n_ang = na;
    sg.n_det = nd;
    sg.geom = p.angle_layout;
    sg.angles = angles.empty() ? nullptr : angles.data();
    sg.center = center;
    get_pswf(C, &gp.pswf);
    char fname[16];
    std::memcpy(fname, p.filter, sizeof fname);
    // The 16-byte copy may lack a terminator, so the last byte is set to zero before get_filter
    // reads the name.
    fname[15] = '\0';
    gp.filter = get_filter(fname);
    gp.sampl = sampl;
    gp.R = R;
    gp.MaxPixSiz = mps;
    gp.X0 = X0;
    gp.Y0 = Y0;
    gp.ltbl = p.ltbl;
    int32_t M0 = 0;
    // Raised only now that the faithful mode has run the same records, which leaves the legacy
    // calls no ground for a refusal.
    c.rep.flag("must-accept");
    recon_init(&gp, &sg, &M0);
    // Must be settled before do_recon: the row tables and the output below are sized by the plan's
    // side, and a larger M0 would write beyond them.
    if (M0 != side) {
        c.rep.note("legacy image side %d, faithful plan %d", M0, side);
        recon_free();
        return kExitProperty;
    }
    std::vector<float *> g1(static_cast<std::size_t>(na)), g2(static_cast<std::size_t>(na)), t1(static_cast<std::size_t>(side)), t2(static_cast<std::size_t>(side));
    std::vector<float> legacy(2 * s.per_out());
    for (int32_t i = 0; i < na; i++) {
        g1[std::size_t(i)] = s.in.data() + std::size_t(i) * nd;
        g2[std::size_t(i)] = s.in.data() + std::size_t(na) * nd + std::size_t(i) * nd;
    }
    for (int32_t j = 0; j < side; j++) {
        t1[std::size_t(j)] = legacy.data() + std::size_t(j) * side;
        t2[std::size_t(j)] = legacy.data() + s.per_out() + std::size_t(j) * side;
    }
    // do_recon takes the address of each image's row table, so the tables need pointer variables
    // whose address can be passed.
    float **pt1 = t1.data(), **pt2 = t2.data();
    do_recon(g1.data(), g2.data(), &pt1, &pt2);
    recon_free();
    // FFTW may pick other algorithms for the two sets of plans, so the bits
    // may differ; the values may not.
    float scale = 0, diff = 0;
    for (std::size_t i = 0; i < legacy.size(); i++) {
        scale = std::max(scale, std::fabs(legacy[i]));
        diff = std::max(diff, std::fabs(legacy[i] - s.out.data()[i]));
    }
    // Reported for information only; equal bits are not required, as the comment above explains.
    const bool same_bits = std::memcmp(legacy.data(), s.out.data(), legacy.size() * 4) == 0;
    c.rep.note("faithful vs legacy: max difference %g of %g%s", double(diff), double(scale),
               same_bits ? " (same bits)" : "");
    // The largest difference is weighed against the largest legacy value over both slices: with a
    // peak of 50 it may reach 0.005. FLT_MIN leaves a little room when the slices are almost zero.
    if (!(diff <= 1e-4f * scale + FLT_MIN)) {
        c.rep.note("the faithful mode and recon_init/do_recon disagree");
        return kExitProperty;
    }
    return kExitOk;
}

}  // namespace fuzz
