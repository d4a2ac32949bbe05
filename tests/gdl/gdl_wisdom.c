/* Loaded into GDL next to the library: imports the FFTW wisdom that
 * gdl_fixture exported, so that the library's measured plans in the GDL
 * session are the ones the C path used. Measuring afresh may settle on
 * another algorithm and change the last bits of the slices.
 *
 * CALL_EXTERNAL convention: argv[0] is the file name as NUL-terminated
 * bytes. Returns 1 when the wisdom was read, else 0. */
#include <stdint.h>

#include <fftw3.h>

int32_t lumatra_gdl_import_wisdom(int32_t argc, char *argv[]) {
    if (argc < 1) return 0;
    return fftwf_import_wisdom_from_filename(argv[0]) ? 1 : 0;
}
