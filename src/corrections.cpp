// The corrections from detector counts to sinograms in one pass (lumatra.h,
// lumatra_correct): flat and dark field, invalid values, -ln and the
// transpose. Done one step at a time over a whole band, each step reads and
// writes every value once more than it needs to, and the transpose alone
// touches memory in a pattern the caches dislike; here every detector line
// (one angle, one row: n_columns contiguous values in both layouts) is read
// once, corrected while it is in the first-level cache and written to its
// place in the output. The arithmetic is that of python/lumatra/correct.py's
// numpy functions, operation for operation in single precision (the build
// keeps `-ffp-contract=off`), so the two agree bit for bit except for -ln,
// where the C library's logarithm and numpy's may differ in the last place.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include <pthread.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "cores.h"
#include "isa.h"
#include "lumatra.h"
#include "status.h"

namespace lumatra {
namespace {

constexpr int32_t kMaxThreads = 4096;

std::size_t type_size(int32_t t) {
    switch (t) {
    case LUMATRA_TYPE_FLOAT32: return 4;
    case LUMATRA_TYPE_FLOAT64: return 8;
    case LUMATRA_TYPE_UINT8: return 1;
    case LUMATRA_TYPE_UINT16: return 2;
    case LUMATRA_TYPE_INT16: return 2;
    case LUMATRA_TYPE_UINT32: return 4;
    case LUMATRA_TYPE_INT32: return 4;
    default: return 0;
    }
}

// The flat and dark field of every projection: the flats less the dark,
// once, and for each angle the flat before it and the weight of the one
// after (linear in projection number), as correct.flat_weights gives them.
struct flat_field {
    std::vector<float> less_dark;  // [n_flats][n_rows][n_columns]
    std::vector<int32_t> before;   // per angle
    std::vector<float> weight;     // per angle, of the flat after
    int32_t n_flats = 0;
};

int32_t make_flat_field(const lumatra_corrections &c, flat_field *ff, lumatra_error *err) {
    const int64_t frame = int64_t(c.n_rows) * c.n_columns;
    const int32_t k = c.n_flats;
    ff->n_flats = k;
    ff->less_dark.resize(std::size_t(k) * std::size_t(frame));
    for (int32_t i = 0; i < k; ++i) {
        const float *f = c.flats + i * frame;
        float *o = ff->less_dark.data() + i * frame;
        if (c.dark)
            for (int64_t e = 0; e < frame; ++e) o[e] = f[e] - c.dark[e];
        else
            std::memcpy(o, f, std::size_t(frame) * sizeof(float));
    }
    ff->before.assign(std::size_t(c.n_angles), 0);
    ff->weight.assign(std::size_t(c.n_angles), 0.0f);
    if (k == 1) return LUMATRA_OK;
    const double *pos = c.flat_positions;
    for (int32_t i = 0; i < k; ++i) {
        if (!std::isfinite(pos[i]) || (i > 0 && !(pos[i] > pos[i - 1])))
            return fail(err, LUMATRA_ERR_ARGUMENT,
                        "flat_positions must be increasing projection numbers; entry %d is %g "
                        "after %g",
                        int(i), pos[i], i > 0 ? pos[i - 1] : 0.0);
    }
    for (int32_t a = 0; a < c.n_angles; ++a) {
        const double x = a;
        // The last flat at or before the projection (searchsorted, side
        // "right", less one), kept inside the pairs of flats.
        int32_t j = 0;
        while (j + 1 < k && pos[j + 1] <= x) ++j;
        if (j > k - 2) j = k - 2;
        double w = (x - pos[j]) / (pos[j + 1] - pos[j]);
        w = w < 0.0 ? 0.0 : (w > 1.0 ? 1.0 : w);
        ff->before[std::size_t(a)] = j;
        ff->weight[std::size_t(a)] = float(w);
    }
    return LUMATRA_OK;
}

bool invalid(float v, float floor) { return !(v > floor) || !std::isfinite(v); }

// The line's arithmetic, in forms the compiler turns into vector code at
// every width the processor offers: IEEE division, products and sums are
// exact roundings whatever the width (and never contracted), so the bits
// are the same on every processor.
// Compiled once for each instruction set and chosen at run time by the
// engine's one instruction-set setting (isa.h); not as resolver functions
// (ifuncs), which run before a sanitizer's runtime is ready.
namespace baseline {
#define LUMATRA_LINE_KERNEL
#include "corrections_lines.inc"
#undef LUMATRA_LINE_KERNEL
}  // namespace baseline
#if defined(__x86_64__) && defined(__GNUC__)
namespace avx2 {
#define LUMATRA_LINE_KERNEL __attribute__((target("avx2")))
#include "corrections_lines.inc"
#undef LUMATRA_LINE_KERNEL
}  // namespace avx2
namespace avx512 {
#define LUMATRA_LINE_KERNEL __attribute__((target("avx512f")))
#include "corrections_lines.inc"
#undef LUMATRA_LINE_KERNEL
#include "corrections_repair_avx512.inc"
}  // namespace avx512
#endif

struct line_kernels {
    decltype(&baseline::divide_by_flat) divide_by_flat;
    decltype(&baseline::divide_by_flats) divide_by_flats;
    decltype(&baseline::count_invalid) count_invalid;
    decltype(&baseline::count_not_normal) count_not_normal;
    decltype(&baseline::minus_log_line) minus_log_line;
    decltype(&baseline::repair_line) repair_line;
};

#define LUMATRA_KERNELS_OF(ns)                                                              \
    line_kernels {                                                                          \
        ns::divide_by_flat, ns::divide_by_flats, ns::count_invalid, ns::count_not_normal,   \
            ns::minus_log_line, ns::repair_line                                             \
    }

line_kernels chosen_kernels() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (avx512_allowed()) {
        line_kernels k = LUMATRA_KERNELS_OF(avx512);
        k.repair_line = avx512::repair_line_avx512;
        return k;
    }
    if (avx2_allowed()) return LUMATRA_KERNELS_OF(avx2);
#endif
    return LUMATRA_KERNELS_OF(baseline);
}

template <typename T>
void load_line(const void *base, int64_t offset, int32_t n, float *out) {
    const T *in = static_cast<const T *>(base) + offset;
    for (int32_t c = 0; c < n; ++c) out[c] = float(in[c]);
}

using loader = void (*)(const void *, int64_t, int32_t, float *);

loader loader_for(int32_t t) {
    switch (t) {
    case LUMATRA_TYPE_FLOAT64: return load_line<double>;
    case LUMATRA_TYPE_UINT8: return load_line<uint8_t>;
    case LUMATRA_TYPE_UINT16: return load_line<uint16_t>;
    case LUMATRA_TYPE_INT16: return load_line<int16_t>;
    case LUMATRA_TYPE_UINT32: return load_line<uint32_t>;
    case LUMATRA_TYPE_INT32: return load_line<int32_t>;
    default: return load_line<float>;
    }
}

int32_t check(const lumatra_corrections *c, const float *out, lumatra_error *err) {
    if (!c) return fail(err, LUMATRA_ERR_ARGUMENT, "the corrections record is null");
    if (c->struct_size != sizeof(lumatra_corrections))
        return fail(err, LUMATRA_ERR_ARGUMENT,
                    "corrections.struct_size is %u, expected %u: fill the record with "
                    "lumatra_corrections_default first",
                    unsigned(c->struct_size), unsigned(sizeof(lumatra_corrections)));
    if (c->n_angles < 0 || c->n_rows < 0 || c->n_columns < 0)
        return fail(err, LUMATRA_ERR_ARGUMENT,
                    "corrections of %d angles x %d rows x %d columns: no size may be negative",
                    int(c->n_angles), int(c->n_rows), int(c->n_columns));
    if (type_size(c->input_type) == 0)
        return fail(err, LUMATRA_ERR_ARGUMENT, "corrections.input_type %d is no LUMATRA_TYPE_*",
                    int(c->input_type));
    if (c->angle_stride < 0 || c->row_stride < 0)
        return fail(err, LUMATRA_ERR_ARGUMENT,
                    "corrections strides must be 0 (packed) or positive, not %lld and %lld",
                    static_cast<long long>(c->angle_stride),
                    static_cast<long long>(c->row_stride));
    if (c->invalid != LUMATRA_INVALID_KEEP && c->invalid != LUMATRA_INVALID_REPAIR &&
        c->invalid != LUMATRA_INVALID_CLIP)
        return fail(err, LUMATRA_ERR_ARGUMENT, "corrections.invalid %d is no LUMATRA_INVALID_*",
                    int(c->invalid));
    if (!(c->floor > 0.0f) || !std::isfinite(c->floor))
        return fail(err, LUMATRA_ERR_ARGUMENT, "corrections.floor must be a positive number, not %g",
                    double(c->floor));
    if (c->output_layout != LUMATRA_LAYOUT_PROJECTIONS && c->output_layout != LUMATRA_LAYOUT_SINOGRAMS)
        return fail(err, LUMATRA_ERR_ARGUMENT,
                    "corrections.output_layout %d is no LUMATRA_LAYOUT_*", int(c->output_layout));
    if (c->threads < 0 || c->threads > kMaxThreads)
        return fail(err, LUMATRA_ERR_ARGUMENT,
                    "corrections.threads is %d; it must be 0 (every core) to %d", int(c->threads),
                    int(kMaxThreads));
    if (c->flats) {
        if (c->n_flats < 1)
            return fail(err, LUMATRA_ERR_ARGUMENT, "corrections.n_flats is %d with flats given",
                        int(c->n_flats));
        if (c->n_flats > 1 && !c->flat_positions)
            return fail(err, LUMATRA_ERR_ARGUMENT,
                        "%d flat frames need their projection positions (flat_positions)",
                        int(c->n_flats));
    } else if (c->dark) {
        return fail(err, LUMATRA_ERR_ARGUMENT,
                    "a dark frame without flats: give the flats, or no dark for input that is "
                    "already transmissions");
    }
    const int64_t lines = int64_t(c->n_angles) * c->n_rows;
    if (lines * c->n_columns == 0) return LUMATRA_OK;
    if (!c->projections) return fail(err, LUMATRA_ERR_ARGUMENT, "the projections are null");
    if (!out) return fail(err, LUMATRA_ERR_ARGUMENT, "the output is null");
    // The two arrays may be one only when each line stays where it is.
    const int64_t row_stride = c->row_stride ? c->row_stride : c->n_columns;
    const int64_t angle_stride = c->angle_stride ? c->angle_stride : int64_t(c->n_rows) * c->n_columns;
    const std::size_t sz = type_size(c->input_type);
    const char *in0 = static_cast<const char *>(c->projections);
    const char *in1 = in0 + sz * std::size_t((c->n_angles - 1) * angle_stride +
                                             (c->n_rows - 1) * row_stride + c->n_columns);
    const char *o0 = reinterpret_cast<const char *>(out);
    const char *o1 = o0 + sizeof(float) * std::size_t(lines * c->n_columns);
    if (in0 < o1 && o0 < in1) {
        const bool in_place = in0 == o0 && c->input_type == LUMATRA_TYPE_FLOAT32 &&
                              c->output_layout == LUMATRA_LAYOUT_PROJECTIONS &&
                              row_stride == c->n_columns &&
                              angle_stride == int64_t(c->n_rows) * c->n_columns;
        if (!in_place)
            return fail(err, LUMATRA_ERR_ARGUMENT,
                        "the output overlaps the projections; in place only for packed float32 "
                        "projections written as projections");
    }
    return LUMATRA_OK;
}

// Runs body(first, last) over contiguous stretches of [0, n) on up to
// `threads` threads of their own, made for the call and joined before it
// returns. Not OpenMP's: its teams stay alive after a parallel region, one
// team per calling thread, each holding its threads' stacks (8 MiB of
// address space apiece), and a caller that corrects bands from several
// threads under an address-space limit (ulimit -v) would find that room
// gone. These threads take small stacks (the work is a line at a time); a
// thread the system cannot start leaves its stretch to the caller.
struct stretch {
    const std::function<int64_t(int64_t, int64_t)> *body;
    int64_t first, last, result;
};

void *run_stretch(void *arg) {
    auto *s = static_cast<stretch *>(arg);
    s->result = (*s->body)(s->first, s->last);
    return nullptr;
}

int64_t for_each_stretch(int64_t n, int threads, const std::function<int64_t(int64_t, int64_t)> &body) {
    const int k = int(std::max<int64_t>(1, std::min<int64_t>(threads, n)));
    std::vector<stretch> parts(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i)
        parts[std::size_t(i)] = {&body, n * i / k, n * (i + 1) / k, 0};
    std::vector<pthread_t> ids(static_cast<std::size_t>(k));
    std::vector<char> started(std::size_t(k), 0);
    pthread_attr_t attr;
    const bool have_attr = pthread_attr_init(&attr) == 0;
    if (have_attr) pthread_attr_setstacksize(&attr, std::size_t(256) << 10);
    for (int i = 1; i < k; ++i)
        started[std::size_t(i)] = pthread_create(&ids[std::size_t(i)], have_attr ? &attr : nullptr,
                                                 run_stretch, &parts[std::size_t(i)]) == 0;
    if (have_attr) pthread_attr_destroy(&attr);
    run_stretch(&parts[0]);
    int64_t total = parts[0].result;
    for (int i = 1; i < k; ++i) {
        if (started[std::size_t(i)])
            pthread_join(ids[std::size_t(i)], nullptr);
        else
            run_stretch(&parts[std::size_t(i)]);
        total += parts[std::size_t(i)].result;
    }
    return total;
}

}  // namespace
}  // namespace lumatra

