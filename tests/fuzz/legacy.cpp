// Cases for the legacy face: the C records through recon_init/do_recon, the
// IDL entry points, the unit-offset FFT adapter, the array allocators and the
// catalogue look-ups.
//
// The legacy contract on bad input is a message on standard error and exit
// status 2; the runner sees that from outside. What a case checks itself is
// everything a returning call promises: finite slices from finite input,
// caller memory untouched outside the outputs, and the cheap invariants of a
// reconstruction.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "grid.h"

namespace fuzz {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A row-pointer matrix over one block, with guard zones on both sides that
// nothing may write into.
constexpr std::size_t kGuard = 64;
constexpr uint32_t kGuardBits = 0x7fa5a5a5u;  // a NaN no arithmetic produces

// Copies the bit pattern instead of converting the integer, which would give a large ordinary
// number. The value is a NaN and so never equals itself, which is why the guard checks compare
// bits and not floats.
float guard_value() {
    float f;
    std::memcpy(&f, &kGuardBits, sizeof f);
    return f;
}

// Instances should stay where they were built: ptr_ holds addresses inside this object's own
// block_, so a copied Matrix would carry row pointers into the source's block and rows_intact()
// would fail on it.
class Matrix {
public:
    // Both dimensions must be non-negative, since they are cast to size_t before the sizes are
    // computed. For 2 x 3 the block has 6 + 128 = 134 floats: elements 0..63 and 70..133 are
    // guards, the payload is 64..69 and row 1 starts at 67. The payload starts as zeros, which
    // lets callers use a fresh Matrix as an all-zero sinogram.
    Matrix(int32_t rows, int32_t cols)
        : rows_(rows), cols_(cols),
          block_(std::size_t(rows) * std::size_t(cols) + 2 * kGuard, 0.0f), ptr_(std::size_t(rows)) {
        for (std::size_t i = 0; i < kGuard; i++) block_[i] = block_[block_.size() - 1 - i] = guard_value();
        for (int32_t r = 0; r < rows; r++) ptr_[std::size_t(r)] = data() + std::size_t(r) * std::size_t(cols);
    }
    float *data() { return block_.data() + kGuard; }
    const float *data() const { return block_.data() + kGuard; }
    std::size_t size() const { return std::size_t(rows_) * std::size_t(cols_); }
    float **rows() { return ptr_.data(); }
    float &at(int32_t r, int32_t c) { return data()[std::size_t(r) * std::size_t(cols_) + std::size_t(c)]; }
    float at(int32_t r, int32_t c) const {
        return data()[std::size_t(r) * std::size_t(cols_) + std::size_t(c)];
    }
    int32_t n_rows() const { return rows_; }
    int32_t n_cols() const { return cols_; }
    // Walks inwards from both ends at once, so a stray write up to 64 floats before or after the
    // payload is noticed. A write that lands further away goes unseen here.
    bool guards_intact() const {
        for (std::size_t i = 0; i < kGuard; i++) {
            uint32_t a, b;
            std::memcpy(&a, &block_[i], 4);
            std::memcpy(&b, &block_[block_.size() - 1 - i], 4);
            if (a != kGuardBits || b != kGuardBits) return false;
        }
        return true;
    }
    // Recomputes where each row ought to start and compares it with the table. The library
    // receives this table as a plain float ** and could repoint or swap rows without touching a
    // single float, which the guard check would not show.
    bool rows_intact() const {
        for (int32_t r = 0; r < rows_; r++)
            if (ptr_[std::size_t(r)] != data() + std::size_t(r) * std::size_t(cols_)) return false;
        return true;
    }
    // Bitwise on purpose: 0.0f and -0.0f count as different, and two NaNs with equal bits count as
    // equal. Only the total size is compared, not the shape, so a 2 x 3 and a 3 x 2 matrix with
    // the same floats match.
    bool same_bits(const Matrix &o) const {
        return size() == o.size() && std::memcmp(data(), o.data(), size() * sizeof(float)) == 0;
    }
    void fill(float v) { std::fill(data(), data() + size(), v); }

private:
    int32_t rows_, cols_;
    std::vector<float> block_;
    std::vector<float *> ptr_;
};

// ---- sinogram contents ----

enum class Content {
    // The order is tied to the name table in content_name(), which is indexed by the enumerator's
    // value. Keep count last: any_content() draws below it, so a new kind placed before it joins
    // the draw at once and needs its own name and its own case in fill().
    random, signed_random, zeros, constant, sparse, huge_all, huge_some, big_1e30, big_1e20,
    flt_max_one, denormal, nan_one, inf_one, minus_inf_one, nan_all, count
};
const char *content_name(Content k) {
    static const char *names[] = {"random", "signed", "zeros", "constant", "sparse",
                                  "1e38-all", "1e38-some", "1e30", "1e20", "FLT_MAX-one",
                                  "denormal", "NaN-one", "inf-one", "-inf-one", "NaN-all"};
    return names[int(k)];
}
// Decides what the library owes the case: for a kind that is not finite, checked_recon() treats a
// returning do_recon as a wrong acceptance. A new kind holding a NaN or an infinity has to be
// listed here, or the harness would expect finite slices from it.
bool content_finite(Content k) {
    return k != Content::nan_one && k != Content::inf_one && k != Content::minus_inf_one &&
           k != Content::nan_all;
}
Content any_content(Rng &r) { return Content(r.below(uint32_t(Content::count))); }

// Fills a sinogram; the values come from the case's generator.
void fill(Rng &r, Matrix &G, Content k) {
    const std::size_t n = G.size();
    float *d = G.data();
    // Overwrites one randomly chosen element. Repeated calls may hit the same place, so the sparse
    // kind has at most five non-zero values and not always exactly five. On an empty matrix it
    // writes nothing and draws nothing.
    auto one = [&](float v) {
        if (n) d[r.below(uint32_t(std::min<std::size_t>(n, UINT32_MAX)))] = v;
    };
    switch (k) {
    case Content::random:
        for (std::size_t i = 0; i < n; i++) d[i] = float(r.unit());
        break;
    case Content::signed_random:
        for (std::size_t i = 0; i < n; i++) d[i] = float(r.uniform(-100, 100));
        break;
    case Content::zeros: G.fill(0.0f); break;
    case Content::constant: G.fill(float(r.uniform(-10, 10))); break;
    case Content::sparse:
        G.fill(0.0f);
        for (int i = 0; i < 5; i++) one(float(r.uniform(-1e3, 1e3)));
        break;
    // The sign is drawn once for the whole sinogram, so the values add up instead of cancelling:
    // four times 1e38 already exceeds FLT_MAX, about 3.4e38.
    case Content::huge_all: G.fill(r.chance(0.5) ? 1e38f : -1e38f); break;
    case Content::huge_some:
        for (std::size_t i = 0; i < n; i++) d[i] = float(r.unit());
        for (int i = 0; i < 4; i++) one(3e38f);
        break;
    case Content::big_1e30:
        for (std::size_t i = 0; i < n; i++) d[i] = float(r.unit() * 1e30);
        break;
    case Content::big_1e20:
        for (std::size_t i = 0; i < n; i++) d[i] = float(r.uniform(-1e20, 1e20));
        break;
    case Content::flt_max_one: G.fill(0.0f); one(FLT_MAX); break;
    case Content::denormal:
        // The product is formed in double and then narrowed. Everything below 1e-40 is under
        // FLT_MIN, about 1.2e-38, so the stored floats are denormal or zero.
        for (std::size_t i = 0; i < n; i++) d[i] = float(r.unit() * 1e-40);
        break;
    case Content::nan_one:
        for (std::size_t i = 0; i < n; i++) d[i] = float(r.unit());
        one(std::numeric_limits<float>::quiet_NaN());
        break;
    case Content::inf_one:
        for (std::size_t i = 0; i < n; i++) d[i] = float(r.unit());
        one(std::numeric_limits<float>::infinity());
        break;
    case Content::minus_inf_one:
        G.fill(0.0f);
        one(-std::numeric_limits<float>::infinity());
        break;
    case Content::nan_all: G.fill(std::numeric_limits<float>::quiet_NaN()); break;
    case Content::count: break;
    }
}

// ---- records ----

// A record pair, the kernel it points to and what the documented contract
// says about it.
struct Records {
    sg_struct sg{};
    grid_struct gp{};
    pswf_struct kernel{};       // a copy (or a hand-made record) the case owns
    std::vector<float> angles;  // geom 0
    bool angles_null = false;
    float (*filter)(float) = shlo;
    std::string filter_name = "shlo";
};

// Only queues keys; nothing is written until the caller runs describe(). It has to run before
// recon_init, which stores its own ratio in gp.sampl, otherwise the case line would show the
// replaced value and not the requested one.
void describe_records(Context &c, const Records &R) {
    auto &p = c.rep;
    p.set_int("n_ang", R.sg.n_ang);
    p.set_int("n_det", R.sg.n_det);
    p.set_int("geom", R.sg.geom);
    if (R.sg.geom == 0) p.set("angles", R.angles_null ? std::string("null") : std::to_string(R.angles.size()) + " listed");
    p.set_float("center", R.sg.center);
    p.set_float("sampl", R.gp.sampl);
    p.set_float("R", R.gp.R);
    p.set_float("MaxPixSiz", R.gp.MaxPixSiz);
    p.set_float("X0", R.gp.X0);
    p.set_float("Y0", R.gp.Y0);
    p.set_int("ltbl", R.gp.ltbl);
    p.set("filter", R.filter_name);
    p.set_float("C", R.kernel.C);
    p.set_int("nt", R.kernel.nt);
    p.set_float("lmbda", R.kernel.lmbda);
}

// Sensible records, with a grid kept small enough that a reconstruction
// takes milliseconds.
void nominal(Rng &r, Records &R, int32_t max_det = 1024) {
    // The detector count is redrawn until it fits, so max_det must be at least 1, the smallest
    // entry, or the loop would not end. With max_det 512 the entries 513, 700, 1000 and 1024 are
    // thrown back. Values listed twice in the tables below are simply drawn twice as often.
    static const int32_t dets[] = {1,   2,   3,   4,   5,   7,   8,   15,  16,  31,   32,  33,  63,  64,
                                   100, 127, 128, 200, 255, 256, 300, 400, 511, 512, 513, 700, 1000, 1024};
    static const int32_t angs[] = {1, 2, 3, 4, 7, 10, 32, 45, 90, 100, 101, 180, 181, 256, 360, 400};
    do R.sg.n_det = r.pick(dets);
    while (R.sg.n_det > max_det);
    R.sg.n_ang = r.pick(angs);
    // Six draws in ten give geom 1, two give geom 2 and two give geom 0. The last kind needs a
    // list of angles, so make_angles() has to follow once n_ang and geom are final.
    const uint32_t g = r.below(10);
    R.sg.geom = g < 6 ? 1 : g < 8 ? 2 : 0;
    // Covers whole and half detector positions as well as arbitrary ones. For n_det = 8 the first
    // choice gives 4 and the second 3.5; for n_det = 7 both give 3, as the integer division rounds
    // down.
    switch (r.below(4)) {
    case 0: R.sg.center = float(R.sg.n_det / 2); break;
    case 1: R.sg.center = float((R.sg.n_det - 1) / 2.0); break;
    case 2: R.sg.center = float(r.uniform(0, R.sg.n_det)); break;
    default: R.sg.center = float(R.sg.n_det / 2 + r.uniform(-2, 2)); break;
    }
    static const float sampls[] = {1.25f, 1.25f, 1.5f, 2.0f, 1.0f, 1.1f};
    R.gp.sampl = r.chance(0.8) ? r.pick(sampls) : float(r.uniform(1.0, 3.0));
    static const float Rs[] = {1.0f, 1.0f, 0.5f, 1.5f, 0.25f, 2.0f};
    R.gp.R = r.chance(0.8) ? r.pick(Rs) : float(r.uniform(0.2, 2.0));
    static const float pix[] = {1.0f, 1.0f, 0.8f, 2.0f, 0.5f};
    R.gp.MaxPixSiz = r.chance(0.8) ? r.pick(pix) : float(r.uniform(0.4, 3.0));
    if (r.chance(0.3)) {
        R.gp.X0 = float(r.uniform(-0.5, 0.5));
        R.gp.Y0 = r.chance(0.5) ? 0.0f : float(r.uniform(-0.5, 0.5));
    }
    static const int32_t ltbls[] = {512, 512, 64, 2048, 1, 0, 65536, 3, 100000};
    R.gp.ltbl = r.pick(ltbls);
    static const float Cs[] = {4.0f, 4.2f, 5.0f, 6.0f, 7.0f};
    pswf_struct *p = nullptr;
    get_pswf(r.pick(Cs), &p);
    // Takes a copy of the entry, because legacy_kernel() goes on to alter the record's fields and
    // coefficients. Writing through the pointer from get_pswf would change the shared catalogue,
    // against which the cases check later look-ups.
    R.kernel = *p;
    static const struct {
        const char *name;
        float (*fn)(float);
    } filters[] = {{"shlo", shlo}, {"hann", hann}, {"hamm", hamm}, {"ramp", ramp}};
    const auto &f = r.pick(filters);
    R.filter = f.fn;
    R.filter_name = f.name;
    // Grids above 4096 cells per side only make the case slow.
    const double grid = double(R.gp.sampl) * R.gp.R * R.sg.n_det / R.gp.MaxPixSiz;
    // The estimate is proportional to R, so scaling R by 4096 / grid brings it to the limit
    // exactly. With sampl 3, R 2, n_det 1024 and MaxPixSiz 0.5 the grid would be 12288, and R
    // shrinks to about 0.667.
    if (grid > 4096) R.gp.R = float(R.gp.R * 4096 / grid);
}

// Angles for geom 0: equal steps, random ones, or with repeats.
void make_angles(Rng &r, Records &R) {
    // Leaves the list empty unless geom is 0 and angles are wanted; bind() then passes a null
    // pointer. An n_ang below 1 still gets one angle, so the refusal is about the count and not
    // about a missing array. Four angles of the first kind are 0, 45, 90 and 135 degrees; the
    // third kind draws from those same four values, so more than four angles must repeat.
    R.angles.clear();
    if (R.sg.geom != 0 || R.angles_null) return;
    const std::size_t n = std::size_t(std::max(R.sg.n_ang, 1));
    R.angles.resize(n);
    const uint32_t kind = r.below(3);
    for (std::size_t k = 0; k < n; k++)
        R.angles[k] = kind == 0   ? float(180.0 * double(k) / double(n))
                      : kind == 1 ? float(r.uniform(0, 360))
                                  : float(45 * r.below(4));
}

// Binds the records to each other just before the call.
void bind(Records &R) {
    // Stores addresses inside R itself, so R must not be copied, moved or have its angle list
    // resized between this and the last library call that uses the records.
    R.gp.pswf = &R.kernel;
    R.gp.filter = R.filter;
    R.sg.angles = R.sg.geom == 0 && !R.angles_null && !R.angles.empty() ? R.angles.data() : nullptr;
}

// What the documented contract says must be refused (a message and status
// 2); empty when the records are acceptable as far as it goes.
std::string refusal_reason(const Records &R) {
    // Written as a negation so that NaN, for which every ordering comparison is false, counts as
    // bad along with zero, negative values and infinities.
    auto bad_positive = [](float v) { return !(std::isfinite(v) && v > 0.0f); };
    if (R.sg.n_ang < 1) return "n_ang below 1";
    if (R.sg.n_det < 1) return "n_det below 1";
    if (R.sg.geom < 0 || R.sg.geom > 2) return "geom outside 0..2";
    if (R.sg.geom == 0 && R.angles_null) return "geom 0 without angles";
    if (!std::isfinite(R.sg.center)) return "non-finite center";
    if (!std::isfinite(R.gp.X0) || !std::isfinite(R.gp.Y0)) return "non-finite X0/Y0";
    if (bad_positive(R.gp.sampl)) return "sampl not positive finite";
    if (bad_positive(R.gp.R)) return "R not positive finite";
    if (bad_positive(R.gp.MaxPixSiz)) return "MaxPixSiz not positive finite";
    if (R.gp.ltbl < 0) return "negative ltbl";
    if (bad_positive(R.kernel.C)) return "kernel C not positive finite";
    if (bad_positive(R.kernel.lmbda)) return "kernel lmbda not positive finite";
    // A reason returned here turns a normal return of the library into a fault, so only firm
    // refusals belong in this function. The coefficients themselves are not examined: for a NaN
    // among them the library may refuse or succeed, and a success is still held to finite slices.
    if (R.kernel.nt < 0 || R.kernel.nt > 29) return "kernel nt outside the coefficient array";
    return "";
}

// Callers reach this only when a library call has returned, since a refusal ends the process
// inside that call. That is why the cases place it straight after the call with no test of a
// result.
int accepted(Context &c, const std::string &what) {
    c.rep.note("accepted although it must be refused: %s", what.c_str());
    return kExitAccepted;
}

// The work of one do_recon, so that cases whose set-up the library accepts
// but whose reconstruction would take minutes stop after the set-up.
bool reconstruction_is_small(const Records &R, int32_t M0, std::string *why) {
    // Estimates cost from the records alone. For n_det 256, n_ang 180, sampl 1.25, C 4 and M0 257:
    // M is 321, L about 3.18, the footprint about 5.18 and the work 180 * 128 * 5.18 squared, near
    // 6.2e5, well under 1e8. The arithmetic is in double, so extreme counts cannot overflow an
    // integer.
    const double q = R.gp.sampl;  // replaced by M/M0 at set-up
    const double M = std::nearbyint(q * M0);
    const double L = 2.0 * double(R.kernel.C) * q / kPi;
    double pdim = 1;
    while (pdim < R.sg.n_det) pdim *= 2;
    // The footprint cannot exceed the grid, hence the cap at M. A kernel with C = 1e30 on a grid
    // of 321 gives 323, and with 180 angles and 256 detectors the work becomes about 2.4e9, so
    // such a case stops after the set-up.
    const double foot = std::min(L, M) + 2;
    const double work = double(R.sg.n_ang) * (pdim / 2) * foot * foot;
    const double sino = 2.0 * R.sg.n_ang * double(R.sg.n_det);
    char b[200];
    std::snprintf(b, sizeof b, "M=%.0f M0=%d L=%.3g gridding work %.3g, sinogram floats %.3g", M,
                  M0, L, work, sino);
    *why = b;
    return M <= 4096 && M0 <= 4096 && work <= 1e8 && sino <= 3.2e7;
}

// Runs do_recon and checks what a returning call promises.
int checked_recon(Context &c, Matrix &G1, Matrix &G2, Matrix &T1, Matrix &T2, bool input_finite) {
    // Takes its snapshots before the call because the inputs are handed over through writable row
    // pointers. The comparison afterwards is bytewise, so even a changed sign of zero counts as a
    // modification.
    const std::vector<float> before1(G1.data(), G1.data() + G1.size());
    const std::vector<float> before2(G2.data(), G2.data() + G2.size());
    // do_recon receives the addresses of these two locals and could store other tables in them.
    // Comparing them with rows() afterwards shows that, while rows_intact() covers changes to the
    // entries inside the tables.
    float **t1 = T1.rows(), **t2 = T2.rows();
    // The flag has to leave before the call: the expected outcome is that the library ends the
    // process, after which nothing more could be reported.
    if (!input_finite) c.rep.flag("must-reject");
    do_recon(G1.rows(), G2.rows(), &t1, &t2);
    if (!input_finite) return accepted(c, "a sinogram with NaN or infinity");
    if (t1 != T1.rows() || t2 != T2.rows() || !T1.rows_intact() || !T2.rows_intact() ||
        !G1.rows_intact() || !G2.rows_intact()) {
        c.rep.note("do_recon changed the caller's row-pointer arrays");
        return kExitCorrupt;
    }
    // Memory faults are looked for before the pixel values, so a run that both overruns its slices
    // and leaves a NaN in them is reported as corruption, the more telling of the two.
    if (!T1.guards_intact() || !T2.guards_intact() || !G1.guards_intact() || !G2.guards_intact()) {
        c.rep.note("do_recon wrote outside the slices");
        return kExitCorrupt;
    }
    if (std::memcmp(before1.data(), G1.data(), G1.size() * 4) != 0 ||
        std::memcmp(before2.data(), G2.data(), G2.size() * 4) != 0) {
        c.rep.note("do_recon changed an input sinogram");
        return kExitCorrupt;
    }
    // Stops at the first pixel that is not finite, so the report holds one note with its position
    // instead of one per pixel. Access goes through at(), which computes the address from the
    // block and does not depend on the row table.
    for (int s = 0; s < 2; s++) {
        const Matrix &T = s ? T2 : T1;
        for (int32_t j = 0; j < T.n_rows(); j++)
            for (int32_t k = 0; k < T.n_cols(); k++)
                if (!std::isfinite(T.at(j, k))) {
                    c.rep.note("slice %d pixel (%d, %d) is %g after a successful do_recon", s + 1, j,
                               k, double(T.at(j, k)));
                    return kExitNonFinite;
                }
    }
    return kExitOk;
}

// recon_init, then (when small enough) one reconstruction of the given
// contents, then recon_free.
int init_recon_free(Context &c, Records &R, Content k1, Content k2) {
    // Binding and judging come first and the case line goes out before recon_init, since that call
    // may not return. The refusal is worked out from the final field values and not from what was
    // mutated: a field replaced by an extreme value such as 5 can still be perfectly legal.
    bind(R);
    const std::string refuse = refusal_reason(R);
    if (!refuse.empty()) {
        c.rep.flag("must-reject");
        c.rep.note("expected refusal: %s", refuse.c_str());
    }
    c.rep.set("sino1", content_name(k1));
    c.rep.set("sino2", content_name(k2));
    c.rep.describe();
    // Starts at an impossible side, so a recon_init that returns without storing a result fails
    // the check below instead of passing with a leftover value.
    int32_t M0 = -1;
    recon_init(&R.gp, &R.sg, &M0);
    if (!refuse.empty()) return accepted(c, refuse);
    if (M0 < 1 || M0 % 2 == 0) {
        c.rep.note("recon_init returned image side %d (must be odd and positive)", M0);
        return kExitProperty;
    }
    if (!(std::isfinite(R.gp.sampl) && R.gp.sampl > 0)) {
        c.rep.note("recon_init wrote back sampl=%g", double(R.gp.sampl));
        return kExitProperty;
    }
    std::string why;
    // Uses the records as recon_init left them, so sampl is already the effective ratio. The
    // slices are allocated only after this test; a set-up accepted with a huge M0 therefore never
    // makes the harness request M0 * M0 floats four at a time or more.
    if (!reconstruction_is_small(R, M0, &why)) {
        c.rep.note("set-up only: %s", why.c_str());
        c.rep.flag("setup-only");
        recon_free();
        return kExitOk;
    }
    c.rep.note("reconstructing: %s", why.c_str());
    Matrix G1(R.sg.n_ang, R.sg.n_det), G2(R.sg.n_ang, R.sg.n_det), T1(M0, M0), T2(M0, M0);
    fill(c.rng, G1, k1);
    fill(c.rng, G2, k2);
    // The result is kept so that the engine is released whether or not the checks passed. Both
    // sinograms count: one NaN in either makes a refusal the expected outcome.
    const int rc = checked_recon(c, G1, G2, T1, T2, content_finite(k1) && content_finite(k2));
    recon_free();
    return rc;
}

// One to three fields of the records take an adversarial value.
void mutate_records(Rng &r, Records &R, Report &rep) {
    // The same field can be drawn more than once; the last value stays, but the name appears each
    // time. Each name is appended with a leading space, which substr(1) removes, so " geom R" is
    // reported as "geom R".
    const int n = 1 + int(r.below(3));
    std::string which;
    for (int i = 0; i < n; i++) {
        const uint32_t f = r.below(11);
        switch (f) {
        case 0: R.sg.n_ang = extreme_int(r); which += " n_ang"; break;
        case 1: R.sg.n_det = extreme_int(r); which += " n_det"; break;
        case 2: {
            static const int32_t geoms[] = {-1, 3, 4, INT32_MIN, INT32_MAX, 0, 1, 2};
            R.sg.geom = r.pick(geoms);
            which += " geom";
            break;
        }
        case 3: R.sg.center = extreme_float(r); which += " center"; break;
        // Besides the general pool, three draws in ten take a ratio from 0.3 up to 1. These are
        // positive and finite, so refusal_reason() does not object, yet they lie below the range
        // nominal() uses.
        case 4: R.gp.sampl = r.chance(0.3) ? float(r.uniform(0.3, 1.0)) : extreme_float(r); which += " sampl"; break;
        case 5: R.gp.R = extreme_float(r); which += " R"; break;
        case 6: R.gp.MaxPixSiz = extreme_float(r); which += " MaxPixSiz"; break;
        case 7: R.gp.X0 = extreme_float(r); which += " X0"; break;
        case 8: R.gp.Y0 = extreme_float(r); which += " Y0"; break;
        case 9: R.gp.ltbl = extreme_int(r); which += " ltbl"; break;
        // Forces geom 0, as the list matters for that geometry only. A later round may draw geom
        // again and undo this, while angles_null stays set and is then ignored by
        // refusal_reason().
        case 10: R.sg.geom = 0; R.angles_null = r.chance(0.3); which += " angles"; break;
        default: break;
        }
    }
    rep.set("mutated", which.empty() ? std::string("none") : which.substr(1));
}

}  // namespace

