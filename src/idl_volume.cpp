// Whole volumes for IDL's CALL_EXTERNAL, on the reentrant interface: one call
// reconstructs a stack of slices on any number of threads and reports failure
// as a status and a message in the host's own buffer, never by ending the
// session the way recon_init_IDL / do_recon_IDL must.
//
// A CALL_EXTERNAL argument carries no type and no length, so the host passes
// the element count of every array next to it, and nothing here reads or
// writes outside those counts; idl/lumatra_recon.pro converts each argument
// to the type below. argv, all by reference (IDL types):
//
//    0 n_det       LONG      detector elements per sinogram row
//    1 n_ang       LONG      rows of each sinogram
//    2 n_slices    LONG
//    3 layout      LONG      0 listed angles, 1 equal steps over 180, 2 over 360 degrees
//    4 angles      DOUBLE[]  read only for layout 0
//    5 n_angles    LONG64    N_ELEMENTS(angles)
//    6 unit        LONG      0 degrees, 1 radians
//    7 center      DOUBLE    NaN = floor(n_det/2)
//    8 mode        LONG      0 accurate, 1 faithful
//    9 filter      BYTE[]    NUL-terminated name; a lone NUL = the mode's default
//   10 n_filter    LONG64    N_ELEMENTS(filter)
//   11 kernel_c    DOUBLE    0 = the mode's default
//   12 sampl       DOUBLE    0 = the mode's default
//   13 threads     LONG      0 = every core
//   14 sinograms   FLOAT[]   [n_slices][n_ang][n_det]: IDL's [n_det, n_ang, n_slices]
//   15 n_sino      LONG64    N_ELEMENTS(sinograms)
//   16 slices      FLOAT[]   written: [n_slices][side][side]
//   17 n_out       LONG64    N_ELEMENTS(slices)
//   18 side        LONG      in: the side the slices were made for; out: the plan's
//   19 status      LONG      out: LUMATRA_OK or a LUMATRA_ERR_* code
//   20 message     BYTE[]    out: NUL-terminated text of a failure ("" on success)
//   21 n_message   LONG64    N_ELEMENTS(message)
//
// A caller of this library's own wrapper passes the scalars instead as one
// options array whose first element is its own length (the record's size
// field: a later option is one more element, and a shorter array, from an
// older wrapper, leaves the options it lacks at their defaults), 14
// arguments in all:
//
//    0 options     DOUBLE[]  [N_ELEMENTS(options), n_det, n_ang, n_slices, layout, unit,
//                            center, mode, kernel_c, sampl, threads, then the table's
//                            later options with an IDL keyword] (option_entry)
//    1 n_options   LONG64    N_ELEMENTS(options)
//    2 angles, 3 n_angles, 4 filter, 5 n_filter, 6 sinograms, 7 n_sino, 8 slices,
//    9 n_out, 10 side, 11 status, 12 message, 13 n_message: as above
//
// The options after the counts are set through the library's table of
// options (the field's place and type), not by hand.
//
// lumatra_image_size_IDL takes the same list, checks everything but the
// sinograms and slices (14-17, which may be dummies), and only answers the
// side, so that the host can allocate the slices before the reconstruction.
// Both also return the status; a call with another number of arguments
// returns LUMATRA_ERR_ARGUMENT and writes nothing, since it cannot know where
// the status and message would be.
//
// Only lumatra.h is used here: this face sits on the public interface.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lumatra.h"

