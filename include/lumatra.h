/*
 * Lumatra: direct Fourier reconstruction of parallel-beam slices by gridding.
 *
 * The reentrant interface. A plan is made once for a geometry (angles,
 * detector, region, kernel, filter, mode) and then reconstructs any number of
 * slices, on as many threads as it is given. Plans are independent: several
 * may exist and run at once, in different threads. In a forked child every
 * call works, on plans made before the fork too (each computing call runs
 * there on a thread of its own: the parent's OpenMP team is not copied),
 * except on a plan another thread was using at the fork, which stays busy
 * (LUMATRA_ERR_PLAN). Nothing here ends the
 * process or prints anything unless asked to: every failure is returned as a
 * status, with a message that names the parameter and its value.
 *
 * Compiles as C99 and as C++. Every integer at this interface has a fixed
 * width; sizes in bytes are 64-bit.
 *
 *     lumatra_params p;
 *     lumatra_params_default(&p);
 *     p.n_ang = 720; p.n_det = 1024; p.center = 511.5;
 *     lumatra_plan *plan;
 *     lumatra_error err;
 *     if (lumatra_plan_create(&p, &plan, &err) != LUMATRA_OK) {
 *         fprintf(stderr, "%s\n", err.message);
 *         return 1;
 *     }
 *     int32_t side = lumatra_plan_image_side(plan);
 *     ... sinograms: n_slices x n_ang x n_det floats; slices: n_slices x side x side ...
 *     if (lumatra_reconstruct(plan, sinograms, n_slices, slices, NULL, NULL, &err)
 *         != LUMATRA_OK)
 *         fprintf(stderr, "%s\n", err.message);
 *     lumatra_plan_destroy(plan);
 */
#ifndef LUMATRA_H
#define LUMATRA_H

#include <stdint.h>

#if defined(LUMATRA_BUILDING_LIBRARY)
#define LUMATRA_PUBLIC __attribute__((visibility("default")))
#else
#define LUMATRA_PUBLIC
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define LUMATRA_VERSION_MAJOR 1
#define LUMATRA_VERSION_MINOR 0
#define LUMATRA_VERSION_PATCH 0
/* major*10000 + minor*100 + patch */
#define LUMATRA_VERSION_NUMBER                                                  \
    (LUMATRA_VERSION_MAJOR * 10000 + LUMATRA_VERSION_MINOR * 100 + LUMATRA_VERSION_PATCH)

/* ---- status codes: every function that can fail returns one ---- */
#define LUMATRA_OK 0
#define LUMATRA_ERR_ARGUMENT 1   /* a parameter or argument outside what the engine can serve */
#define LUMATRA_ERR_DATA 2       /* the sinograms hold NaN or infinity */
#define LUMATRA_ERR_MEMORY 3     /* an allocation the machine could not give */
#define LUMATRA_ERR_FFT 4        /* FFTW made no plan */
#define LUMATRA_ERR_CANCELLED 5  /* the progress callback asked to stop */
#define LUMATRA_ERR_IO 6         /* a wisdom file could not be read or written */
#define LUMATRA_ERR_PLAN 7       /* a null, destroyed or never-made plan */

/* ---- reconstruction modes ---- */
/* Accurate: projections padded to at least twice their length so the
 * filtering is linear, filters built from the sampled spatial-domain ramp
 * (which gets the zero frequency right), the zero frequency and Nyquist
 * gridded, the kernel interpolated and deapodised by its own transform.
 * Densities without offset, slope within about 1%, RMSE at or below
 * filtered back-projection's (docs/accuracy.md). The default. */
#define LUMATRA_MODE_ACCURATE 0
/* Faithful: exactly the arithmetic of recon_init/do_recon, bit for bit. */
#define LUMATRA_MODE_FAITHFUL 1

/* ---- angle layouts (the values of the legacy `geom` code) ---- */
#define LUMATRA_ANGLES_LISTED 0  /* n_ang angles in `angles`, in `angle_unit` */
#define LUMATRA_ANGLES_180 1     /* n_ang equal steps over 180 degrees from 0 */
#define LUMATRA_ANGLES_360 2     /* n_ang equal steps over 360 degrees from 0 */