// ---- families ----

int legacy_setup(Context &c) {
    // The order matters: mutation settles n_ang and geom, then the angle list is sized from them,
    // and only then are single angles overwritten. Listing the angles first would leave an array
    // shorter than a mutated n_ang.
    Records R;
    nominal(c.rng, R);
    mutate_records(c.rng, R, c.rep);
    // The harness can list at most a few million angles.
    if (R.sg.geom == 0 && R.sg.n_ang > (1 << 22)) R.sg.geom = 1;
    make_angles(c.rng, R);
    if (R.sg.geom == 0 && !R.angles.empty() && c.rng.chance(0.3)) {
        // Listed angles may be anything; NaN angles drop their samples.
        for (int i = 0; i < 3; i++) R.angles[c.rng.below(uint32_t(R.angles.size()))] = extreme_float(c.rng);
        c.rep.set("angles", "with extreme values");
    }
    verbose = c.rng.chance(0.1) ? 1 : 0;
    describe_records(c, R);
    if (c.rng.chance(0.15)) {
        // The legacy face's two environment variables.
        if (c.rng.chance(0.6)) {
            static const char *threads[] = {"1", "2", "3", "0", "", "abc", "-1", "4097", "2x",
                                            "99999999999999999999", "4096"};
            const char *t = c.rng.pick(threads);
            ::setenv("LUMATRA_THREADS", t, 1);
            c.rep.set("LUMATRA_THREADS", "\"" + std::string(t) + "\"");
            static const char *bad[] = {"abc", "-1", "4097", "2x", "99999999999999999999"};
            // Only the texts in this second list carry an expected refusal. The others, such as
            // "0", the empty text and "4096", fall through to the ordinary path, which judges the
            // records alone. This branch writes its own case line and calls recon_init itself,
            // because init_recon_free() knows nothing of the environment.
            for (const char *b : bad)
                if (std::strcmp(t, b) == 0) {
                    c.rep.flag("must-reject");
                    c.rep.note("expected refusal: LUMATRA_THREADS is not a thread count");
                    c.rep.describe();
                    int32_t M0 = 0;
                    bind(R);
                    recon_init(&R.gp, &R.sg, &M0);
                    return accepted(c, "LUMATRA_THREADS=" + std::string(t));
                }
        } else {
            const std::string dir = c.scratch_dir;
            // Four situations: a file in the scratch directory, the directory itself, a file with
            // meaningless text and a path whose directory is not expected to exist. No must-reject
            // flag is raised for any of them, so the outcome is judged by the records as usual.
            const std::string paths[] = {dir + "/wisdom", dir, dir + "/garbage", "/nonexistent-dir/w"};
            const std::string w = paths[c.rng.below(4)];
            if (w == dir + "/garbage")
                if (FILE *f = std::fopen(w.c_str(), "w")) {
                    std::fputs("not wisdom\n", f);
                    std::fclose(f);
                }
            ::setenv("LUMATRA_WISDOM", w.c_str(), 1);
            c.rep.set("LUMATRA_WISDOM", w);
        }
    }
    return init_recon_free(c, R, Content::random, c.rng.chance(0.5) ? Content::random : Content::zeros);
}

