// Live reconstruction: a few slices kept up to date while a scan's
// projections arrive (lumatra.h, lumatra_stream_*).
//
// Gridding is linear in the projections, so each pair of shown rows keeps a
// Fourier grid that is the sum of its projections' spread spectra. New
// projections are run through the engine's own stages (the filtered spectra
// and their spreading, spread.cpp and spread_accurate.cpp) on a state whose
// listed angles are theirs, the grid they leave is transformed, and the
// cells the extraction reads are added to the pair's sum (the transform is
// linear, so the sum of the transformed grids is the transform of the summed
// grid); a snapshot is then only the extraction, and one with nothing new
// touches no grid. The stages run unchanged, so a stream that has received
// every projection of a scan shows the plan's reconstruction, to the rounding
// of summing the grids' transforms in other groupings.
//
// Each projection's weight is its share of the half-turn among those held
// (half_turn_weights). A new projection, a replaced one, or one leaving the
// 180-degree window changes its neighbours' shares too: the stream keeps the
// shown rows of every projection it holds and spreads each changed one again
// with the change of its weight (linearity again: the rows are scaled, the
// stages see ordinary projections).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "boundary.h"
#include "fft_plans.h"
#include "handle_registry.h"
#include "memory.h"
#include "modes.h"
#include "pair.h"
#include "plan_source.h"
#include "setup.h"
#include "status.h"
#include "workspace.h"