#define LUMATRA_DEGREES 0
#define LUMATRA_RADIANS 1

/* ---- image grids ---- */
/* The engine's own grid: side M0 (odd), pixel R*n_det/M0 elements, the
 * rotation axis on the centre pixel (M0-1)/2 (docs/geometry.md). */
#define LUMATRA_GRID_NATIVE 0
/* The grid of other toolkits: image_size x image_size pixels of one detector
 * element (default image_size = n_det), the rotation axis on pixel
 * (image_size/2, image_size/2) (docs/geometry.md). The accurate mode's default. */
#define LUMATRA_GRID_CONVENTIONAL 1

/* ---- FFT planning rigour ---- */
#define LUMATRA_PLAN_MEASURE 0   /* FFTW_MEASURE; the default */
#define LUMATRA_PLAN_ESTIMATE 1  /* FFTW_ESTIMATE: no timing, for quick jobs */
#define LUMATRA_PLAN_PATIENT 2   /* FFTW_PATIENT: slow to plan, for wisdom files */

/* Every knob of a reconstruction. Fill it with lumatra_params_default and
 * change only what differs; fields added later go at the end, and
 * `struct_size` tells the library which ones a caller knows. */
typedef struct lumatra_params {
    uint32_t struct_size; /* sizeof(lumatra_params), set by lumatra_params_default */

    int32_t mode;       /* LUMATRA_MODE_ACCURATE (default) or LUMATRA_MODE_FAITHFUL */

    /* Acquisition. */
    int32_t n_ang;      /* projection angles: rows of each sinogram (no default) */
    int32_t n_det;      /* detector elements: floats per sinogram row (no default) */
    int32_t angle_layout;   /* LUMATRA_ANGLES_*, default LUMATRA_ANGLES_180 */
    int32_t angle_unit;     /* LUMATRA_DEGREES (default) or LUMATRA_RADIANS, for listed angles */
    const double *angles;   /* n_ang listed angles, read during lumatra_plan_create only */
    double center;      /* rotation axis in detector elements from element 0;
                           NaN (the default): floor(n_det/2), where other
                           toolkits put it */

    /* Region and grid. */
    double sampl;       /* oversampling of the Fourier grid; 0 (default) = the
                           mode's default (1.5 accurate, 1.25 faithful) */
    double R;           /* region diameter in detector lengths, default 1 (native grid) */
    double max_pixel_size; /* MaxPixSiz, default 1 (native grid) */
    double X0, Y0;      /* centre shift, units of half the padded length
                           (native grid only) */
    int32_t image_grid; /* LUMATRA_GRID_*; -1 (default) = the mode's own: CONVENTIONAL
                           for the accurate mode, NATIVE for the faithful mode
                           (the only grid it has) */
    int32_t image_size; /* side N of the conventional grid; 0 = n_det */

    /* Kernel and filter. */
    double kernel_c;    /* PSWF bandwidth: 4, 4.2, 5, 6 or 7 (width 2*C*sampl/pi cells);
                           0 = the mode's default: 6 in the faithful mode; in the
                           accurate mode a prolate kernel designed for the grid's
                           oversampling (5 cells wide at 1.5, docs/accuracy.md) */
    int32_t ltbl;       /* intervals of the kernel lookup table, default 512 */
    char filter[16];    /* a name of the filter catalogue (lumatra_filter_info):
                           both modes: "shlo"/"shepp"/"shepp-logan", "hann", "hamm"/"hamming",
                           "ramp"/"ramlak"; the accurate mode only: "sinc2" (ramp
                           x sinc^2, its default), "butterworth" (as sharp as
                           filtered back-projection, with less noise),
                           "pixelmean" (each pixel the slice's mean over its
                           square, from the detector's spectrum continued to
                           0.8 cycles per element: below filtered
                           back-projection's error and noise; 1.4-1.8 times
                           sinc2's time) and "cosine". In the accurate
                           mode each is the sampled spatial ramp times that
                           window. "" (default) = the mode's default
                           (lumatra_filter_default: "sinc2" accurate, "shlo"
                           faithful). A name the mode lacks is an error here. */

    /* Execution. */
    int32_t threads;    /* worker threads; 0 = every usable core (default; see
                           lumatra_usable_cores) */
    int32_t planning;   /* LUMATRA_PLAN_*, default MEASURE */
    const char *wisdom_path; /* FFTW wisdom read before and written after planning;
                                NULL = the environment variable LUMATRA_WISDOM, if set */
    int32_t check_finite;    /* NaN and infinity in sinograms are always refused. Nonzero
                                (default): the whole input is checked before anything
                                is written; 0: each pair as it comes, so a failure
                                may leave the slices of pairs done before it
                                written (pairs run in no fixed order) */
    int64_t memory_limit;    /* Memory asked for before it is taken. 0 (default): a plan
                                (itself and one worker) and each reconstruction call (its
                                workers' new arrays) are refused with LUMATRA_ERR_MEMORY
                                when they need more than the process can have: the least
                                of MemAvailable, its cgroup memory limits less their
                                usage, and RLIMIT_AS / RLIMIT_DATA less what is mapped.
                                Positive: also when they need more than this many bytes
                                (a share the caller sets aside). -1: no check. Under
                                RLIMIT_AS / RLIMIT_DATA every computing call, at any
                                memory_limit, also counts the stacks of the threads it
                                would newly start (a thread the OpenMP runtime cannot
                                start would end the process) and is refused with
                                LUMATRA_ERR_MEMORY naming them when they do not fit. */
} lumatra_params;