// Either tests the look-up and goes on with the entry it found, or damages a copied record
// directly. Both ways end in init_recon_free(), where refusal_reason() looks at C, lmbda and nt as
// they finally stand.
int legacy_kernel(Context &c) {
    Records R;
    nominal(c.rng, R, 512);
    Rng &r = c.rng;
    if (r.chance(0.2)) {
        // The catalogue look-up: within 0.01 of an entry or refused.
        static const float near[] = {4.0f, 4.2f, 5.0f, 6.0f, 7.0f};
        float C = r.chance(0.5) ? r.pick(near) + float(r.uniform(-0.02, 0.02)) : extreme_float(r);
        // 4.1 lies 0.1 away from both 4.0 and 4.2, ten times the tolerance, so it tests the gap
        // between two neighbouring entries.
        if (r.chance(0.2)) C = 4.1f;
        c.rep.set_float("get_pswf", C);
        bool found = false;
        // Repeats the look-up rule independently of get_pswf, in double. A C of 4.205 is about
        // 0.005 from 4.2 and counts as found; a NaN makes the comparison false for every entry and
        // so must be refused.
        for (const pswf_struct &e : pswf_db) found = found || std::fabs(double(e.C) - double(C)) <= 0.01;
        if (!found) c.rep.flag("must-reject");
        c.rep.describe();
        pswf_struct *P = nullptr;
        get_pswf(C, &P);
        if (!found) return accepted(c, "a bandwidth outside the catalogue");
        // The result must be an element of the catalogue and not merely a record with a fitting C.
        // The tolerance test is negated so that a NaN in the entry would fail it too.
        if (!P || P < pswf_db || P >= pswf_db + 5 || !(std::fabs(double(P->C) - double(C)) <= 0.01)) {
            c.rep.note("get_pswf(%g) gave an entry with C=%g", double(C), P ? double(P->C) : -1.0);
            return kExitProperty;
        }
        R.kernel = *P;
    } else {
        // A hand-made record: one to three fields odd.
        const int n = 1 + int(r.below(3));
        std::string which;
        for (int i = 0; i < n; i++) {
            switch (r.below(4)) {
            case 0: {
                static const float Cs[] = {1e-40f, 1e-45f, 1e-30f, 0.1f, 20.0f, 100.0f, 1000.0f, 1e10f, 1e30f};
                R.kernel.C = r.chance(0.6) ? r.pick(Cs) : extreme_float(r);
                which += " C";
                break;
            }
            case 1: {
                // Straddles the accepted range: 29 passes refusal_reason(), while 30, -2 and the
                // two integer limits do not. Odd values such as 17 are in range and so carry no
                // expected refusal.
                static const int32_t nts[] = {0, 1, 2, 16, 17, 18, 20, 28, 29, 30, -2, INT32_MAX, INT32_MIN};
                R.kernel.nt = r.pick(nts);
                which += " nt";
                break;
            }
            case 2: {
                static const float ls[] = {1e-45f, 1e-40f, 1e-20f, 1.0f, 1e20f, 1e38f};
                R.kernel.lmbda = r.chance(0.6) ? r.pick(ls) : extreme_float(r);
                which += " lmbda";
                break;
            }
            default: {
                const uint32_t kind = r.below(7);
                static const char *names[] = {"zeros", "one-huge", "one-nan", "one-inf", "denormal", "random", "negated"};
                // Kinds 0, 4, 5 and 6 rewrite all fifteen coefficients here. Kinds 1 to 3 pass
                // through untouched and get a single altered coefficient after the loop, so the
                // rest of the kernel stays plausible around it.
                for (int m = 0; m < 15; m++) {
                    float &v = R.kernel.coefs[m];
                    switch (kind) {
                    case 0: v = 0.0f; break;
                    case 4: v = float(r.unit() * 1e-40); break;
                    case 5: v = float(r.uniform(-50, 50)); break;
                    case 6: v = -v; break;
                    default: break;
                    }
                }
                const int m = int(r.below(15));
                if (kind == 1) R.kernel.coefs[m] = r.chance(0.5) ? 1e38f : -3e38f;
                if (kind == 2) R.kernel.coefs[m] = std::numeric_limits<float>::quiet_NaN();
                if (kind == 3) R.kernel.coefs[m] = std::numeric_limits<float>::infinity();
                which += std::string(" coefs:") + names[kind];
                break;
            }
            }
        }
        c.rep.set("kernel", which.substr(1));
    }
    make_angles(r, R);
    verbose = r.chance(0.1) ? 1 : 0;
    describe_records(c, R);
    return init_recon_free(c, R, Content::random, r.chance(0.5) ? Content::signed_random : Content::zeros);
}

