// The legacy face of grid.h: recon_init/do_recon/recon_free on one
// module-wide state, the kernel look-up get_pswf, the unit-offset FFT
// adapter four1/fourn, and the entry points for IDL's CALL_EXTERNAL.
//
// This is the one place where bad input ends the process: pending standard
// output first (so diagnostics keep their order), then the message on
// standard error, then exit status 2. Everything below it returns errors.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boundary.h"
#include "catalogues.h"
#include "cores.h"
#include "fft_cache.h"
#include "fft_plans.h"
#include "legacy_face.h"
#include "pair.h"
#include "setup.h"
#include "status.h"
#include "workspace.h"

namespace lumatra {

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char *fmt, ...) {
    std::fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::exit(2);
}

[[noreturn]] void fatal(const lumatra_error &err) {
    const std::size_t n = std::strlen(err.message);
    fatal("%s%s", err.message, n > 0 && err.message[n - 1] == '\n' ? "" : "\n");
}

// The module-wide state, and what outlives a recon_free: the FFT plans of the
// latest sizes (re-planned only when a size changes) and the grid and
// spectra, reused by the next set-up of the same sizes.
recon_state module_state;
fft_plans module_plans;
workspace module_workspace;
int32_t module_threads = 1;
bool wisdom_read = false;

// Worker threads for the legacy face: LUMATRA_THREADS, else one, so that jobs
// that already run one process per core do not oversubscribe.
int32_t threads_from_environment() {
    const char *s = std::getenv("LUMATRA_THREADS");
    if (!s || !*s) return 1;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(s, &end, 10);
    if (errno || *end || n < 0 || n > 4096)
        fatal("recon_init: LUMATRA_THREADS must be a whole number from 0 (every core) to 4096 "
              "(got \"%s\").\n",
              s);
    return resolve_threads(int32_t(n));
}

const char *wisdom_path() {
    const char *s = std::getenv("LUMATRA_WISDOM");
    return s && *s ? s : nullptr;
}

// Plans made as the adapter made them, measured, with its lines printed when
// a size changes; shared with other processes through LUMATRA_WISDOM, which
// is read once per process and written back after every planning.
template <typename Make>
void replan(Make make) {
    const char *wisdom = wisdom_path();
    lumatra_error err{};
    if (wisdom && !wisdom_read) {
        if (wisdom_import(wisdom, &err)) fatal(err);
        wisdom_read = true;
    }
    if (make(&err)) fatal(err);
    if (wisdom && wisdom_export(wisdom, &err)) fatal(err);
}

void ensure_projection_plan(int32_t pdim) {
    if (module_plans.projection && module_plans.pdim == pdim) return;
    std::printf("fft_test1f: creating plans, n=%d, n_prev=%d\n", pdim, module_plans.pdim);
    replan([pdim](lumatra_error *err) {
        return make_projection_plan(&module_plans, pdim, FFTW_MEASURE, err);
    });
}

void ensure_grid_plans(int32_t M) {
    if (module_plans.grid_rows && module_plans.M == M) return;
    std::printf("fft_test2f: creating plans, nx=%d, ny=%d, nx_prev=%d, ny_prev=%d\n", M, M,
                module_plans.M, module_plans.M);
    replan([M](lumatra_error *err) { return make_grid_plans(&module_plans, M, FFTW_MEASURE, err); });
}

void dump_records(const grid_struct *GP, const sg_struct *SGP) {
    // The angle at index 100 exists only for listed angles beyond 100 entries.
    const double angle100 =
        (SGP->geom == 0 && SGP->n_ang > 100 && SGP->angles) ? double(SGP->angles[100]) : NAN;
    char fname[sizeof GP->fname + 1];
    std::memcpy(fname, GP->fname, sizeof GP->fname);
    fname[sizeof GP->fname] = '\0';
    std::printf(
        "recon_init: \nSGP->n_ang=%d\nSGP->n_det=%d\nSGP->geom=%d\nSGP->angles[100]=%f\n"
        "SGP->center=%f\nGP->sampl=%f\nGP->MaxPixSiz=%f\nGP->R=%f\nGP->X0=%f\nGP->Y0=%f\n"
        "GP->fname=%s\nGP->ltbl=%ld\n",
        SGP->n_ang, SGP->n_det, SGP->geom, angle100, double(SGP->center), double(GP->sampl),
        double(GP->MaxPixSiz), double(GP->R), double(GP->X0), double(GP->Y0), fname,
        (long)GP->ltbl);
}

// The binding's own records; fname stays empty.
sg_struct SGP;
grid_struct GP;

template <typename T>
T arg(char *argv[], int i) {
    return *reinterpret_cast<T *>(argv[i]);
}

