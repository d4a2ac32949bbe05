/* Prints, as JSON, how lumatra.h lays out the records the Python package
 * binds through ctypes (size and offset of every field) and the versions
 * this build states, so a test can hold the package's copies to them. */
#include <stddef.h>
#include <stdio.h>

#include "lumatra.h"

/* Each record is written by an opening printf with its sizeof, a run of FIELD uses, and the next
   printf, which closes its braces. FIELD takes a name once and uses it both as the JSON key and as
   the member for offsetof and sizeof, so a field the header does not have stops the build. The
   macro reads and clears the local `first`, which decides whether a comma goes before the entry,
   so `first` has to be 1 when a record starts. It expands to two statements, so it cannot stand as
   the unbraced body of an if or a loop. */
#define FIELD(type, name) \
    printf("%s\"%s\": [%zu, %zu]", first ? "" : ", ", #name, offsetof(type, name), \
           sizeof(((type *)0)->name)); \
    first = 0

int main(void) {
    /* An int rather than a flag per record: the same variable serves all the records in turn and
       is set back between them. */
    int first = 1;
    /* Sizes and offsets are size_t, hence %zu throughout. Each pair is offset first, then size: a
       4-byte field at offset 8 prints as [8, 4]. */
    printf("{\"lumatra_params\": {\"size\": %zu, \"fields\": {", sizeof(lumatra_params));
    FIELD(lumatra_params, struct_size);
    FIELD(lumatra_params, mode);
    FIELD(lumatra_params, n_ang);
    FIELD(lumatra_params, n_det);
    FIELD(lumatra_params, angle_layout);
    FIELD(lumatra_params, angle_unit);
    FIELD(lumatra_params, angles);
    FIELD(lumatra_params, center);
    FIELD(lumatra_params, sampl);
    FIELD(lumatra_params, R);
    FIELD(lumatra_params, max_pixel_size);
    FIELD(lumatra_params, X0);
    FIELD(lumatra_params, Y0);
    FIELD(lumatra_params, image_grid);
    FIELD(lumatra_params, image_size);
    FIELD(lumatra_params, kernel_c);
    FIELD(lumatra_params, ltbl);
    FIELD(lumatra_params, filter);
    FIELD(lumatra_params, threads);
    FIELD(lumatra_params, planning);
    FIELD(lumatra_params, wisdom_path);
    FIELD(lumatra_params, check_finite);
    FIELD(lumatra_params, memory_limit);
    /* Without this reset the next record's first entry would begin with a comma straight after its
       opening brace, which is not valid JSON. */
    first = 1;
    printf("}},\n \"lumatra_plan_info\": {\"size\": %zu, \"fields\": {", sizeof(lumatra_plan_info));
    FIELD(lumatra_plan_info, image_side);
    FIELD(lumatra_plan_info, grid_side);
    FIELD(lumatra_plan_info, padded_length);
    FIELD(lumatra_plan_info, threads);
    FIELD(lumatra_plan_info, sampl);
    FIELD(lumatra_plan_info, pixel_size);
    FIELD(lumatra_plan_info, kernel_width);
    FIELD(lumatra_plan_info, plan_bytes);
    FIELD(lumatra_plan_info, per_thread_bytes);
    FIELD(lumatra_plan_info, reconstruct_bytes);
    FIELD(lumatra_plan_info, center);
    first = 1;
    printf("}},\n \"lumatra_corrections\": {\"size\": %zu, \"fields\": {",
           sizeof(lumatra_corrections));
    FIELD(lumatra_corrections, struct_size);
    FIELD(lumatra_corrections, n_angles);
    FIELD(lumatra_corrections, n_rows);
    FIELD(lumatra_corrections, n_columns);
    FIELD(lumatra_corrections, input_type);
    FIELD(lumatra_corrections, projections);
    FIELD(lumatra_corrections, angle_stride);
    FIELD(lumatra_corrections, row_stride);
    FIELD(lumatra_corrections, flats);
    FIELD(lumatra_corrections, n_flats);
    FIELD(lumatra_corrections, flat_positions);
    FIELD(lumatra_corrections, dark);
    FIELD(lumatra_corrections, invalid);
    FIELD(lumatra_corrections, floor);
    FIELD(lumatra_corrections, fallback);
    FIELD(lumatra_corrections, minus_log);
    FIELD(lumatra_corrections, output_layout);
    FIELD(lumatra_corrections, threads);
    first = 1;
    printf("}},\n \"lumatra_error\": {\"size\": %zu, \"fields\": {", sizeof(lumatra_error));
    FIELD(lumatra_error, code);
    FIELD(lumatra_error, message);
    first = 1;
    printf("}},\n \"lumatra_stream_status\": {\"size\": %zu, \"fields\": {",
           sizeof(lumatra_stream_status));
    FIELD(lumatra_stream_status, added);
    FIELD(lumatra_stream_status, replaced);
    FIELD(lumatra_stream_status, left);
    FIELD(lumatra_stream_status, late);
    FIELD(lumatra_stream_status, version);
    FIELD(lumatra_stream_status, held);
    FIELD(lumatra_stream_status, pending);
    FIELD(lumatra_stream_status, newest);
    FIELD(lumatra_stream_status, largest_gap);
    /* The versions come from the header's macros, so no library function is called. The last brace
       closes the outer object opened by the first printf. */
    printf("}},\n \"header_version\": \"%d.%d.%d\", \"header_version_number\": %d,\n"
           " \"project_version\": \"%s\"}\n",
           LUMATRA_VERSION_MAJOR, LUMATRA_VERSION_MINOR, LUMATRA_VERSION_PATCH,
           LUMATRA_VERSION_NUMBER, LUMATRA_PROJECT_VERSION);
    return 0;
}
