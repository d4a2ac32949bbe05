// The set-up's interface: what a reconstruction is asked for (the request),
// the grid geometry derived from it, and the tables built for it
// (setup.cpp for the faithful mode, setup_accurate.cpp for the accurate one).
#ifndef LUMATRA_SETUP_H
#define LUMATRA_SETUP_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalogues.h"
#include "grid.h"
#include "lumatra.h"

namespace lumatra {

// What a face's callers call the parameters, for the set-up's messages. The
// engine's own names are those of lumatra.h; a face with other names (the
// legacy records) passes its own, and a prefix for every message.
struct parameter_names {
    const char *prefix = "";
    const char *angle_layout = "angle_layout";
    const char *center = "center";
    const char *X0 = "X0";
    const char *Y0 = "Y0";
    const char *R = "R";
    const char *sampl = "sampl";
    const char *max_pixel_size = "max_pixel_size";  // as the subject of a message
    const char *max_pixel_size_in_formula = "max_pixel_size";
    const char *ltbl = "ltbl";
    const char *filter = "filter";
    const char *kernel = "kernel";                  // the kernel record itself
    const char *kernel_c = "kernel_c";              // its bandwidth C
    const char *kernel_record = "the kernel of kernel_c";
};
extern const parameter_names engine_names;

// Everything the engine needs to know about one reconstruction, in the terms
// of the faithful arithmetic: the legacy records map onto it one to one.
struct engine_request {
    int32_t mode = LUMATRA_MODE_FAITHFUL;
    int32_t n_ang = 0, n_det = 0;
    int32_t geom = 1;              // 0 listed, 1 over 180 degrees, 2 over 360
    const float *angles_deg = nullptr;  // listed angles, faithful mode (degrees)
    const double *angles_rad = nullptr; // listed angles, accurate mode (radians)
    float center = 0;
    float sampl = 1.25f, R = 1.0f, MaxPixSiz = 1.0f, X0 = 0, Y0 = 0;
    // Accurate mode only: the image grid and its side.
    int32_t image_grid = LUMATRA_GRID_NATIVE;
    int32_t image_size = 0;         // conventional grid; 0 = n_det
    // The kernel: a catalogue record, whose bandwidth also fixes its width
    // (the faithful mode's, and the accurate mode's where a caller names
    // one); null in the accurate mode: a prolate kernel whose width and
    // bandwidth the set-up designs for the grid's oversampling
    // (prolate_kernel_design).
    const pswf_struct *pswf = nullptr;
    // The filter, resolved: the faithful mode's response at a frequency (a
    // catalogue entry's, or a legacy record's own function), the accurate
    // mode's catalogue entry (its window over the sampled ramp, its reach).
    float (*filter)(float) = nullptr;
    const filter_entry *window = nullptr;
    int32_t ltbl = 512;
    const parameter_names *names = &engine_names;  // for the set-up's messages
    // lumatra_params.memory_limit: the set-up compares its tables and one
    // worker's arrays with what the process can have before building the
    // tables (check_memory); negative, as for the legacy face, skips it.
    int64_t memory_limit = -1;
    // The caller's checked record, each field at the mode's value where it
    // was left at its default (option_checks.cpp): a stage reads an option
    // of its own here, without a field of the request (the legacy face's
    // request holds the defaults).
    lumatra_params options = default_options();