/* ---- the table of options ----
 * Every field of lumatra_params, once, in the record's order: its name, type
 * and place; what lumatra_params_default writes; the value each mode takes
 * when the field is left at that default; the range the engine accepts
 * (NaN: none); the names the other faces give it ("" where a face has none:
 * the Python keyword, the `lumatra` tool's flag, the IDL keyword) and one
 * line of doc. The faces build their keywords, flags, checks and the caller's
 * names in messages from it. lumatra_option_at: row `index` (0 ..
 * lumatra_option_count()-1), NULL outside; rows live as long as the library. */
#define LUMATRA_OPTION_INT32 0
#define LUMATRA_OPTION_INT64 1
#define LUMATRA_OPTION_DOUBLE 2
#define LUMATRA_OPTION_TEXT 3    /* a char array */
#define LUMATRA_OPTION_ADDRESS 4 /* a pointer; the defaults are NULL */
typedef struct lumatra_option {
    const char *field;
    int32_t type;            /* LUMATRA_OPTION_* */
    uint32_t offset;         /* offsetof(lumatra_params, field) */
    uint32_t size;           /* sizeof the field */
    double record_default;   /* what lumatra_params_default writes */
    double accurate, faithful; /* what each mode takes for the record default */
    double low, high;        /* accepted range, both ends included */
    const char *python, *flag, *idl;
    const char *doc;
} lumatra_option;
LUMATRA_PUBLIC int32_t lumatra_option_count(void);
LUMATRA_PUBLIC const lumatra_option *lumatra_option_at(int32_t index);

/* A failure's code and its text. Any function taking a lumatra_error * may be
 * given NULL when the caller does not want the text. */
typedef struct lumatra_error {
    int32_t code;
    char message[512];
} lumatra_error;

/* Called after each finished pair of slices (never concurrently, possibly
 * from a worker thread) with the slices done so far and the total. A nonzero return
 * asks the engine to stop: the call then returns LUMATRA_ERR_CANCELLED, the
 * slices not yet written are left as they were, and the plan stays usable. */
typedef int32_t (*lumatra_progress_fn)(void *user, int32_t done, int32_t total);

/* What a plan is and costs. */
typedef struct lumatra_plan_info {
    int32_t image_side; /* slices are image_side x image_side floats */
    int32_t grid_side;  /* M, the Fourier grid's side */
    int32_t padded_length; /* length of the projection transforms */
    int32_t threads;    /* worker threads the plan uses */
    double sampl;       /* oversampling actually used */
    double pixel_size;  /* in detector elements */
    double kernel_width; /* L, in grid cells */
    int64_t plan_bytes;       /* memory held by the plan itself (tables, FFT plans) */
    int64_t per_thread_bytes; /* working memory of each worker during a reconstruction */
    int64_t reconstruct_bytes; /* the most a reconstruction call adds to plan_bytes */
    double center;      /* the rotation axis the plan uses, in detector elements
                           from element 0: the default (NaN) resolved, as the
                           engine holds it (single precision) */
} lumatra_plan_info;

