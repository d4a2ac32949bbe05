// Total-variation regularisation of slices: the primal-dual step of
// lumatra_tv_step, and the whole iteration of lumatra_tv_iterate on the
// projector, pair by pair (tv.h).
#include "tv.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fftw3.h>

#include "memory.h"
#include "status.h"

namespace lumatra {

namespace {

// The TV step's arithmetic on one pixel, and on four at once with the same
// operations in the same order (square root and division are correctly
// rounded either way), so that the lanes and the scalar tail agree to the
// bit. Without a branch: whether a dual is clamped depends on the data.
struct tv_scalar {
    float sigma, tau, inv_mu;
    bool nonnegative;
    void dual(float *px, float *py, float gx, float gy) const {
        const float a = *px + sigma * gx, b = *py + sigma * gy;
        const float norm = std::sqrt(a * a + b * b) * inv_mu;
        const float r = 1.0f / (norm > 1.0f ? norm : 1.0f);
        *px = a * r;
        *py = b * r;
    }
    float grad_scale;
    void primal(float *xr, float *xb, float g, float div) const {
        float v = *xr - tau * (g * grad_scale - div);
        if (nonnegative) v = v > 0.0f ? v : 0.0f;
        *xb = 2.0f * v - *xr;
        *xr = v;
    }
};

// Row i of a slice: its duals from xbar's rows i and i+1 (`below`, null on
// the last row, whose differences down are 0), then its primal step from
// the new duals of rows i and i-1 (`above`, null on the first row, whose
// duals above are 0). Row i of xbar is overwritten only after its duals are
// made, and row i-1's duals are final by then: the slice takes one pass.
void tv_dual_row(const tv_scalar &c, int32_t N, const float *xb, const float *below, float *px,
                 float *py) {
    int32_t k = 0;
#if defined(__SSE2__)
    const __m128 sigma = _mm_set1_ps(c.sigma), inv_mu = _mm_set1_ps(c.inv_mu);
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    // The differences along the row reach k+1: four at a time while k+4 < N.
    for (; k + 4 < N; k += 4) {
        const __m128 here = _mm_loadu_ps(xb + k);
        const __m128 gx = _mm_sub_ps(_mm_loadu_ps(xb + k + 1), here);
        const __m128 gy = below ? _mm_sub_ps(_mm_loadu_ps(below + k), here) : zero;
        const __m128 a = _mm_add_ps(_mm_loadu_ps(px + k), _mm_mul_ps(sigma, gx));
        const __m128 b = _mm_add_ps(_mm_loadu_ps(py + k), _mm_mul_ps(sigma, gy));
        const __m128 norm =
            _mm_mul_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b))), inv_mu);
        // max(norm, 1) takes the second operand for NaN, as the scalar's test.
        const __m128 r = _mm_div_ps(one, _mm_max_ps(norm, one));
        _mm_storeu_ps(px + k, _mm_mul_ps(a, r));
        _mm_storeu_ps(py + k, _mm_mul_ps(b, r));
    }
#endif
    for (; k + 1 < N; k++) c.dual(px + k, py + k, xb[k + 1] - xb[k], below ? below[k] - xb[k] : 0.0f);
    if (k < N) c.dual(px + k, py + k, 0.0f, below ? below[k] - xb[k] : 0.0f);
}

void tv_primal_row(const tv_scalar &c, int32_t N, float *xr, float *xb, const float *g,
                   const float *px, const float *py, const float *above) {
    // The divergence q[k] - q[k-1], q[-1] = 0, of the new duals.
    c.primal(xr, xb, g[0], px[0] + (py[0] - (above ? above[0] : 0.0f)));
    int32_t k = 1;
#if defined(__SSE2__)
    const __m128 tau = _mm_set1_ps(c.tau), two = _mm_set1_ps(2.0f), zero = _mm_setzero_ps();
    const __m128 gs = _mm_set1_ps(c.grad_scale);
    for (; k + 4 <= N; k += 4) {
        const __m128 dx = _mm_sub_ps(_mm_loadu_ps(px + k), _mm_loadu_ps(px + k - 1));
        const __m128 up = _mm_loadu_ps(py + k);
        const __m128 dy = above ? _mm_sub_ps(up, _mm_loadu_ps(above + k)) : up;
        const __m128 x = _mm_loadu_ps(xr + k);
        const __m128 gk = _mm_mul_ps(_mm_loadu_ps(g + k), gs);
        __m128 v = _mm_sub_ps(x, _mm_mul_ps(tau, _mm_sub_ps(gk, _mm_add_ps(dx, dy))));
        // max(v, 0) takes the second operand (+0) for NaN and for -0, as the
        // scalar's test does.
        if (c.nonnegative) v = _mm_max_ps(v, zero);
        _mm_storeu_ps(xb + k, _mm_sub_ps(_mm_mul_ps(two, v), x));
        _mm_storeu_ps(xr + k, v);
    }
#endif
    for (; k < N; k++)
        c.primal(xr + k, xb + k, g[k], (px[k] - px[k - 1]) + (above ? py[k] - above[k] : py[k]));
}

}  // namespace