namespace lumatra {
namespace {

constexpr double kPi = 3.141592653589793;
// Slots of the state new projections are spread with: a few arrive between
// two snapshots. A burst (the snapshots fell behind) takes a state of
// kBurstChunk slots, kept like the small one, since a workspace made anew
// costs its grid's page faults, more than its spreading, just when the
// stream is behind. More changes at once (a new axis, a block) take a
// state of the next power of two up to kLargestChunk, so that regridding a
// whole scan costs one pass of the stages rather than many; that one is not
// kept.
constexpr int32_t kSmallChunk = 16;
constexpr int32_t kBurstChunk = 64;
constexpr int32_t kLargestChunk = 4096;
// Angles (degrees) nearer than this are one place on the half-turn.
constexpr double kSameAngle = 1e-9;

using shared_rows = std::shared_ptr<const std::vector<float>>;

struct held_projection {
    double angle = 0;    // degrees, as given
    shared_rows rows;    // [n_rows][n_det]
    double in_grid = 0;  // the weight (radians of the half-turn) its spectrum has in the grids
};

// A spectrum to add to the grids with `weight` (negative: to take out).
struct change {
    double angle;
    shared_rows rows;
    double weight;
};

// The key of an angle for replacing: micro-degrees modulo a whole turn.
int64_t angle_key(double deg) {
    double a = std::fmod(deg, 360.0);
    if (a < 0) a += 360.0;
    int64_t k = std::llround(a * 1e6);
    if (k >= 360000000) k -= 360000000;
    return k;
}

// Each projection's share of the half-turn, in radians: every projection
// and its opposite direction (angle + 180) are points on the whole turn, and
// each point owns half the distance to its neighbours (points at one place
// share it). A projection gets the mean of its two points' shares, so an
// evenly sampled half-turn of n gives pi/n each, and so does an evenly
// sampled whole turn (where each line is measured twice). Also the widest
// gap between neighbouring points, in degrees (180 with no projection).
void half_turn_weights(const std::vector<double> &angles, std::vector<double> *w,
                       double *largest_gap) {
    const std::size_t k = angles.size();
    w->assign(k, 0.0);
    *largest_gap = 180.0;
    if (k == 0) return;
    struct point {
        double at;
        std::size_t owner;
    };
    std::vector<point> pts;
    pts.reserve(2 * k);
    for (std::size_t i = 0; i < k; i++) {
        double a = std::fmod(angles[i], 360.0);
        if (a < 0) a += 360.0;
        if (a >= 360.0) a = 0.0;
        double b = a + 180.0;
        if (b >= 360.0) b -= 360.0;
        pts.push_back({a, i});
        pts.push_back({b, i});
    }
    std::sort(pts.begin(), pts.end(), [](const point &x, const point &y) { return x.at < y.at; });
    // Groups of points at one place: [first, last) into pts.
    std::vector<std::size_t> first;
    for (std::size_t i = 0; i < pts.size(); i++)
        if (i == 0 || pts[i].at - pts[first.back()].at > kSameAngle) first.push_back(i);
    const std::size_t G = first.size();
    if (G > 1 && pts.back().at - 360.0 >= pts[0].at - kSameAngle) {
        // The last group lies at the first's place across 360: one group.
        // Rare (angles a micro-degree below a whole turn); its points keep
        // their own shares, which sum to the same.
    }
    *largest_gap = 0.0;
    for (std::size_t g = 0; g < G; g++) {
        const double here = pts[first[g]].at;
        const double prev = g > 0 ? pts[first[g - 1]].at : pts[first[G - 1]].at - 360.0;
        const double next = g + 1 < G ? pts[first[g + 1]].at : pts[first[0]].at + 360.0;
        const std::size_t end = g + 1 < G ? first[g + 1] : pts.size();
        const double share = 0.5 * (next - prev) / double(end - first[g]);
        for (std::size_t i = first[g]; i < end; i++) (*w)[pts[i].owner] += 0.5 * share;
        *largest_gap = std::max(*largest_gap, next - here);
    }
    for (double &x : *w) x *= kPi / 180.0;
}

bool fits_float(double x) { return std::isfinite(x) && std::fabs(x) <= double(FLT_MAX); }

unsigned fftw_flags(int32_t planning) {
    switch (planning) {
    case LUMATRA_PLAN_ESTIMATE: return FFTW_ESTIMATE;
    case LUMATRA_PLAN_PATIENT: return FFTW_PATIENT;
    default: return FFTW_MEASURE;
    }
}

// A grid of M x M cells of a pair of rows, zeroed, freed with the stream.
struct pair_grid {
    complex *cells = nullptr;
    std::size_t count = 0;
    pair_grid() = default;
    pair_grid(const pair_grid &) = delete;
    pair_grid &operator=(const pair_grid &) = delete;
    ~pair_grid() { free_large(cells, sizeof(complex) * count); }
};

void zero_cells(complex *c, std::size_t n, int32_t threads) {
    const int64_t blocks = int64_t((n + 65535) / 65536);
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (int64_t b = 0; b < blocks; b++) {
        const std::size_t lo = std::size_t(b) * 65536, hi = std::min(n, lo + 65536);
        std::memset(static_cast<void *>(c + lo), 0, sizeof(complex) * (hi - lo));
    }
}

// Grid row of image row or column k: the rotation axis comes from cell
// (0, 0), so they are taken cyclically from M - centre (as recon_extract
// reads them).
inline int32_t grid_index(const grid_geometry &g, int32_t k) {
    return int32_t((int64_t(k) - g.centre + g.M) % g.M);
}

// Adds the cells of a transformed grid that the extraction reads: image rows
// and columns 0 .. M0-1. The transform finishes only those; the rest of
// `add` is left over from its passes and of `acc` never read.
void add_image_cells(complex *acc, const complex *add, const grid_geometry &g, int32_t threads) {
    const int32_t M = g.M, M0 = g.M0;
    const int32_t v0 = grid_index(g, 0);
    const int32_t n1 = M - v0 < M0 ? M - v0 : M0;  // then M0 - n1 from column 0
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (int32_t j = 0; j < M0; j++) {
        const std::size_t row = std::size_t(grid_index(g, j)) * std::size_t(M);
        float *a = &acc[row].r;
        const float *b = &add[row].r;
        for (int32_t k = 2 * v0; k < 2 * (v0 + n1); k++) a[k] += b[k];
        for (int32_t k = 0; k < 2 * (M0 - n1); k++) a[k] += b[k];
    }
}

}  // namespace
}  // namespace lumatra

