// The table of options (option_table.h) as the rows lumatra.h exports, held
// to lumatra_params at compile time: each row's place, size and type are the
// field's, and the rows follow one another through the whole record, so a
// field added to the record without its row (or a row for no field) does
// not build.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "option_table.h"

namespace {

template <typename T>
constexpr int32_t option_type() {
    return std::is_same<T, int32_t>::value   ? LUMATRA_OPTION_INT32
           : std::is_same<T, int64_t>::value ? LUMATRA_OPTION_INT64
           : std::is_same<T, double>::value  ? LUMATRA_OPTION_DOUBLE
           : std::is_array<T>::value         ? LUMATRA_OPTION_TEXT
           : std::is_pointer<T>::value       ? LUMATRA_OPTION_ADDRESS
                                             : -1;
}

#define LUMATRA_ROW(field, TYPE, dflt, acc, faith, low, high, check, values, py, flag, idl, doc) \
    {#field, LUMATRA_OPTION_##TYPE, uint32_t(offsetof(lumatra_params, field)),                   \
     uint32_t(sizeof(lumatra_params::field)), double(dflt), double(acc), double(faith),          \
     double(low), double(high), py, flag, idl, doc},
const lumatra_option kRows[] = {LUMATRA_OPTION_ROWS(LUMATRA_ROW)};
#undef LUMATRA_ROW
constexpr int32_t kCount = int32_t(sizeof kRows / sizeof kRows[0]);

// Each row's TYPE is its field's C type.
#define LUMATRA_TYPE_CHECK(field, TYPE, ...)                                                     \
    static_assert(option_type<decltype(lumatra_params::field)>() == LUMATRA_OPTION_##TYPE,       \
                  "the row of " #field " gives another type than the record's field");
LUMATRA_OPTION_ROWS(LUMATRA_TYPE_CHECK)
#undef LUMATRA_TYPE_CHECK

// The rows, in order, cover every byte of the record but its padding: each
// field starts where the one before ends, rounded up to its alignment.
struct extent {
    std::size_t offset, size, align;
};
#define LUMATRA_EXTENT(field, ...)                                                               \
    {offsetof(lumatra_params, field), sizeof(lumatra_params::field),                             \
     alignof(decltype(lumatra_params::field))},
constexpr extent kExtents[] = {LUMATRA_OPTION_ROWS(LUMATRA_EXTENT)};
#undef LUMATRA_EXTENT
constexpr bool rows_cover_the_record() {
    std::size_t end = offsetof(lumatra_params, struct_size) + sizeof(uint32_t);
    for (const extent &e : kExtents) {
        if (e.offset != (end + e.align - 1) / e.align * e.align) return false;
        end = e.offset + e.size;
    }
    return (end + alignof(lumatra_params) - 1) / alignof(lumatra_params) *
               alignof(lumatra_params) ==
           sizeof(lumatra_params);
}
static_assert(rows_cover_the_record(),
              "every field of lumatra_params after struct_size has its row in "
              "option_table.h, in the record's order");

}  // namespace

extern "C" {

int32_t lumatra_option_count(void) { return kCount; }

const lumatra_option *lumatra_option_at(int32_t index) {
    return index >= 0 && index < kCount ? &kRows[index] : nullptr;
}

}  // extern "C"