int legacy_sinogram(Context &c) {
    Records R;
    nominal(c.rng, R, 512);
    make_angles(c.rng, R);
    // Mostly one odd sinogram next to an ordinary one.
    Content k1 = any_content(c.rng), k2 = Content::random;
    if (c.rng.chance(0.3)) k2 = any_content(c.rng);
    // Exchanges the two so that the unusual sinogram is as likely to be the second argument as the
    // first; a check applied to one of the inputs alone would otherwise go unnoticed.
    if (c.rng.chance(0.5)) std::swap(k1, k2);
    verbose = c.rng.chance(0.05) ? 1 : 0;
    describe_records(c, R);
    return init_recon_free(c, R, k1, k2);
}

namespace {
float f_nan(float) { return std::numeric_limits<float>::quiet_NaN(); }
float f_inf(float) { return std::numeric_limits<float>::infinity(); }
// Finite at zero, where it gives 1.5e38, but beyond the float range once |x| passes about 0.63: at
// x = 1 the product would be 4.5e38 and becomes infinity.
float f_huge(float x) { return 3e38f * (0.5f + std::fabs(x)); }
float f_zero(float) { return 0.0f; }
float f_one(float) { return 1.0f; }
float f_negative(float x) { return -std::fabs(x); }
// Tests for exact zero, so a single abscissa gets the huge value and the neighbouring ones follow
// the plain ramp |x|.
float f_spike_at_zero(float x) { return x == 0.0f ? 1e30f : std::fabs(x); }
float f_denormal(float x) { return 1e-40f * std::fabs(x); }
}  // namespace

int legacy_filter(Context &c) {
    Records R;
    nominal(c.rng, R, 512);
    Rng &r = c.rng;
    if (r.chance(0.6)) {
        // By name through get_filter: a known name leaves the text alone, an
        // unknown one becomes "shlo" in the first five bytes and nothing else.
        static const char *names[] = {"shlo", "shepp", "hann", "hamm", "hamming", "ramp", "ramlak",
                                      "", "SHLO", "shl", "shlo ", "hamming2", "ram", "ramlak_",
                                      "abcdefghijklmno", "\xff\xfe\x80", "hann\n", nullptr};
        const char *name = r.pick(names);
        c.rep.set("get_filter", name ? "\"" + std::string(name) + "\"" : std::string("null"));
        c.rep.describe();
        const std::size_t len = name ? std::strlen(name) : 0;
        // Leaves room for "shlo" with its terminator even when the name is shorter: the empty name
        // gets 5 + 16 = 21 bytes. The tail keeps the filler 0xA5, so a write past the documented
        // five bytes shows up in the comparison with want.
        std::vector<char> buf(std::max<std::size_t>(len + 1, 5) + 16, char(0xA5));
        if (name) std::memcpy(buf.data(), name, len + 1);
        const std::vector<char> before = buf;
        // Passes the writable buffer and not the literal, because an unknown name is replaced in
        // place and writing to a string literal is undefined. A null name is passed as null and is
        // expected to yield shlo.
        float (*fn)(float) = get_filter(name ? buf.data() : nullptr);
        float (*expect)(float) = nullptr;
        for (const filter_entry &e : fltbl)
            if (name && std::strcmp(name, e.name) == 0) expect = e.fp;
        std::vector<char> want = before;
        // Builds the expected buffer from the untouched copy: five bytes, "shlo" plus its
        // terminator, overwrite the start. For "hamming2" that leaves the old "ng2" after the
        // terminator, and the check requires those bytes to survive.
        if (!expect) {
            expect = shlo;
            if (name) std::memcpy(want.data(), "shlo", 5);
        }
        if (fn != expect) {
            c.rep.note("get_filter gave a different filter than its table names");
            return kExitProperty;
        }
        if (buf != want) {
            c.rep.note("get_filter changed the caller's text beyond the documented \"shlo\"");
            return kExitCorrupt;
        }
        R.filter = fn;
        R.filter_name = name && expect != shlo ? name : "shlo";
    } else {
        // A caller's own filter function: whatever it returns, a success
        // must still come with finite slices.
        static const struct {
            const char *name;
            float (*fn)(float);
        } own[] = {{"own:nan", f_nan},   {"own:inf", f_inf},           {"own:3e38", f_huge},
                   {"own:zero", f_zero}, {"own:one", f_one},           {"own:negative", f_negative},
                   {"own:1e30-at-0", f_spike_at_zero}, {"own:denormal", f_denormal}};
        const auto &f = r.pick(own);
        R.filter = f.fn;
        R.filter_name = f.name;
    }
    make_angles(r, R);
    describe_records(c, R);
    return init_recon_free(c, R, Content::random, Content::signed_random);
}

