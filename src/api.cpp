// The reentrant face, lumatra.h: plans made once for a geometry, run on any
// number of slices on every core. Everything a caller passes is checked here
// and translated into an engine request; every failure is returned, with a
// message that names the parameter and its value. Nothing is printed.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <string>
#include <vector>

#include "boundary.h"
#include "catalogues.h"
#include "cores.h"
#include "fft_plans.h"
#include "handle_registry.h"
#include "memory.h"
#include "option_checks.h"
#include "pair.h"
#include "plan_source.h"
#include "project.h"
#include "setup.h"
#include "status.h"
#include "tv.h"
#include "volume.h"
#include "workspace.h"

namespace lumatra {
// A checked parameters record in the engine's terms, with the storage the
// request points into.
struct translated {
    // Holds raw pointers into the two angle vectors below, so a copied or reassigned record would
    // point into another one's storage. The record is therefore filled in the place where it will
    // be used.
    engine_request rq;
    // Filled, like angles_rad, only for listed angles; with the other layouts both stay empty and
    // the request's pointers are null.
    std::vector<float> angles_deg;
    std::vector<double> angles_rad;
    // The name after the default has been put in for a blank one. The request points at the
    // catalogue entry found by it, not at this string.
    std::string filter;
    int32_t threads = 1;
};
}  // namespace lumatra

// What the caller's opaque handle points to. It is built on the heap by lumatra_plan_create and
// must stay at that address, because st.fft points at the fft member of the same object.
struct lumatra_plan {
    lumatra::recon_state st;
    lumatra::fft_plans fft;
    int32_t threads = 1;
    // The caller's completed record with the angle pointer cleared. Later calls read the mode,
    // planning, check_finite and memory_limit from here.
    lumatra_params params{};
    // Kept after setup for lumatra_plan_get_info and get_plan_source, which read its request.
    lumatra::translated request;
    lumatra::workspace_pool pool;  // one per worker, kept for reuse
    std::mutex busy;               // one call at a time
    // Null until needed; run_projection and lumatra_tv_iterate both create it while holding
    // `busy`, so two threads cannot build it at once, and later calls reuse it.
    std::unique_ptr<lumatra::projector> projector;  // made by the first projection
};