typedef struct lumatra_plan lumatra_plan;

/* Version of the library as loaded: LUMATRA_VERSION_NUMBER of its build, and
 * the same as text ("1.0.0"). */
LUMATRA_PUBLIC uint32_t lumatra_version(void);
LUMATRA_PUBLIC const char *lumatra_version_string(void);

/* The defaults (see the fields). Call before setting fields. */
LUMATRA_PUBLIC void lumatra_params_default(lumatra_params *params);

/* Checks the parameters and derives the geometry without allocating anything
 * large; fills *info (may be NULL) with what a plan would be and cost. */
LUMATRA_PUBLIC int32_t lumatra_plan_estimate(const lumatra_params *params,
                                             lumatra_plan_info *info, lumatra_error *err);

/* Makes a plan: tables, FFT plans on the plan's own arrays. On failure *plan
 * is NULL. */
LUMATRA_PUBLIC int32_t lumatra_plan_create(const lumatra_params *params, lumatra_plan **plan,
                                           lumatra_error *err);

/* Releases a plan and everything it holds; a reconstruction still running
 * on it in another thread is waited for. NULL, and a plan already destroyed,
 * are ignored. */
LUMATRA_PUBLIC void lumatra_plan_destroy(lumatra_plan *plan);

/* The slices' side, or -1 for a null or destroyed plan. */
LUMATRA_PUBLIC int32_t lumatra_plan_image_side(const lumatra_plan *plan);
LUMATRA_PUBLIC int32_t lumatra_plan_get_info(const lumatra_plan *plan, lumatra_plan_info *info,
                                             lumatra_error *err);

/* Reconstructs n_slices slices from one contiguous array of sinograms,
 * [n_slices][n_ang][n_det] floats, into [n_slices][side][side] floats, in
 * input order. The engine pairs slices 2k and 2k+1 of the call (an odd
 * n_slices leaves the last one alone); a slice's bits depend on its partner,
 * so calls on chunks of an even size give the same bits as one call on the
 * whole volume. Bit-identical results at any thread count. `progress` may be
 * NULL. A plan runs one call at a time (a second concurrent call on the same
 * plan fails with LUMATRA_ERR_PLAN); different plans run at once. The plan
 * keeps its workers' grids for the next call until it is destroyed. */
LUMATRA_PUBLIC int32_t lumatra_reconstruct(lumatra_plan *plan, const float *sinograms,
                                           int32_t n_slices, float *slices,
                                           lumatra_progress_fn progress, void *progress_user,
                                           lumatra_error *err);

/* As lumatra_reconstruct, slice k with its rotation axis axis_shifts[k]
 * elements from the plan's center (|shift| <= 0.5; accurate mode only): the
 * slice a plan at that center gives, to float rounding inside the circle
 * the detector sees (the square's corners, which hold the filtering's
 * wrapped tails about the plan's window, within about 3e-4 of the peak).
 * The samples' places are moved in the spectra: exact for every filter,
 * also for those that continue the detector's spectrum above its Nyquist
 * frequency, which a sinogram moved by a fraction of an element loses. A
 * tilted axis, or the axis search's candidates, in one plan. */
LUMATRA_PUBLIC int32_t lumatra_reconstruct_shifted(lumatra_plan *plan, const float *sinograms,
                                                   int32_t n_slices, const double *axis_shifts,
                                                   float *slices, lumatra_progress_fn progress,
                                                   void *progress_user, lumatra_error *err);

/* One pair given as row pointers: sino1/sino2 are n_ang rows of n_det floats,
 * image1/image2 side rows of side floats. sino2 and image2 may both be NULL
 * for a single slice. */
