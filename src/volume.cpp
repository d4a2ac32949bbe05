// A volume: every pair of slices of one contiguous stack, shared out over
// the workers, with the same bits at any thread count. Both the reentrant
// face and the benchmarks run volumes through here.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "engine.h"

namespace lumatra {

int32_t check_volume(const recon_state *st, const float *sinograms, int32_t n_slices,
                     int32_t threads, lumatra_error *err) {
    const grid_geometry &g = st->geo;
    // A row at a time without a branch per value (NaN fails the compare), on
    // the plan's threads; the first bad value is looked for only on failure.
    const std::size_t per = std::size_t(g.n_ang) * std::size_t(g.n_det);
    const int64_t rows = int64_t(n_slices) * g.n_ang;
    int32_t bad = 0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(| : bad) if (threads > 1)
    for (int64_t r = 0; r < rows; r++) {
        const float *row = sinograms + std::size_t(r) * std::size_t(g.n_det);
        bool finite = true;
        for (int32_t m = 0; m < g.n_det; m++) finite &= std::fabs(row[m]) <= FLT_MAX;
        bad |= !finite;
    }
    if (!bad) return LUMATRA_OK;
    const std::size_t total = std::size_t(n_slices) * per;
    for (std::size_t i = 0; i < total; i++)
        if (!std::isfinite(sinograms[i]))
            return fail(err, LUMATRA_ERR_DATA,
                        "sinograms[%zu] (counted from 0 in the call) holds %f at angle row %zu, "
                        "element %zu; the sinograms must be finite",
                        i / per, double(sinograms[i]), (i % per) / std::size_t(g.n_det),
                        i % std::size_t(g.n_det));
    return LUMATRA_OK;
}

int32_t recon_volume(const recon_state *st, workspace_pool *pool, int32_t threads,
                     const volume_job &job, lumatra_error *err) {
    const grid_geometry &g = st->geo;
    const int32_t n = job.n_slices, pairs = (n + 1) / 2, T = std::max(1, threads);
    // Whole rounds of T pairs go one pair per worker. The pairs left over
    // (all of them when there are fewer than T) share all T threads out, the
    // first T % tail teams one thread larger, so that a last round of a few
    // pairs leaves no core idle.
    const int32_t full = pairs / T * T, tail = pairs - full;
    auto team = [&](int32_t i) { return T / tail + (i < T % tail ? 1 : 0); };
    const int32_t workers = std::max(full > 0 ? T : 0, tail);
    while (pool->size() < std::size_t(workers)) pool->push_back(std::make_unique<workspace>());
    if (job.memory_limit >= 0) {
        double needed = 0;
        for (int32_t w = 0; w < workers; w++) {
            const int32_t inner = w < tail ? team(w) : 1;
            if (!workspace_ready((*pool)[std::size_t(w)].get(), g, inner))
                needed += double(workspace_bytes(g, inner));
        }
        char what[96];
        std::snprintf(what, sizeof what, "new arrays for the call's %d worker%s need", workers,
                      workers == 1 ? "" : "s");
        if (int32_t rc = check_memory(needed, job.memory_limit, what,
                                      "fewer threads or fewer slices a call would need less", err))
            return rc;
    }
    for (int32_t w = 0; w < workers; w++)
        if (int32_t rc = prepare_workspace((*pool)[std::size_t(w)].get(), g,
                                           w < tail ? team(w) : 1, err))
            return rc;

    const std::size_t sino_len = std::size_t(g.n_ang) * std::size_t(g.n_det);
    const std::size_t slice_len = std::size_t(g.M0) * std::size_t(g.M0);
    std::atomic<bool> stop{false};
    std::atomic<int32_t> first_error{LUMATRA_OK};
    lumatra_error pair_error{};
    std::mutex report;
    int32_t done = 0;

    auto one_pair = [&](int32_t k, workspace *ws, int32_t inner) {
        if (stop.load()) return;
        const int32_t a = 2 * k;
        const bool two = a + 1 < n;
        std::vector<const float *> r1(std::size_t(g.n_ang)), r2(std::size_t(g.n_ang));
        std::vector<float *> t1(std::size_t(g.M0)), t2(std::size_t(g.M0));
        for (int32_t i = 0; i < g.n_ang; i++) {
            r1[std::size_t(i)] = job.sinograms + std::size_t(a) * sino_len + std::size_t(i) * g.n_det;
            if (two) r2[std::size_t(i)] = r1[std::size_t(i)] + sino_len;
        }
        for (int32_t j = 0; j < g.M0; j++) {
            t1[std::size_t(j)] = job.slices + std::size_t(a) * slice_len + std::size_t(j) * g.M0;
            if (two) t2[std::size_t(j)] = t1[std::size_t(j)] + slice_len;
        }
        lumatra_error e{};
        int32_t rc = LUMATRA_OK;
        if (!job.input_checked) {
            rc = check_sinogram(st, r1.data(), 1, &e);
            if (rc == LUMATRA_OK && two) rc = check_sinogram(st, r2.data(), 2, &e);
        }
        if (rc == LUMATRA_OK)
            rc = recon_pair(st, ws, r1.data(), two ? r2.data() : nullptr, t1.data(),
                            two ? t2.data() : nullptr, inner, &e);
        std::lock_guard<std::mutex> lock(report);
        if (rc != LUMATRA_OK) {
            if (first_error.load() == LUMATRA_OK) {
                first_error = rc;
                fail(&pair_error, rc, "slices %d-%d: %.480s", a, two ? a + 1 : a, e.message);
            }
            stop = true;
            return;
        }
        done += two ? 2 : 1;
        if (job.progress && !stop.load() && job.progress(job.progress_user, done, n) != 0)
            stop = true;
    };
    // Nothing may leave a worker (an exception out of an OpenMP region ends
    // the process): a throw, say from a caller's progress function, stops
    // the volume with its message.
    auto thrown = [&] {
        lumatra_error e{};
        const int32_t rc = fail_from_exception(&e);
        std::lock_guard<std::mutex> lock(report);
        if (first_error.load() == LUMATRA_OK) {
            first_error = rc;
            pair_error = e;
        }
        stop = true;
    };

    if (tail > 0) {
        // The pairs beyond whole rounds come first, each on a thread of its
        // own running the pair's stages on an OpenMP team of its share of
        // the threads: split teams all start together and end together,
        // and the volume then ends on whole pairs handed out as workers come
        // free, as a volume of whole rounds does, instead of waiting first
        // for a round's slowest worker and then for the teams.
        auto run = [&](int32_t i) {
            try {
                one_pair(full + i, (*pool)[std::size_t(i)].get(), team(i));
            } catch (...) {
                thrown();
            }
        };
        std::vector<std::thread> others;
        try {
            for (int32_t i = 1; i < tail; i++) others.emplace_back(run, i);
        } catch (const std::system_error &) {
            // No more threads to be had: the rest run on this one, in turn.
            for (int32_t i = 1 + int32_t(others.size()); i < tail; i++) run(i);
        }
        run(0);
        for (std::thread &t : others) t.join();
    }
    if (full > 0) {
#pragma omp parallel for num_threads(T) schedule(dynamic, 1) if (T > 1)
        for (int32_t k = 0; k < full; k++) {
            int tid = 0;
#ifdef _OPENMP
            tid = omp_get_thread_num();
#endif
            try {
                one_pair(k, (*pool)[std::size_t(tid)].get(), 1);
            } catch (...) {
                thrown();
            }
        }
    }
    if (first_error.load() != LUMATRA_OK) {
        if (err) *err = pair_error;
        return first_error.load();
    }
    if (stop.load())
        return fail(err, LUMATRA_ERR_CANCELLED,
                    "stopped by the progress callback after %d of %d slices", done, n);
    return LUMATRA_OK;
}

}  // namespace lumatra
