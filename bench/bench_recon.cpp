// Times the engine's set-up and its three reconstruction phases at a few
// problem sizes, next to what FFTW alone needs for the same transforms, and
// prints the medians as a Markdown table.
//
// For each size: the set-up is timed first, then one reconstruction (the
// "first call": FFTW's measured planning for the new sizes happens inside it,
// as does the first touch of the freshly allocated grid), then every phase
// and the whole do_recon over the steady state. The floors run the same
// transforms through FFTW directly, on plans measured beforehand, timing only
// the execution.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "fft_cache.h"

namespace {

using steady = std::chrono::steady_clock;

template <typename F>
double time_ms(F &&f) {
    const steady::time_point t0 = steady::now();
    f();
    return std::chrono::duration<double, std::milli>(steady::now() - t0).count();
}

// Median and range of a set of timings; a single timing is all three.
struct stat {
    double median = NAN, min = NAN, max = NAN;
};

stat summary(std::vector<double> v) {
    stat s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    s.median = v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
    s.min = v.front();
    s.max = v.back();
    return s;
}

struct problem {
    int32_t n_det;
    int32_t n_ang;
};

// What one size measured, all in milliseconds.
struct result {
    problem p{};
    lumatra::grid_geometry geo{};
    stat first_call;  // one call
    stat setup, grid, transform, extract, total;
    stat fft1_adapter, fft1_floor, clear_floor, fft2_floor, fft2_threaded;
    stat plan2;  // one call
};

// Deterministic fill values in [-0.5, 0.5): the transforms' speed does not
// depend on them as long as they are ordinary (neither zero nor subnormal).
struct lcg {
    uint64_t s;
    float next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return float(double(s >> 40) / double(1ULL << 24)) - 0.5f;
    }
};

void fill(fftwf_complex *a, std::size_t n, uint64_t seed) {
    lcg g{seed};
    for (std::size_t i = 0; i < n; i++) {
        a[i][0] = g.next();
        a[i][1] = g.next();
    }
}

// The sinogram of a uniform disc of radius r centred at (x0, y0) from the
// rotation axis, for geometry 1 (n_ang steps over 180 degrees).
void disc_sinogram(float **G, const problem &p, float center, double x0, double y0, double r) {
    for (int32_t k = 0; k < p.n_ang; k++) {
        const double theta = 3.141592653589793 * k / p.n_ang;
        const double s0 = center + x0 * std::cos(theta) + y0 * std::sin(theta);
        for (int32_t j = 0; j < p.n_det; j++) {
            const double d = j - s0;
            G[k][j] = d * d < r * r ? float(2.0 * std::sqrt(r * r - d * d)) : 0.0f;
        }
    }
}

grid_struct parameters() {
    grid_struct gp{};
    get_pswf(6.0f, &gp.pswf);
    gp.sampl = 1.25f;  // set-up overwrites it, so every set-up gets a fresh record
    gp.MaxPixSiz = 1.0f;
    gp.R = 1.0f;
    gp.X0 = gp.Y0 = 0.0f;
    std::strcpy(gp.fname, "shlo");
    gp.filter = shlo;
    gp.ltbl = 512;
    return gp;
}

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "lumatra-bench: %s\n", what);
    std::exit(1);
}

// n_ang one-dimensional transforms of length pdim, each row in place: once
// bare through FFTW and once through the engine's adapter (copies included).
void time_projection_transforms(result &r, int reps) {
    const int32_t n_ang = r.p.n_ang, pdim = r.geo.pdim;
    // Rows lie a whole number of 64-byte blocks apart, so every row has the
    // alignment the plan was made for.
    const std::size_t stride = (std::size_t(pdim) + 7) / 8 * 8;
    const std::size_t values = stride * std::size_t(n_ang);
    auto *rows = static_cast<fftwf_complex *>(fftwf_malloc(values * sizeof(fftwf_complex)));
    if (!rows) die("out of memory for the projection rows");
    // Direction +1, as the engine transforms its projections; planning
    // overwrites the rows, so they are filled afterwards.
    fftwf_plan plan = fftwf_plan_dft_1d(pdim, rows, rows, FFTW_BACKWARD, FFTW_MEASURE);
    if (!plan) die("cannot plan the projection transform");

    std::vector<double> bare, adapter;
    for (int rep = 0; rep < reps; rep++) {
        // Unnormalised transforms grow without bound: refill every round.
        fill(rows, values, 1 + rep);
        bare.push_back(time_ms([&] {
            for (int32_t n = 0; n < n_ang; n++)
                fftwf_execute_dft(plan, rows + stride * n, rows + stride * n);
        }));
        fill(rows, values, 1 + rep);
        adapter.push_back(time_ms([&] {
            for (int32_t n = 0; n < n_ang; n++)
                lumatra::fft1_transform(&lumatra::module_fft1,
                                        reinterpret_cast<complex *>(rows + stride * n),
                                        uint32_t(pdim), 1, nullptr);
        }));
    }
    r.fft1_floor = summary(bare);
    r.fft1_adapter = summary(adapter);
    fftwf_destroy_plan(plan);
    fftwf_free(rows);
}