namespace {

constexpr int32_t kArgs = 22;
constexpr int32_t kPackedArgs = 14;

// Where each argument stands in the two lists.
struct slots {
    int angles, n_angles, filter, n_filter, sino, n_sino, out, n_out, side, status, message,
        n_message;
};
constexpr slots kScalarSlots{4, 5, 9, 10, 14, 15, 16, 17, 18, 19, 20, 21};
constexpr slots kPackedSlots{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

// The options array's elements after its length, in order: first these
// lumatra_params fields (nullptr: the number of slices, which is no field),
// then each number of the table of options after its row `kListedUpTo`
// that has an IDL keyword, in the table's order (option_entry): an option
// added to the table with an IDL keyword is the array's next element.
const char *const kOptionEntries[] = {"n_det",  "n_ang", nullptr,    "angle_layout", "angle_unit",
                                      "center", "mode",  "kernel_c", "sampl",        "threads"};
constexpr int64_t kListedEntries = int64_t(sizeof kOptionEntries / sizeof kOptionEntries[0]);
const char *const kListedUpTo = "memory_limit";
// Without the counts there is nothing to reconstruct.
constexpr int64_t kOptionLeast = 4;

template <typename T>
T scalar(char *argv[], int i) {
    T v;
    std::memcpy(&v, argv[i], sizeof v);  // the host's scalars need not be aligned
    return v;
}

template <typename T>
void put(char *argv[], int i, T v) {
    std::memcpy(argv[i], &v, sizeof v);
}

// An engine message in the IDL caller's words: each field the table of
// options gives an IDL keyword (kernel_c: KERNEL, sampl: SAMPL) replaced by
// it, as a whole word.
std::string in_idl_words(const char *text) {
    std::string out;
    const auto word_char = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_';
    };
    for (std::size_t i = 0; text[i];) {
        const bool starts = i == 0 || !word_char(text[i - 1]);
        std::size_t taken = 0;
        const char *word = nullptr;
        for (int32_t r = 0; starts && r < lumatra_option_count(); r++) {
            const lumatra_option *o = lumatra_option_at(r);
            const std::size_t n = std::strlen(o->field);
            if (!o->idl[0] || n <= taken || std::strncmp(text + i, o->field, n) != 0 ||
                word_char(text[i + n]))
                continue;
            taken = n;
            word = o->idl;
        }
        if (word) {
            out += word;
            i += taken;
        } else {
            out += text[i++];
        }
    }
    return out;
}

struct call {
    char **argv;
    const slots *at;
    lumatra_error err{};
    bool own = false;  // the message is this face's (in its words already), not the engine's

    int32_t fail(int32_t code, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
        err.code = code;
        own = true;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(err.message, sizeof err.message, fmt, ap);
        va_end(ap);
        return code;
    }