namespace lumatra {
namespace {


// The plans alive (a destroyed or never-made handle is refused, not
// followed); a call claims its plan alone for its whole run.
handle_registry<lumatra_plan> &plans() {
    // A local static is constructed on first use, and C++ makes that construction thread-safe, so
    // no start-up order between files matters.
    static handle_registry<lumatra_plan> r("plan");
    return r;
}
// Tests the handle without taking the plan's mutex, so the calls that only report on a plan need
// not claim it.
bool live(const lumatra_plan *p) { return plans().live(p); }
int32_t bad_plan(lumatra_error *err, const void *p) { return plans().refuse(p, err); }
// On success `lock` owns the plan's mutex and gives it up when the caller's variable goes out of
// scope. Callers therefore declare it at function level, outside the safe_call body, and test the
// plan before reading any of its fields.
int32_t claim(lumatra_plan *p, std::unique_lock<std::mutex> *lock, lumatra_error *err) {
    return plans().claim_alone(p, &lumatra_plan::busy, lock,
                               "already running a reconstruction in another thread; give each "
                               "thread its own plan",
                               err);
}

// ESTIMATE picks an FFTW plan without timing anything; MEASURE and PATIENT time trial transforms,
// PATIENT over a wider choice. Any value other than the two named cases gives MEASURE.
unsigned fftw_flags(int32_t planning) {
    switch (planning) {
    case LUMATRA_PLAN_ESTIMATE: return FFTW_ESTIMATE;
    case LUMATRA_PLAN_PATIENT: return FFTW_PATIENT;
    default: return FFTW_MEASURE;
    }
}

// A path in the record wins over the environment variable, and an empty string in either counts as
// not given. Null tells lumatra_plan_create to neither import nor export wisdom. The returned
// pointer is borrowed and must not be freed.
const char *wisdom_file(const lumatra_params &p) {
    if (p.wisdom_path && *p.wisdom_path) return p.wisdom_path;
    const char *s = std::getenv("LUMATRA_WISDOM");
    return s && *s ? s : nullptr;
}

// Checks the parameters (option_checks.cpp, from the table of options) and
// fills the engine's request; listed angles are converted into
// `angles_deg`, which must outlive the request.
int32_t translate(const lumatra_params *p, translated *out, lumatra_error *err) {
    engine_request *rq = &out->rq;
    if (!p) return fail(err, LUMATRA_ERR_ARGUMENT, "params is null");
    // Tested before any other field is read here, since in a record of another size the fields may
    // lie at other offsets.
    if (p->struct_size != sizeof(lumatra_params))
        return fail(err, LUMATRA_ERR_ARGUMENT,
                    "params.struct_size is %u, expected %u: fill the record with "
                    "lumatra_params_default first",
                    unsigned(p->struct_size), unsigned(sizeof(lumatra_params)));
    lumatra_params r;
    // From here on only the checked copy `r` is read, never the caller's record.
    if (int32_t rc = check_options(*p, &r, err)) return rc;
    const bool accurate = r.mode == LUMATRA_MODE_ACCURATE;
    // The filter field may be full to its last byte with no terminator. The copy has one byte
    // more, so it ends in a null whatever the field holds.
    char name[sizeof r.filter + 1];
    std::memcpy(name, r.filter, sizeof r.filter);
    name[sizeof r.filter] = '\0';
    out->filter = name[0] ? name : default_filter(r.mode);
    // One catalogue for both modes: the faithful mode takes its response,
    // the accurate mode builds its filter from the entry's window.
    const filter_entry *entry = find_filter_entry(out->filter.c_str());
    if (r.angle_layout == LUMATRA_ANGLES_LISTED) {
        out->angles_deg.resize(std::size_t(r.n_ang));
        out->angles_rad.resize(std::size_t(r.n_ang));
        // Both units are brought to degrees by one factor: pi/2 in radians becomes 90, while a
        // list in degrees is multiplied by 1.
        const double to_deg = r.angle_unit == LUMATRA_RADIANS ? 180.0 / 3.141592653589793 : 1.0;
        for (int32_t k = 0; k < r.n_ang; k++) {
            // The product is formed in double and rounded to float once.
            out->angles_deg[std::size_t(k)] = float(r.angles[k] * to_deg);
            // Radians pass through unchanged in double precision; 90 degrees becomes about 1.5708.
            // The double list is computed from the caller's values, not from the rounded float
            // one.
            out->angles_rad[std::size_t(k)] = r.angle_unit == LUMATRA_RADIANS
                                                  ? r.angles[k]
                                                  : r.angles[k] * (3.141592653589793 / 180.0);
        }
    }
    rq->mode = r.mode;
    rq->n_ang = r.n_ang;
    rq->n_det = r.n_det;
    rq->geom = r.angle_layout;
    // Taken only now that the vectors have their final size, since a later resize could move the
    // storage and leave these pointers dangling.
    rq->angles_deg = r.angle_layout == LUMATRA_ANGLES_LISTED ? out->angles_deg.data() : nullptr;
    rq->angles_rad = r.angle_layout == LUMATRA_ANGLES_LISTED ? out->angles_rad.data() : nullptr;
    rq->image_grid = r.image_grid;
    rq->image_size = r.image_size;
    // The request carries these values in single precision. The unrounded doubles stay available
    // in rq->options, set below.
    rq->center = float(r.center);
    rq->sampl = float(r.sampl);
    rq->R = float(r.R);
    rq->MaxPixSiz = float(r.max_pixel_size);
    rq->X0 = float(r.X0);
    rq->Y0 = float(r.Y0);
    // Without a named kernel the accurate mode designs its own for the grid
    // (docs/accuracy.md); the faithful mode's default is the table's C = 6.
    rq->pswf = accurate && r.kernel_c == 0 ? nullptr : find_kernel(r.kernel_c);
    // Just one of filter and window is set, according to the mode; the other is null.
    rq->filter = accurate ? nullptr : entry->faithful;
    rq->window = accurate ? entry : nullptr;
    rq->ltbl = r.ltbl;
    rq->memory_limit = r.memory_limit;
    // The whole checked record, for a stage that reads an option of its own;
    // the listed angles live in the request's own arrays.
    rq->options = r;
    // The caller may free its list once the plan is made, so its address is not kept.
    rq->options.angles = nullptr;
    // The resolved count, not r.threads, is what the plan stores and its later calls use.
    out->threads = resolve_threads(r.threads);
    return LUMATRA_OK;
}

// Used for both the estimate and a finished plan, so the two report by the same formulas.
void fill_info(const grid_geometry &g, const engine_request &rq, int32_t threads,
               lumatra_plan_info *info) {
    info->image_side = g.M0;
    info->grid_side = g.M;
    info->padded_length = g.pdim;
    info->threads = threads;
    info->sampl = g.sampl;
    // A conventional grid has pixels of one unit by definition. Otherwise the pixel is the width R
    // * n_det shared over the image side: R = 1, n_det = 1000 and M0 = 500 give 2. The cast on R
    // makes the whole expression double.
    info->pixel_size = g.image_grid == LUMATRA_GRID_CONVENTIONAL ? 1.0 : double(rq.R) * rq.n_det / g.M0;
    info->kernel_width = g.L;
    info->plan_bytes = table_bytes(g, rq.ltbl);
    info->per_thread_bytes = workspace_bytes(g, 1);
    // Widened before multiplying: 8 threads of 300,000,000 bytes need 2,400,000,000, more than 32
    // signed bits hold.
    info->reconstruct_bytes = int64_t(threads) * info->per_thread_bytes;
    // Reports the centre as the engine uses it, after rounding to float, so it can differ slightly
    // from the double that was passed in.
    info->center = double(rq.center);
}

}  // namespace
}  // namespace lumatra