namespace {

// std::max keeps the running value when the new one is NaN, so a NaN pixel would pass unseen. The
// callers run checked_recon() on the slices first, which returns early if any pixel is not finite.
float max_abs(const Matrix &T) {
    float m = 0;
    for (std::size_t i = 0; i < T.size(); i++) m = std::max(m, std::fabs(T.data()[i]));
    return m;
}

// Largest |a - f*b| over all pixels.
float max_diff(const Matrix &a, const Matrix &b, float f = 1.0f) {
    // Both matrices must have the same size, as the loop follows a alone. The factor lets one
    // function serve the plain comparison and the doubling test, where f is 2.
    float m = 0;
    for (std::size_t i = 0; i < a.size(); i++) m = std::max(m, std::fabs(a.data()[i] - f * b.data()[i]));
    return m;
}

// Records whose slices behave like images: the properties below hold there.
void well_posed(Rng &r, Records &R) {
    static const int32_t dets[] = {32, 64, 100, 128, 200, 256, 300};
    static const int32_t angs[] = {90, 180, 181, 256, 360};
    R.sg.n_det = r.pick(dets);
    R.sg.n_ang = r.pick(angs);
    R.sg.geom = r.chance(0.7) ? 1 : 2;
    // A whole number by construction, so legacy_property() can place its point exactly on one
    // detector. For n_det = 32 the centre falls in 13..19, well inside the row.
    R.sg.center = float(R.sg.n_det / 2 + r.range(-3, 3));
    static const float sampls[] = {1.25f, 1.5f, 2.0f};
    R.gp.sampl = r.pick(sampls);
    R.gp.R = 1.0f;
    R.gp.MaxPixSiz = 1.0f;
    // No shift, so the rotation axis falls on the middle pixel, which the brightest-pixel test
    // relies on. As geom is 1 or 2 here, no angle list is needed and callers skip make_angles().
    R.gp.X0 = R.gp.Y0 = 0.0f;
    static const int32_t ltbls[] = {512, 2048};
    R.gp.ltbl = r.pick(ltbls);
    static const float Cs[] = {4.0f, 4.2f, 5.0f, 6.0f, 7.0f};
    pswf_struct *p = nullptr;
    get_pswf(r.pick(Cs), &p);
    R.kernel = *p;
    static const struct {
        const char *name;
        float (*fn)(float);
    } filters[] = {{"shlo", shlo}, {"hann", hann}, {"hamm", hamm}, {"ramp", ramp}};
    const auto &f = r.pick(filters);
    R.filter = f.fn;
    R.filter_name = f.name;
}

int property_fault(Context &c, const char *what) {
    c.rep.note("%s", what);
    return kExitProperty;
}

}  // namespace

int legacy_property(Context &c) {
    Records R;
    well_posed(c.rng, R);
    describe_records(c, R);
    c.rep.describe();
    bind(R);
    c.rep.flag("must-accept");
    int32_t M0 = 0;
    recon_init(&R.gp, &R.sg, &M0);
    // The middle of an odd side: for M0 = 257 it is index 128, with 128 pixels on either side.
    const int32_t na = R.sg.n_ang, nd = R.sg.n_det, M02 = (M0 - 1) / 2;
    // Fresh matrices are zero, so Z1 and Z2 serve as the zero input without a fill and P needs
    // only its ones. One set-up serves all the reconstructions below, since the properties compare
    // results of the same geometry.
    Matrix Z1(na, nd), Z2(na, nd), P(na, nd), A(na, nd), B(na, nd), A2(na, nd), B2(na, nd);
    Matrix T1(M0, M0), T2(M0, M0), U1(M0, M0), U2(M0, M0), V1(M0, M0), V2(M0, M0), W1(M0, M0),
        W2(M0, M0);
    int rc;

    // Zero sinograms: every pixel exactly zero.
    if ((rc = checked_recon(c, Z1, Z2, T1, T2, true))) return rc;
    // The comparison with zero is exact, without a tolerance. A pixel of -0.0f is accepted,
    // because the absolute value is taken first.
    if (max_abs(T1) != 0.0f || max_abs(T2) != 0.0f)
        return property_fault(c, "zero sinograms gave a slice that is not zero");

    // A point on the rotation axis: the centre pixel is the brightest.
    const int32_t m = int32_t(R.sg.center);
    // A point on the axis projects onto the same detector at every angle, hence one constant
    // column of ones.
    for (int32_t n = 0; n < na; n++) P.at(n, m) = 1.0f;
    if ((rc = checked_recon(c, P, Z2, T1, T2, true))) return rc;
    const float centre = T1.at(M02, M02);
    for (int32_t j = 0; j < M0; j++)
        for (int32_t k = 0; k < M0; k++)
            if (T1.at(j, k) > centre) {
                c.rep.note("point on the axis: pixel (%d, %d) = %g exceeds the centre (%d, %d) = %g",
                           j, k, double(T1.at(j, k)), M02, M02, double(centre));
                return kExitProperty;
            }

    // Linearity: exchanging the pair exchanges the slices to within
    // rounding (random slices are small beside the grid values they come
    // from, hence the wide bound), and doubling both doubles both: exactly,
    // in fact, since a power of two commutes with every rounding on the way.
    fill(c.rng, A, Content::random);
    fill(c.rng, B, Content::random);
    // Doubling a float of this size changes only its exponent, so A2 and B2 are exact and any
    // difference in the slices comes from the reconstruction.
    for (std::size_t i = 0; i < A.size(); i++) A2.data()[i] = 2.0f * A.data()[i];
    for (std::size_t i = 0; i < B.size(); i++) B2.data()[i] = 2.0f * B.data()[i];
    if ((rc = checked_recon(c, A, B, T1, T2, true))) return rc;
    if ((rc = checked_recon(c, B, A, U1, U2, true))) return rc;
    if ((rc = checked_recon(c, A2, B2, V1, V2, true))) return rc;
    const float peak = std::max(max_abs(T1), max_abs(T2));
    // The bounds follow the brightest pixel: a peak of 0.5 allows 5e-4 for the exchange and 5e-7
    // for the doubling. Adding FLT_MIN keeps them above zero if the slices are all zero.
    const float tol = 1e-3f * peak + FLT_MIN, tol_scale = 1e-6f * peak + FLT_MIN;
    // Crosswise, because the second run had the sinograms the other way round: the slice of A is
    // T1 in the first run and U2 in the second.
    const float d_swap = std::max(max_diff(T1, U2), max_diff(T2, U1));
    const float d_scale = std::max(max_diff(V1, T1, 2.0f), max_diff(V2, T2, 2.0f));
    c.rep.note("linearity: exchange differs by %g (bound %g), doubling by %g (bound %g)",
               double(d_swap), double(tol), double(d_scale), double(tol_scale));
    if (d_swap > tol) return property_fault(c, "exchanging the sinograms did not exchange the slices");
    if (d_scale > tol_scale) return property_fault(c, "doubling the sinograms did not double the slices");

    // The same input again: the same bits.
    if ((rc = checked_recon(c, A, B, W1, W2, true))) return rc;
    if (!W1.same_bits(T1) || !W2.same_bits(T2))
        return property_fault(c, "a second do_recon of the same input differs in its bits");
    recon_free();
    return kExitOk;
}