LUMATRA_PUBLIC int32_t lumatra_reconstruct_pair(lumatra_plan *plan, const float *const *sino1,
                                                const float *const *sino2,
                                                float *const *image1, float *const *image2,
                                                lumatra_error *err);

/* FFTW wisdom, shared by every plan in the process: read from / written to a
 * file (written to a temporary name and renamed, so a reader never sees half
 * of one). */
LUMATRA_PUBLIC int32_t lumatra_wisdom_import(const char *path, lumatra_error *err);
LUMATRA_PUBLIC int32_t lumatra_wisdom_export(const char *path, lumatra_error *err);
/* Forgets the process's wisdom (plans already made are not touched). With
 * wisdom held, FFTW takes it for estimated plans too; a caller that wants an
 * estimated plan to be the one any fresh process makes exports the wisdom,
 * forgets it, plans, and imports it again. */
LUMATRA_PUBLIC void lumatra_wisdom_forget(void);

/* The filter catalogue, the one list every face offers. Entry `index`
 * (0 .. lumatra_filter_count()-1): its name, the name of the filter it is
 * another name for (its own name when it is no alias), and the modes that
 * offer it (LUMATRA_FILTER_* bits). Any out pointer may be NULL; the strings
 * live as long as the library. Returns LUMATRA_ERR_ARGUMENT for an index
 * outside the catalogue. lumatra_filter_default: the name "" stands for in
 * `mode` (NULL for an unknown mode). */
#define LUMATRA_FILTER_ACCURATE (1 << LUMATRA_MODE_ACCURATE)
#define LUMATRA_FILTER_FAITHFUL (1 << LUMATRA_MODE_FAITHFUL)
LUMATRA_PUBLIC int32_t lumatra_filter_count(void);
LUMATRA_PUBLIC int32_t lumatra_filter_info(int32_t index, const char **name,
                                           const char **alias_of, int32_t *modes);
LUMATRA_PUBLIC const char *lumatra_filter_default(int32_t mode);

/* The processors "every core" (threads = 0, LUMATRA_THREADS=0) means: those
 * of the process's affinity mask (taskset, a batch system's allocation),
 * bounded by its cgroup's CPU quota when one is set (cgroup v2 cpu.max, v1
 * cpu.cfs_quota_us / cpu.cfs_period_us, rounded up), at least 1. */
LUMATRA_PUBLIC int32_t lumatra_usable_cores(void);

/* The memory, in bytes, this process can still have, as the library's own
 * checks (memory_limit 0) see it: the least of MemAvailable, every cgroup
 * memory limit above the process (v2 memory.max, v1
 * memory.limit_in_bytes) less that group's usage, and RLIMIT_AS /
 * RLIMIT_DATA less what is mapped; 0 when one of them is used up, and
 * +infinity (HUGE_VAL) when nothing bounds it. `source` (may be NULL)
 * receives which of them, in words, within source_len bytes. */
LUMATRA_PUBLIC double lumatra_memory_room(char *source, int32_t source_len);

/* A short text for a status code. */
LUMATRA_PUBLIC const char *lumatra_status_text(int32_t code);

/* For IDL's CALL_EXTERNAL (argc/argv of argument addresses, as
 * idl/lumatra_recon.pro passes them; src/idl_volume.cpp lists them): the
 * side of the slices of a parameter set, and a whole stack of slices on any
 * number of threads. Both return a status and write a message into the
 * host's buffer instead of ending the session. */
LUMATRA_PUBLIC int32_t lumatra_image_size_IDL(int32_t argc, char *argv[]);
LUMATRA_PUBLIC int32_t lumatra_recon_IDL(int32_t argc, char *argv[]);

/* ---- Projection ----
 * The forward projection of slices on the plan's geometry, and its exact
 * adjoint, for accurate-mode plans on the conventional grid. Slices are
 * [n_slices][side][side] floats (side = lumatra_plan_image_side), sinograms
 * [n_slices][n_ang][n_det], angles and axis the plan's: the projection of
 * slice pixel values (densities) gives line integrals in (density x element
 * widths), which the plan reconstructs back into the slice. Slices 2k and
 * 2k+1 are projected together as one complex problem; each result depends
 * only on its own input (to float rounding). Both run on the plan's
 * threads with the same bits at any count, check their whole input (NaN
 * and infinity are refused with LUMATRA_ERR_DATA) before writing anything,
 * refuse finite input whose result overflows single precision
 * (LUMATRA_ERR_DATA naming the first such pair; the output then holds no
 * result), and, like a reconstruction, run one call at a time on a plan. The first
 * call makes the projector's tables and FFT plans (kept until the plan is
 * destroyed). */