    // Status and message into the host's variables: the message cut to its
    // buffer, without the line end the engine's texts may carry.
    int32_t report(int32_t code) {
        put<int32_t>(argv, at->status, code);
        const int64_t room = scalar<int64_t>(argv, at->n_message);
        if (room < 1) return code;
        const std::string words = code == LUMATRA_OK ? std::string()
                                  : own ? std::string(err.message)
                                  : err.message[0] ? in_idl_words(err.message)
                                                   : std::string(lumatra_status_text(code));
        const char *text = words.c_str();
        std::size_t n = std::strlen(text);
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
        if (int64_t(n) > room - 1) n = std::size_t(room - 1);
        std::memcpy(argv[at->message], text, n);
        argv[at->message][n] = '\0';
        return code;
    }
};

// The names of the library's filter catalogue a mode offers, for a message.
std::string catalogue_names(int32_t mode) {
    std::string names;
    const int32_t bit = mode == LUMATRA_MODE_FAITHFUL ? LUMATRA_FILTER_FAITHFUL : LUMATRA_FILTER_ACCURATE;
    for (int32_t i = 0; i < lumatra_filter_count(); i++) {
        const char *name = nullptr;
        int32_t modes = 0;
        if (lumatra_filter_info(i, &name, nullptr, &modes) != LUMATRA_OK || !(modes & bit)) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

// The scalars of the 22-argument list (argv 0-3, 6-8, 11-13).
void read_scalars(char **argv, lumatra_params *p, int32_t *n_slices) {
    p->mode = scalar<int32_t>(argv, 8);
    p->n_det = scalar<int32_t>(argv, 0);
    p->n_ang = scalar<int32_t>(argv, 1);
    *n_slices = scalar<int32_t>(argv, 2);
    p->angle_layout = scalar<int32_t>(argv, 3);
    p->angle_unit = scalar<int32_t>(argv, 6);
    p->center = scalar<double>(argv, 7);
    p->kernel_c = scalar<double>(argv, 11);
    p->sampl = scalar<double>(argv, 12);
    p->threads = scalar<int32_t>(argv, 13);
}

const lumatra_option *option_row(const char *field) {
    for (int32_t i = 0; i < lumatra_option_count(); i++)
        if (std::strcmp(lumatra_option_at(i)->field, field) == 0) return lumatra_option_at(i);
    return nullptr;
}

// The rows after kListedUpTo that the options array carries, in order.
bool carried(const lumatra_option &o) {
    return o.idl[0] && (o.type == LUMATRA_OPTION_INT32 || o.type == LUMATRA_OPTION_INT64 ||
                        o.type == LUMATRA_OPTION_DOUBLE);
}

// The field of the options array's element k (from 0, after its length):
// nullptr for the number of slices, "" past the last.
const char *option_entry(int64_t k) {
    if (k < kListedEntries) return kOptionEntries[k];
    int64_t more = k - kListedEntries;
    bool after = false;
    for (int32_t i = 0; i < lumatra_option_count(); i++) {
        const lumatra_option &o = *lumatra_option_at(i);
        if (after && carried(o) && more-- == 0) return o.field;
        after = after || std::strcmp(o.field, kListedUpTo) == 0;
    }
    return "";
}

// The options array's longest length: its own length and every entry.
int64_t option_count() {
    int64_t n = kListedEntries;
    while (option_entry(n)[0]) n++;
    return n + 1;
}

// The options array: its length first (checked against N_ELEMENTS), then
// kOptionEntries, each written into its field at the table's place as the
// table's type; whole numbers where the field is an integer.
int32_t read_options(call &c, lumatra_params *p, int32_t *n_slices) {
    const int64_t n = scalar<int64_t>(c.argv, 1);
    const int64_t most = option_count();
    if (n < kOptionLeast || n > most)
        return c.fail(LUMATRA_ERR_ARGUMENT,
                      "the options array holds %lld values; this library reads %lld to %lld",
                      (long long)n, (long long)kOptionLeast, (long long)most);
    const auto value = [&](int64_t i) {
        double v;
        std::memcpy(&v, c.argv[0] + i * int64_t(sizeof v), sizeof v);
        return v;
    };
    if (value(0) != double(n))
        return c.fail(LUMATRA_ERR_ARGUMENT,
                      "the options array's first value (%g) must be its length, %lld", value(0),
                      (long long)n);
    char *record = reinterpret_cast<char *>(p);
    for (int64_t i = 1; i < n; i++) {
        const double v = value(i);
        const char *field = option_entry(i - 1);
        const lumatra_option *row = field ? option_row(field) : nullptr;
        const bool whole = !row || row->type == LUMATRA_OPTION_INT32;
        const bool wide = row && row->type == LUMATRA_OPTION_INT64;
        if (whole && !(std::fabs(v) <= 2147483647.0 && v == std::floor(v)))
            return c.fail(LUMATRA_ERR_ARGUMENT, "options[%lld] (%s) must be a whole number, got %g",
                          (long long)i, field ? field : "n_slices", v);
        if (wide && !(std::fabs(v) <= 9007199254740992.0 && v == std::floor(v)))
            return c.fail(LUMATRA_ERR_ARGUMENT, "options[%lld] (%s) must be a whole number, got %g",
                          (long long)i, field, v);
        if (!row) {
            *n_slices = int32_t(v);
            continue;
        }
        if (whole) {
            const int32_t k = int32_t(v);
            std::memcpy(record + row->offset, &k, sizeof k);
        } else if (wide) {
            const int64_t k = int64_t(v);
            std::memcpy(record + row->offset, &k, sizeof k);
        } else {
            std::memcpy(record + row->offset, &v, sizeof v);
        }
    }
    return LUMATRA_OK;
}

// The parameter record from the scalars or the options array; the counts
// that go with the arrays are checked before the arrays are read.
int32_t read_params(call &c, lumatra_params *p, int32_t *n_slices) {
    char **argv = c.argv;
    lumatra_params_default(p);
    if (c.at == &kPackedSlots) {
        if (int32_t rc = read_options(c, p, n_slices)) return rc;
    } else {
        read_scalars(argv, p, n_slices);
    }
    if (p->n_det < 1) return c.fail(LUMATRA_ERR_ARGUMENT, "n_det must be at least 1, got %d", p->n_det);
    if (p->n_ang < 1) return c.fail(LUMATRA_ERR_ARGUMENT, "n_ang must be at least 1, got %d", p->n_ang);
    if (*n_slices < 1)
        return c.fail(LUMATRA_ERR_ARGUMENT, "n_slices must be at least 1, got %d", *n_slices);
    if (p->angle_layout == LUMATRA_ANGLES_LISTED) {
        const int64_t given = scalar<int64_t>(argv, c.at->n_angles);
        if (given != p->n_ang)
            return c.fail(LUMATRA_ERR_ARGUMENT,
                          "%lld angles given for %d sinogram rows: one angle per row is needed",
                          (long long)given, p->n_ang);
        p->angles = reinterpret_cast<const double *>(argv[c.at->angles]);
    }

    const int64_t n_filter = scalar<int64_t>(argv, c.at->n_filter);
    const char *name = argv[c.at->filter];
    const void *nul = n_filter > 0 ? std::memchr(name, '\0', std::size_t(n_filter)) : nullptr;
    if (!nul)
        return c.fail(LUMATRA_ERR_ARGUMENT,
                      "the filter name (%lld bytes) has no terminating NUL byte",
                      (long long)n_filter);
    const std::size_t len = std::size_t(static_cast<const char *>(nul) - name);
    if (len >= sizeof p->filter)
        return c.fail(LUMATRA_ERR_ARGUMENT, "filter \"%.*s\" is unknown in the %s mode (%s)",
                      int(len < 64 ? len : 64), name,
                      p->mode == LUMATRA_MODE_FAITHFUL ? "faithful" : "accurate",
                      catalogue_names(p->mode).c_str());
    std::memcpy(p->filter, name, len);
    return LUMATRA_OK;
}

int32_t image_size(call &c) {
    lumatra_params p;
    int32_t n_slices = 0;
    if (int32_t rc = read_params(c, &p, &n_slices)) return c.report(rc);
    lumatra_plan_info info{};
    if (int32_t rc = lumatra_plan_estimate(&p, &info, &c.err)) return c.report(rc);
    put<int32_t>(c.argv, c.at->side, info.image_side);
    return c.report(LUMATRA_OK);
}

int32_t reconstruct(call &c) {
    char **argv = c.argv;
    lumatra_params p;
    int32_t n_slices = 0;
    if (int32_t rc = read_params(c, &p, &n_slices)) return c.report(rc);

    const int64_t want_sino = int64_t(p.n_det) * p.n_ang * n_slices;
    const int64_t n_sino = scalar<int64_t>(argv, c.at->n_sino);
    if (n_sino != want_sino)
        return c.report(c.fail(LUMATRA_ERR_ARGUMENT,
                               "the sinograms hold %lld values; %d x %d x %d = %lld are needed",
                               (long long)n_sino, p.n_det, p.n_ang, n_slices,
                               (long long)want_sino));

    lumatra_plan *plan = nullptr;
    if (int32_t rc = lumatra_plan_create(&p, &plan, &c.err)) return c.report(rc);
    const int32_t side = lumatra_plan_image_side(plan);
    const int32_t side_in = scalar<int32_t>(argv, c.at->side);
    const int64_t want_out = int64_t(side) * side * n_slices;
    const int64_t n_out = scalar<int64_t>(argv, c.at->n_out);
    int32_t rc = LUMATRA_OK;
    if (side_in != side)
        rc = c.fail(LUMATRA_ERR_ARGUMENT,
                    "the slices were made for side %d, the plan's side is %d", side_in, side);
    else if (n_out != want_out)
        rc = c.fail(LUMATRA_ERR_ARGUMENT,
                    "the output holds %lld values; %d x %d x %d = %lld are needed",
                    (long long)n_out, side, side, n_slices, (long long)want_out);
    else
        rc = lumatra_reconstruct(plan, reinterpret_cast<const float *>(argv[c.at->sino]),
                                 n_slices, reinterpret_cast<float *>(argv[c.at->out]), nullptr,
                                 nullptr, &c.err);
    lumatra_plan_destroy(plan);
    put<int32_t>(argv, c.at->side, side);
    return c.report(rc);
}

int32_t entry(int32_t argc, char *argv[], int32_t (*body)(call &)) {
    // The list of scalars (older wrappers, kept) or the options array.
    if ((argc != kArgs && argc != kPackedArgs) || !argv) return LUMATRA_ERR_ARGUMENT;
    for (int i = 0; i < argc; i++)
        if (!argv[i]) return LUMATRA_ERR_ARGUMENT;
    call c{argv, argc == kArgs ? &kScalarSlots : &kPackedSlots};
    try {
        return body(c);
    } catch (...) {
        // Nothing may unwind into the host.
        return c.report(c.fail(LUMATRA_ERR_MEMORY, "not enough memory"));
    }
}

}  // namespace

extern "C" {

LUMATRA_PUBLIC int32_t lumatra_image_size_IDL(int32_t argc, char *argv[]) {
    return entry(argc, argv, image_size);
}

LUMATRA_PUBLIC int32_t lumatra_recon_IDL(int32_t argc, char *argv[]) {
    return entry(argc, argv, reconstruct);
}

}  // extern "C"
