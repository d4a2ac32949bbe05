// The life of a reconstruction state: set-up, the workers' arrays, one pair
// from sinograms to slices.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sys/mman.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "fft_plans.h"
#include "memory.h"
#include "modes.h"
#include "pair.h"
#include "setup.h"
#include "status.h"
#include "workspace.h"

namespace lumatra {

int32_t fail(lumatra_error *err, int32_t code, const char *fmt, ...) {
    if (err) {
        err->code = code;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(err->message, sizeof err->message, fmt, ap);
        va_end(ap);
        // Messages from the set-up end with a newline for standard error.
        const std::size_t n = std::strlen(err->message);
        if (n > 0 && err->message[n - 1] == '\n') err->message[n - 1] = '\0';
    }
    return code;
}

int32_t fail_from_exception(lumatra_error *err) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return fail(err, LUMATRA_ERR_MEMORY, "not enough memory");
    } catch (const std::system_error &e) {
        return fail(err, LUMATRA_ERR_MEMORY, "the system refused a resource: %.400s", e.what());
    } catch (const std::exception &e) {
        return fail(err, LUMATRA_ERR_ARGUMENT, "unexpected failure inside the engine: %.400s",
                    e.what());
    } catch (...) {
        return fail(err, LUMATRA_ERR_ARGUMENT, "unexpected failure inside the engine");
    }
}

workspace::~workspace() { release_workspace(this); }

