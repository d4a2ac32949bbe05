// lumatra-bench-rounds: what a volume costs per slice when its pair count is
// or is not a multiple of the threads, and how a volume scales on the
// processors the process may use (run it under taskset to give it a few).
//
// For each thread count (0 = every usable core), the volumes of each slice
// count are timed in turn, rep by rep, through one plan and lumatra_reconstruct
// (the accurate mode unless --faithful), so that a change in the machine's
// load falls on all of them alike. It prints the median seconds with their
// spread, the cost per slice, what a volume of --extrapolate slices would take
// at that cost, and each count's cost per slice over the first count's, taken
// rep by rep (the same moment's load) and summarised as median and range; with
// several thread counts, the speed-up over the first. Every volume's slices are
// compared bit for bit with the first thread count's. A last row per thread
// count extrapolates to --extrapolate slices along the line through the first
// and the largest count (a fixed cost per call and a cost per slice), when the
// largest is at least twice the first.
//
// Without --slices the counts follow the first thread count T: two whole
// rounds (4T slices) as the reference, then one pair left over, about half a
// round, all but one pair of a round, and a last pair of one slice.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "lumatra.h"

namespace {

struct options {
    int32_t n_det = 2048, n_ang = 1500;
    std::vector<int32_t> slices;  // empty: chosen from the thread count
    std::vector<int32_t> threads{0};
    int reps = 5;
    int32_t extrapolate = 2048;
    bool faithful = false;
    std::string wisdom = lumatra_bench::default_wisdom("lumatra-bench-rounds");
};

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "lumatra-bench-rounds: %s\n", what);
    std::exit(1);
}

std::vector<int32_t> int_list(const char *text) {
    std::vector<int32_t> out;
    for (const char *p = text; *p;) {
        char *end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || v < 0 || v > 1 << 20) die("a list of whole numbers was expected");
        out.push_back(int32_t(v));
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') die("a list of whole numbers was expected");
    }
    if (out.empty()) die("an empty list");
    return out;
}

options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) die(("a value is needed after " + a).c_str());
            return argv[++i];
        };
        if (a == "--size") {
            if (std::sscanf(value(), "%dx%d", &o.n_det, &o.n_ang) != 2 || o.n_det < 8 ||
                o.n_ang < 1)
                die("--size takes n_detxn_ang, e.g. 2048x1500");
        } else if (a == "--slices") {
            o.slices = int_list(value());
        } else if (a == "--threads") {
            o.threads = int_list(value());
        } else if (a == "--reps") {
            o.reps = std::max(1, std::atoi(value()));
        } else if (a == "--extrapolate") {
            o.extrapolate = std::max(1, std::atoi(value()));
        } else if (a == "--faithful") {
            o.faithful = true;
        } else if (a == "--wisdom") {
            o.wisdom = value();
        } else {
            std::printf(
                "usage: %s [--size 2048x1500] [--slices LIST] [--threads 0] [--reps 5]\n"
                "          [--extrapolate 2048] [--faithful] [--wisdom PATH]\n"
                "  --slices LIST   slice counts, each against the first; default from the first\n"
                "                  thread count T: 4T, 4T+2, 4T+2*ceil(T/2), 6T-2, 4T+1\n"
                "  --threads LIST  thread counts (0 = every usable core), each against the first\n",
                argv[0]);
            std::exit(a == "--help" ? 0 : 2);
        }
    }
    return o;
}

double seconds_of(lumatra_plan *plan, const float *sino, int32_t n, float *out) {
    lumatra_error err{};
    const auto t0 = std::chrono::steady_clock::now();
    if (lumatra_reconstruct(plan, sino, n, out, nullptr, nullptr, &err)) die(err.message);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct stat {
    double median, lo, hi;
};

stat summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return {v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]), v.front(), v.back()};
}

}  // namespace