// One M x M transform in place, bare through FFTW, with nthreads threads;
// also the clearing of such a grid when `clear` is given.
stat time_grid_transform(const result &r, int reps, int nthreads, stat *clear) {
    const std::size_t M = std::size_t(r.geo.M), values = M * M;
    auto *grid = static_cast<fftwf_complex *>(fftwf_malloc(values * sizeof(fftwf_complex)));
    if (!grid) die("out of memory for the grid");
    // The thread count is touched only when main initialised FFTW's threads:
    // without that, fftwf_plan_with_nthreads calls fftwf_cleanup, which
    // leaves the engine's cached plans dangling.
#ifdef LUMATRA_BENCH_FFTW_THREADS
    if (nthreads > 1) fftwf_plan_with_nthreads(nthreads);
#else
    if (nthreads > 1) die("built without FFTW's threaded library");
#endif
    // Direction -1, as the engine transforms its grid.
    fftwf_plan plan = fftwf_plan_dft_2d(int(M), int(M), grid, grid, FFTW_FORWARD, FFTW_MEASURE);
#ifdef LUMATRA_BENCH_FFTW_THREADS
    if (nthreads > 1) fftwf_plan_with_nthreads(1);
#endif
    if (!plan) die("cannot plan the grid transform");

    std::vector<double> exec, zero;
    for (int rep = 0; rep < reps; rep++) {
        fill(grid, values, 100 + rep);
        exec.push_back(time_ms([&] { fftwf_execute(plan); }));
        if (clear)
            zero.push_back(time_ms([&] { std::memset(grid, 0, values * sizeof(fftwf_complex)); }));
    }
    if (clear) *clear = summary(zero);
    fftwf_destroy_plan(plan);
    fftwf_free(grid);
    return summary(exec);
}

// Measured planning of one M x M transform from scratch. The plan above came
// from the wisdom the engine's own planning left; forgetting it makes this
// one pay in full, as the engine's first call does (for two directions).
stat time_grid_planning(const result &r) {
    const std::size_t M = std::size_t(r.geo.M);
    auto *grid = static_cast<fftwf_complex *>(fftwf_malloc(M * M * sizeof(fftwf_complex)));
    if (!grid) die("out of memory for the grid");
    fftwf_forget_wisdom();
    fftwf_plan plan = nullptr;
    const double t = time_ms([&] {
        plan = fftwf_plan_dft_2d(int(M), int(M), grid, grid, FFTW_FORWARD, FFTW_MEASURE);
    });
    if (!plan) die("cannot plan the grid transform");
    fftwf_destroy_plan(plan);
    fftwf_free(grid);
    return summary({t});
}