LUMATRA_PUBLIC int32_t lumatra_project(lumatra_plan *plan, const float *slices, int32_t n_slices,
                                       float *sinograms, lumatra_error *err);
/* The transpose of lumatra_project: <project(x), y> = <x, backproject(y)>.
 * An unfiltered back-projection, summed over the angles without a weight. */
LUMATRA_PUBLIC int32_t lumatra_backproject(lumatra_plan *plan, const float *sinograms,
                                           int32_t n_slices, float *slices, lumatra_error *err);

/* One step of total-variation regularisation for iterative reconstruction
 * (the primal-dual method of Chambolle and Pock) on n_slices slices of the
 * plan's side, each array [n_slices][side][side]: the duals (qx, qy) of the
 * slices' forward differences along the columns and the rows take
 * sigma * gradient(xbar) and are projected pixel by pixel onto
 * |q| <= mu[slice]; then x_new = x - tau * (grad_data - div q), set to 0
 * below 0 when `nonnegative`, and xbar = 2 x_new - x. grad_data is the data
 * term's gradient (a back-projection), given by the caller. In place, the
 * slices shared out among the plan's threads, the same bits at any count.
 * A step whose x or xbar is not finite afterwards (values too large for
 * single precision, or input that was not finite) returns LUMATRA_ERR_DATA
 * naming the first such slice; the arrays then hold no usable state. */
LUMATRA_PUBLIC int32_t lumatra_tv_step(lumatra_plan *plan, int32_t n_slices, float *x,
                                       float *xbar, float *qx, float *qy,
                                       const float *grad_data, const float *mu, float sigma,
                                       float tau, int32_t nonnegative, lumatra_error *err);

/* One whole iteration of that method for min 1/2 |A x - data|^2 + mu TV(x),
 * A = scale * projection, on n_slices slices pair by pair, in place: the
 * data term's dual (sinograms [n_slices][n_ang][n_det]) becomes
 * (dual + sigma (scale project(xbar) - data)) / (1 + sigma), and then
 * lumatra_tv_step runs with grad_data = scale backproject(dual). The same
 * bits as those calls one after another (1/(1 + sigma) taken in double and
 * rounded), without their copies: each pair's stages run while its arrays
 * are in cache. The arrays are the iteration's state, not scanned for NaN;
 * the plan's threads, the same bits at any count. */
LUMATRA_PUBLIC int32_t lumatra_tv_iterate(lumatra_plan *plan, int32_t n_slices,
                                          const float *data, float *dual, float *x, float *xbar,
                                          float *qx, float *qy, const float *mu, float scale,
                                          float sigma, float tau, int32_t nonnegative,
                                          lumatra_error *err);


/* ---- Live reconstruction ----
 * A stream shows a few slices of a scan while its projections arrive:
 * gridding adds each projection's filtered spectrum to the Fourier grid on
 * its own, so every projection is taken in as it comes and a snapshot costs
 * the grid's transform. A stream is made from a plan (its detector, axis,
 * filter, mode and threads; its angles are not used: each projection brings
 * its own) and the detector rows to show.
 *
 * Each projection held is weighted by the share of the half-turn it covers
 * among those received: half the angular distance to its neighbours, each
 * direction and its opposite taken as one line set. With every projection of
 * an evenly sampled scan the weight is the plan's pi/n_ang, and the snapshot
 * is the plan's reconstruction of the same rows (to float rounding); with
 * gaps the projections round a gap cover it, instead of the slice fading.
 *
 * One producer thread (lumatra_stream_add) and one reader thread (the other
 * calls) may use a stream at once: adding copies the rows and returns; the
 * reader's next snapshot takes in everything added before it started. */