int legacy_sequence(Context &c) {
    Rng &r = c.rng;
    Records A, B;
    well_posed(r, A);
    well_posed(r, B);
    bind(A);
    bind(B);
    // Nine sequences share one numbering with the name table; 6, "recon-recon", has no label of
    // its own and is handled by default. Only B is described in the case line, since A merely
    // serves as the set-up in between.
    const uint32_t which = r.below(9);
    static const char *names[] = {"recon-without-init", "init-free-recon", "init-recon-free-free",
                                  "free-free",          "init-init-recon", "replan-between",
                                  "recon-recon",        "free-init-recon", "threads-bits"};
    c.rep.set("sequence", names[which]);
    describe_records(c, B);
    c.rep.describe();
    int32_t MA = 0, MB = 0;
    // The sinograms come from a generator seeded with the salt and not from the case's own one.
    // Calls with the same records and salt therefore rebuild identical inputs, which the bitwise
    // comparisons depend on; c.rng would already have moved on by the second call.
    auto recon_into = [&](const Records &R, int32_t M0, Matrix &T1, Matrix &T2, uint64_t salt) {
        Matrix G1(R.sg.n_ang, R.sg.n_det), G2(R.sg.n_ang, R.sg.n_det);
        Rng local(salt, 7);
        fill(local, G1, Content::random);
        fill(local, G2, Content::signed_random);
        (void)M0;
        return checked_recon(c, G1, G2, T1, T2, true);
    };
    switch (which) {
    case 0: {
        // The slice size is arbitrary: without a set-up no image side exists, and the call has to
        // be refused before any pixel matters.
        Matrix G(B.sg.n_ang, B.sg.n_det), T(3, 3);
        c.rep.flag("must-reject");
        float **g = G.rows(), **t = T.rows();
        do_recon(g, g, &t, &t);
        return accepted(c, "do_recon before any recon_init");
    }
    case 1: {
        recon_init(&B.gp, &B.sg, &MB);
        recon_free();
        Matrix G(B.sg.n_ang, B.sg.n_det), T1(MB, MB), T2(MB, MB);
        c.rep.flag("must-reject");
        float **g = G.rows(), **t1 = T1.rows(), **t2 = T2.rows();
        do_recon(g, g, &t1, &t2);
        return accepted(c, "do_recon after recon_free");
    }
    case 2: {
        recon_init(&B.gp, &B.sg, &MB);
        Matrix T1(MB, MB), T2(MB, MB);
        if (int rc = recon_into(B, MB, T1, T2, 1)) return rc;
        recon_free();
        // A second release must be harmless: reaching the return below is the whole test, and a
        // crash here is left for the runner to see. The next sequence asks the same with no set-up
        // at all.
        recon_free();
        return kExitOk;
    }
    case 3:
        recon_free();
        recon_free();
        return kExitOk;
    case 4:
    case 5:
    case 7: {
        // Set-up state must not leak from one record to the next.
        c.rep.flag("must-accept");
        const float requested_b = B.gp.sampl;
        // Runs B, then A, then B again and compares the two results for B. Sequence 4 only sets A
        // up, 5 also reconstructs with it, and 7 sets A up and releases it before returning to B.
        recon_init(&B.gp, &B.sg, &MB);
        Matrix T1(MB, MB), T2(MB, MB), U1(MB, MB), U2(MB, MB);
        if (int rc = recon_into(B, MB, T1, T2, 1)) return rc;
        // recon_init replaces sampl with the ratio it used; a caller who
        // sets up the same geometry again passes the requested one.
        const float sampl_b = B.gp.sampl;
        B.gp.sampl = requested_b;
        recon_init(&A.gp, &A.sg, &MA);
        if (which == 5) {
            Matrix S1(MA, MA), S2(MA, MA);
            if (int rc = recon_into(A, MA, S1, S2, 2)) return rc;
        }
        if (which == 7) recon_free();
        int32_t MB2 = 0;
        recon_init(&B.gp, &B.sg, &MB2);
        // Exact comparison, floats included: the same request must lead to the same ratio.
        // Checking this first also ensures that U1 and U2, sized from the first MB, fit the second
        // reconstruction.
        if (MB2 != MB || B.gp.sampl != sampl_b)
            return property_fault(c, "the same records gave a different geometry the second time");
        if (int rc = recon_into(B, MB, U1, U2, 1)) return rc;
        recon_free();
        if (which == 5) {
            // New plans for the size may round differently; the slices must
            // still agree to within rounding.
            const float d = std::max(max_diff(T1, U1), max_diff(T2, U2));
            const float tol = 1e-3f * std::max(max_abs(T1), max_abs(T2)) + FLT_MIN;
            c.rep.note("after re-planning: max difference %g (bound %g)", double(d), double(tol));
            if (d > tol) return property_fault(c, "slices differ after another geometry ran between");
        } else if (!T1.same_bits(U1) || !T2.same_bits(U2)) {
            return property_fault(c, "another set-up between changed the bits of the slices");
        }
        return kExitOk;
    }
    case 8: {
        // The same bits at any thread count (LUMATRA_THREADS is read at set-up).
        c.rep.flag("must-accept");
        const float requested = B.gp.sampl;
        ::setenv("LUMATRA_THREADS", "1", 1);
        recon_init(&B.gp, &B.sg, &MB);
        Matrix T1(MB, MB), T2(MB, MB), U1(MB, MB), U2(MB, MB);
        if (int rc = recon_into(B, MB, T1, T2, 1)) return rc;
        // Gives 2, 3 or 4 threads. The value is turned into text before the note so that the
        // report shows exactly what goes into the environment.
        const std::string n = std::to_string(2 + r.below(3));
        c.rep.note("LUMATRA_THREADS 1, then %s", n.c_str());
        ::setenv("LUMATRA_THREADS", n.c_str(), 1);
        // recon_init overwrote the field with the ratio it used; without restoring it the second
        // set-up would start from a different request and the bits could differ for that reason
        // alone.
        B.gp.sampl = requested;
        recon_init(&B.gp, &B.sg, &MB);
        if (int rc = recon_into(B, MB, U1, U2, 1)) return rc;
        recon_free();
        if (!T1.same_bits(U1) || !T2.same_bits(U2))
            return property_fault(c, "another thread count gave other bits");
        return kExitOk;
    }
    default: {
        c.rep.flag("must-accept");
        recon_init(&B.gp, &B.sg, &MB);
        Matrix T1(MB, MB), T2(MB, MB), U1(MB, MB), U2(MB, MB);
        if (int rc = recon_into(B, MB, T1, T2, 1)) return rc;
        if (int rc = recon_into(B, MB, U1, U2, 1)) return rc;
        recon_free();
        if (!T1.same_bits(U1) || !T2.same_bits(U2))
            return property_fault(c, "a second do_recon of the same input differs in its bits");
        return kExitOk;
    }
    }
}

// ---- the IDL entry points ----

int legacy_idl(Context &c) {
    Rng &r = c.rng;
    Records R;
    nominal(r, R, 512);
    static const float Cs[] = {4.0f, 4.2f, 5.0f, 6.0f, 7.0f};
    float C = r.pick(Cs);
    std::string name = R.filter_name;
    const uint32_t flow = r.below(10);  // 0..5 normal, 6..7 wrong counts, 8 no init, 9 twice
    // Only the normal flows get odd values. The others test counts and call order, so their set-up
    // has to be acceptable, or the run would end in a refusal of the records and never reach the
    // step under test.
    if (flow < 6 && r.chance(0.7)) {
        // Host variables with adversarial values.
        const int n = 1 + int(r.below(2));
        for (int i = 0; i < n; i++) {
            switch (r.below(5)) {
            case 0: {
                // 4.205 is within 0.01 of the entry 4.2 and must work, while 4.1 and 7.011 are
                // just outside any entry and must be refused.
                static const float odd[] = {4.1f, 4.205f, 3.99f, 7.011f, 0.0f, -6.0f};
                C = r.chance(0.5) ? r.pick(odd) : extreme_float(r);
                break;
            }
            case 1: {
                static const char *names[] = {"bogus", "", "shepp", "ramlak", "hamming", "xxxxxxxxxxxxxxx"};
                name = r.pick(names);
                break;
            }
            default: mutate_records(r, R, c.rep); break;
            }
        }
    }
    if (R.sg.geom == 0 && R.sg.n_ang > (1 << 22)) R.sg.geom = 1;
    make_angles(r, R);
    R.angles_null = false;  // the host always passes an array
    // Fills in zeros where make_angles() left no list, with the length held between 1 and 2^22.
    // Since the array then exists, "geom 0 without angles" cannot be the refusal reason in this
    // family.
    if (R.angles.empty()) R.angles.assign(std::size_t(std::max(1, std::min(R.sg.n_ang, 1 << 22))), 0.0f);
    bool in_catalogue = false;
    // Found out here by the same rule as in legacy_kernel(), because calling get_pswf with an
    // unlisted C is expected to end the process, and that must happen inside recon_init_IDL and
    // not in the preparation.
    for (const pswf_struct &e : pswf_db) in_catalogue = in_catalogue || std::fabs(double(e.C) - double(C)) <= 0.01;
    if (in_catalogue) {
        pswf_struct *p = nullptr;
        get_pswf(C, &p);
        R.kernel = *p;
    }
    describe_records(c, R);
    c.rep.set_float("C", C);
    c.rep.set("fname", "\"" + name + "\"");
    static const char *flows[] = {"init+recon", "init+recon", "init+recon", "init+recon",
                                  "init+recon", "init+recon", "wrong-counts", "wrong-counts",
                                  "recon-without-init", "recon-twice"};
    c.rep.set("flow", flows[flow]);

    // Separate variables stand in for the host's, and the entry point gets their addresses. m0
    // starts at -7, so a call that never stores the side fails the check for an odd positive
    // value.
    int32_t n_ang = R.sg.n_ang, n_det = R.sg.n_det, geom = R.sg.geom, ltbl = R.gp.ltbl, m0 = -7;
    float center = R.sg.center, sampl = R.gp.sampl, rr = R.gp.R, maxpix = R.gp.MaxPixSiz,
          x0 = R.gp.X0, y0 = R.gp.Y0;
    // As in legacy_filter(), at least five bytes are reserved so that "shlo" fits over an empty
    // name, with eight spare bytes behind it.
    std::vector<char> fname(std::max<std::size_t>(name.size() + 1, 5) + 8, char(0x5a));
    std::memcpy(fname.data(), name.c_str(), name.size() + 1);

    if (flow == 8) {
        c.rep.describe();
        int32_t a = n_ang, d = n_det, s = 5;
        // Tests the product in double before the integer multiplication, so a * d is evaluated
        // only when it fits. The 25 floats of t match s = 5, so the arrays agree with the counts
        // and the absent set-up is the sole reason to refuse.
        std::vector<float> g(std::size_t(std::max(1, a > 0 && d > 0 && double(a) * d < 1e7 ? a * d : 1)));
        std::vector<float> t(25);
        char *argv[] = {reinterpret_cast<char *>(&a), reinterpret_cast<char *>(&d),
                        reinterpret_cast<char *>(&s), reinterpret_cast<char *>(g.data()),
                        reinterpret_cast<char *>(g.data()), reinterpret_cast<char *>(t.data()),
                        reinterpret_cast<char *>(t.data())};
        c.rep.flag("must-reject");
        do_recon_IDL(7, argv);
        return accepted(c, "do_recon_IDL before any recon_init_IDL");
    }

    // The host passes only C, so the record takes it over before the judgement; a NaN or negative
    // C is then caught by refusal_reason() and any other unlisted one by the catalogue test.
    R.kernel.C = C;
    std::string refuse = refusal_reason(R);
    if (refuse.empty() && !in_catalogue) refuse = "a bandwidth outside the catalogue";
    if (!refuse.empty()) {
        c.rep.flag("must-reject");
        c.rep.note("expected refusal: %s", refuse.c_str());
    }
    c.rep.describe();
    // The entry point finds its arguments by position alone and every element has been cast to
    // char *, so a swapped pair would compile without complaint. The order and the count of 14
    // must match what recon_init_IDL expects.
    char *init_argv[] = {
        reinterpret_cast<char *>(&n_ang),  reinterpret_cast<char *>(&n_det),
        reinterpret_cast<char *>(&geom),   reinterpret_cast<char *>(R.angles.data()),
        reinterpret_cast<char *>(&center), reinterpret_cast<char *>(&C),
        reinterpret_cast<char *>(&sampl),  reinterpret_cast<char *>(&rr),
        reinterpret_cast<char *>(&maxpix), reinterpret_cast<char *>(&x0),
        reinterpret_cast<char *>(&y0),     reinterpret_cast<char *>(&ltbl),
        fname.data(),                      reinterpret_cast<char *>(&m0)};
    recon_init_IDL(14, init_argv);
    if (!refuse.empty()) return accepted(c, refuse);
    if (m0 < 1 || m0 % 2 == 0) {
        c.rep.note("recon_init_IDL returned image side %d", m0);
        return kExitProperty;
    }
    bool known = false;
    for (const filter_entry &e : fltbl) known = known || name == e.name;
    // A name from the table must come back unchanged, any other as "shlo". So "hamming" stays if
    // the table lists it, whereas "bogus" and the empty name are replaced.
    if (std::string(fname.data()) != (known ? name : std::string("shlo"))) {
        c.rep.note("the filter name came back as \"%s\"", fname.data());
        return kExitProperty;
    }
    R.gp.sampl = sampl;  // the effective ratio is not written back to the host
    {
        // Only the engine knows M; the work bound uses the host's sampl.
        std::string why;
        Records est = R;
        // Assumes that M is the next power of two: sampl 1.25 and m0 257 give 321.25, so M is
        // taken as 512 and the ratio as about 1.99. The change is made in a copy, which leaves the
        // host's value in R as it was.
        est.gp.sampl = float(std::ldexp(1.0, int(std::ceil(std::log2(double(R.gp.sampl) * m0)))) / m0);
        if (!reconstruction_is_small(est, m0, &why)) {
            c.rep.note("set-up only: %s", why.c_str());
            c.rep.flag("setup-only");
            recon_free();
            return kExitOk;
        }
    }

    int32_t a = n_ang, d = n_det, s = m0;
    if (flow == 6 || flow == 7) {
        switch (r.below(3)) {
        case 0: a = r.chance(0.5) ? a + 1 : extreme_int(r); break;
        case 1: d = r.chance(0.5) ? d - 1 : extreme_int(r); break;
        default: s = r.chance(0.5) ? s + 2 : extreme_int(r); break;
        }
        // A draw from the extreme pool can equal the true count, for example 1 when n_ang is 1.
        // The side is then changed instead, so the flow always has a real mismatch to be refused.
        if (a == n_ang && d == n_det && s == m0) s += 2;
        c.rep.note("do_recon_IDL counts %d %d %d after recon_init_IDL with %d %d %d", a, d, s, n_ang,
                   n_det, m0);
    }
    // Host arrays as large as the counts passed, where that is a sane size;
    // a wrong count must be refused before any of them is touched.
    auto sized = [](int32_t x, int32_t y) {
        // Multiplies in double, as two extreme counts would overflow 32 bits. Sizes that are not
        // positive or exceed 3.2e7 fall back to one element, which is enough because those calls
        // must be refused.
        const double n = double(x) * double(y);
        return std::size_t(x > 0 && y > 0 && n <= 3.2e7 ? n : 1);
    };
    Matrix S1(1, int32_t(sized(a, d))), S2(1, int32_t(sized(a, d)));
    Matrix I1(1, int32_t(sized(s, s))), I2(1, int32_t(sized(s, s)));
    fill(r, S1, Content::random);
    fill(r, S2, Content::signed_random);
    const std::vector<float> before(S1.data(), S1.data() + S1.size());
    char *recon_argv[] = {reinterpret_cast<char *>(&a),         reinterpret_cast<char *>(&d),
                          reinterpret_cast<char *>(&s),         reinterpret_cast<char *>(S1.data()),
                          reinterpret_cast<char *>(S2.data()),  reinterpret_cast<char *>(I1.data()),
                          reinterpret_cast<char *>(I2.data())};
    // Worked out from the values themselves and not from the flow, so the expectation always
    // matches what is passed.
    const bool wrong = a != n_ang || d != n_det || s != m0;
    if (wrong) c.rep.flag("must-reject");
    do_recon_IDL(7, recon_argv);
    if (wrong) return accepted(c, "do_recon_IDL counts that differ from the set-up");
    if (!S1.guards_intact() || !S2.guards_intact() || !I1.guards_intact() || !I2.guards_intact() ||
        std::memcmp(before.data(), S1.data(), before.size() * 4) != 0) {
        c.rep.note("do_recon_IDL wrote outside the images or into a sinogram");
        return kExitCorrupt;
    }
    for (std::size_t i = 0; i < I1.size(); i++)
        if (!std::isfinite(I1.data()[i]) || !std::isfinite(I2.data()[i])) {
            c.rep.note("image pixel %zu is not finite after a successful do_recon_IDL", i);
            return kExitNonFinite;
        }
    if (flow == 9) {
        // The reconstruction released the engine: another one needs a set-up.
        c.rep.flag("must-reject");
        do_recon_IDL(7, recon_argv);
        return accepted(c, "a second do_recon_IDL without recon_init_IDL");
    }
    return kExitOk;
}