// Row pointers over a flat host array of rows of `width` floats.
float **row_pointers(float *base, int32_t rows, int32_t width) {
    const int32_t n = rows > 0 ? rows : 1;  // row pointer 0 is always set
    auto **p = static_cast<float **>(std::malloc(sizeof(float *) * std::size_t(n)));
    if (!p) fatal("do_recon_IDL: cannot allocate %ld row pointers.\n", (long)n);
    for (int32_t i = 0; i < n; i++) p[i] = base + std::ptrdiff_t(i) * width;
    return p;
}

}  // namespace

// For the tests: the legacy face's state.
const recon_state &legacy_state() { return module_state; }

namespace {

// The records' names for the engine's parameters, and the prefix of every
// set-up message: callers of recon_init read about the fields they filled.
parameter_names record_names() {
    parameter_names w;
    w.prefix = "recon_init: ";
    w.angle_layout = "geom";
    w.center = "SGP->center";
    w.X0 = "GP->X0";
    w.Y0 = "GP->Y0";
    w.R = "GP->R";
    w.sampl = "GP->sampl";
    w.max_pixel_size = "GP->MaxPixSiz";
    w.max_pixel_size_in_formula = "MaxPixSiz";
    w.ltbl = "GP->ltbl";
    w.filter = "GP->filter";
    w.kernel = "GP->pswf";
    w.kernel_c = "the kernel's C";
    w.kernel_record = "the kernel record";
    return w;
}
const parameter_names legacy_names = record_names();

// The records' own refusal of an angle layout, kept word for word.
const char *const kBadGeometry = "Illegal value for angle geometry indicator.\n";
bool bad_geometry(const sg_struct *SGP) { return SGP->geom < 0 || SGP->geom > 2; }

}  // namespace

engine_request request_from_records(const grid_struct *GP, const sg_struct *SGP) {
    engine_request rq;
    rq.mode = LUMATRA_MODE_FAITHFUL;
    rq.n_ang = SGP->n_ang;
    rq.n_det = SGP->n_det;
    rq.geom = SGP->geom;
    rq.angles_deg = SGP->angles;
    rq.center = SGP->center;
    rq.sampl = GP->sampl;
    rq.R = GP->R;
    rq.MaxPixSiz = GP->MaxPixSiz;
    rq.X0 = GP->X0;
    rq.Y0 = GP->Y0;
    rq.pswf = GP->pswf;
    rq.filter = GP->filter;
    rq.ltbl = GP->ltbl;
    rq.names = &legacy_names;
    return rq;
}

const char *derive_geometry(const grid_struct *GP, const sg_struct *SGP, grid_geometry *g,
                            char *msg, std::size_t len) {
    if (bad_geometry(SGP)) {
        std::snprintf(msg, len, "%s", kBadGeometry);
        return msg;
    }
    return derive_geometry(request_from_records(GP, SGP), g, msg, len);
}

}  // namespace lumatra