void *allocate_large(std::size_t bytes) {
    // Arrays of many megabytes in 2 MiB pages where the system offers them
    // on request: the grid's rows lie several 4 KiB pages apart, so every
    // footprint row and every column copy would otherwise miss the TLB.
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    if (bytes < kHuge) return fftwf_malloc(bytes);
    void *p = nullptr;
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    if (posix_memalign(&p, kHuge, rounded) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void free_large(void *p, std::size_t bytes) {
    if (bytes < (std::size_t(2) << 20)) fftwf_free(p);
    else std::free(p);
}

void large_cells::reserve(std::size_t n) {
    if (n <= cells) return;
    free_large(data, sizeof(complex) * cells);
    data = nullptr;
    cells = 0;
    data = static_cast<complex *>(allocate_large(sizeof(complex) * n));
    if (!data) throw std::bad_alloc();
    cells = n;
}

large_cells::~large_cells() { free_large(data, sizeof(complex) * cells); }

void release_workspace(workspace *ws) {
    free_large(ws->grid, sizeof(complex) * std::size_t(ws->M) * std::size_t(ws->M));
    free_large(ws->spectra, ws->spectra_bytes);
    for (complex *p : ws->proj) fftwf_free(p);
    for (complex *p : ws->columns) fftwf_free(p);
    ws->grid = nullptr;
    ws->spectra = nullptr;
    ws->spectra_bytes = 0;
    ws->proj.clear();
    ws->columns.clear();
    ws->task_rows.clear();
    ws->block_sums.clear();
    ws->H.clear();
    ws->M = ws->n_ang = ws->pdim = 0;
}

namespace {

// Each thread's projection buffer: the gridded length, and in the accurate
// mode the padded row of the filtering before it (both at half elements for
// fine = 2).
int32_t projection_values(const grid_geometry &g) { return g.fine * (g.pdim + g.pad_len); }

// Each thread's buffer for a block of grid columns.
std::size_t column_values(const grid_geometry &g) {
    return std::size_t(std::min(kGridColumnBlock, g.M)) * (std::size_t(g.M) + kColumnPad);
}

std::size_t spectra_values(const grid_geometry &g) {
    return std::max<std::size_t>(1, std::size_t(g.n_ang) * std::size_t(g.j_end) * 2);
}

}  // namespace

int64_t workspace_bytes(const grid_geometry &g, int32_t threads) {
    // Counted in double: the largest grids the set-up admits (2^30 a side)
    // need more bytes than an int64 holds, and are then reported as that most.
    // The accurate mode's spreading also copies a task's rows (at most a
    // band and its mirror, rows a little longer than the grid's) and, for
    // the task round the zero frequency, one block of angles' sums of them,
    // for each thread.
    const double task_rows = g.pad_len > 0 ? accurate_spread_cells(g.M, threads) : 0.0;
    const double bytes =
        double(sizeof(complex)) * (double(g.M) * double(g.M) + double(spectra_values(g)) +
                                   double(threads) * (double(projection_values(g)) +
                                                      double(column_values(g)) + task_rows));
    return bytes < 9.2e18 ? int64_t(bytes) : INT64_MAX;
}

bool workspace_ready(const workspace *ws, const grid_geometry &g, int32_t threads) {
    return ws->grid && ws->M == g.M && ws->n_ang == g.n_ang && ws->pdim == projection_values(g) &&
           ws->proj.size() >= std::size_t(threads) && ws->columns.size() >= std::size_t(threads);
}

int64_t table_bytes(const grid_geometry &g, int32_t ltbl) {
    // Per angle: sine and cosine, and the faithful mode's shift offsets or
    // the accurate mode's shift phases and (while building) angles in
    // double. Per frequency: the faithful filter-phase table, or the accurate
    // filter, its double-precision ramp and transform and the gridded
    // spectrum's weights. The kernel table and the deapodisation.
    const double per_angle = g.pad_len > 0 ? 4.0 + 4.0 + 8.0 + 8.0 : 4.0 + 4.0 + 4.0;
    const double F = double(g.fine) * g.pad_len;
    const double per_frequency =
        g.pad_len > 0 ? 4.0 * (F / 2 + 1) + 8.0 * F + 16.0 * (F / 2 + 1) + 8.0 * g.j_end +
                            (g.fine > 1 ? 8.0 * g.pad_len : 0.0)
                      : 8.0 * (g.pdim / 2);
    // With fine = 2 the pixel's response, per angle.
    const double pixel_weights = g.fine > 1 ? 4.0 * double(g.n_ang) * double(g.j_end) : 0.0;
    const double bytes = per_angle * g.n_ang + per_frequency + pixel_weights +
                         4.0 * (double(ltbl) + 1) + 4.0 * g.M0;
    return bytes < 9.2e18 ? int64_t(bytes) : INT64_MAX;
}

int32_t prepare_workspace(workspace *ws, const grid_geometry &g, int32_t threads,
                          lumatra_error *err) {
    if (workspace_ready(ws, g, threads)) return LUMATRA_OK;
    // A worker of the same geometry asked for more threads (a volume's
    // larger team) keeps its grid and spectra and gets the threads' buffers
    // it lacks: the grid is the most of its memory, and new pages cost
    // their faults again.
    const bool same_geometry = ws->grid && ws->M == g.M && ws->n_ang == g.n_ang &&
                               ws->pdim == projection_values(g) && ws->proj.size() == ws->columns.size();
    if (!same_geometry) {
        release_workspace(ws);
        const std::size_t cells = std::size_t(g.M) * std::size_t(g.M);
        ws->M = g.M;
        ws->spectra_bytes = sizeof(complex) * spectra_values(g);
        ws->grid = static_cast<complex *>(allocate_large(sizeof(complex) * cells));
        ws->spectra = static_cast<complex *>(allocate_large(ws->spectra_bytes));
    }
    bool ok = ws->grid && ws->spectra;
    for (int32_t t = int32_t(ws->proj.size()); ok && t < threads; t++) {
        auto *p = static_cast<complex *>(
            fftwf_malloc(sizeof(complex) * std::size_t(projection_values(g))));
        if (!p) ok = false;
        else ws->proj.push_back(p);
        auto *c = static_cast<complex *>(fftwf_malloc(sizeof(complex) * column_values(g)));
        if (!c) ok = false;
        else ws->columns.push_back(c);
    }
    if (!ok) {
        release_workspace(ws);
        return fail(err, LUMATRA_ERR_MEMORY,
                    "not enough memory for a %d x %d grid and its spectra (%.0f MiB)", g.M, g.M,
                    double(workspace_bytes(g, threads)) / 1048576.0);
    }
    ws->H.resize(std::size_t(g.M));
    for (int32_t u = 0; u < g.M; u++) ws->H[std::size_t(u)] = ws->grid + std::size_t(u) * g.M;
    ws->n_ang = g.n_ang;
    ws->pdim = projection_values(g);
    return LUMATRA_OK;
}

int32_t recon_setup(recon_state *st, const engine_request &rq, lumatra_error *err) {
    recon_release(st);
    char msg[512];
    grid_geometry g;
    if (derive_geometry(rq, &g, msg, sizeof msg)) return fail(err, LUMATRA_ERR_ARGUMENT, "%s", msg);
    // Asked before the tables are built: with a huge n_ang they alone can
    // outgrow the machine.
    if (int32_t rc = check_memory(double(table_bytes(g, rq.ltbl)) + double(workspace_bytes(g, 1)),
                                  rq.memory_limit, "the plan and one worker need",
                                  "a smaller image, sampl or n_ang would need less", err))
        return rc;
    recon_tables t;
    try {
        if (build_tables(rq, g, &t, msg, sizeof msg))
            return fail(err, LUMATRA_ERR_ARGUMENT, "%s", msg);
    } catch (const std::bad_alloc &) {
        return fail(err, LUMATRA_ERR_MEMORY,
                    "%snot enough memory for the reconstruction tables (n_ang=%d, n_det=%d, "
                    "ltbl=%d).",
                    rq.names->prefix, rq.n_ang, rq.n_det, rq.ltbl);
    }
    st->geo = g;
    st->tab = std::move(t);
    st->mode = rq.mode;
    st->stages = stages_of(rq.mode);
    st->ready = true;
    return LUMATRA_OK;
}

void recon_release(recon_state *st) {
    st->tab = recon_tables();
    st->geo = grid_geometry();
    st->ready = false;
}

int32_t check_sinogram(const recon_state *st, const float *const *G, int32_t which,
                       lumatra_error *err) {
    // One NaN or infinity anywhere would spread over every pixel of both
    // slices through the transforms.
    if (!G) return LUMATRA_OK;
    for (int32_t n = 0; n < st->geo.n_ang; n++) {
        const float *row = G[n];
        // A whole row first, without a branch per value (NaN fails the compare).
        bool finite = true;
        for (int32_t m = 0; m < st->geo.n_det; m++) finite &= std::fabs(row[m]) <= FLT_MAX;
        if (finite) continue;
        for (int32_t m = 0; m < st->geo.n_det; m++)
            if (!std::isfinite(row[m]))
                return fail(err, LUMATRA_ERR_DATA,
                            "sinogram %d holds %f at angle row %d, element %d; the sinograms "
                            "must be finite",
                            which, double(row[m]), n, m);
    }
    return LUMATRA_OK;
}

int32_t check_slices(const recon_state *st, const float *const *T1, const float *const *T2,
                     lumatra_error *err) {
    const int32_t M0 = st->geo.M0;
    for (int32_t j = 0; j < M0; j++)
        for (int32_t k = 0; k < M0; k++)
            if (!std::isfinite(T1[j][k]) || (T2 && !std::isfinite(T2[j][k])))
                return fail(err, LUMATRA_ERR_DATA,
                            "the slices overflow single precision; the sinograms' values are "
                            "too large for the transforms (scale them down)");
    return LUMATRA_OK;
}

int32_t recon_pair(const recon_state *st, workspace *ws, const float *const *G1,
                   const float *const *G2, float *const *T1, float *const *T2, int32_t threads,
                   lumatra_error *err) {
    st->stages->grid(st, ws, G1, G2, threads);
    recon_transform(st, ws, threads);
    // The extraction tells whether every pixel is finite, while it writes them.
    if (recon_extract(st, ws, T1, T2, threads)) return LUMATRA_OK;
    return check_slices(st, T1, T2, err);
}

}  // namespace lumatra