// ---- the FFT adapter ----

namespace {

using cd = std::complex<double>;

// The unnormalised DFT the adapter documents: exponent sign -1 for isign
// -1, +1 for every other value.
std::vector<cd> naive_dft(const std::vector<cd> &x, std::size_t rows, std::size_t cols, int32_t isign) {
    const double sgn = isign == -1 ? -1.0 : 1.0;
    std::vector<cd> y(x.size());
    for (std::size_t u = 0; u < rows; u++)
        for (std::size_t v = 0; v < cols; v++) {
            cd s = 0;
            for (std::size_t j = 0; j < rows; j++)
                for (std::size_t k = 0; k < cols; k++) {
                    // Reduces the products to one turn before dividing, which keeps the angle
                    // small and the sine and cosine accurate. For 8 columns, v = 3 and k = 5 give
                    // 15 % 8 = 7, so 7/8 of a turn instead of 15/8.
                    const double ph = sgn * 2 * kPi * (double(u * j % rows) / rows + double(v * k % cols) / cols);
                    // Every output sums over every input, so the cost grows with the square of the
                    // element count: 64 x 64 already needs 4096 * 4096, about 16.8 million terms.
                    // The cases keep the sizes small for this reason.
                    s += x[j * cols + k] * cd(std::cos(ph), std::sin(ph));
                }
            y[u * cols + v] = s;
        }
    return y;
}

// A unit-offset array of n complex values with guards, and its DFT check.
struct UnitOffset {
    std::vector<float> v;
    std::size_t n;
    // Holds 2n payload floats, the unused element 0 and two guard zones. For n = 4 that is 137
    // floats, with data() at 64 and the payload at 65..72.
    explicit UnitOffset(std::size_t count) : v(2 * count + 1 + 2 * kGuard, guard_value()), n(count) {}
    float *data() { return v.data() + kGuard; }  // data[1] is the first real part
    bool guards_intact() const {
        for (std::size_t i = 0; i <= kGuard; i++) {  // data[0] belongs to the guard
            uint32_t a, b;
            std::memcpy(&a, &v[i], 4);
            // The front guard has 65 elements, counting data[0], but the back one only 64. At i =
            // 64 the mirrored index would be the last payload float, so the last element of the
            // array is checked again instead.
            std::memcpy(&b, &v[v.size() - 1 - (i < kGuard ? i : 0)], 4);
            if (a != kGuardBits || b != kGuardBits) return false;
        }
        return true;
    }
    void random(Rng &r) {
        for (std::size_t i = 1; i <= 2 * n; i++) data()[i] = float(r.uniform(-1, 1));
    }
    std::vector<cd> values() {
        std::vector<cd> x(n);
        // Value i sits at data[2i + 1] and data[2i + 2], so the first complex number occupies
        // elements 1 and 2.
        for (std::size_t i = 0; i < n; i++) x[i] = cd(data()[2 * i + 1], data()[2 * i + 2]);
        return x;
    }
};

int compare_dft(Context &c, const std::vector<cd> &got, const std::vector<cd> &want, const char *what) {
    double scale = 0, err = 0;
    for (std::size_t i = 0; i < want.size(); i++) {
        scale = std::max(scale, std::abs(want[i]));
        err = std::max(err, std::abs(got[i] - want[i]));
    }
    // Combines a share of the largest expected value with a floor that grows with the root of the
    // length. For 256 values with a peak of 10 the bound is 1e-3 + 1.6e-4.
    const double tol = 1e-4 * scale + 1e-5 * std::sqrt(double(want.size()));
    c.rep.note("%s: max error %g against the direct sum (bound %g)", what, err, tol);
    if (!(err <= tol)) {
        c.rep.note("%s differs from the direct DFT", what);
        return kExitProperty;
    }
    return kExitOk;
}

int32_t any_isign(Rng &r) {
    static const int32_t s[] = {-1, -1, 1, 1, 0, 2, INT32_MIN, INT32_MAX};
    return r.pick(s);
}

// Memory the case may count on being refused: the runner's limit, from the
// environment (0 = none).
double memory_limit_bytes() {
    // The variable counts mebibytes, so "512" becomes 536870912 bytes. Text that atof cannot read
    // gives 0, which callers treat as no limit.
    const char *e = std::getenv("LUMATRA_FUZZ_MEMORY_MB");
    return e ? std::atof(e) * 1048576.0 : 0.0;
}

}  // namespace

