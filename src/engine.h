// Internal interface of the reconstruction engine, shared by its two faces
// (the legacy records of grid.h and the plans of lumatra.h), the tests and
// the benchmark.
//
// The engine's stages, one file each:
//   setup.cpp      geometry and tables (derive_geometry, build_tables)
//   spread.cpp     filtered projection spectra and their spreading on the grid
//   transform.cpp  the grid's 2-D transform (FFT plans owned by the state)
//   extract.cpp    deapodised centre of the grid -> the two slices
//   engine.cpp     the state's life: set-up, workspaces, a pair
//   volume.cpp     a volume: every pair of a stack, shared out over the workers
// Nothing here ends the process: every failure comes back as a status and a
// message in a lumatra_error.
#ifndef LUMATRA_ENGINE_H
#define LUMATRA_ENGINE_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fftw3.h>

#include "grid.h"
#include "lumatra.h"

namespace lumatra {

// Fills err (when given) and returns code.
int32_t fail(lumatra_error *err, int32_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Inside a catch block: the exception in flight as a status and a message
// (out of memory, a resource the system refused, anything else).
int32_t fail_from_exception(lumatra_error *err) noexcept;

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
    // Accurate mode only: the image grid, its side, the apodisation by name.
    int32_t image_grid = LUMATRA_GRID_NATIVE;
    int32_t image_size = 0;         // conventional grid; 0 = n_det
    const char *apodisation = "sinc2";
    const pswf_struct *pswf = nullptr;
    // Accurate mode: a prolate kernel whose width and bandwidth the set-up
    // chooses for the grid's oversampling (prolate_kernel_design) instead of
    // the catalogue record `pswf`, whose bandwidth also fixes its width.
    bool tuned_kernel = false;
    float (*filter)(float) = nullptr;
    int32_t ltbl = 512;
    const parameter_names *names = &engine_names;  // for the set-up's messages
    // lumatra_params.memory_limit: the set-up compares its tables and one
    // worker's arrays with what the process can have before building the
    // tables (check_memory); negative, as for the legacy face, skips it.
    int64_t memory_limit = -1;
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

// Derives the geometry. Returns null when the request lies inside the design,
// else the message (held in `msg`) saying what is wrong with it, in the
// request's names.
const char *derive_geometry(const engine_request &rq, grid_geometry *geo, char *msg,
                            std::size_t msg_len);
// The legacy face's view of the same (legacy.cpp): its records as a request
// in their own names, and their geometry.
engine_request request_from_records(const grid_struct *GP, const sg_struct *SGP);
const char *derive_geometry(const grid_struct *GP, const sg_struct *SGP, grid_geometry *geo,
                            char *msg, std::size_t msg_len);

// The tables of one set-up; read-only during reconstruction.
struct recon_tables {
    std::vector<float> SINE, COSE;   // [n_ang]
    std::vector<complex> filphase;   // [pdim/2]: filter times the centre phase ramp
    // Accurate mode: the filter on the padded length [fine*pad_len/2+1], the
    // gridded spectrum's weights [j_end], and the centre shift's phase per
    // angle and frequency index (0 without a shift).
    std::vector<float> filter;
    std::vector<complex> weight;
    // With fine = 2: the weights times the pixel's response at each angle's
    // samples [n_ang][j_end] (the same for every pair, so made once).
    std::vector<complex> pixel_weight;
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

// Fills the tables for a derived geometry; on failure returns the message.
const char *build_tables(const engine_request &rq, const grid_geometry &g, recon_tables *t,
                         char *msg, std::size_t msg_len);

// The even Legendre series sum_m coefs[m] P_2m(x) up to degree n, for x in
// [-1, 1] (the caller's contract; set-up passes only such arguments).
double legendre(int32_t n, const float *coefs, double x);

// The accurate mode's kernel: the prolate spheroidal function of order zero
// and bandwidth c on [-1, 1], as coefficients of P_0, P_2, ... normalised
// to 1 at 0 (prolate_coefficients), and its value at x in [-1, 1].
std::vector<double> prolate_coefficients(double c);
double prolate_at(const std::vector<double> &coefs, double x);
// Width L (grid cells) and bandwidth c of the kernel for a grid oversampled
// q times: c = pi L (1 - 1/(2q)) puts every periodic image of the field in the
// kernel transform's stop band, and L is the narrowest whole width whose
// images stay below the mode's tolerance.
struct kernel_design {
    double width, bandwidth;
};
kernel_design prolate_kernel_design(double q);

// A lookup index into wtbl: distance times table spacing, rounded, at most
// ltbl. The bound comes before the conversion, so that the rounding corner
// cases of long tables (an index of ltbl+1), an index beyond the range of an
// int and a NaN all read the edge entry instead of past the table.
inline int32_t table_index(float distance_times_spacing, int32_t ltbl) {
    const double idx = double(distance_times_spacing) + 0.5;
    return idx < double(ltbl) ? int32_t(idx) : ltbl;
}

// FFT plans of one state, made on its own arrays and executed on new ones
// (fftwf_execute_dft), so that any number of workers share them. The set
// frees its plans when it goes, so that no error path has to.
struct fft_plans {
    int32_t pdim = 0, M = 0, pad_len = 0;
    fftwf_plan pad_forward = nullptr;  // accurate mode: length pad_len, exponent +1
    fftwf_plan pad_inverse = nullptr;  // and back (fine * pad_len), exponent -1
    fftwf_plan projection = nullptr;  // length fine * pdim, in place, exponent +1
    fftwf_plan grid_rows = nullptr;   // length M, in place, exponent -1, one row
    fft_plans() = default;
    fft_plans(const fft_plans &) = delete;
    fft_plans &operator=(const fft_plans &) = delete;
    ~fft_plans();
};
constexpr int32_t kColumnBlock = 8;   // grid columns transformed together, through a buffer
                                      // of kColumnBlock rows (M divisible by it)
constexpr int32_t kColumnPad = 8;     // the buffer's rows lie M + kColumnPad cells apart: a
                                      // power-of-two stride would put them all in one cache set
// Each replaces the plans it makes; on failure they are null.
int32_t make_projection_plan(fft_plans *p, int32_t pdim, unsigned flags, lumatra_error *err);
int32_t make_grid_plans(fft_plans *p, int32_t M, unsigned flags, lumatra_error *err);
// The accurate mode's filtering transforms: length pad_len forward, and back
// at fine * pad_len (the filtered row at half elements for fine = 2).
int32_t make_filter_plans(fft_plans *p, int32_t pad_len, int32_t fine, unsigned flags,
                          lumatra_error *err);

// Working arrays of one worker: its grid and the filtered spectra of one
// pair of sinograms. Kept between reconstructions of the same sizes.
struct workspace {
    int32_t M = 0, n_ang = 0, pdim = 0;
    std::size_t spectra_bytes = 0;
    complex *grid = nullptr;              // M x M, FFTW-aligned (in 2 MiB pages if large)
    std::vector<complex *> H;             // row pointers into grid
    complex *spectra = nullptr;           // [n_ang][pdim/2][2]: Cdata1, Cdata2 per index
    std::vector<complex *> proj;          // one projection buffer [pdim] per thread
    std::vector<complex *> columns;       // one block of grid columns [kColumnBlock][M + kColumnPad]
                                          // per thread
    ~workspace();
    workspace() = default;
    workspace(const workspace &) = delete;
    workspace &operator=(const workspace &) = delete;
};
// Arrays of 2 MiB and more on 2 MiB boundaries, asking the system for huge
// pages; smaller ones from FFTW. Freed with the same size.
void *allocate_large(std::size_t bytes);
void free_large(void *p, std::size_t bytes);
// Makes `ws` fit the geometry for `threads` threads, reusing what it has.
int32_t prepare_workspace(workspace *ws, const grid_geometry &g, int32_t threads,
                          lumatra_error *err);
void release_workspace(workspace *ws);
// Bytes a workspace of this geometry needs.
int64_t workspace_bytes(const grid_geometry &g, int32_t threads);
// Bytes the tables of this geometry hold, and the most the set-up holds
// while it builds them.
int64_t table_bytes(const grid_geometry &g, int32_t ltbl);
// Whether `ws` already fits the geometry for `threads` threads, so that
// preparing it allocates nothing.
bool workspace_ready(const workspace *ws, const grid_geometry &g, int32_t threads);

// The memory this process can still have: the least of MemAvailable, every
// cgroup memory limit above it less that group's usage, and RLIMIT_AS and
// RLIMIT_DATA less what is mapped; HUGE_VAL when nothing bounds it.
struct memory_room {
    double bytes;
    char source[96];  // which of them, in words
};
memory_room process_memory_room();
// LUMATRA_ERR_MEMORY with both figures when `needed` bytes (for `what`,
// e.g. "the plan and one worker need") exceed the room, or a positive
// memory_limit, and what would help (`remedy`); a negative memory_limit
// skips the check.
int32_t check_memory(double needed, int64_t memory_limit, const char *what, const char *remedy,
                     lumatra_error *err);

struct recon_state {
    bool ready = false;
    int32_t mode = LUMATRA_MODE_FAITHFUL;
    grid_geometry geo;
    recon_tables tab;
    const fft_plans *fft = nullptr;  // made for geo.pdim and geo.M by the face that owns them
};

// Set-up: geometry and tables. On failure the state is empty. The FFT plans
// are the caller's (a plan makes its own; the legacy face keeps them for the
// life of the process, as its adapter did).
int32_t recon_setup(recon_state *st, const engine_request &rq, lumatra_error *err);
void recon_release(recon_state *st);

// The stages of one pair, each split over `threads` threads with the same
// bits at any count. G1/G2: n_ang rows of n_det floats (G2 may be null for
// zeros); T1/T2: M0 rows of M0 floats (T2 may be null).
void recon_spectra(const recon_state *st, workspace *ws, const float *const *G1,
                   const float *const *G2, int32_t threads);
void recon_spread(const recon_state *st, workspace *ws, int32_t threads);
// The accurate mode's spreading leaves every grid row transformed; the
// transform then does the columns only.
void recon_transform(const recon_state *st, workspace *ws, int32_t threads);
// The extraction returns whether every pixel it wrote is finite.
bool recon_extract(const recon_state *st, const workspace *ws, float *const *T1,
                   float *const *T2, int32_t threads);
// The accurate mode's Phase 1: padded linear filtering, the window round the
// axis, its transform, and cyclic spreading with an interpolated kernel.
void recon_grid_accurate(const recon_state *st, workspace *ws, const float *const *G1,
                         const float *const *G2, int32_t threads);
// Its two halves: the filtered, windowed spectra of every angle, then their
// spreading on the grid.
void accurate_spectra(const recon_state *st, workspace *ws, const float *const *G1,
                      const float *const *G2, int32_t threads);
void accurate_spread(const recon_state *st, workspace *ws, int32_t threads);
// The instruction set the accurate spreading uses: the best the processor
// has (the default), or at most the one named, so that tests can hold each
// path's bits against the baseline one. Returns false, changing nothing,
// when the processor lacks it.
enum class spread_isa { best, baseline, avx2 };
bool set_accurate_spread_isa(spread_isa isa);
// Whether this processor can take the paths of `isa` (the baseline and the
// best it has always).
inline bool spread_isa_available(spread_isa isa) {
#if defined(__x86_64__) && defined(__GNUC__)
    return isa != spread_isa::avx2 || __builtin_cpu_supports("avx2");
#else
    return isa != spread_isa::avx2;
#endif
}
// Phase 1 as the legacy face knows it: spectra, then spreading.
void recon_grid(const recon_state *st, workspace *ws, const float *const *G1,
                const float *const *G2, int32_t threads);

// Checks the sinograms (finite values) and the slices (finite pixels).
int32_t check_sinogram(const recon_state *st, const float *const *G, int32_t which,
                       lumatra_error *err);
int32_t check_slices(const recon_state *st, const float *const *T1, const float *const *T2,
                     lumatra_error *err);

// One pair, whole: the four stages and the check of the result. The caller
// has checked the sinograms (check_sinogram), once.
int32_t recon_pair(const recon_state *st, workspace *ws, const float *const *G1,
                   const float *const *G2, float *const *T1, float *const *T2, int32_t threads,
                   lumatra_error *err);

// A volume: n_slices sinograms [n_slices][n_ang][n_det] into slices
// [n_slices][M0][M0], slices 2k and 2k+1 a pair. `input_checked`: the whole
// input passed check_volume before the call; else each pair is checked as it
// comes, so a failure may leave the slices of pairs done before it written
// (the left-over pairs of a partial round run first, the rest as workers come
// free).
struct volume_job {
    const float *sinograms = nullptr;
    float *slices = nullptr;
    int32_t n_slices = 0;
    bool input_checked = false;
    lumatra_progress_fn progress = nullptr;
    void *progress_user = nullptr;
    // lumatra_params.memory_limit: the workers' new arrays are checked
    // against the memory the process can have, unless negative.
    int64_t memory_limit = -1;
};
// The workers' arrays, kept between volumes of one state.
using workspace_pool = std::vector<std::unique_ptr<workspace>>;
// Every value of the stack finite, checked on `threads` threads.
int32_t check_volume(const recon_state *st, const float *sinograms, int32_t n_slices,
                     int32_t threads, lumatra_error *err);
// Every pair of the job on `threads` threads, with the same bits at any
// count; the pool grows to what the workers need.
int32_t recon_volume(const recon_state *st, workspace_pool *pool, int32_t threads,
                     const volume_job &job, lumatra_error *err);

// For the tests: whether the faithful spreading may use its AVX2 visit on
// processors that have it (the default), or must use the scalar one.
void allow_vector_spreading(bool allowed);

// The legacy face's module-wide state (for the tests).
const recon_state &legacy_state();

// The worker thread count for a request of `threads`: 0 = every usable core,
// the count the process may run on (cores.cpp); every face resolves through here.
int32_t resolve_threads(int32_t threads);
int32_t usable_cores();
// Its parts, for the tests: the tightest CPU quota (in CPUs, 0 for none) of
// the control groups named in a /proc/self/cgroup file under a cgroup mount,
// and the cores of an affinity count within such a quota.
double cgroup_cpu_quota(const char *proc_cgroup, const char *cgroup_root);
int32_t cores_within(int32_t affinity, double quota);

// FFTW planning is not thread-safe: every planner call goes through this.
void lock_planner();
void unlock_planner();
// Wisdom files, read and written under the planner's lock.
int32_t wisdom_import(const char *path, lumatra_error *err);
int32_t wisdom_export(const char *path, lumatra_error *err);

// The smallest multiple of 8 not below n whose prime factors are 2, 3, 5:
// sizes FFTW transforms fast, and column blocks of 8 divide them.
int64_t fast_length(int64_t n);

// ceil and floor of a value well inside the range of an int (grid
// positions lie within a kernel's width of 0 .. M), without a library call
// on processors that have no rounding instruction in the baseline.
inline int32_t ceil_i(float x) {
    const int32_t t = int32_t(x);
    return float(t) < x ? t + 1 : t;
}
inline int32_t floor_i(float x) {
    const int32_t t = int32_t(x);
    return float(t) > x ? t - 1 : t;
}

// Runs [first, last] of indices sorted and merged where they overlap or
// touch, into `out` (cleared first); `runs` is sorted in place.
inline void merge_runs(std::vector<std::pair<int32_t, int32_t>> *runs,
                       std::vector<std::pair<int32_t, int32_t>> *out) {
    std::sort(runs->begin(), runs->end());
    out->clear();
    for (const auto &r : *runs) {
        if (!out->empty() && r.first <= out->back().second + 1)
            out->back().second = std::max(out->back().second, r.second);
        else
            out->push_back(r);
    }
}

}  // namespace lumatra

#endif