void tv_step(int32_t n, int32_t N, float *x, float *xbar, float *qx, float *qy,
             const float *grad_data, float grad_scale, const float *mu, float sigma, float tau,
             bool nonnegative, int32_t threads) {
    const std::size_t plane = std::size_t(N) * std::size_t(N);
    const auto row = [&](int32_t s, int32_t i) { return std::size_t(s) * plane + std::size_t(i) * N; };
    const auto consts = [&](int32_t s) {
        return tv_scalar{sigma, tau, 1.0f / mu[s], nonnegative, grad_scale};
    };
    const int32_t T = std::max(1, threads);
    if (T == 1 || n >= 2 * T) {
        // Whole slices a thread, each in one pass.
#pragma omp parallel for num_threads(T) schedule(dynamic, 1) if (T > 1)
        for (int32_t s = 0; s < n; s++) {
            const tv_scalar c = consts(s);
            for (int32_t i = 0; i < N; i++) {
                const std::size_t o = row(s, i);
                tv_dual_row(c, N, xbar + o, i + 1 < N ? xbar + o + N : nullptr, qx + o, qy + o);
                tv_primal_row(c, N, x + o, xbar + o, grad_data + o, qx + o, qy + o,
                              i > 0 ? qy + o - N : nullptr);
            }
        }
        return;
    }
    // Fewer slices than threads: bands of rows, every dual first and then
    // every primal step (a band's first row needs the new duals of the row
    // above it, and that row's duals the old xbar of the band's first row).
    // The same arithmetic pixel by pixel, so the same bits as one pass.
    const int32_t per_slice = (4 * T + n - 1) / n;
    const int32_t band = std::max<int32_t>(8, (N + per_slice - 1) / per_slice);
    const int32_t bands = (N + band - 1) / band, items = n * bands;
#pragma omp parallel num_threads(T)
    {
        // Every band's rows through `step`, the bands shared out as threads
        // come free (the loop's implied barrier ends each phase).
        const auto each_band = [&](auto step) {
#pragma omp for schedule(dynamic, 1)
            for (int32_t t = 0; t < items; t++) {
                const int32_t s = t / bands, lo = t % bands * band, hi = std::min(N, lo + band);
                const tv_scalar c = consts(s);
                for (int32_t i = lo; i < hi; i++) step(c, i, row(s, i));
            }
        };
        each_band([&](const tv_scalar &c, int32_t i, std::size_t o) {
            tv_dual_row(c, N, xbar + o, i + 1 < N ? xbar + o + N : nullptr, qx + o, qy + o);
        });
        each_band([&](const tv_scalar &c, int32_t i, std::size_t o) {
            tv_primal_row(c, N, x + o, xbar + o, grad_data + o, qx + o, qy + o,
                          i > 0 ? qy + o - N : nullptr);
        });
    }
}

int32_t tv_iterate(const recon_state &st, projector *p, int32_t n, const float *data, float *dual,
                   float *x, float *xbar, float *qx, float *qy, const float *mu, float scale,
                   float sigma, float tau, bool nonnegative, int32_t threads,
                   int64_t memory_limit, lumatra_error *err) {
    const grid_geometry &g = st.geo;
    const int32_t N = g.M0;
    const std::size_t slice_len = std::size_t(N) * std::size_t(N);
    const std::size_t sino_len = std::size_t(g.n_ang) * std::size_t(g.n_det);
    const int32_t pairs = (n + 1) / 2, T = std::max(1, threads);
    int32_t full = 0;
    if (int32_t rc = ready_workers(st, p, pairs, T, memory_limit, &full, err)) return rc;
    const int32_t workers = round_threads(full, T);
    // A pair's sinograms and back-projections stay in the worker between
    // the stages, where the next stage finds them in cache.
    int32_t missing = 0;
    for (int32_t k = 0; k < workers; k++) missing += p->pool[std::size_t(k)]->sinograms ? 0 : 1;
    if (missing > 0) {
        const double bytes = double(missing) * 2.0 * double(sino_len + slice_len) * sizeof(float);
        if (int32_t rc = check_memory(bytes, memory_limit, "the iteration's workers need",
                                      "fewer threads would need less", err))
            return rc;
        for (int32_t k = 0; k < workers; k++) {
            projector_work *w = p->pool[std::size_t(k)].get();
            if (!w->sinograms)
                w->sinograms = static_cast<float *>(fftwf_malloc(sizeof(float) * 2 * sino_len));
            if (!w->images) w->images = static_cast<float *>(fftwf_malloc(sizeof(float) * 2 * slice_len));
            if (!w->sinograms || !w->images)
                return fail(err, LUMATRA_ERR_MEMORY, "not enough memory for the iteration (%.0f MiB)",
                            bytes / 1048576.0);
        }
    }
    // The data term's dual: p <- (p + sigma (scale P xbar - data)) / (1 + sigma).
    const float shrink = float(1.0 / (1.0 + double(sigma)));
    auto one = [&](int32_t k, projector_work *w, int32_t inner) {
        w->threads = inner;
        const int32_t a = 2 * k, count = a + 1 < n ? 2 : 1;
        const std::size_t image_at = std::size_t(a) * slice_len, sino_at = std::size_t(a) * sino_len;
        float *s1 = w->sinograms, *s2 = count == 2 ? s1 + sino_len : nullptr;
        const float *xb = xbar + image_at;
        project_pair(st, *p, w, xb, count == 2 ? xb + slice_len : nullptr, s1, s2);
        float *pd = dual + sino_at;
        const float *c = data + sino_at;
        const std::size_t len = std::size_t(count) * sino_len;
        for (std::size_t i = 0; i < len; i++) {
            float t = s1[i] * scale;
            t = t - c[i];
            t = t * sigma;
            pd[i] = (pd[i] + t) * shrink;
        }
        float *g1 = w->images;
        backproject_pair(st, *p, w, pd, count == 2 ? pd + sino_len : nullptr, g1,
                         count == 2 ? g1 + slice_len : nullptr);
        // Only now is the pair's xbar overwritten: its projection is done.
        tv_step(count, N, x + image_at, xbar + image_at, qx + image_at, qy + image_at, g1, scale,
                mu + a, sigma, tau, nonnegative, inner);
    };
    run_pairs(p, pairs, full, T, one);
    return LUMATRA_OK;
}

}  // namespace lumatra