typedef struct lumatra_stream lumatra_stream;

/* Which projections a stream holds. */
#define LUMATRA_STREAM_KEEP_ALL 0 /* every projection received */
/* A continuously rotating scan: only the last 180 degrees of angle (the
 * newest projection's angle and the 180 degrees before it, exclusive); the
 * older ones leave the grid, and one arriving older than that is refused
 * (counted as late). Angles are then the rotation's unwrapped angle. */
#define LUMATRA_STREAM_LAST_180 1

typedef struct lumatra_stream_status {
    int64_t added;     /* projections accepted by lumatra_stream_add */
    int64_t replaced;  /* of those, replacing one held at the same angle (mod 360) */
    int64_t left;      /* projections that left the 180-degree window */
    int64_t late;      /* projections refused for lying before the window */
    int64_t version;   /* changes whenever what a snapshot would show changes */
    int32_t held;      /* projections the slices are made of */
    int32_t pending;   /* changes not yet in the grid (the next snapshot takes them in) */
    double newest;     /* angle of the newest projection (degrees; NaN before any) */
    double largest_gap; /* the widest angular gap between held projections, in
                           degrees on the half-turn (180 with none) */
} lumatra_stream_status;

/* Makes a stream of n_rows slices, of the detector rows listed in `rows`
 * (any values; they label the slices, which come in the order given).
 * `window` is LUMATRA_STREAM_KEEP_ALL or LUMATRA_STREAM_LAST_180. The plan
 * may be destroyed afterwards: the stream keeps its own tables and FFT plans
 * (made with the plan's planning rigour). Each pair of rows (1st and 2nd, 3rd
 * and 4th, ...) holds a Fourier grid of the plan's grid side. */
LUMATRA_PUBLIC int32_t lumatra_stream_create(const lumatra_plan *plan, int32_t n_rows,
                                             const int32_t *rows, int32_t window,
                                             lumatra_stream **stream, lumatra_error *err);
/* Adds n projections: angles_deg[n] (degrees, any order, any value) and
 * data [n][n_rows][n_det] floats, the shown rows of each projection in the
 * stream's order (already corrected: line integrals, like a sinogram's rows).
 * n_rows says how many rows each projection of `data` has: it must be the
 * stream's (a block made before a lumatra_stream_set_rows in the reader's
 * thread is refused, never read past its end).
 * A projection at the angle (mod 360, to a micro-degree) of one held replaces
 * it. The whole block is checked before any of it is taken (non-finite
 * angles: LUMATRA_ERR_ARGUMENT; non-finite data: LUMATRA_ERR_DATA). After
 * lumatra_stream_end: LUMATRA_ERR_ARGUMENT. */
LUMATRA_PUBLIC int32_t lumatra_stream_add(lumatra_stream *stream, int32_t n,
                                          const double *angles_deg, const float *data,
                                          int32_t n_rows, lumatra_error *err);
/* The current slices, [n_rows][side][side] floats (side =
 * lumatra_plan_image_side of the plan), after taking in every change
 * pending; `status` (may be NULL) as of those slices. Before any projection:
 * zeros. */
LUMATRA_PUBLIC int32_t lumatra_stream_snapshot(lumatra_stream *stream, float *slices,
                                               lumatra_stream_status *status,
                                               lumatra_error *err);
/* The counters now, without taking anything in. */
LUMATRA_PUBLIC int32_t lumatra_stream_get_status(lumatra_stream *stream,
                                                 lumatra_stream_status *status,
                                                 lumatra_error *err);
/* Moves the rotation axis (as lumatra_params.center; NaN: floor(n_det/2)):
 * every projection held is gridded again about the new axis at the next
 * snapshot. A value the plan would refuse is refused, changing nothing. */
LUMATRA_PUBLIC int32_t lumatra_stream_set_center(lumatra_stream *stream, double center,
                                                 lumatra_error *err);
/* Shows other rows. The stream keeps only the rows it shows, so the
 * projections held are dropped (the counters stay): add them again, with
 * the new rows' data, to see them (an angle already held replaces). */