result run_size(const problem &p, int reps, int fft_threads) {
    result r;
    r.p = p;
    sg_struct sg{};
    sg.n_ang = p.n_ang;
    sg.n_det = p.n_det;
    sg.geom = 1;
    sg.angles = nullptr;
    sg.center = float(p.n_det / 2);

    {
        grid_struct gp = parameters();
        char msg[512];
        if (lumatra::derive_geometry(&gp, &sg, &r.geo, msg, sizeof msg)) die(msg);
    }

    float **G1 = malloc_matrix_f(p.n_ang, p.n_det), **G2 = malloc_matrix_f(p.n_ang, p.n_det);
    if (!G1 || !G2) die("out of memory for the sinograms");
    // A centred disc and an off-centre one, so both halves of the packed
    // projection carry content.
    disc_sinogram(G1, p, sg.center, 0.0, 0.0, 0.35 * p.n_det);
    disc_sinogram(G2, p, sg.center, 0.15 * p.n_det, -0.1 * p.n_det, 0.2 * p.n_det);

    std::vector<double> setup;
    int32_t M0 = 0;
    for (int rep = 0; rep < reps; rep++) {
        grid_struct gp = parameters();
        setup.push_back(time_ms([&] { recon_init(&gp, &sg, &M0); }));
    }
    r.setup = summary(setup);

    float **T1 = malloc_matrix_f(M0, M0), **T2 = malloc_matrix_f(M0, M0);
    if (!T1 || !T2) die("out of memory for the images");

    r.first_call = summary({time_ms([&] { do_recon(G1, G2, &T1, &T2); })});

    // The phases on an engine state of the bench's own, planned like the
    // legacy face's (measured, on one thread).
    lumatra::recon_state state;
    lumatra::fft_plans plans;
    lumatra::workspace ws;
    {
        grid_struct gp = parameters();
        lumatra_error err{};
        if (lumatra::recon_setup(&state, lumatra::request_from_records(&gp, &sg), &err) ||
            lumatra::make_projection_plan(&plans, state.geo.pdim, FFTW_MEASURE, &err) ||
            lumatra::make_grid_plans(&plans, state.geo.M, FFTW_MEASURE, &err) ||
            lumatra::prepare_workspace(&ws, state.geo, 1, &err))
            die(err.message);
        state.fft = &plans;
    }
    lumatra::recon_state *st = &state;
    std::vector<double> grid, transform, extract, total;
    for (int rep = 0; rep < reps; rep++) {
        grid.push_back(time_ms([&] { lumatra::recon_grid(st, &ws, G1, G2, 1); }));
        transform.push_back(time_ms([&] { lumatra::recon_transform(st, &ws, 1); }));
        extract.push_back(time_ms([&] { lumatra::recon_extract(st, &ws, T1, T2, 1); }));
        total.push_back(time_ms([&] { do_recon(G1, G2, &T1, &T2); }));
    }
    lumatra::destroy_fft_plans(&plans);
    r.grid = summary(grid);
    r.transform = summary(transform);
    r.extract = summary(extract);
    r.total = summary(total);

    // The images must be real numbers, or the timings describe a broken run.
    for (int32_t j = 0; j < M0; j++)
        for (int32_t k = 0; k < M0; k++)
            if (!std::isfinite(T1[j][k]) || !std::isfinite(T2[j][k]))
                die("the reconstruction produced a value that is not finite");

    time_projection_transforms(r, reps);
    recon_free();
    rel_sgram(T1);
    rel_sgram(T2);
    rel_sgram(G1);
    rel_sgram(G2);

    r.fft2_floor = time_grid_transform(r, reps, 1, &r.clear_floor);
    r.plan2 = time_grid_planning(r);
    if (fft_threads > 1) r.fft2_threaded = time_grid_transform(r, reps, fft_threads, nullptr);
    return r;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) return line.substr(colon + 2);
    }
    return "unknown";
}

std::string ms(double v) {
    if (std::isnan(v)) return "–";
    char buf[32];
    std::snprintf(buf, sizeof buf, v < 10 ? "%.2f" : v < 100 ? "%.1f" : "%.0f", v);
    return buf;
}

std::string ms(const stat &s, bool spread) {
    if (!spread || std::isnan(s.median) || s.min == s.max) return ms(s.median);
    return ms(s.median) + " (" + ms(s.min) + "–" + ms(s.max) + ")";
}

void print_table(const std::vector<result> &rs, int reps, int fft_threads, bool spread) {
    std::printf("\nMedians of %d runs in ms%s; %u hardware threads, %s.\n\n", reps,
                spread ? " (min–max)" : "", std::thread::hardware_concurrency(),
                cpu_model().c_str());
    std::printf("| |");
    for (const result &r : rs) std::printf(" %d × %d |", r.p.n_det, r.p.n_ang);
    std::printf("\n|---|");
    for (std::size_t i = 0; i < rs.size(); i++) std::printf("---:|");
    std::printf("\n");

    auto row = [&](const std::string &label, auto value) {
        std::printf("| %s |", label.c_str());
        for (const result &r : rs) std::printf(" %s |", value(r).c_str());
        std::printf("\n");
    };
    auto timing = [&](const std::string &label, stat result::*field) {
        row(label, [&](const result &r) { return ms(r.*field, spread); });
    };
    auto num = [](long long v) { return std::to_string(v); };
    row("pdim / M / M0", [&](const result &r) {
        return num(r.geo.pdim) + " / " + num(r.geo.M) + " / " + num(r.geo.M0);
    });
    row("points spread (n_ang × (pdim/2 − 1))", [&](const result &r) {
        return num((long long)r.p.n_ang * (r.geo.pdim / 2 - 1));
    });
    timing("set-up (recon_setup)", &result::setup);
    timing("first do_recon (FFTW planning, first touch; one call)", &result::first_call);
    timing("gridding (recon_grid)", &result::grid);
    timing("grid FFT (recon_transform)", &result::transform);
    timing("extraction (recon_extract)", &result::extract);
    timing("do_recon total", &result::total);
    timing("floor: n_ang 1-D FFTs, FFTW alone", &result::fft1_floor);
    timing("n_ang 1-D FFTs through fft1_transform", &result::fft1_adapter);
    timing("floor: clearing the M × M grid (memset)", &result::clear_floor);
    timing("floor: M × M 2-D FFT, FFTW alone", &result::fft2_floor);
    timing("FFTW_MEASURE planning of one M × M transform (one call)", &result::plan2);
    if (fft_threads > 1)
        timing("M × M 2-D FFT, FFTW alone, " + num(fft_threads) + " threads",
               &result::fft2_threaded);
}