struct lumatra_stream {
    lumatra::plan_source src;  // the plan's request, with the stream's axis
    int32_t window = LUMATRA_STREAM_KEEP_ALL;
    int32_t n_det = 0, threads = 1;
    unsigned flags = 0;

    // The reader's side, under `work` (one reader call at a time).
    std::mutex work;
    lumatra::recon_state base;  // geometry and deapodisation of the transform and extraction
    lumatra::fft_plans fft;
    // One per pair of rows: the sum of its spread grids, transformed (only
    // the cells the extraction reads).
    std::vector<std::unique_ptr<lumatra::pair_grid>> grids;
    lumatra::workspace small_ws, burst_ws, large_ws;
    std::vector<float> scaled;  // the rows of a chunk, times their weights

    // Shared with the producer, under `state`.
    std::mutex state;
    std::vector<int32_t> rows;
    std::map<int64_t, lumatra::held_projection> held;
    std::vector<lumatra::change> leaving;  // replaced or out of the window, still in the grids
    bool regrid = false;                   // the grids were emptied: every projection again
    int64_t taken_out = 0;                 // projections taken out of the grids since they were made
    bool ended = false;
    int64_t added = 0, replaced = 0, left = 0, late = 0, version = 0;
    int32_t pending = 0;
    double newest = NAN;
};