int legacy_fft(Context &c) {
    Rng &r = c.rng;
    const uint32_t which = r.below(10);
    const double limit = memory_limit_bytes();
    if (which <= 2) {
        // Small transforms against the direct sum, sometimes several sizes in
        // a row so that the plan cache changes size.
        static const uint32_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 64, 100, 128, 243, 256, 500};
        const int calls = 1 + int(r.below(3));
        std::string desc;
        std::vector<std::pair<uint32_t, int32_t>> plan;
        // The whole series is drawn before the first transform, so that the case line lists all of
        // it even if an early call crashes.
        for (int i = 0; i < calls; i++) {
            plan.push_back({r.pick(sizes), any_isign(r)});
            desc += (i ? "," : "") + std::to_string(plan.back().first) + "/" + std::to_string(plan.back().second);
        }
        c.rep.set("four1", desc);
        c.rep.describe();
        for (const auto &p : plan) {
            UnitOffset d(p.first);
            d.random(r);
            // The transform works in place, so the reference has to be computed from the input
            // beforehand.
            const std::vector<cd> want = naive_dft(d.values(), 1, p.first, p.second);
            four1(d.data(), p.first, p.second);
            if (!d.guards_intact()) {
                c.rep.note("four1 wrote outside data[1..2n]");
                return kExitCorrupt;
            }
            if (int rc = compare_dft(c, d.values(), want, "four1")) return rc;
        }
        return kExitOk;
    }
    if (which == 3) {
        // Larger sizes: forward then backward gives n times the input.
        static const uint32_t sizes[] = {1000, 1024, 4096, 59049, 65536, 65537, 100000, 1 << 20};
        const uint32_t n = r.pick(sizes);
        c.rep.set_int("four1-roundtrip", n);
        c.rep.describe();
        UnitOffset d(n);
        d.random(r);
        const std::vector<cd> x = d.values();
        four1(d.data(), n, -1);
        four1(d.data(), n, 1);
        if (!d.guards_intact()) {
            c.rep.note("four1 wrote outside data[1..2n]");
            return kExitCorrupt;
        }
        std::vector<cd> want(x);
        // Neither direction divides by the length, so after the round trip each value has grown by
        // n; for n = 1024 an input of 0.5 comes back as 512.
        for (cd &v : want) v *= double(n);
        return compare_dft(c, d.values(), want, "four1 round trip");
    }
    if (which == 4) {
        // Sizes that must be refused: no plan, or a buffer no limit allows.
        std::vector<uint32_t> sizes = {0u, 0x80000000u, 0x80000001u, 0xffffffffu};
        // These sizes are only sure to be refused when a limit is known and the buffer exceeds it.
        // At 8 bytes per complex value 2^29 values need 4 GiB, so a limit of 2048 MB adds that
        // size and a limit of 8192 MB does not.
        if (limit > 0)
            for (uint32_t n : {1u << 29, (1u << 29) + 1, 1u << 30, 0x7fffffffu})
                if (8.0 * n > limit) sizes.push_back(n);
        const uint32_t n = r.pick(sizes);
        c.rep.set_int("four1-refused", n);
        c.rep.describe();
        // Far smaller than the length announced to four1, which is fine only because the refusal
        // must come before any element is read.
        UnitOffset d(4);
        c.rep.flag("must-reject");
        four1(d.data(), n, any_isign(r));
        return accepted(c, "a four1 size that must be refused");
    }
    if (which <= 6) {
        static const uint32_t dims[] = {1, 2, 3, 4, 5, 8, 12, 16, 31, 32, 64};
        const uint32_t rows = r.pick(dims), cols = r.pick(dims);
        const int32_t isign = any_isign(r);
        c.rep.set("fourn", std::to_string(rows) + "x" + std::to_string(cols) + "/" + std::to_string(isign));
        c.rep.describe();
        UnitOffset d(std::size_t(rows) * cols);
        d.random(r);
        const std::vector<cd> want = naive_dft(d.values(), rows, cols, isign);
        // The sizes are unit-offset like the data: fourn reads nn[1] and nn[2], and the first
        // element is a filler that nothing should use.
        uint32_t nn[3] = {0xdeadbeefu, rows, cols};
        fourn(d.data(), nn, 2, isign);
        if (!d.guards_intact()) {
            c.rep.note("fourn wrote outside data[1..2n]");
            return kExitCorrupt;
        }
        if (nn[1] != rows || nn[2] != cols) {
            c.rep.note("fourn changed the size array");
            return kExitCorrupt;
        }
        if (int rc = compare_dft(c, d.values(), want, "fourn")) return rc;
        if (r.chance(0.5)) {
            // four1 in between must not disturb fourn's plans, nor the reverse.
            UnitOffset e(rows);
            e.random(r);
            const std::vector<cd> w1 = naive_dft(e.values(), 1, rows, -1);
            four1(e.data(), rows, -1);
            if (int rc = compare_dft(c, e.values(), w1, "four1 after fourn")) return rc;
            d.random(r);
            const std::vector<cd> w2 = naive_dft(d.values(), rows, cols, -1);
            fourn(d.data(), nn, 2, -1);
            if (int rc = compare_dft(c, d.values(), w2, "fourn after four1")) return rc;
        }
        return kExitOk;
    }
    if (which == 7) {
        // Only two dimensions are served; anything else leaves the data alone.
        static const int32_t ndims[] = {0, 1, 3, -1, INT32_MIN, INT32_MAX};
        const int32_t ndim = r.pick(ndims);
        c.rep.set_int("fourn-ndim", ndim);
        c.rep.describe();
        UnitOffset d(16);
        d.random(r);
        // Copies the guards along with the payload, so one bytewise comparison covers both. It
        // cannot be a float comparison, since the guard NaNs never compare equal.
        const std::vector<float> before = d.v;
        uint32_t nn[4] = {0, 4, 4, 4};
        fourn(d.data(), nn, ndim, -1);
        if (std::memcmp(d.v.data(), before.data(), before.size() * sizeof(float)) != 0) {
            c.rep.note("fourn with ndim %d changed the data", ndim);
            return kExitCorrupt;
        }
        return kExitOk;
    }
    // Sizes that must be refused: a zero, one beyond 32 bits signed, a byte
    // count that wraps, or one no memory limit allows.
    std::vector<std::pair<uint32_t, uint32_t>> pairs = {
        {0, 1},           {1, 0},           {0, 0},          {1073807362u, 2147352580u},
        {0xffffffffu, 0xffffffffu}, {0x80000000u, 1}, {1, 0x80000000u}, {0x80000000u, 0x80000000u},
        {0xffffffffu, 2}, {3, 0xfffffffeu}};
    if (limit > 0)
        for (auto p : std::vector<std::pair<uint32_t, uint32_t>>{{65536, 65536}, {46341, 46341}, {1, 1u << 30}, {(1u << 29) + 1, 1}, {0x7fffffffu, 0x7fffffffu}})
            if (8.0 * p.first * p.second > limit) pairs.push_back(p);
    const auto p = r.pick(pairs);
    c.rep.set("fourn-refused", std::to_string(p.first) + "x" + std::to_string(p.second));
    c.rep.describe();
    UnitOffset d(4);
    uint32_t nn[3] = {0, p.first, p.second};
    c.rep.flag("must-reject");
    fourn(d.data(), nn, 2, any_isign(r));
    return accepted(c, "a fourn size that must be refused");
}

// ---- arrays ----

int legacy_arrays(Context &c) {
    Rng &r = c.rng;
    static const int32_t sizes[] = {0, 1, 2, 3, 1000, 46341, 65536, -1, -1000, INT32_MIN, INT32_MAX, 1 << 28, 1 << 26};
    const uint32_t fn = r.below(5);
    static const char *names[] = {"malloc_vector_f", "malloc_vector_c", "malloc_matrix_f",
                                  "malloc_matrix_c", "rel_sgram(NULL)"};
    const int32_t a = r.pick(sizes), b = r.pick(sizes);
    c.rep.set("call", names[fn]);
    c.rep.set_int("n", a);
    if (fn == 2 || fn == 3) c.rep.set_int("nc", b);
    c.rep.describe();
    // A usable block gets its first and last element written; a null comes
    // with a message on standard error.
    auto touch = [](void *p, std::size_t bytes) {
        if (!p || bytes < 4) return;
        static_cast<char *>(p)[0] = 1;
        static_cast<char *>(p)[bytes - 1] = 1;
    };
    // Counts arrive as int64_t and are multiplied as size_t, so 2^28 floats give 1 GiB without
    // wrapping. Zero and negative counts give 0, which touch() ignores.
    auto bytes_of = [](int64_t count, std::size_t elem) { return count > 0 ? std::size_t(count) * elem : 0; };
    switch (fn) {
    case 0: {
        float *v = malloc_vector_f(a);
        // Written after the call, unlike must-reject, because the allocators report failure by
        // returning null and the case carries on.
        if (!v) c.rep.flag("expect-stderr");
        touch(v, bytes_of(a, sizeof(float)));
        std::free(v);
        break;
    }
    case 1: {
        complex *v = malloc_vector_c(a);
        if (!v) c.rep.flag("expect-stderr");
        touch(v, bytes_of(a, sizeof(complex)));
        std::free(v);
        break;
    }
    case 2:
    case 3: {
        const std::size_t elem = fn == 2 ? sizeof(float) : sizeof(complex);
        void **m = fn == 2 ? reinterpret_cast<void **>(malloc_matrix_f(a, b))
                           : reinterpret_cast<void **>(malloc_matrix_c(a, b));
        if (!m) {
            c.rep.flag("expect-stderr");
            break;
        }
        // A non-null result is legitimate only with at least one row and no negative column count;
        // zero columns are allowed and skip the row loop below.
        if (a < 1 || b < 0) {
            c.rep.note("a matrix of %d x %d came back non-null", a, b);
            return kExitProperty;
        }
        // Rows are consecutive over one block.
        const std::size_t row_bytes = std::size_t(b) * elem;
        for (int32_t i = 0; i < a && row_bytes; i++) {
            if (static_cast<char *>(m[i]) != static_cast<char *>(m[0]) + std::size_t(i) * row_bytes) {
                c.rep.note("row %d does not follow row %d", i, i - 1);
                return kExitProperty;
            }
            // Matrices up to a million elements have every row touched; larger ones only the first
            // and the last, so that a huge block is not paged in row by row.
            if (double(a) * b <= 1e6 || i == 0 || i == a - 1) touch(m[i], row_bytes);
        }
        rel_sgram(reinterpret_cast<float **>(m));
        break;
    }
    // A null matrix has to be accepted quietly, so simply coming back from this call is the
    // success.
    default: rel_sgram(nullptr); break;
    }
    return kExitOk;
}

}  // namespace fuzz
