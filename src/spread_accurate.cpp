// Phase 1 of the accurate mode. Per angle: the packed pair of rows, padded
// to pad_len, is filtered linearly (transform, filter, inverse transform),
// the Q elements round the rotation axis are transformed, and the samples
// j = 0 .. Q/2 with their mirrors are spread on the grid.
//
// The spreading runs task by task, a band of grid rows with its mirror image,
// like the faithful mode's: each task takes the samples that reach it in the
// original order, so every cell gets its additions in one fixed order and the
// slices have the same bits at any thread count. Unlike the faithful mode the highest frequencies reach
// the grid's edge, so footprints wrap round (cells taken modulo M), and the
// kernel is interpolated linearly between table entries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "engine.h"

namespace lumatra {

namespace {

// i modulo M for the indices a footprint can have, -M < i < 2M.
inline int32_t wrap(int32_t i, int32_t M) { return i < 0 ? i + M : (i >= M ? i - M : i); }

// Whether rows lo .. hi (unwrapped) meet rows r0 .. r1-1 modulo M.
inline bool meets(int32_t lo, int32_t hi, int32_t r0, int32_t r1, int32_t M) {
    for (int32_t s = -M; s <= M; s += M)
        if (lo <= r1 - 1 + s && hi >= r0 + s) return true;
    return false;
}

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

// Kernel weight at |d| cells: linear between table entries, 0 beyond L/2.
inline float weight_at(const float *wtbl, int32_t ltbl, float spacing, float d) {
    const float t = std::fabs(d) * spacing;
    if (!(t < float(ltbl))) return 0.0f;
    const int32_t i = int32_t(t);
    const float f = t - float(i);
    return wtbl[i] + f * (wtbl[i + 1] - wtbl[i]);
}

// Adds (rw*w[k]) * c to the cells of one contiguous run, as interleaved
// floats: w2 holds each weight twice and c2 the sample's (r, i) over and
// over, so the loop is one multiply, multiply, add per float, which the
// compiler runs several at a time.
inline void add_run(float *__restrict cell, const float *__restrict w2, float rw, int32_t n2,
                    const float *__restrict c2) {
    for (int32_t k = 0; k < n2; k++) cell[k] += (rw * w2[k]) * c2[k];
}

struct params {
    int32_t M, ltbl, n_ang, j_end, Q, work_len;
    float L2, M2f, scale, spacing;
    const float *wtbl, *SINE, *COSE;
    const complex *spectra;  // [n_ang][j_end][2]
};

// The indices j whose footprint rows can reach rows lo .. hi (unwrapped),
// for U = M/2 + scale*j*c: a superset by a margin, tested exactly per sample.
void reaching(const params &p, float c, double lo, double hi, std::vector<int32_t> *iv) {
    const double s = double(p.scale) * double(c), reach = double(p.L2) + 2.0;
    double a, b;
    if (std::fabs(s) < 1e-12) {
        if (double(p.M2f) + reach < lo || double(p.M2f) - reach > hi) return;
        a = 0;
        b = p.j_end - 1;
    } else {
        a = (lo - reach - p.M2f) / s;
        b = (hi + reach - p.M2f) / s;
        if (a > b) std::swap(a, b);
        a = std::max(0.0, std::floor(a) - 2.0);
        b = std::min(double(p.j_end - 1), std::ceil(b) + 2.0);
        if (!(a <= b)) return;
    }
    iv->push_back(int32_t(a));
    iv->push_back(int32_t(b));
}

// The rows one task owns: up to three runs [lo, hi) that together are closed
// under mirroring (row r in the task exactly when M - r mod M is), so that a
// sample's direct and mirrored additions to the task are made in one visit.
struct task {
    int32_t n = 0;
    int32_t lo[3], hi[3];
    void add(int32_t a, int32_t b) {
        if (a < b) { lo[n] = a; hi[n] = b; n++; }
    }
    bool has(int32_t row) const {
        for (int32_t i = 0; i < n; i++)
            if (row >= lo[i] && row < hi[i]) return true;
        return false;
    }
};

// Row 0 with the edge rows round it, the centre row with its neighbours,
// and bands in between each with its mirror image: every row once.
std::vector<task> make_tasks(int32_t M) {
    const int32_t h = std::max<int32_t>(4, std::min<int32_t>(64, 65536 / M)), M2 = M / 2;
    std::vector<task> out;
    task edge;
    edge.add(0, std::min(h, M2));
    edge.add(std::max(M - h + 1, M2 + 1), M);
    out.push_back(edge);
    int32_t lo = std::min(h, M2);
    const int32_t centre_lo = std::max(lo, M2 - h / 2);
    for (; lo < centre_lo; lo += h) {
        const int32_t hi = std::min(lo + h, centre_lo);
        task t;
        t.add(lo, hi);
        t.add(M - hi + 1, M - lo + 1);
        out.push_back(t);
    }
    if (centre_lo <= M2) {
        task centre;
        centre.add(centre_lo, M - centre_lo + 1);
        out.push_back(centre);
    }
    return out;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define LUMATRA_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LUMATRA_CLONES
#endif

// Spreads every sample reaching the task's rows. Wider vectors, where the
// processor has them, run the same multiplies and adds on each cell.
LUMATRA_CLONES
void spread_task(const params &p, complex *const *H, const task &t, float *wv, float *wu,
                 int32_t *cols, int32_t *mcols, float *wv2, float *wu2, float *cv1, float *cv2) {
    const int32_t M = p.M;
    std::vector<int32_t> iv;
    std::vector<std::pair<int32_t, int32_t>> runs, merged;
    for (int32_t n = 0; n < p.n_ang; n++) {
        const float cose = p.COSE[n], sine = p.SINE[n];
        iv.clear();
        for (int32_t i = 0; i < t.n; i++)
            for (int32_t shift : {-M, 0, M})
                reaching(p, cose, double(t.lo[i] + shift), double(t.hi[i] - 1 + shift), &iv);
        runs.clear();
        merged.clear();
        for (std::size_t i = 0; i + 1 < iv.size(); i += 2) runs.emplace_back(iv[i], iv[i + 1]);
        std::sort(runs.begin(), runs.end());
        for (const auto &r : runs) {
            if (!merged.empty() && r.first <= merged.back().second + 1)
                merged.back().second = std::max(merged.back().second, r.second);
            else
                merged.push_back(r);
        }
        const complex *spec = p.spectra + std::size_t(n) * std::size_t(p.j_end) * 2;
        for (const auto &run : merged)
            for (int32_t j = run.first; j <= run.second; j++) {
                const float sj = p.scale * float(j);
                const float U = sj * cose + p.M2f;
                const int32_t iul = ceil_i(U - p.L2), iuh = floor_i(U + p.L2);
                if (iul > iuh) continue;
                bool any = false;
                for (int32_t iu = iul; iu <= iuh && !any; iu++) any = t.has(wrap(iu, M));
                if (!any) continue;
                const bool mirrored = j > 0;  // the zero frequency is its own mirror
                const float V = sj * sine + p.M2f;
                const int32_t ivl = ceil_i(V - p.L2);
                int32_t ivh = floor_i(V + p.L2);
                if (ivh - ivl >= p.work_len) ivh = ivl + p.work_len - 1;
                if (ivl > ivh) continue;
                const int32_t nv = ivh - ivl + 1;
                // Away from the grid's edges the columns and their mirrors are
                // two contiguous runs (the mirrors in reverse order).
                const bool contiguous = ivl >= 1 && ivh <= M - 1;
                for (int32_t k = 0; k < nv; k++)
                    wv[k] = weight_at(p.wtbl, p.ltbl, p.spacing, V - float(ivl + k));
                const complex c1 = spec[2 * j], c2 = spec[2 * j + 1];
                for (int32_t k = 0; k < nv; k++) {
                    wu[k] = wv[nv - 1 - k];
                    wv2[2 * k] = wv2[2 * k + 1] = wv[k];
                    wu2[2 * k] = wu2[2 * k + 1] = wu[k];
                    cv1[2 * k] = c1.r;
                    cv1[2 * k + 1] = c1.i;
                    cv2[2 * k] = c2.r;
                    cv2[2 * k + 1] = c2.i;
                }
                bool indexed = false;  // cols, mcols filled
                for (int32_t iu = iul; iu <= iuh; iu++) {
                    const int32_t row = wrap(iu, M);
                    if (!t.has(row)) continue;
                    const int32_t mrow = wrap(M - iu, M);
                    const float rw = weight_at(p.wtbl, p.ltbl, p.spacing, U - float(iu));
                    if (contiguous && row != mrow) {
                        add_run(&H[row][ivl].r, wv2, rw, 2 * nv, cv1);
                        if (mirrored) add_run(&H[mrow][M - ivh].r, wu2, rw, 2 * nv, cv2);
                        continue;
                    }
                    if (!indexed) {
                        for (int32_t k = 0; k < nv; k++) {
                            cols[k] = wrap(ivl + k, M);
                            mcols[k] = wrap(M - ivl - k, M);
                        }
                        indexed = true;
                    }
                    // Cell by cell: the row may be its own mirror, or wrap.
                    for (int32_t k = 0; k < nv; k++) {
                        const float w = rw * wv[k];
                        complex &h = H[row][cols[k]];
                        h.r += w * c1.r;
                        h.i += w * c1.i;
                        if (mirrored) {
                            complex &m = H[mrow][mcols[k]];
                            m.r += w * c2.r;
                            m.i += w * c2.i;
                        }
                    }
                }
            }
    }
}

}  // namespace

void recon_grid_accurate(const recon_state *st, workspace *ws, const float *const *G1,
                         const float *const *G2, int32_t threads) {
    const grid_geometry &g = st->geo;
    const recon_tables &t = st->tab;
    const int32_t P = g.pad_len, Q = g.pdim, n_det = g.n_det, j_end = g.j_end;
    const fftwf_plan fwd = st->fft->pad_forward, inv = st->fft->pad_inverse,
                     proj = st->fft->projection;
    const int32_t c0 = g.axis_element;

#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (int32_t n = 0; n < g.n_ang; n++) {
        int tid = 0;
#ifdef _OPENMP
        tid = omp_get_thread_num();
#endif
        complex *buf = ws->proj[std::size_t(tid)];
        complex *row = buf + P;
        const float *g1 = G1[n];
        const float *g2 = G2 ? G2[n] : nullptr;
        for (int32_t m = 0; m < n_det; m++) buf[m] = {g1[m], g2 ? g2[m] : 0.0f};
        for (int32_t m = n_det; m < P; m++) buf[m] = {0.0f, 0.0f};
        fftwf_execute_dft(fwd, reinterpret_cast<fftwf_complex *>(buf),
                          reinterpret_cast<fftwf_complex *>(buf));
        for (int32_t j = 0; j < P; j++) {
            const float f = t.filter[std::size_t(std::min(j, P - j))];
            buf[j].r *= f;
            buf[j].i *= f;
        }
        fftwf_execute_dft(inv, reinterpret_cast<fftwf_complex *>(buf),
                          reinterpret_cast<fftwf_complex *>(buf));
        // The Q elements round the axis, element c0 at index 0.
        for (int32_t s = -Q / 2; s < Q / 2; s++) row[wrap(s, Q)] = buf[wrap(c0 + s, P)];
        fftwf_execute_dft(proj, reinterpret_cast<fftwf_complex *>(row),
                          reinterpret_cast<fftwf_complex *>(row));

        complex *spec = ws->spectra + std::size_t(n) * std::size_t(j_end) * 2;
        const double shift = t.flag ? t.shift_phase[std::size_t(n)] : 0.0;
        for (int32_t j = 0; j < j_end; j++) {
            complex w = t.weight[std::size_t(j)];
            if (t.flag) {
                const double c = std::cos(shift * j), s = std::sin(shift * j);
                w = {float(w.r * c - w.i * s), float(w.r * s + w.i * c)};
            }
            const complex a = row[j], b = row[(Q - j) % Q];
            spec[2 * j] = {a.r * w.r - a.i * w.i, a.r * w.i + a.i * w.r};
            spec[2 * j + 1] = {b.r * w.r + b.i * w.i, b.i * w.r - b.r * w.i};
        }
    }