namespace lumatra {
namespace {

// The streams alive (a destroyed or never-made handle is refused, not
// followed).
handle_registry<lumatra_stream> &streams() {
    static handle_registry<lumatra_stream> r("stream");
    return r;
}

// The reader's calls: the stream live, and no other reader call running.
int32_t claim_reader(lumatra_stream *s, std::unique_lock<std::mutex> *lock, lumatra_error *err) {
    return streams().claim_alone(s, &lumatra_stream::work, lock,
                                 "running another snapshot or change in another thread; one "
                                 "reader thread at a time",
                                 err);
}

// The producer's (and the counters'): waits for the state's short sections.
int32_t claim_state(lumatra_stream *s, std::unique_lock<std::mutex> *lock, lumatra_error *err) {
    return streams().claim_waiting(s, &lumatra_stream::state, lock, err);
}

// The plan's request for `n` listed angles (degrees), no memory check (the
// stream checked its memory when it was made).
engine_request chunk_request(const lumatra_stream *s, int32_t n, const std::vector<float> &deg,
                             const std::vector<double> &rad) {
    engine_request rq = s->src.rq;
    rq.n_ang = n;
    rq.geom = 0;
    rq.angles_deg = deg.data();
    rq.angles_rad = rad.data();
    rq.memory_limit = -1;
    return rq;
}

// The state of the transform and the extraction, for the stream's axis:
// placeholder angles (they do not enter those stages).
int32_t make_base(const lumatra_stream *s, recon_state *st, lumatra_error *err) {
    std::vector<float> deg(std::size_t(kSmallChunk), 0.0f);
    std::vector<double> rad(std::size_t(kSmallChunk), 0.0);
    for (int32_t k = 0; k < kSmallChunk; k++) {
        deg[std::size_t(k)] = float(k * 180.0 / kSmallChunk);
        rad[std::size_t(k)] = k * kPi / kSmallChunk;
    }
    engine_request rq = chunk_request(s, kSmallChunk, deg, rad);
    return recon_setup(st, rq, err);
}

// Sizes the FFT plans and the pairs' grids for the base state's geometry.
int32_t fit_plans_and_grids(lumatra_stream *s, int32_t n_pairs, lumatra_error *err) {
    const grid_geometry &g = s->base.geo;
    if (s->fft.pdim != g.fine * g.pdim)
        if (int32_t rc = make_projection_plan(&s->fft, g.fine * g.pdim, s->flags, err)) return rc;
    if (s->fft.M != g.M)
        if (int32_t rc = make_grid_plans(&s->fft, g.M, s->flags, err)) return rc;
    if (g.pad_len > 0 && s->fft.pad_len != g.pad_len)
        if (int32_t rc = make_filter_plans(&s->fft, g.pad_len, g.fine, s->flags, err)) return rc;
    s->base.fft = &s->fft;
    const std::size_t cells = std::size_t(g.M) * std::size_t(g.M);
    s->grids.resize(std::size_t(n_pairs));
    for (auto &pg : s->grids) {
        if (!pg) pg = std::make_unique<pair_grid>();
        if (pg->count != cells) {
            free_large(pg->cells, sizeof(complex) * pg->count);
            pg->count = 0;
            pg->cells = static_cast<complex *>(allocate_large(sizeof(complex) * cells));
            if (!pg->cells)
                return fail(err, LUMATRA_ERR_MEMORY,
                            "not enough memory for the stream's %d x %d grids", g.M, g.M);
            pg->count = cells;
        }
        zero_cells(pg->cells, cells, s->threads);
    }
    return LUMATRA_OK;
}

// Spreads up to `slots` changes (padded with zero rows at angle 0),
// transforms the grids they make and adds them to the pairs' sums.
int32_t spread_chunk(lumatra_stream *s, const change *c, int32_t count, int32_t slots,
                     workspace *ws, lumatra_error *err) {
    const int32_t n_rows = int32_t(s->rows.size()), n_det = s->n_det;
    std::vector<float> deg(static_cast<std::size_t>(slots), 0.0f);
    std::vector<double> rad(static_cast<std::size_t>(slots), 0.0);
    for (int32_t k = 0; k < count; k++) {
        // Within one turn first (fmod is exact): the faithful mode's kernel
        // is read from its table at the nearest entry, so a float angle of
        // 374 degrees, rounded differently from 14, would move its samples
        // by a table step. Then as lumatra_params' listed degrees are.
        double a = std::fmod(c[k].angle, 360.0);
        if (a < 0) a += 360.0;
        deg[std::size_t(k)] = float(a);
        rad[std::size_t(k)] = a * (kPi / 180.0);
    }
    recon_state sub;
    if (int32_t rc = recon_setup(&sub, chunk_request(s, slots, deg, rad), err)) return rc;
    sub.fft = &s->fft;
    if (int32_t rc = prepare_workspace(ws, sub.geo, s->threads, err)) return rc;
    // The state weighs each of its slots pi/slots: a change of weight w is
    // its rows times w * slots / pi.
    s->scaled.assign(std::size_t(slots) * 2 * std::size_t(n_det), 0.0f);
    std::vector<const float *> G1(static_cast<std::size_t>(slots)), G2(static_cast<std::size_t>(slots));
    for (int32_t p = 0; 2 * p < n_rows; p++) {
        const bool two = 2 * p + 1 < n_rows;
        for (int32_t k = 0; k < slots; k++) {
            float *a = s->scaled.data() + std::size_t(2 * k) * std::size_t(n_det);
            float *b = a + n_det;
            G1[std::size_t(k)] = a;
            G2[std::size_t(k)] = b;
            if (k >= count) continue;  // zeros
            const float alpha = float(c[k].weight * slots / kPi);
            const float *r = c[k].rows->data();
            const float *r1 = r + std::size_t(2 * p) * std::size_t(n_det);
            for (int32_t m = 0; m < n_det; m++) a[m] = alpha * r1[m];
            if (two) {
                const float *r2 = r1 + n_det;
                for (int32_t m = 0; m < n_det; m++) b[m] = alpha * r2[m];
            }
        }
        sub.stages->grid(&sub, ws, G1.data(), two ? G2.data() : nullptr, s->threads);
        recon_transform(&sub, ws, s->threads);
        add_image_cells(s->grids[std::size_t(p)]->cells, ws->grid, sub.geo, s->threads);
    }
    return LUMATRA_OK;
}

// The status under the state's lock.
void fill_status(const lumatra_stream *s, lumatra_stream_status *st) {
    st->added = s->added;
    st->replaced = s->replaced;
    st->left = s->left;
    st->late = s->late;
    st->version = s->version;
    st->held = int32_t(s->held.size());
    st->pending = s->pending;
    st->newest = s->newest;
    std::vector<double> angles, w;
    angles.reserve(s->held.size());
    for (const auto &h : s->held) angles.push_back(h.second.angle);
    half_turn_weights(angles, &w, &st->largest_gap);
}

// Takes every pending change into the grids (the reader's lock held).
int32_t take_in(lumatra_stream *s, lumatra_stream_status *status, lumatra_error *err) {
    std::vector<change> changes;
    {
        std::lock_guard<std::mutex> lock(s->state);
        // Each projection taken out leaves its rounding in the cells; a
        // rotating scan takes out one for every one it adds. Once as many
        // have been taken out as are held, the grids are made again from the
        // rows held, which costs about one new projection's work each.
        if (s->taken_out > std::max<int64_t>(64, int64_t(s->held.size()))) s->regrid = true;
        if (s->regrid) {
            s->taken_out = 0;
            // The grids start again from nothing: every projection held
            // is spread anew, and those leaving are simply not.
            for (auto &g : s->grids) zero_cells(g->cells, g->count, s->threads);
            for (auto &h : s->held) h.second.in_grid = 0.0;
            s->leaving.clear();
            s->regrid = false;
        }
        std::vector<double> angles, w;
        angles.reserve(s->held.size());
        for (const auto &h : s->held) angles.push_back(h.second.angle);
        double gap;
        half_turn_weights(angles, &w, &gap);
        std::size_t i = 0;
        for (auto &h : s->held) {
            const double target = w[i++];
            const double delta = target - h.second.in_grid;
            // Shares recomputed for an unchanged neighbourhood come out the
            // same to the last bits or nearly: those are not spread again.
            if (std::fabs(delta) > 1e-12 * target) {
                changes.push_back({h.second.angle, h.second.rows, delta});
                h.second.in_grid = target;
            }
        }
        s->taken_out += int64_t(s->leaving.size());
        for (change &c : s->leaving) changes.push_back(std::move(c));
        s->leaving.clear();
        s->pending = 0;
        if (status) fill_status(s, status);
    }
    // The grids are changed only here and in the reader's other calls.
    for (std::size_t done = 0; done < changes.size();) {
        const std::size_t left = changes.size() - done;
        int32_t slots = kSmallChunk;
        workspace *ws = &s->small_ws;
        if (left > std::size_t(kSmallChunk) && left <= std::size_t(kBurstChunk)) {
            slots = kBurstChunk;
            ws = &s->burst_ws;
        } else if (left > std::size_t(kBurstChunk)) {
            slots = kBurstChunk;
            while (slots < kLargestChunk && std::size_t(slots) < left) slots *= 2;
            ws = &s->large_ws;
        }
        const int32_t count = int32_t(std::min<std::size_t>(left, std::size_t(slots)));
        if (int32_t rc = spread_chunk(s, changes.data() + done, count, slots, ws, err)) {
            // What was not spread is put back, so that the grids stay the
            // sum of the weights recorded.
            std::lock_guard<std::mutex> lock(s->state);
            s->regrid = true;
            s->pending++;
            return rc;
        }
        done += std::size_t(count);
    }
    // A large state serves a new axis or a burst; its grid is not kept.
    release_workspace(&s->large_ws);
    return LUMATRA_OK;
}

}  // namespace
}  // namespace lumatra

