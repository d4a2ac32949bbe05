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

#include "memory.h"
#include "pair.h"
#include "status.h"
#include "volume.h"
#include "workspace.h"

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

namespace {

// The pairs beyond whole rounds, as rounds of their own in which teams of
// threads share one pair each. A team of s threads runs a pair in about
// (1 + kTeamCost (s - 1)) / s of one thread's time: the stages' joins and
// their parts that do not split (measured on 15 threads of a loaded machine,
// a pair on all of them costs what 0.4 of them would in whole rounds). The
// rounds are chosen to end soonest by that measure, so that no round mixes
// teams of one thread and of two (the single threads would make the round
// last a whole pair while the others wait), and a few pairs go to all the
// threads at once.
constexpr double kTeamCost = 0.107;

struct tail_round {
    int32_t teams;  // pairs of the round; the threads split into teams as evenly as they go
};

std::vector<tail_round> plan_tail(int32_t tail, int32_t T) {
    auto round_time = [&](int32_t teams) {
        const int32_t s = T / teams;  // the smallest team sets the round's end
        return (1.0 + kTeamCost * (s - 1)) / s;
    };
    std::vector<double> best(std::size_t(tail) + 1, 0.0);
    std::vector<int32_t> pick(std::size_t(tail) + 1, 0);
    for (int32_t r = 1; r <= tail; r++) {
        best[std::size_t(r)] = HUGE_VAL;
        for (int32_t k = 1; k <= std::min(r, T); k++) {
            const double t = round_time(k) + best[std::size_t(r - k)];
            if (t < best[std::size_t(r)] - 1e-12) {
                best[std::size_t(r)] = t;
                pick[std::size_t(r)] = k;
            }
        }
    }
    std::vector<tail_round> rounds;
    for (int32_t r = tail; r > 0; r -= pick[std::size_t(r)]) rounds.push_back({pick[std::size_t(r)]});
    // Large teams first: the last round's teams turn into single workers as
    // they finish, so the most teams belong there, where their uneven ends
    // are filled with whole pairs.
    std::sort(rounds.begin(), rounds.end(),
              [](const tail_round &a, const tail_round &b) { return a.teams < b.teams; });
    return rounds;
}

// Team i of `teams` on T threads: its first thread and its size.
int32_t team_size(int32_t i, int32_t teams, int32_t T) { return T / teams + (i < T % teams ? 1 : 0); }
int32_t team_base(int32_t i, int32_t teams, int32_t T) {
    return i * (T / teams) + std::min(i, T % teams);
}

}  // namespace