extern "C" {

void recon_init(grid_struct *GP, sg_struct *SGP, int32_t *imgsiz) {
    using namespace lumatra;
    if (!GP || !SGP) fatal("recon_init: a parameter record is missing.\n");
    if (verbose) dump_records(GP, SGP);
    module_threads = threads_from_environment();
    if (bad_geometry(SGP)) fatal("%s", kBadGeometry);
    if (verbose) {
        // The filter table's line of the diagnostics, for a geometry the
        // set-up will go on to build the table for.
        grid_geometry g;
        char msg[512];
        if (!derive_geometry(GP, SGP, &g, msg, sizeof msg))
            std::printf("filphase_su, pd=%ld, center=%f, pf=%p\n", (long)g.pdim,
                        double(SGP->center), reinterpret_cast<void *>(GP->filter));
    }
    lumatra_error err{};
    if (recon_setup(&module_state, request_from_records(GP, SGP), &err)) fatal(err);
    GP->sampl = module_state.geo.sampl;
    // The grid of the previous set-up is kept when the sizes agree.
    if (prepare_workspace(&module_workspace, module_state.geo, module_threads, &err)) {
        std::fprintf(stderr, "malloc error in malloc_matrix_c for %ld row with %ld columns.\n",
                     (long)module_state.geo.M, (long)module_state.geo.M);
        recon_release(&module_state);
        fatal("recon_init: not enough memory for the reconstruction arrays.\n");
    }
    if (imgsiz) *imgsiz = module_state.geo.M0;
}

void do_recon(float **G1, float **G2, float ***S1, float ***S2) {
    using namespace lumatra;
    recon_state *st = &module_state;
    if (!st->ready) fatal("do_recon: no reconstruction is set up (call recon_init first).\n");
    const grid_geometry &g = st->geo;
    if (verbose)
        std::printf("do_recon(): M0=%ld M= %ld pdim=%ld L=%f scale=%f\n", (long)g.M0, (long)g.M,
                    (long)g.pdim, double(g.L), double(g.scale));
    lumatra_error err{};
    if (check_sinogram(st, G1, 1, &err) || check_sinogram(st, G2, 2, &err))
        fatal("do_recon: %s.\n", err.message);
    // In a forked child the stages run on a thread of their own (boundary.h).
    run_fork_safe([&] {
        if (verbose) std::puts("Start Phase 1");
        ensure_projection_plan(g.pdim);
        st->fft = &module_plans;
        recon_grid(st, &module_workspace, G1, G2, module_threads);
        if (verbose) std::puts("Start Phase 2");
        ensure_grid_plans(g.M);
        recon_transform(st, &module_workspace, module_threads);
        if (verbose) std::puts("Start Phase 3");
        recon_extract(st, &module_workspace, *S1, *S2, module_threads);
        return LUMATRA_OK;
    });
    if (check_slices(st, *S1, *S2, &err)) fatal("do_recon: %s.\n", err.message);
}

void recon_free(void) { lumatra::recon_release(&lumatra::module_state); }

void get_pswf(float C, pswf_struct **P) {
    pswf_struct *entry = lumatra::find_kernel(double(C));
    if (!entry) lumatra::fatal("Prolate parameter, C = %f not in data base\n", double(C));
    *P = entry;
}

void four1(float *data, uint32_t nn, int32_t isign) {
    lumatra_error err{};
    if (lumatra::fft1_transform(&lumatra::module_fft1, reinterpret_cast<complex *>(data + 1), nn,
                                isign, &err))
        lumatra::fatal(err);
}

void fourn(float *data, uint32_t *nn, int32_t ndim, int32_t isign) {
    if (ndim != 2) {
        std::printf("fourn only works with ndim=2\n");
        return;
    }
    lumatra_error err{};
    if (lumatra::fft2_transform(&lumatra::module_fft2, reinterpret_cast<complex *>(data + 1),
                                nn[1], nn[2], isign, &err))
        lumatra::fatal(err);
}

void recon_init_IDL(int32_t /*argc*/, char *argv[]) {
    using namespace lumatra;
    SGP.n_ang = arg<int32_t>(argv, 0);
    SGP.n_det = arg<int32_t>(argv, 1);
    SGP.geom = arg<int32_t>(argv, 2);
    SGP.angles = reinterpret_cast<float *>(argv[3]);
    SGP.center = arg<float>(argv, 4);
    get_pswf(arg<float>(argv, 5), &GP.pswf);
    GP.sampl = arg<float>(argv, 6);
    GP.R = arg<float>(argv, 7);
    GP.MaxPixSiz = arg<float>(argv, 8);
    GP.X0 = arg<float>(argv, 9);
    GP.Y0 = arg<float>(argv, 10);
    GP.ltbl = arg<int32_t>(argv, 11);
    GP.filter = get_filter(argv[12]);
    int32_t imgsiz = 0;
    recon_init(&GP, &SGP, &imgsiz);
    *reinterpret_cast<int32_t *>(argv[13]) = imgsiz;
}

void do_recon_IDL(int32_t /*argc*/, char *argv[]) {
    using namespace lumatra;
    const int32_t a = arg<int32_t>(argv, 0), d = arg<int32_t>(argv, 1), s = arg<int32_t>(argv, 2);
    const recon_state &st = module_state;
    // The host's arrays carry no length: counts other than those of the
    // set-up would read or write outside them.
    if (st.ready && (a != st.geo.n_ang || d != st.geo.n_det || s != st.geo.M0))
        fatal("do_recon_IDL: the counts (%d angles, %d detector elements, image %d) differ "
              "from those of recon_init_IDL (%d, %d, %d).\n",
              a, d, s, st.geo.n_ang, st.geo.n_det, st.geo.M0);
    float **G1 = row_pointers(reinterpret_cast<float *>(argv[3]), a, d);
    float **G2 = row_pointers(reinterpret_cast<float *>(argv[4]), a, d);
    float **T1 = row_pointers(reinterpret_cast<float *>(argv[5]), s, s);
    float **T2 = row_pointers(reinterpret_cast<float *>(argv[6]), s, s);
    do_recon(G1, G2, &T1, &T2);
    std::free(G1);
    std::free(G2);
    std::free(T1);
    std::free(T2);
    recon_free();
}

}  // extern "C"