  private:
    static lumatra_params default_options() {
        lumatra_params p;
        lumatra_params_default(&p);
        return p;
    }
};

// Grid geometry derived from the request, before anything is allocated.
struct grid_geometry {
    int32_t n_ang = 0;
    int32_t n_det = 0;
    int32_t pdim = 0;      // length of the projection transforms
    double grid_size = 0;  // D1/MaxPixSiz - 1, before truncation
    int32_t M = 0;         // side of the Fourier grid
    int32_t M02 = 0;       // half the image side
    int32_t M0 = 0;        // image side, 2*M02 + 1
    float sampl = 0;       // effective oversampling ratio M/M0
    float L = 0;           // kernel width in grid cells
    float scale = 0;       // grid cells per projection frequency index
    int32_t work_len = 0;  // column weights one footprint can need
    int32_t j_first = 1;   // first and one past the last frequency index gridded
    int32_t j_end = 0;
    int32_t centre = 0;    // image index of the rotation axis (M02 on the native grid)
    // Accurate mode: the filtering's padded length, and the rotation axis as
    // a whole element plus a fraction.
    int32_t pad_len = 0;
    int32_t axis_element = 0;
    double axis_fraction = 0;
    int32_t image_grid = LUMATRA_GRID_NATIVE;
    // Accurate mode: the kernel's bandwidth c (prolate function on [-1, 1]
    // stretched over L cells).
    double kernel_bandwidth = 0;
    // Accurate mode: 2 when the window reaches above the detector's Nyquist
    // frequency (the filtered rows and the window round the axis are then
    // transformed at half elements), else 1; and the pixel's side in
    // elements, for the pixel-mean response.
    int32_t fine = 1;
    double pixel = 1;
};

// Derives the geometry (by the request's mode, modes.cpp). Returns null when
// the request lies inside the design, else the message (held in `msg`)
// saying what is wrong with it, in the request's names.
const char *derive_geometry(const engine_request &rq, grid_geometry *geo, char *msg,
                            std::size_t msg_len);

// The tables of one set-up; read-only during reconstruction.
struct recon_tables {
    std::vector<float> SINE, COSE;   // [n_ang]
    std::vector<complex> filphase;   // [pdim/2]: filter times the centre phase ramp
    // Accurate mode: the filter on the padded length [fine*pad_len/2+1], the
    // gridded spectrum's weights [j_end], and the centre shift's phase per
    // angle and frequency index (0 without a shift).
    // With fine = 2 the filter is the even outputs' [pad_len] and
    // filter_between the odd outputs' [pad_len] (spread_accurate.cpp).
    std::vector<float> filter;
    std::vector<complex> filter_between;
    std::vector<complex> weight;
    // With fine = 2: the pixel's response at each angle's samples
    // [n_ang][j_end] (the same for every pair, so made once; real, so half
    // the bytes of the weights times it).
    std::vector<float> pixel_weight;
    std::vector<double> shift_phase;
    std::vector<float> offset;       // [n_ang] centre-shift phase per angle (flag 1)
    std::vector<float> wtbl;         // [ltbl+1] kernel profile
    // Accurate mode: the kernel's weights at a footprint's cells, row i for a
    // first cell lying (i/footprint_steps) cells inside the kernel's reach:
    // [footprint_steps+1][footprint_len], interpolated linearly between rows.
    std::vector<float> footprint_weights;
    int32_t footprint_steps = 0, footprint_len = 0;
    std::vector<float> winv;         // [M0] deapodisation with alternating sign
    float X0 = 0, Y0 = 0;
    int32_t flag = 0;
    int32_t ltbl = 0;
    // The first frequency index at which a caller's filter was not finite.
    int32_t bad_filter_index = -1;
    float bad_filter_value = 0;
};

// Fills the tables for a derived geometry (by the request's mode,
// modes.cpp); on failure returns the message.
const char *build_tables(const engine_request &rq, const grid_geometry &g, recon_tables *t,
                         char *msg, std::size_t msg_len);

// The even Legendre series sum_m coefs[m] P_2m(x) up to degree n, for x in
// [-1, 1] (the caller's contract; set-up passes only such arguments).

// The faithful mode's tables (setup.cpp).
const char *tables_faithful(const engine_request &rq, const grid_geometry &g, recon_tables *t,
                            char *msg, std::size_t len);

// The native grid's geometry, as the faithful mode derives it; with
// `faithful` false (the accurate mode's native grid) without the faithful
// filter, and without the kernel's width where no record is given.
const char *derive_native(const engine_request &rq, bool faithful, grid_geometry *g, char *msg,
                          std::size_t len);

// The accurate mode's geometry and tables (setup_accurate.cpp), named by
// its row of the modes' table.
const char *derive_accurate(const engine_request &rq, grid_geometry *g, char *msg,
                            std::size_t len);
const char *tables_accurate(const engine_request &rq, const grid_geometry &g, recon_tables *t,
                            char *msg, std::size_t len);

// Helpers of both set-ups: a message formatted into `msg` (returned), and
// checks of values.
const char *set_up_message(char *msg, std::size_t len, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
bool positive_finite(float x);
bool all_finite(const float *v, std::size_t n);

// The smallest multiple of 8 not below n whose prime factors are 2, 3, 5:
// sizes FFTW transforms fast, and column blocks of 8 divide them.
int64_t fast_length(int64_t n);

}  // namespace lumatra

#endif