LUMATRA_PUBLIC int32_t lumatra_stream_set_rows(lumatra_stream *stream, int32_t n_rows,
                                               const int32_t *rows, lumatra_error *err);
/* No more projections: later adds are refused; snapshots still work. */
LUMATRA_PUBLIC int32_t lumatra_stream_end(lumatra_stream *stream, lumatra_error *err);
/* Frees the stream, waiting for a call running on it in another thread.
 * NULL and a stream already destroyed are ignored. */
LUMATRA_PUBLIC void lumatra_stream_destroy(lumatra_stream *stream);

/* ---- Corrections: from detector counts to sinograms ----
 * Flat and dark field, the invalid values, -ln and the transpose from
 * projections (angle by angle) to sinograms (row by row) in one threaded
 * pass over the data: each detector line is read once, corrected while it
 * is in cache and written to its place in the output. Line by line the
 * arithmetic is the same whichever thread does it, so the result does not
 * depend on the thread count. */
#define LUMATRA_TYPE_FLOAT32 0
#define LUMATRA_TYPE_FLOAT64 1
#define LUMATRA_TYPE_UINT8 2
#define LUMATRA_TYPE_UINT16 3
#define LUMATRA_TYPE_INT16 4
#define LUMATRA_TYPE_UINT32 5
#define LUMATRA_TYPE_INT32 6

#define LUMATRA_INVALID_KEEP 0   /* left as they come out */
#define LUMATRA_INVALID_REPAIR 1 /* linear interpolation from the nearest valid values of the line */
#define LUMATRA_INVALID_CLIP 2   /* set to `floor` */

#define LUMATRA_LAYOUT_PROJECTIONS 0 /* output [n_angles][n_rows][n_columns] */
#define LUMATRA_LAYOUT_SINOGRAMS 1   /* output [n_rows][n_angles][n_columns] */

typedef struct lumatra_corrections {
    uint32_t struct_size; /* sizeof(lumatra_corrections), set by lumatra_corrections_default */
    int32_t n_angles, n_rows, n_columns;
    int32_t input_type;    /* LUMATRA_TYPE_*, default FLOAT32 */
    const void *projections; /* the counts (or transmissions, without flats) */
    /* Element (a, r, c) of the input is at projections + a*angle_stride +
     * r*row_stride + c, in elements of input_type (the columns contiguous);
     * 0 = packed [n_angles][n_rows][n_columns]. */
    int64_t angle_stride, row_stride;
    /* n_flats flat frames [n_flats][n_rows][n_columns], taken at projection
     * numbers flat_positions (increasing; may be NULL for one flat): each
     * projection is divided by the flat interpolated linearly between the
     * two it lies between (the first or last alone outside them). NULL
     * flats: the input is already transmissions. */
    const float *flats;
    int32_t n_flats;
    const double *flat_positions;
    const float *dark;     /* [n_rows][n_columns], subtracted from data and flats; NULL: none */
    /* A transmission is invalid when it is not above `floor` or not finite
     * (a dead element gives 0/0). */
    int32_t invalid;       /* LUMATRA_INVALID_*, default REPAIR */
    float floor;           /* default 1e-5; positive */
    float fallback;        /* a line without one valid value takes this (default: NaN = floor) */
    int32_t minus_log;     /* nonzero (default): -ln of the result */
    int32_t output_layout; /* LUMATRA_LAYOUT_*, default SINOGRAMS */
    int32_t threads;       /* 0 = every usable core (default) */
} lumatra_corrections;

LUMATRA_PUBLIC void lumatra_corrections_default(lumatra_corrections *c);

/* Corrects the whole input into `out` (n_angles x n_rows x n_columns
 * floats in output_layout; it may be the input itself for float32 input in
 * the packed projection layout, in place). *invalid_count (may be NULL)
 * receives the number of invalid values repaired or clipped (or found, for
 * LUMATRA_INVALID_KEEP). Arguments are checked before anything is written. */
LUMATRA_PUBLIC int32_t lumatra_correct(const lumatra_corrections *c, float *out,
                                       int64_t *invalid_count, lumatra_error *err);

#ifdef __cplusplus
}
#endif

#endif /* LUMATRA_H */