extern "C" {

uint32_t lumatra_version(void) { return LUMATRA_VERSION_NUMBER; }

// Two macros are needed because # does not expand its argument: LUMATRA_STR expands the version
// macro first and LUMATRA_STR2 then quotes the number. With 1, 2 and 3 the pieces join into
// "1.2.3". The text is a literal and is not to be freed.
const char *lumatra_version_string(void) {
#define LUMATRA_STR2(x) #x
#define LUMATRA_STR(x) LUMATRA_STR2(x)
    return LUMATRA_STR(LUMATRA_VERSION_MAJOR) "." LUMATRA_STR(LUMATRA_VERSION_MINOR) "." LUMATRA_STR(
        LUMATRA_VERSION_PATCH);
}

// An unknown code still yields a text, so the result can be printed without a null test. The texts
// are literals and not to be freed.
const char *lumatra_status_text(int32_t code) {
    switch (code) {
    case LUMATRA_OK: return "success";
    case LUMATRA_ERR_ARGUMENT: return "invalid argument";
    case LUMATRA_ERR_DATA: return "invalid data";
    case LUMATRA_ERR_MEMORY: return "out of memory";
    case LUMATRA_ERR_FFT: return "FFT planning failed";
    case LUMATRA_ERR_CANCELLED: return "cancelled";
    case LUMATRA_ERR_IO: return "file error";
    case LUMATRA_ERR_PLAN: return "invalid plan";
    default: return "unknown status";
    }
}

void lumatra_params_default(lumatra_params *p) {
    if (!p) return;
    // Makes the pointers null and the filter name blank, which translate takes as a request for
    // the mode's default filter.
    std::memset(p, 0, sizeof *p);
    p->struct_size = sizeof(lumatra_params);
    // The defaults are the table's (option_table.h); text and addresses
    // start empty.
    char *record = reinterpret_cast<char *>(p);
    // Each default is written by byte offset, so an option added to the table gets its default
    // here without a change to this loop.
    for (int32_t i = 0; i < lumatra_option_count(); i++) {
        const lumatra_option &o = *lumatra_option_at(i);
        switch (o.type) {
        case LUMATRA_OPTION_INT32: {
            // The table holds its defaults as doubles. Each is converted to the field's own type
            // first, because copying the double's bytes into an integer field would store the
            // wrong value and the wrong number of bytes.
            const int32_t v = int32_t(o.record_default);
            std::memcpy(record + o.offset, &v, sizeof v);
            break;
        }
        case LUMATRA_OPTION_INT64: {
            const int64_t v = int64_t(o.record_default);
            std::memcpy(record + o.offset, &v, sizeof v);
            break;
        }
        case LUMATRA_OPTION_DOUBLE: std::memcpy(record + o.offset, &o.record_default, sizeof(double)); break;
        // Options of other types keep the zero bytes set above.
        default: break;
        }
    }
}

// Runs the same translation and setup as lumatra_plan_create but makes no FFT plans and touches no
// wisdom; everything built is local and freed on return. `info` may be null when only the verdict
// is wanted.
int32_t lumatra_plan_estimate(const lumatra_params *params, lumatra_plan_info *info,
                              lumatra_error *err) {
    using namespace lumatra;
    return safe_call(err, [&]() -> int32_t {
        lumatra_params full;
        // `params` may now point at `full`, so `full` has to live as long as `params` is read.
        params = completed(params, &full);
        translated t;
        if (int32_t rc = translate(params, &t, err)) return rc;
        // The tables too, so that whatever a plan would refuse is refused here.
        recon_state st;
        if (int32_t rc = recon_setup(&st, t.rq, err)) return rc;
        if (info) fill_info(st.geo, t.rq, t.threads, info);
        return LUMATRA_OK;
    });
}

int32_t lumatra_plan_create(const lumatra_params *params, lumatra_plan **out, lumatra_error *err) {
    using namespace lumatra;
    // Checked before the store below; after that store a failed creation leaves the caller with
    // null rather than an old address.
    if (!out) return fail(err, LUMATRA_ERR_ARGUMENT, "the plan's address is null");
    *out = nullptr;
    return safe_call(err, [&]() -> int32_t {
        // Whatever fails below, the plan and its FFT plans free themselves.
        lumatra_params full;
        params = completed(params, &full);
        // Owned here until release() at the end, so an early return or an exception frees a
        // half-made plan.
        auto plan = std::make_unique<lumatra_plan>();
        // Translated straight into the plan's own member, because the request points into vectors
        // that sit beside it.
        if (int32_t rc = translate(params, &plan->request, err)) return rc;
        plan->threads = plan->request.threads;
        if (int32_t rc = recon_setup(&plan->st, plan->request.rq, err)) return rc;
        // Import comes before the FFT plans so that FFTW can reuse earlier timings, and export
        // after them so that the file gains what was learned. A failure of either fails the
        // creation.
        const char *wisdom = wisdom_file(*params);
        if (wisdom)
            if (int32_t rc = wisdom_import(wisdom, err)) return rc;
        const unsigned flags = fftw_flags(params->planning);
        const grid_geometry &g = plan->st.geo;
        if (int32_t rc = make_projection_plan(&plan->fft, g.fine * g.pdim, flags, err)) return rc;
        if (int32_t rc = make_grid_plans(&plan->fft, g.M, flags, err)) return rc;
        // Filter plans are made only when the geometry has a padded filter length; at zero this
        // step is skipped.
        if (g.pad_len > 0)
            if (int32_t rc = make_filter_plans(&plan->fft, g.pad_len, g.fine, flags, err)) return rc;
        if (wisdom)
            if (int32_t rc = wisdom_export(wisdom, err)) return rc;
        // The address of a member of the same object, valid because the plan stays where it was
        // allocated.
        plan->st.fft = &plan->fft;
        plan->params = *params;
        plan->params.angles = nullptr;  // read during creation only
        // Setup has already read the angles; the request kept for later reports carries no pointer
        // to them.
        plan->request.rq.angles_deg = nullptr;
        plan->request.rq.angles_rad = nullptr;
        // Registered last, so a handle counts as live only once the plan is complete. Were this to
        // throw, the unique_ptr would still own the plan.
        plans().add(plan.get());
        *out = plan.release();
        return LUMATRA_OK;
    });
}

void lumatra_plan_destroy(lumatra_plan *plan) {
    using namespace lumatra;
    if (!plan) return;
    // Leaving the registry comes first: it turns away later calls on the handle, and a second
    // destroy of it stops here instead of freeing twice.
    if (!plans().remove(plan)) return;  // not a live plan: nothing to free
    // A call still running on the plan in another thread ends first. In a
    // forked child a plan held at the fork is held by a thread the child
    // does not have: it is left as it is, unusable, rather than waited for.
    if (in_forked_child()) {
        // Held only to the end of this block, as a mutex must be unlocked when delete destroys it.
        std::unique_lock<std::mutex> held(plan->busy, std::try_to_lock);
        if (!held.owns_lock()) return;
    } else {
        // Waits for the running call, then unlocks at the closing brace, before the delete below.
        std::lock_guard<std::mutex> wait(plan->busy);
    }
    delete plan;
}

// There is no error argument, so a handle that is not live gives -1. Callers use the side to size
// their arrays: side * side floats per slice.
int32_t lumatra_plan_image_side(const lumatra_plan *plan) {
    return lumatra::live(plan) ? plan->st.geo.M0 : -1;
}

int32_t lumatra_plan_get_info(const lumatra_plan *plan, lumatra_plan_info *info,
                              lumatra_error *err) {
    using namespace lumatra;
    if (!live(plan)) return bad_plan(err, plan);
    if (!info) return fail(err, LUMATRA_ERR_ARGUMENT, "info is null");
    fill_info(plan->st.geo, plan->request.rq, plan->threads, info);
    return LUMATRA_OK;
}

namespace {

// The common body of the plain and the shifted call; null axis_shifts means that every slice uses
// the plan's own axis. The claim comes first because the later tests read the plan, and `lock` is
// held until the function returns.
int32_t reconstruct_with(lumatra_plan *plan, const float *sinograms, int32_t n_slices,
                         const double *axis_shifts, float *slices, lumatra_progress_fn progress,
                         void *progress_user, lumatra_error *err) {
    using namespace lumatra;
    std::unique_lock<std::mutex> lock;
    if (int32_t rc = claim(plan, &lock, err)) return rc;
    if (!sinograms) return fail(err, LUMATRA_ERR_ARGUMENT, "sinograms is null");
    if (!slices) return fail(err, LUMATRA_ERR_ARGUMENT, "slices is null");
    if (n_slices < 1) return fail(err, LUMATRA_ERR_ARGUMENT, "n_slices must be at least 1, got %d", n_slices);
    if (axis_shifts) {
        if (plan->params.mode != LUMATRA_MODE_ACCURATE)
            return fail(err, LUMATRA_ERR_ARGUMENT,
                        "axis shifts are taken in the accurate mode only (the faithful mode's "
                        "axis is its plan's)");
        // Written as a negated <= so that NaN is refused too, since every comparison with NaN is
        // false. A shift of 0.5 passes and -0.51 does not. All shifts are tested before any slice
        // is computed.
        for (int32_t k = 0; k < n_slices; k++)
            if (!(std::fabs(axis_shifts[k]) <= 0.5))
                return fail(err, LUMATRA_ERR_ARGUMENT,
                            "axis_shifts[%d] = %g: a slice's axis may lie at most half an element "
                            "from the plan's (move the sinogram by whole elements first)",
                            k, axis_shifts[k]);
    }
    return safe_call(err, [&]() -> int32_t {
        // With check_finite all of the input is checked before anything is written.
        volume_job job;
        job.sinograms = sinograms;
        job.slices = slices;
        job.n_slices = n_slices;
        // The choice is fixed when the plan is made and cannot be changed per call.
        job.check_first = plan->params.check_finite != 0;
        job.axis_shifts = axis_shifts;
        job.progress = progress;
        job.progress_user = progress_user;
        job.memory_limit = plan->params.memory_limit;
        // The plan's pool is passed in so that workspaces made by one call serve the next.
        return recon_volume(&plan->st, &plan->pool, plan->threads, job, err);
    });
}

}  // namespace

int32_t lumatra_reconstruct(lumatra_plan *plan, const float *sinograms, int32_t n_slices,
                            float *slices, lumatra_progress_fn progress, void *progress_user,
                            lumatra_error *err) {
    return reconstruct_with(plan, sinograms, n_slices, nullptr, slices, progress, progress_user, err);
}

int32_t lumatra_reconstruct_shifted(lumatra_plan *plan, const float *sinograms, int32_t n_slices,
                                    const double *axis_shifts, float *slices,
                                    lumatra_progress_fn progress, void *progress_user,
                                    lumatra_error *err) {
    // Refused here because reconstruct_with takes null as "no shifts" and would run the call as an
    // unshifted one.
    if (!axis_shifts) return lumatra::fail(err, LUMATRA_ERR_ARGUMENT, "axis_shifts is null");
    return reconstruct_with(plan, sinograms, n_slices, axis_shifts, slices, progress, progress_user,
                            err);
}

int32_t lumatra_reconstruct_pair(lumatra_plan *plan, const float *const *sino1,
                                 const float *const *sino2, float *const *image1,
                                 float *const *image2, lumatra_error *err) {
    using namespace lumatra;
    std::unique_lock<std::mutex> lock;
    if (int32_t rc = claim(plan, &lock, err)) return rc;
    if (!sino1 || !image1) return fail(err, LUMATRA_ERR_ARGUMENT, "sino1 and image1 must be given");
    // The ! turns each pointer into a truth value, so the test is true when just one of the two is
    // null. With both null a single slice is reconstructed.
    if (!sino2 != !image2)
        return fail(err, LUMATRA_ERR_ARGUMENT, "sino2 and image2 must both be given or both be null");
    return safe_call(err, [&]() -> int32_t {
        // Shares the pool with the volume calls but needs only its first workspace, prepared for
        // all of the plan's threads.
        if (plan->pool.empty()) plan->pool.push_back(std::make_unique<workspace>());
        workspace *ws = plan->pool[0].get();
        // A pooled workspace may still carry the shifts of an earlier shifted call, which would
        // move the axis of this pair.
        ws->axis_shift[0] = ws->axis_shift[1] = 0.0;
        // Memory is checked only when the arrays have yet to be made; a workspace that is ready
        // adds nothing to what is already held.
        if (!workspace_ready(ws, plan->st.geo, plan->threads))
            if (int32_t rc = check_memory(double(workspace_bytes(plan->st.geo, plan->threads)),
                                          plan->params.memory_limit, "the pair's arrays need",
                                          "fewer threads would need less", err))
                return rc;
        // Told of the bytes still to be allocated, zero for a ready workspace, and consulted
        // before prepare_workspace allocates them.
        const team_check threads_fit(
            plan->threads, 0,
            workspace_ready(ws, plan->st.geo, plan->threads)
                ? 0.0
                : double(workspace_bytes(plan->st.geo, plan->threads)),
            err);
        if (threads_fit.rc != LUMATRA_OK) return threads_fit.rc;
        if (int32_t rc = prepare_workspace(ws, plan->st.geo, plan->threads, err)) return rc;
        // Both inputs are checked before recon_pair runs, so bad data is reported with the images
        // untouched.
        if (int32_t rc = check_sinogram(&plan->st, sino1, 1, err)) return rc;
        if (int32_t rc = check_sinogram(&plan->st, sino2, 2, err)) return rc;
        return recon_pair(&plan->st, ws, sino1, sino2, image1, image2, plan->threads, err);
    });
}

// FFTW keeps its wisdom for the whole process rather than per plan, so the wisdom calls take no
// plan handle.
int32_t lumatra_wisdom_import(const char *path, lumatra_error *err) {
    return lumatra::safe_call(err, [&] { return lumatra::wisdom_import(path, err); });
}

// Plans already made stay usable; only later planning loses the stored timings.
void lumatra_wisdom_forget(void) { lumatra::wisdom_forget(); }

int32_t lumatra_wisdom_export(const char *path, lumatra_error *err) {
    return lumatra::safe_call(err, [&] { return lumatra::wisdom_export(path, err); });
}

// ---- Projection ----

namespace {

// Whether n arrays of `per` floats hold only finite values; else the first
// bad one's place, in the words of `what`.
int32_t check_input(const float *data, int32_t n, std::size_t per, int32_t threads,
                    const char *what, lumatra_error *err) {
    // Counted in 64 bits: 2048 slices of 1024 by 1024 are 2,147,483,648 values, one more than an
    // int32_t can hold.
    const int64_t total = int64_t(n) * int64_t(per);
    int32_t bad = 0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(| : bad) if (threads > 1)
    // True for infinities and for NaN, because NaN fails the comparison. The threads only combine
    // flags and keep no position.
    for (int64_t i = 0; i < total; i++) bad |= !(std::fabs(data[i]) <= FLT_MAX);
    if (!bad) return LUMATRA_OK;
    // Runs only after a failure, serially from the start, so the value named is the first bad one
    // whatever the thread count. With per = 100, index 250 is reported as array 2, value 50.
    for (int64_t i = 0; i < total; i++)
        if (!std::isfinite(data[i]))
            return lumatra::fail(err, LUMATRA_ERR_DATA,
                                 "%s[%lld] (counted from 0 in the call) holds %f at value %lld; "
                                 "the input must be finite",
                                 what, (long long)(i / int64_t(per)), double(data[i]),
                                 (long long)(i % int64_t(per)));
    return LUMATRA_OK;
}

// A projection or back-projection of n slices, pair by pair, on a claimed plan.
int32_t run_projection(lumatra_plan *plan, const float *in, int32_t n, float *out, bool forward,
                       lumatra_error *err) {
    using namespace lumatra;
    const grid_geometry &g = plan->st.geo;
    const std::size_t slice_len = std::size_t(g.M0) * std::size_t(g.M0);
    const std::size_t sino_len = std::size_t(g.n_ang) * std::size_t(g.n_det);
    // Length of one input array: an image when projecting, a sinogram when back-projecting. The
    // output has the other length.
    const std::size_t in_len = forward ? slice_len : sino_len;
    // The projector first: a plan that cannot project says so before its
    // slices' size is taken to read the input.
    if (!plan->projector)
        if (int32_t rc = projector_create(plan->st, fftw_flags(plan->params.planning),
                                          &plan->projector, err))
            return rc;
    if (int32_t rc = check_input(in, n, in_len, plan->threads, forward ? "slices" : "sinograms", err))
        return rc;
    return project_volume(plan->st, plan->projector.get(), in, n, out, forward, plan->threads,
                          plan->params.memory_limit, err);
}

// The common body of lumatra_project and lumatra_backproject; `forward` alone decides which way
// the data goes, how long the input is and what the messages call it.
int32_t projection_call(lumatra_plan *plan, const float *in, int32_t n_slices, float *out,
                        bool forward, lumatra_error *err) {
    using namespace lumatra;
    std::unique_lock<std::mutex> lock;
    if (int32_t rc = claim(plan, &lock, err)) return rc;
    // These match the parameter names of the public functions, so a message names the argument the
    // caller wrote.
    const char *in_name = forward ? "slices" : "sinograms", *out_name = forward ? "sinograms" : "slices";
    if (!in) return fail(err, LUMATRA_ERR_ARGUMENT, "%s is null", in_name);
    if (!out) return fail(err, LUMATRA_ERR_ARGUMENT, "%s is null", out_name);
    if (n_slices < 1)
        return fail(err, LUMATRA_ERR_ARGUMENT, "n_slices must be at least 1, got %d", n_slices);
    return safe_call(err, [&]() -> int32_t {
        const team_check threads_fit(plan->threads, 0, 0.0, err);
        if (threads_fit.rc != LUMATRA_OK) return threads_fit.rc;
        return run_projection(plan, in, n_slices, out, forward, err);
    });
}

}  // namespace

int32_t lumatra_project(lumatra_plan *plan, const float *slices, int32_t n_slices,
                        float *sinograms, lumatra_error *err) {
    return projection_call(plan, slices, n_slices, sinograms, true, err);
}

int32_t lumatra_backproject(lumatra_plan *plan, const float *sinograms, int32_t n_slices,
                            float *slices, lumatra_error *err) {
    return projection_call(plan, sinograms, n_slices, slices, false, err);
}

}  // extern "C"