const problem kDefaultSizes[] = {{512, 360}, {1024, 900}, {2048, 1500}};

void usage(const char *argv0) {
    std::printf(
        "usage: %s [--reps N] [--sizes LIST] [--fft-threads N] [--spread]\n"
        "  --reps N         timed runs per figure, the median is shown (default 5)\n"
        "  --sizes LIST     comma-separated n_det or n_detxn_ang; a bare n_det of\n"
        "                   512, 1024 or 2048 takes 360, 900 or 1500 angles\n"
        "                   (default 512,1024,2048)\n"
        "  --fft-threads N  also time the grid's 2-D FFT with N FFTW threads\n"
        "  --spread         show each median's range of timings beside it\n",
        argv0);
}

bool parse_int(const char *s, int lo, int *out) {
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < lo || v > 1 << 20) return false;
    *out = int(v);
    return true;
}

bool parse_sizes(const std::string &list, std::vector<problem> *out) {
    out->clear();
    std::size_t pos = 0;
    while (pos <= list.size()) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        const std::string item = list.substr(pos, comma - pos);
        const std::size_t x = item.find('x');
        int n_det = 0, n_ang = 0;
        if (!parse_int(item.substr(0, x).c_str(), 1, &n_det)) return false;
        if (x != std::string::npos) {
            if (!parse_int(item.substr(x + 1).c_str(), 1, &n_ang)) return false;
        } else {
            for (const problem &d : kDefaultSizes)
                if (d.n_det == n_det) n_ang = d.n_ang;
            if (n_ang == 0) return false;
        }
        out->push_back({n_det, n_ang});
        pos = comma + 1;
    }
    return !out->empty();
}

}  // namespace

int main(int argc, char **argv) {
    int reps = 5, fft_threads = 0;
    bool spread = false;
    std::vector<problem> sizes(std::begin(kDefaultSizes), std::end(kDefaultSizes));
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            usage(argv[0]);
            return 0;
        } else if (a == "--spread") {
            spread = true;
        } else if (a == "--reps" || a == "--sizes" || a == "--fft-threads") {
            const bool ok = v && (a == "--reps"    ? parse_int(v, 1, &reps)
                                  : a == "--sizes" ? parse_sizes(v, &sizes)
                                                   : parse_int(v, 1, &fft_threads));
            if (!ok) {
                std::fprintf(stderr, "lumatra-bench: bad value for %s: '%s'\n", a.c_str(),
                             v ? v : "");
                usage(argv[0]);
                return 1;
            }
            i++;
        } else {
            std::fprintf(stderr, "lumatra-bench: unknown argument '%s'\n", argv[i]);
            usage(argv[0]);
            return 1;
        }
    }
#ifdef LUMATRA_BENCH_FFTW_THREADS
    // FFTW wants its threads initialised before any other call; plans stay
    // single-threaded (as the engine's are) unless asked otherwise.
    if (fft_threads > 1 && !fftwf_init_threads()) die("cannot initialise FFTW's threads");
#else
    if (fft_threads > 1) die("built without FFTW's threaded library");
#endif

    std::vector<result> results;
    for (const problem &p : sizes) {
        std::fprintf(stderr, "lumatra-bench: n_det %d, n_ang %d, %d runs ...\n", p.n_det,
                     p.n_ang, reps);
        results.push_back(run_size(p, reps, fft_threads));
    }
    print_table(results, reps, fft_threads, spread);
    return 0;
}