extern "C" {

int32_t lumatra_stream_create(const lumatra_plan *plan, int32_t n_rows, const int32_t *rows,
                              int32_t window, lumatra_stream **out, lumatra_error *err) {
    using namespace lumatra;
    if (!out) return fail(err, LUMATRA_ERR_ARGUMENT, "the stream's address is null");
    *out = nullptr;
    if (n_rows < 1) return fail(err, LUMATRA_ERR_ARGUMENT, "n_rows must be at least 1, got %d", n_rows);
    if (!rows) return fail(err, LUMATRA_ERR_ARGUMENT, "rows is null");
    if (window != LUMATRA_STREAM_KEEP_ALL && window != LUMATRA_STREAM_LAST_180)
        return fail(err, LUMATRA_ERR_ARGUMENT,
                    "window must be %d (keep all) or %d (the last 180 degrees), got %d",
                    LUMATRA_STREAM_KEEP_ALL, LUMATRA_STREAM_LAST_180, window);
    return safe_call(err, [&]() -> int32_t {
        auto s = std::make_unique<lumatra_stream>();
        if (int32_t rc = get_plan_source(plan, &s->src, err)) return rc;
        s->window = window;
        s->n_det = s->src.rq.n_det;
        s->threads = s->src.threads;
        s->flags = fftw_flags(s->src.params.planning);
        s->rows.assign(rows, rows + n_rows);
        if (int32_t rc = make_base(s.get(), &s->base, err)) return rc;
        const grid_geometry &g = s->base.geo;
        const int32_t pairs = (n_rows + 1) / 2;
        // The pairs' sums and the states new projections are spread with (a
        // few, and a burst); a new axis adds a larger state for a while.
        grid_geometry burst = g;
        burst.n_ang = kBurstChunk;
        const double needed = double(pairs) * double(sizeof(complex)) * double(g.M) * double(g.M) +
                              double(workspace_bytes(g, s->threads)) +
                              double(workspace_bytes(burst, s->threads));
        if (int32_t rc = check_memory(needed, s->src.params.memory_limit,
                                      "the stream's grids and workers need",
                                      "fewer rows, or a smaller image or sampl, would need less",
                                      err))
            return rc;
        if (int32_t rc = fit_plans_and_grids(s.get(), pairs, err)) return rc;
        if (int32_t rc = prepare_workspace(&s->small_ws, g, s->threads, err)) return rc;
        streams().add(s.get());
        *out = s.release();
        return LUMATRA_OK;
    });
}

int32_t lumatra_stream_add(lumatra_stream *s, int32_t n, const double *angles_deg,
                           const float *data, int32_t n_rows, lumatra_error *err) {
    using namespace lumatra;
    if (n < 0) return fail(err, LUMATRA_ERR_ARGUMENT, "n must not be negative, got %d", n);
    if (n > 0 && (!angles_deg || !data))
        return fail(err, LUMATRA_ERR_ARGUMENT, "angles_deg and data must be given");
    return safe_call(err, [&]() -> int32_t {
        // The rows' sizes are fixed between set_rows calls, which take the
        // state's lock too: read them under it, copy outside it.
        std::size_t per = 0;
        {
            std::unique_lock<std::mutex> lock;
            if (int32_t rc = claim_state(s, &lock, err)) return rc;
            if (s->ended)
                return fail(err, LUMATRA_ERR_ARGUMENT, "the stream has ended; no more projections");
            if (n_rows != int32_t(s->rows.size()))
                return fail(err, LUMATRA_ERR_ARGUMENT,
                            "the block has %d rows per projection; the stream shows %d", n_rows,
                            int32_t(s->rows.size()));
            per = s->rows.size() * std::size_t(s->n_det);
        }
        for (int32_t k = 0; k < n; k++)
            if (!fits_float(angles_deg[k]) || std::fabs(angles_deg[k]) > 1e9)
                return fail(err, LUMATRA_ERR_ARGUMENT,
                            "angles_deg[%d] must be a finite angle in degrees, got %g", k,
                            angles_deg[k]);
        std::vector<shared_rows> copies(static_cast<std::size_t>(n));
        for (int32_t k = 0; k < n; k++) {
            const float *d = data + std::size_t(k) * per;
            bool finite = true;
            for (std::size_t i = 0; i < per; i++) finite &= std::fabs(d[i]) <= FLT_MAX;
            if (!finite) {
                for (std::size_t i = 0; i < per; i++)
                    if (!std::isfinite(d[i]))
                        return fail(err, LUMATRA_ERR_DATA,
                                    "projection %d of the block holds %f at shown row %zu, "
                                    "element %zu; projections must be finite",
                                    k, double(d[i]), i / std::size_t(s->n_det),
                                    i % std::size_t(s->n_det));
            }
            copies[std::size_t(k)] = std::make_shared<const std::vector<float>>(d, d + per);
        }
        std::unique_lock<std::mutex> lock;
        if (int32_t rc = claim_state(s, &lock, err)) return rc;
        if (s->ended)
            return fail(err, LUMATRA_ERR_ARGUMENT, "the stream has ended; no more projections");
        if (s->rows.size() * std::size_t(s->n_det) != per)
            return fail(err, LUMATRA_ERR_ARGUMENT,
                        "the shown rows changed while the block was being added; add it again");
        for (int32_t k = 0; k < n; k++) {
            const double a = angles_deg[k];
            if (s->window == LUMATRA_STREAM_LAST_180 && std::isfinite(s->newest) &&
                a <= s->newest - 180.0 + kSameAngle) {
                s->late++;
                continue;
            }
            if (!(a <= s->newest)) s->newest = a;  // also the first (newest NaN)
            if (s->window == LUMATRA_STREAM_LAST_180) {
                for (auto it = s->held.begin(); it != s->held.end();) {
                    if (it->second.angle <= s->newest - 180.0 + kSameAngle) {
                        s->leaving.push_back({it->second.angle, it->second.rows, -it->second.in_grid});
                        s->left++;
                        it = s->held.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            const int64_t key = angle_key(a);
            auto it = s->held.find(key);
            if (it != s->held.end()) {
                s->leaving.push_back({it->second.angle, it->second.rows, -it->second.in_grid});
                s->replaced++;
                s->held.erase(it);
            }
            held_projection h;
            h.angle = a;
            h.rows = copies[std::size_t(k)];
            s->held.emplace(key, std::move(h));
            s->added++;
            s->pending++;
            s->version++;
        }
        return LUMATRA_OK;
    });
}

int32_t lumatra_stream_snapshot(lumatra_stream *s, float *slices, lumatra_stream_status *status,
                                lumatra_error *err) {
    using namespace lumatra;
    std::unique_lock<std::mutex> lock;
    if (int32_t rc = claim_reader(s, &lock, err)) return rc;
    if (!slices) return fail(err, LUMATRA_ERR_ARGUMENT, "slices is null");
    return safe_call(err, [&]() -> int32_t {
        const team_check threads_fit(s->threads, 0, 0.0, err);
        if (threads_fit.rc != LUMATRA_OK) return threads_fit.rc;
        if (int32_t rc = take_in(s, status, err)) return rc;
        const grid_geometry &g = s->base.geo;
        const int32_t M = g.M, M0 = g.M0;
        // The rows are changed only by the reader, which this is.
        const int32_t n_rows = int32_t(s->rows.size());
        // The pairs' sums are read in place through a workspace's row
        // pointers (it owns no memory).
        workspace sums;
        sums.H.resize(std::size_t(M));
        std::vector<float *> T1(static_cast<std::size_t>(M0)), T2(static_cast<std::size_t>(M0));
        for (int32_t p = 0; 2 * p < n_rows; p++) {
            const bool two = 2 * p + 1 < n_rows;
            float *first = slices + std::size_t(2 * p) * std::size_t(M0) * std::size_t(M0);
            for (int32_t j = 0; j < M0; j++) {
                T1[std::size_t(j)] = first + std::size_t(j) * std::size_t(M0);
                T2[std::size_t(j)] = first + (std::size_t(M0) + std::size_t(j)) * std::size_t(M0);
            }
            complex *cells = s->grids[std::size_t(p)]->cells;
            for (int32_t u = 0; u < M; u++)
                sums.H[std::size_t(u)] = cells + std::size_t(u) * std::size_t(M);
            if (!recon_extract(&s->base, &sums, T1.data(), two ? T2.data() : nullptr, s->threads))
                return fail(err, LUMATRA_ERR_DATA,
                            "the slices overflow single precision; the projections' values are "
                            "too large for the transforms (scale them down)");
        }
        return LUMATRA_OK;
    });
}

int32_t lumatra_stream_get_status(lumatra_stream *s, lumatra_stream_status *status,
                                  lumatra_error *err) {
    using namespace lumatra;
    if (!status) return fail(err, LUMATRA_ERR_ARGUMENT, "status is null");
    return safe_call(err, [&]() -> int32_t {
        std::unique_lock<std::mutex> lock;
        if (int32_t rc = claim_state(s, &lock, err)) return rc;
        fill_status(s, status);
        return LUMATRA_OK;
    });
}

int32_t lumatra_stream_set_center(lumatra_stream *s, double center, lumatra_error *err) {
    using namespace lumatra;
    std::unique_lock<std::mutex> lock;
    if (int32_t rc = claim_reader(s, &lock, err)) return rc;
    return safe_call(err, [&]() -> int32_t {
        const double c = std::isnan(center) ? double(s->n_det / 2) : center;
        if (!fits_float(c))
            return fail(err, LUMATRA_ERR_ARGUMENT, "center must be a finite number, got %g", center);
        const float old = s->src.rq.center;
        s->src.rq.center = float(c);
        recon_state st;
        if (int32_t rc = make_base(s, &st, err)) {
            s->src.rq.center = old;
            return rc;
        }
        const grid_geometry &a = st.geo, &b = s->base.geo;
        if (a.M != b.M || a.pdim != b.pdim || a.pad_len != b.pad_len || a.fine != b.fine) {
            // A geometry of other sizes: the plans and grids are made again.
            // (The accurate mode pads for the axis's distance from the centre.)
            const recon_state keep = s->base;
            s->base = st;
            if (int32_t rc = fit_plans_and_grids(s, int32_t(s->grids.size()), err)) {
                s->base = keep;
                s->src.rq.center = old;
                fit_plans_and_grids(s, int32_t(s->grids.size()), nullptr);
                std::lock_guard<std::mutex> state(s->state);
                s->regrid = true;
                return rc;
            }
        } else {
            s->base = st;
            s->base.fft = &s->fft;
        }
        std::lock_guard<std::mutex> state(s->state);
        s->regrid = true;
        s->pending++;
        s->version++;
        return LUMATRA_OK;
    });
}

int32_t lumatra_stream_set_rows(lumatra_stream *s, int32_t n_rows, const int32_t *rows,
                                lumatra_error *err) {
    using namespace lumatra;
    std::unique_lock<std::mutex> lock;
    if (int32_t rc = claim_reader(s, &lock, err)) return rc;
    if (n_rows < 1) return fail(err, LUMATRA_ERR_ARGUMENT, "n_rows must be at least 1, got %d", n_rows);
    if (!rows) return fail(err, LUMATRA_ERR_ARGUMENT, "rows is null");
    return safe_call(err, [&]() -> int32_t {
        const int32_t pairs = (n_rows + 1) / 2;
        if (pairs > int32_t(s->grids.size())) {
            const grid_geometry &g = s->base.geo;
            const double more = double(pairs - int32_t(s->grids.size())) * double(sizeof(complex)) *
                                double(g.M) * double(g.M);
            if (int32_t rc = check_memory(more, s->src.params.memory_limit,
                                          "the grids of the new rows need",
                                          "fewer rows would need less", err))
                return rc;
        }
        if (int32_t rc = fit_plans_and_grids(s, pairs, err)) return rc;
        std::lock_guard<std::mutex> state(s->state);
        s->rows.assign(rows, rows + n_rows);
        s->held.clear();
        s->leaving.clear();
        s->regrid = false;
        s->pending = 0;
        s->version++;
        return LUMATRA_OK;
    });
}

int32_t lumatra_stream_end(lumatra_stream *s, lumatra_error *err) {
    using namespace lumatra;
    std::unique_lock<std::mutex> lock;
    if (int32_t rc = claim_state(s, &lock, err)) return rc;
    s->ended = true;
    return LUMATRA_OK;
}

void lumatra_stream_destroy(lumatra_stream *s) {
    using namespace lumatra;
    if (!s) return;
    if (!streams().remove(s)) return;
    // Calls still running in other threads end first.
    { std::lock_guard<std::mutex> wait(s->work); }
    { std::lock_guard<std::mutex> wait(s->state); }
    delete s;
}

}  // extern "C"