int32_t recon_volume(const recon_state *st, workspace_pool *pool, int32_t threads,
                     const volume_job &job, lumatra_error *err) {
    const grid_geometry &g = st->geo;
    const int32_t n = job.n_slices, pairs = (n + 1) / 2, T = std::max(1, threads);
    // Whole rounds of T pairs go one pair per worker, handed out as workers
    // come free. The pairs left over run first, in rounds of teams that
    // share all T threads (plan_tail), while every thread is free at once;
    // the last of those rounds leads into the whole pairs without waiting
    // for its slowest team.
    const int32_t full = pairs / T * T, tail = pairs - full;
    const std::vector<tail_round> rounds = plan_tail(tail, T);
    // A worker slot's threads: the largest team it leads; 1 for the whole
    // pairs; 0 when it has nothing to do.
    std::vector<int32_t> slot_threads(std::size_t(T), full > 0 ? 1 : 0);
    for (const tail_round &r : rounds)
        for (int32_t i = 0; i < r.teams; i++) {
            int32_t &w = slot_threads[std::size_t(team_base(i, r.teams, T))];
            w = std::max(w, team_size(i, r.teams, T));
        }
    int32_t workers = 0;
    for (int32_t w = 0; w < T; w++)
        if (slot_threads[std::size_t(w)] > 0) workers = w + 1;
    while (pool->size() < std::size_t(workers)) pool->push_back(std::make_unique<workspace>());
    double needed = 0;
    int32_t used = 0;
    for (int32_t w = 0; w < workers; w++) {
        if (slot_threads[std::size_t(w)] == 0) continue;
        used++;
        if (!workspace_ready((*pool)[std::size_t(w)].get(), g, slot_threads[std::size_t(w)]))
            needed += double(workspace_bytes(g, slot_threads[std::size_t(w)]));
    }
    if (job.memory_limit >= 0) {
        char what[96];
        std::snprintf(what, sizeof what, "new arrays for the call's %d worker%s need", used,
                      used == 1 ? "" : "s");
        if (int32_t rc = check_memory(needed, job.memory_limit, what,
                                      "fewer threads or fewer slices a call would need less", err))
            return rc;
    }
    // The calling thread leads teams of up to T threads (the input check,
    // the whole pairs); in a tail round the other teams' leaders and their
    // teams are started for the round, and their threads end with it.
    int32_t others = 0;
    for (const tail_round &r : rounds) others = std::max(others, T - team_size(0, r.teams, T));
    const team_check threads_fit(T, others, needed, err);
    if (threads_fit.rc != LUMATRA_OK) return threads_fit.rc;
    if (job.check_first)
        if (int32_t rc = check_volume(st, job.sinograms, n, T, err)) return rc;
    for (int32_t w = 0; w < workers; w++)
        if (slot_threads[std::size_t(w)] > 0)
            if (int32_t rc = prepare_workspace((*pool)[std::size_t(w)].get(), g,
                                               slot_threads[std::size_t(w)], err))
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
        if (!job.check_first) {
            rc = check_sinogram(st, r1.data(), 1, &e);
            if (rc == LUMATRA_OK && two) rc = check_sinogram(st, r2.data(), 2, &e);
        }
        ws->axis_shift[0] = job.axis_shifts ? job.axis_shifts[a] : 0.0;
        ws->axis_shift[1] = job.axis_shifts && two ? job.axis_shifts[a + 1] : 0.0;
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

    // The whole pairs, one per worker, each taking the next as it comes free;
    // slots [base, base + size) are the workers' workspaces.
    std::atomic<int32_t> next_whole{0};
    auto whole_pairs = [&](int32_t base, int32_t size) {
#pragma omp parallel num_threads(size) if (size > 1)
        {
            int tid = 0;
#ifdef _OPENMP
            tid = omp_get_thread_num();
#endif
            try {
                for (int32_t k; (k = next_whole.fetch_add(1)) < full;)
                    one_pair(k, (*pool)[std::size_t(base + tid)].get(), 1);
            } catch (...) {
                thrown();
            }
        }
    };
    // Each team of a tail round on a thread of its own running the pair's
    // stages on an OpenMP team of its size; in the last round a team that is
    // done goes on with whole pairs, a worker per thread.
    int32_t done_tail = full;
    for (std::size_t ri = 0; ri < rounds.size(); ri++) {
        const int32_t teams = rounds[ri].teams;
        const bool last = ri + 1 == rounds.size();
        auto run = [&, teams, last](int32_t i) {
            const int32_t base = team_base(i, teams, T), size = team_size(i, teams, T);
            try {
                one_pair(done_tail + i, (*pool)[std::size_t(base)].get(), size);
            } catch (...) {
                thrown();
            }
            if (last && full > 0) whole_pairs(base, size);
        };
        std::vector<std::thread> others;
        try {
            for (int32_t i = 1; i < teams; i++) others.emplace_back(run, i);
        } catch (const std::system_error &) {
            // No more threads to be had: the rest run on this one, in turn.
            for (int32_t i = 1 + int32_t(others.size()); i < teams; i++) run(i);
        }
        run(0);
        for (std::thread &t : others) t.join();
        done_tail += teams;
    }
    if (rounds.empty() && full > 0) whole_pairs(0, T);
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
