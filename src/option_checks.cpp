// The engine's checks of a lumatra_params record, one per row of the table
// of options (option_table.h), in its order. A row names its check: a range
// or a positive number is checked here from the row alone, with the message
// made from its field, its `values` words or its range; what a range cannot
// say (a catalogue, fields that depend on one another) is a check of its own
// below. Every message names the field it refuses, as a whole word, so that
// each face can put its own name for it (docs/developing.md).
#include "option_checks.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "catalogues.h"
#include "option_table.h"
#include "status.h"

namespace lumatra {
namespace {

bool fits_float(double x) { return std::isfinite(x) && std::fabs(x) <= double(FLT_MAX); }

// One row's check: the row, the record as the caller gave it, the record
// resolved so far (the rows above checked, this field at the mode's value),
// and this field's value as a number (NaN for text and addresses).
struct option_check {
    const lumatra_option &row;
    const char *values;
    const lumatra_params &given;
    lumatra_params &resolved;
    double value;
    lumatra_error *err;
};
using check_fn = int32_t (*)(option_check &);

double read_number(const lumatra_params &p, const lumatra_option &o) {
    const char *at = reinterpret_cast<const char *>(&p) + o.offset;
    switch (o.type) {
    case LUMATRA_OPTION_INT32: {
        int32_t v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }
    case LUMATRA_OPTION_INT64: {
        int64_t v;
        std::memcpy(&v, at, sizeof v);
        return double(v);
    }
    case LUMATRA_OPTION_DOUBLE: {
        double v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }
    default: return NAN;
    }
}

void write_number(lumatra_params *p, const lumatra_option &o, double value) {
    char *at = reinterpret_cast<char *>(p) + o.offset;
    switch (o.type) {
    case LUMATRA_OPTION_INT32: {
        const int32_t v = int32_t(value);
        std::memcpy(at, &v, sizeof v);
        break;
    }
    case LUMATRA_OPTION_INT64: {
        const int64_t v = int64_t(value);
        std::memcpy(at, &v, sizeof v);
        break;
    }
    case LUMATRA_OPTION_DOUBLE: std::memcpy(at, &value, sizeof value); break;
    default: break;
    }
}

// The field's value as the caller would write it: whole numbers as such.
void as_text(const lumatra_params &p, const lumatra_option &o, double value, char *out,
             std::size_t len) {
    if (o.type == LUMATRA_OPTION_INT64) {
        int64_t v;
        std::memcpy(&v, reinterpret_cast<const char *>(&p) + o.offset, sizeof v);
        std::snprintf(out, len, "%lld", static_cast<long long>(v));
    } else if (o.type == LUMATRA_OPTION_INT32) {
        std::snprintf(out, len, "%d", int(value));
    } else {
        std::snprintf(out, len, "%g", value);
    }
}

// ---- the checks a row names ----

int32_t none(option_check &) { return LUMATRA_OK; }

// Within the row's range, both ends included (NaN is in no range).
int32_t in_range(option_check &c) {
    const lumatra_option &o = c.row;
    if (c.value >= o.low && c.value <= o.high) return LUMATRA_OK;
    char got[40];
    as_text(c.resolved, o, c.value, got, sizeof got);
    if (c.values[0])
        return fail(c.err, LUMATRA_ERR_ARGUMENT, "%s must be %s, got %s", o.field, c.values, got);
    if (o.type == LUMATRA_OPTION_DOUBLE && o.low == -double(FLT_MAX) && o.high == double(FLT_MAX))
        return fail(c.err, LUMATRA_ERR_ARGUMENT, "%s must be a finite number, got %s", o.field, got);
    const bool no_top = (o.type == LUMATRA_OPTION_INT32 && o.high == double(INT32_MAX)) ||
                        (o.type == LUMATRA_OPTION_DOUBLE && o.high == double(FLT_MAX));
    if (no_top)
        return fail(c.err, LUMATRA_ERR_ARGUMENT, "%s must be at least %g, got %s", o.field, o.low,
                    got);
    return fail(c.err, LUMATRA_ERR_ARGUMENT, "%s must lie in %g..%.17g, got %s", o.field, o.low,
                o.high, got);
}

// A positive number that stays positive and finite in single precision,
// where the engine computes with it.
int32_t positive(option_check &c) {
    if (fits_float(c.value) && float(c.value) > 0.0f) return LUMATRA_OK;
    return fail(c.err, LUMATRA_ERR_ARGUMENT, "%s must be a positive finite number, got %g",
                c.row.field, c.value);
}

// ---- checks of their own ----

// Listed angles: the array given, and each angle finite in degrees in
// single precision (the faithful mode's unit).
int32_t check_angles(option_check &c) {
    const lumatra_params &p = c.resolved;
    if (p.angle_layout != LUMATRA_ANGLES_LISTED) return LUMATRA_OK;
    if (!p.angles)
        return fail(c.err, LUMATRA_ERR_ARGUMENT, "angle_layout is 0 (listed) but angles is null");
    const double to_deg = p.angle_unit == LUMATRA_RADIANS ? 180.0 / 3.141592653589793 : 1.0;
    for (int32_t k = 0; k < p.n_ang; k++)
        if (!fits_float(p.angles[k] * to_deg))
            return fail(c.err, LUMATRA_ERR_ARGUMENT, "angles[%d] must be a finite number, got %g",
                        k, p.angles[k]);
    return LUMATRA_OK;
}

// The axis: NaN is the middle element, anything else a finite place.
int32_t check_center(option_check &c) {
    if (std::isnan(c.value)) c.resolved.center = double(c.resolved.n_det / 2);
    if (fits_float(c.resolved.center)) return LUMATRA_OK;
    return fail(c.err, LUMATRA_ERR_ARGUMENT, "center must be a finite number, got %g",
                c.resolved.center);
}

// The faithful mode has only the native grid. A side asks for the
// conventional grid: the message then names the side, the field the caller
// set (a face that sets image_grid along with it says "size" there, not
// "grid").
int32_t check_image_grid(option_check &c) {
    if (int32_t rc = in_range(c)) return rc;
    const lumatra_params &p = c.resolved;
    if (p.mode != LUMATRA_MODE_FAITHFUL || p.image_grid == LUMATRA_GRID_NATIVE) return LUMATRA_OK;
    if (p.image_size > 0)
        return fail(c.err, LUMATRA_ERR_ARGUMENT,
                    "image_size %d needs the conventional grid, which the faithful mode lacks: "
                    "its native grid's side follows from n_det, R and max_pixel_size",
                    p.image_size);
    return fail(c.err, LUMATRA_ERR_ARGUMENT,
                "image_grid %d: the faithful mode has only the native grid (0)", p.image_grid);
}

// A catalogue kernel, or 0 in the accurate mode: a kernel it designs for
// its grid (docs/accuracy.md).
int32_t check_kernel(option_check &c) {
    const bool designed = c.resolved.mode == LUMATRA_MODE_ACCURATE && c.value == 0;
    if (designed || find_kernel(c.value)) return LUMATRA_OK;
    return fail(c.err, LUMATRA_ERR_ARGUMENT,
                "kernel_c %g is not in the catalogue (4, 4.2, 5, 6, 7)", c.value);
}

// A name of the one catalogue that the mode offers; "" is the mode's own.
int32_t check_filter(option_check &c) {
    const lumatra_params &p = c.resolved;
    char name[sizeof p.filter + 1];
    std::memcpy(name, p.filter, sizeof p.filter);
    name[sizeof p.filter] = '\0';
    const filter_entry *entry = find_filter_entry(name[0] ? name : default_filter(p.mode));
    if (entry && filter_in_mode(*entry, p.mode)) return LUMATRA_OK;
    return fail(c.err, LUMATRA_ERR_ARGUMENT, "filter \"%s\" is unknown in the %s mode (%s)", name,
                p.mode == LUMATRA_MODE_ACCURATE ? "accurate" : "faithful",
                filter_names(p.mode).c_str());
}

// Each row's check and its words, in the table's order.
struct row_check {
    check_fn check;
    const char *values;
};
#define LUMATRA_ROW_CHECK(field, TYPE, dflt, acc, faith, low, high, check, values, ...) \
    {check, values},
const row_check kChecks[] = {LUMATRA_OPTION_ROWS(LUMATRA_ROW_CHECK)};
#undef LUMATRA_ROW_CHECK

// ---- records of older headers ----

// The first header published ended its record before memory_limit; every
// field from there on may be missing from a caller's record. A record of
// an older header ends where a later field begins, padded to the record's
// alignment, so its size names the fields it has.
constexpr std::size_t kAlign = alignof(lumatra_params);
constexpr std::size_t padded(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
#define LUMATRA_ROW_OFFSET(field, ...) offsetof(lumatra_params, field),
constexpr std::size_t kOffsets[] = {LUMATRA_OPTION_ROWS(LUMATRA_ROW_OFFSET)};
#undef LUMATRA_ROW_OFFSET
constexpr int32_t kRows = int32_t(sizeof kOffsets / sizeof kOffsets[0]);
constexpr int32_t first_optional_row() {
    for (int32_t i = 0; i < kRows; i++)
        if (kOffsets[i] == offsetof(lumatra_params, memory_limit)) return i;
    return kRows;
}
constexpr int32_t kFirstOptional = first_optional_row();
static_assert(padded(kOffsets[kFirstOptional]) == 144,
              "the first published record keeps its size");
constexpr bool older_sizes_differ() {
    for (int32_t i = kFirstOptional; i + 1 < kRows; i++)
        if (padded(kOffsets[i]) == padded(kOffsets[i + 1])) return false;
    return true;
}
static_assert(older_sizes_differ(),
              "two records of different fields would have one size: add the fields of "
              "lumatra_params in steps of 8 bytes (a 4-byte field with its reserved partner)");

}  // namespace

const lumatra_params *completed(const lumatra_params *p, lumatra_params *room) {
    if (!p || p->struct_size == sizeof(lumatra_params)) return p;
    for (int32_t i = kFirstOptional; i < kRows; i++) {
        if (p->struct_size != padded(kOffsets[i])) continue;
        lumatra_params_default(room);
        std::memcpy(static_cast<void *>(room), p, kOffsets[i]);
        room->struct_size = sizeof *room;
        return room;
    }
    return p;
}

int32_t check_options(const lumatra_params &given, lumatra_params *resolved, lumatra_error *err) {
    *resolved = given;
    for (int32_t i = 0; i < lumatra_option_count(); i++) {
        const lumatra_option &o = *lumatra_option_at(i);
        double value = read_number(*resolved, o);
        // The default left: the mode's value (the mode's own row comes first).
        if (i > 0 && value == o.record_default) {
            const double mode_value = resolved->mode == LUMATRA_MODE_FAITHFUL ? o.faithful : o.accurate;
            if (!std::isnan(mode_value) && mode_value != value) {
                value = mode_value;
                write_number(resolved, o, value);
            }
        }
        option_check c{o, kChecks[i].values, given, *resolved, value, err};
        if (int32_t rc = kChecks[i].check(c)) return rc;
    }
    return LUMATRA_OK;
}

}  // namespace lumatra