namespace {

// The TV steps' counts and weights: at least one slice, positive finite step
// sizes and a positive finite weight per slice.
int32_t check_tv_weights(int32_t n_slices, const float *mu, float sigma, float tau,
                         lumatra_error *err) {
    using lumatra::fail;
    // Tested before the loop over mu, which reads one weight per slice. Callers have already made
    // sure that mu is not null.
    if (n_slices < 1)
        return fail(err, LUMATRA_ERR_ARGUMENT, "n_slices must be at least 1, got %d", n_slices);
    // NaN and infinity fail isfinite, and zero and negative steps fail the > 0 tests.
    if (!(std::isfinite(sigma) && sigma > 0 && std::isfinite(tau) && tau > 0))
        return fail(err, LUMATRA_ERR_ARGUMENT, "sigma and tau must be positive, got %g and %g",
                    double(sigma), double(tau));
    for (int32_t s = 0; s < n_slices; s++)
        if (!(mu[s] > 0 && std::isfinite(mu[s])))
            return fail(err, LUMATRA_ERR_ARGUMENT, "mu[%d] must be positive and finite, got %g", s,
                        double(mu[s]));
    return LUMATRA_OK;
}

}  // namespace

extern "C" {

// One update of the iteration's state, with the data term's gradient supplied by the caller.
// lumatra_tv_iterate takes the measured data instead and uses the plan's projector.
int32_t lumatra_tv_step(lumatra_plan *plan, int32_t n_slices, float *x, float *xbar, float *qx,
                        float *qy, const float *grad_data, const float *mu, float sigma, float tau,
                        int32_t nonnegative, lumatra_error *err) {
    using namespace lumatra;
    std::unique_lock<std::mutex> lock;
    if (int32_t rc = claim(plan, &lock, err)) return rc;
    if (!x || !xbar || !qx || !qy || !grad_data || !mu)
        return fail(err, LUMATRA_ERR_ARGUMENT, "x, xbar, qx, qy, grad_data and mu must all be given");
    if (int32_t rc = check_tv_weights(n_slices, mu, sigma, tau, err)) return rc;
    return safe_call(err, [&]() -> int32_t {
        const team_check threads_fit(plan->threads, 0, 0.0, err);
        if (threads_fit.rc != LUMATRA_OK) return threads_fit.rc;
        // The arrays are updated in place, so when the check below reports an overflow they
        // already hold the new values. A caller that wants to retry with a smaller tau needs its
        // own copy of the old state.
        tv_step(n_slices, plan->st.geo.M0, x, xbar, qx, qy, grad_data, 1.0f, mu, sigma, tau,
                nonnegative != 0, plan->threads);
        // Large finite values can overflow the step (x - tau grad_data, 2 x - x_old): a
        // failure, not a success with infinities in the iteration's state.
        const std::size_t slice_len = std::size_t(plan->st.geo.M0) * std::size_t(plan->st.geo.M0);
        for (int32_t k = 0; k < n_slices; k++) {
            // Slices lie one after another: with M0 = 512, slice 3 starts at 3 * 262144 = 786432.
            // The product is formed in size_t so that large volumes do not overflow an int.
            const std::size_t at = std::size_t(k) * slice_len;
            if (!values_finite(x + at, slice_len) || !values_finite(xbar + at, slice_len))
                return fail(err, LUMATRA_ERR_DATA,
                            "slice %d: the step's result overflows single precision or its "
                            "input was not finite; x, grad_data or tau are too large (scale "
                            "them down)",
                            k);
        }
        return LUMATRA_OK;
    });
}

int32_t lumatra_tv_iterate(lumatra_plan *plan, int32_t n_slices, const float *data, float *dual,
                           float *x, float *xbar, float *qx, float *qy, const float *mu,
                           float scale, float sigma, float tau, int32_t nonnegative,
                           lumatra_error *err) {
    using namespace lumatra;
    std::unique_lock<std::mutex> lock;
    if (int32_t rc = claim(plan, &lock, err)) return rc;
    if (!data || !dual || !x || !xbar || !qx || !qy || !mu)
        return fail(err, LUMATRA_ERR_ARGUMENT, "data, dual, x, xbar, qx, qy and mu must all be given");
    // Tested apart from the step sizes, because check_tv_weights also serves lumatra_tv_step,
    // which has no scale argument.
    if (!(std::isfinite(scale) && scale > 0))
        return fail(err, LUMATRA_ERR_ARGUMENT, "scale must be positive, got %g", double(scale));
    if (int32_t rc = check_tv_weights(n_slices, mu, sigma, tau, err)) return rc;
    return safe_call(err, [&]() -> int32_t {
        const team_check threads_fit(plan->threads, 0, 0.0, err);
        if (threads_fit.rc != LUMATRA_OK) return threads_fit.rc;
        // The same cached projector that the projection calls use: whichever call comes first
        // builds it, with the plan's planning effort.
        if (!plan->projector)
            if (int32_t rc = projector_create(plan->st, fftw_flags(plan->params.planning),
                                              &plan->projector, err))
                return rc;
        return tv_iterate(plan->st, plan->projector.get(), n_slices, data, dual, x, xbar, qx, qy,
                          mu, scale, sigma, tau, nonnegative != 0, plan->threads,
                          plan->params.memory_limit, err);
    });
}

}  // extern "C"

namespace lumatra {

// Copies what a live plan was made from, without claiming it. `out` must not be null, and it is
// left untouched when the plan is refused.
int32_t get_plan_source(const lumatra_plan *plan, plan_source *out, lumatra_error *err) {
    if (!live(plan)) return bad_plan(err, plan);
    out->rq = plan->request.rq;
    // The copy never carries angle pointers, so it does not depend on the plan's arrays staying
    // alive.
    out->rq.angles_deg = nullptr;
    out->rq.angles_rad = nullptr;
    out->params = plan->params;
    out->threads = plan->threads;
    return LUMATRA_OK;
}

}  // namespace lumatra