    params p;
    p.M = g.M;
    p.ltbl = t.ltbl;
    p.n_ang = g.n_ang;
    p.j_end = j_end;
    p.Q = Q;
    p.work_len = g.work_len;
    p.L2 = 0.5f * g.L;
    p.M2f = float(g.M / 2);
    p.scale = g.scale;
    p.spacing = float(2.0 * t.ltbl / g.L);
    p.wtbl = t.wtbl.data();
    p.SINE = t.SINE.data();
    p.COSE = t.COSE.data();
    p.spectra = ws->spectra;
    const int32_t M = g.M;
    const std::vector<task> tasks = make_tasks(M);
    complex *const *H = ws->H.data();
    const int32_t nt = int32_t(tasks.size());
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        const std::size_t w = std::size_t(g.work_len);
        std::vector<float> wv(w), wu(w), wv2(2 * w), wu2(2 * w), cv1(2 * w), cv2(2 * w);
        std::vector<int32_t> cols(w), mcols(w);
#pragma omp for schedule(dynamic, 1)
        for (int32_t i = 0; i < nt; i++) {
            // Each task clears its own rows, so they are first touched by the
            // thread that spreads on them.
            const task &t = tasks[std::size_t(i)];
            for (int32_t r = 0; r < t.n; r++)
                std::memset(static_cast<void *>(H[t.lo[r]]), 0,
                            sizeof(complex) * std::size_t(M) * std::size_t(t.hi[r] - t.lo[r]));
            spread_task(p, H, t, wv.data(), wu.data(), cols.data(), mcols.data(), wv2.data(),
                        wu2.data(), cv1.data(), cv2.data());
        }
    }
}

}  // namespace lumatra