extern "C" LUMATRA_PUBLIC void lumatra_corrections_default(lumatra_corrections *c) {
    if (!c) return;
    std::memset(c, 0, sizeof *c);
    c->struct_size = sizeof *c;
    c->input_type = LUMATRA_TYPE_FLOAT32;
    c->invalid = LUMATRA_INVALID_REPAIR;
    c->floor = 1e-5f;
    c->fallback = std::numeric_limits<float>::quiet_NaN();
    c->minus_log = 1;
    c->output_layout = LUMATRA_LAYOUT_SINOGRAMS;
    c->threads = 0;
}

extern "C" LUMATRA_PUBLIC int32_t lumatra_correct(const lumatra_corrections *c, float *out,
                                                  int64_t *invalid_count, lumatra_error *err) {
    using namespace lumatra;
    if (invalid_count) *invalid_count = 0;
    try {
        if (int32_t s = check(c, out, err)) return s;
        const int32_t n_ang = c->n_angles, n_rows = c->n_rows, n_col = c->n_columns;
        const int64_t lines = int64_t(n_ang) * n_rows;
        if (lines * n_col == 0) return LUMATRA_OK;
        flat_field ff;
        if (c->flats)
            if (int32_t s = make_flat_field(*c, &ff, err)) return s;
        const int64_t row_stride = c->row_stride ? c->row_stride : n_col;
        const int64_t angle_stride = c->angle_stride ? c->angle_stride : int64_t(n_rows) * n_col;
        const bool sinograms = c->output_layout == LUMATRA_LAYOUT_SINOGRAMS;
        const loader load = loader_for(c->input_type);
        const line_kernels kernel = chosen_kernels();
        const float floor = c->floor;
        const float fallback = std::isnan(c->fallback) ? floor : c->fallback;
        const int32_t policy = c->invalid;
        const bool minus_log = c->minus_log != 0;
        const int64_t frame = int64_t(n_rows) * n_col;
        const float *dark = c->dark;
        const void *input = c->projections;
        const int threads = int(std::min<int64_t>(resolve_threads(c->threads), lines));
        // Lines in the output's order, so each thread writes one stretch
        // of memory; a line is one angle of one row either way. Nothing in
        // the body allocates or throws.
        const std::function<int64_t(int64_t, int64_t)> body = [&](int64_t first, int64_t last) {
            int64_t total = 0;
            for (int64_t line = first; line < last; ++line) {
                const int32_t a = int32_t(sinograms ? line % n_ang : line / n_rows);
                const int32_t r = int32_t(sinograms ? line / n_ang : line % n_rows);
                float *v = out + line * n_col;
                load(input, a * angle_stride + r * row_stride, n_col, v);
                if (ff.n_flats) {
                    const float *d = dark ? dark + int64_t(r) * n_col : nullptr;
                    const float *f0 = ff.less_dark.data() + int64_t(r) * n_col;
                    if (ff.n_flats == 1) {
                        kernel.divide_by_flat(v, d, f0, n_col);
                    } else {
                        const int32_t j = ff.before[std::size_t(a)];
                        const float w = ff.weight[std::size_t(a)];
                        const float *fj = f0 + j * frame;
                        kernel.divide_by_flats(v, d, fj, fj + frame, 1.0f - w, w, n_col);
                    }
                }
                // Most lines have no invalid value: one vector count decides.
                const int32_t bad = kernel.count_invalid(v, n_col, floor);
                if (bad) {
                    if (policy == LUMATRA_INVALID_REPAIR) {
                        kernel.repair_line(v, n_col, floor, fallback, bad);
                    } else if (policy == LUMATRA_INVALID_CLIP) {
                        for (int32_t e = 0; e < n_col; ++e)
                            if (invalid(v[e], floor)) v[e] = floor;
                    }
                    total += bad;
                }
                if (minus_log) {
                    // A line with a value outside the positive normal floats
                    // (possible only when invalid values are kept) is left to
                    // the C library whole.
                    if (kernel.count_not_normal(v, n_col))
                        for (int32_t e = 0; e < n_col; ++e) v[e] = -std::log(v[e]);
                    else
                        kernel.minus_log_line(v, n_col);
                }
            }
            return total;
        };
        const int64_t total = for_each_stretch(lines, threads, body);
        if (invalid_count) *invalid_count = total;
        return LUMATRA_OK;
    } catch (...) {
        return fail_from_exception(err);
    }
}