int main(int argc, char **argv) {
    options o = parse(argc, argv);
    if (o.slices.empty()) {
        const int32_t T = o.threads[0] > 0 ? o.threads[0] : std::max(1, lumatra_usable_cores());
        o.slices = {4 * T, 4 * T + 2, 4 * T + 2 * ((T + 1) / 2), 6 * T - 2, 4 * T + 1};
        // On one or two threads some of these coincide.
        std::vector<int32_t> seen;
        for (int32_t n : o.slices)
            if (std::find(seen.begin(), seen.end(), n) == seen.end()) seen.push_back(n);
        o.slices = seen;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const int32_t most = *std::max_element(o.slices.begin(), o.slices.end());
    const std::size_t sino_len = std::size_t(o.n_ang) * std::size_t(o.n_det);
    std::vector<float> sino(std::size_t(most) * sino_len);
    for (int32_t k = 0; k < most; k++)
        for (int32_t a = 0; a < o.n_ang; a++)
            lumatra_bench::volume_row(&sino[std::size_t(k) * sino_len + std::size_t(a) * o.n_det],
                                      k, a, o.n_ang, o.n_det, float(o.n_det / 2));

    std::printf("# lumatra-bench-rounds\n\n");
    std::printf("Command:");
    for (int i = 0; i < argc; i++) std::printf(" %s", argv[i]);
    std::printf("\n\nMachine: nproc %ld online, %d in this process's affinity mask, %d usable "
                "(lumatra_usable_cores); %s mode, %d x %d, %d reps, FFTW wisdom %s.\n",
                sysconf(_SC_NPROCESSORS_ONLN), CPU_COUNT(&set), lumatra_usable_cores(),
                o.faithful ? "faithful" : "accurate", o.n_det, o.n_ang, o.reps, o.wisdom.c_str());
    double loads[3] = {0, 0, 0};
    if (getloadavg(loads, 3) == 3)
        std::printf("Load averages at the start: %.1f %.1f %.1f.\n", loads[0], loads[1], loads[2]);

    std::vector<std::vector<float>> first_slices(o.slices.size());
    std::vector<double> first_per_slice(o.slices.size(), 0);
    std::printf("\n| threads | slices | pairs | pairs / threads | seconds, median (min–max) | "
                "ms per slice | %d slices, s | per slice / first count's, median (min–max) | "
                "speed-up over first threads | bits as first threads |\n"
                "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n",
                o.extrapolate);
    for (std::size_t ti = 0; ti < o.threads.size(); ti++) {
        lumatra_params p;
        lumatra_params_default(&p);
        p.mode = o.faithful ? LUMATRA_MODE_FAITHFUL : LUMATRA_MODE_ACCURATE;
        p.n_ang = o.n_ang;
        p.n_det = o.n_det;
        p.center = o.n_det / 2;
        p.threads = o.threads[ti];
        p.wisdom_path = o.wisdom.c_str();
        lumatra_plan *plan = nullptr;
        lumatra_error err{};
        if (lumatra_plan_create(&p, &plan, &err)) die(err.message);
        lumatra_plan_info info{};
        lumatra_plan_get_info(plan, &info, &err);
        const std::size_t side = std::size_t(info.image_side);
        std::vector<float> out(std::size_t(most) * side * side);
        std::vector<std::vector<double>> secs(o.slices.size());
        seconds_of(plan, sino.data(), most, out.data());  // first touch of the workers' grids
        for (int rep = 0; rep < o.reps; rep++)
            for (std::size_t si = 0; si < o.slices.size(); si++)
                secs[si].push_back(seconds_of(plan, sino.data(), o.slices[si], out.data()));
        for (std::size_t si = 0; si < o.slices.size(); si++) {
            const int32_t n = o.slices[si], pairs = (n + 1) / 2;
            // Once more, for its slices' bits.
            seconds_of(plan, sino.data(), n, out.data());
            const std::size_t values = std::size_t(n) * side * side;
            bool same = true;
            if (ti == 0) first_slices[si].assign(out.begin(), out.begin() + long(values));
            else same = std::memcmp(first_slices[si].data(), out.data(), values * sizeof(float)) == 0;
            const stat s = summary(secs[si]);
            const double per_slice = s.median / n;
            if (ti == 0) first_per_slice[si] = per_slice;
            // Against the first count's volume of the same rep, timed just before.
            std::vector<double> ratios;
            for (int rep = 0; rep < o.reps; rep++)
                ratios.push_back(secs[si][std::size_t(rep)] / n /
                                 (secs[0][std::size_t(rep)] / o.slices[0]));
            const stat r = summary(ratios);
            char speed_up[32] = "1";
            if (ti > 0) std::snprintf(speed_up, sizeof speed_up, "%.2f", first_per_slice[si] / per_slice);
            std::printf("| %d | %d | %d | %.2f | %.2f (%.2f–%.2f) | %.1f | %.1f | %.3f (%.3f–%.3f) "
                        "| %s | %s |\n",
                        info.threads, n, pairs, double(pairs) / info.threads, s.median, s.lo,
                        s.hi, 1000 * per_slice, per_slice * o.extrapolate, r.median, r.lo, r.hi,
                        speed_up,
                        ti == 0 ? "(reference)" : same ? "same" : "DIFFERENT");
            std::fflush(stdout);
        }
        // A call's time is a cost per slice plus what every call pays once
        // (the check of the input, the ragged end of the last round), so a
        // large volume is extrapolated along the line through the first and
        // the largest count, rep by rep; counts closer than a factor of two
        // make the line's slope mostly noise, and are not extrapolated.
        const auto largest = std::size_t(
            std::max_element(o.slices.begin(), o.slices.end()) - o.slices.begin());
        if (o.slices[largest] >= 2 * o.slices[0]) {
            const double a = o.slices[0], b = o.slices[largest];
            std::vector<double> at;
            for (int rep = 0; rep < o.reps; rep++) {
                const double ta = secs[0][std::size_t(rep)], tb = secs[largest][std::size_t(rep)];
                at.push_back(ta + (o.extrapolate - a) * (tb - ta) / (b - a));
            }
            const stat e = summary(at);
            std::printf("| %d | %d (from %d and %d) | | | %.1f (%.1f–%.1f) | %.1f | | | | |\n",
                        info.threads, o.extrapolate, o.slices[0], o.slices[largest], e.median,
                        e.lo, e.hi, 1000 * e.median / o.extrapolate);
        }
        lumatra_plan_destroy(plan);
    }
    if (getloadavg(loads, 3) == 3)
        std::printf("\nLoad averages at the end: %.1f %.1f %.1f.\n", loads[0], loads[1], loads[2]);
    return 0;
}
