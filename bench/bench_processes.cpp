// lumatra-bench-processes: many one-thread processes of the legacy face
// against one process of the reentrant face on as many threads, in one run.
//
// The way to many cores before lumatra_reconstruct was one process per core,
// each running recon_init/do_recon on its own pairs. This benchmark runs that
// way (a) and the engine's way (b) on the same machine state, alternating
// them repetition by repetition, for each process/thread count P and size:
//
//   (a) P processes, LUMATRA_THREADS unset (one thread each), each
//       reconstructing K pairs through do_recon after one recon_init;
//   (b) one process with a plan of P threads, reconstructing the same P x K
//       pairs as K calls of lumatra_reconstruct on 2P slices (one pair per
//       worker per call, so its input and output stay the size of P pairs);
//   (b4) the same as K/4 calls of 8P slices: four rounds per call, which the
//       workers share out as they come free (when K is a multiple of 4);
//   (1) one process of the legacy face alone, K pairs: the "x one process"
//       unit of the figures.
//
// Every process makes its sinograms, plans (from a shared FFTW wisdom file,
// LUMATRA_WISDOM) and reconstructs untimed (so its plans exist and its grids
// are touched) before a common start signal; the timed part is the K pairs
// after it. Set-up is timed on its own, from the wisdom file and once cold. Peak resident memory comes from wait4's rusage of each process.
//
// The parent only forks and execs itself in a child mode and collects; it
// holds no large arrays, so the children's peak resident memory is their own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "grid.h"
#include "lumatra.h"

namespace {

[[noreturn]] void die(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "lumatra-bench-processes: ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    std::exit(2);
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);  // system-wide, so children's clocks agree
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Fixed descriptors of a child: ready (write one byte), go (read until the
// parent closes it), result (one line).
constexpr int kReadyFd = 3, kGoFd = 4, kResultFd = 5;

// ---- child side ----

// The sinograms of lumatra-bench (lumatra_bench::volume_row): slices
// first..first+count-1.
void sinograms(float *s, int32_t first, int32_t count, int32_t n_ang, int32_t n_det,
               float center) {
    for (int32_t i = 0; i < count; i++)
        for (int32_t a = 0; a < n_ang; a++)
            lumatra_bench::volume_row(s + (std::size_t(i) * n_ang + a) * std::size_t(n_det),
                                      first + i, a, n_ang, n_det, center);
}

uint64_t hash_bytes(const void *p, std::size_t bytes) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    uint64_t h = 0xcbf29ce484222325ULL ^ bytes;
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        std::memcpy(&w, b + i, 8);
        h = (h ^ w) * 0x100000001b3ULL;
        h ^= h >> 29;
    }
    for (; i < bytes; i++) h = (h ^ b[i]) * 0x100000001b3ULL;
    return h;
}

// Tells the parent this child is set up, then waits for the common start.
void ready_then_wait() {
    const char c = 'r';
    if (write(kReadyFd, &c, 1) != 1) die("child: cannot signal ready");
    close(kReadyFd);
    char b;
    while (read(kGoFd, &b, 1) > 0) {
    }
    close(kGoFd);
}

void report(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // One write of less than PIPE_BUF: lines of several children never mix.
    if (n <= 0 || write(kResultFd, line, std::size_t(n)) != n) die("child: cannot report");
}

// (a) and (1): K pairs through the legacy face after one recon_init; the pair
// reconstructed is slices 2*index and 2*index+1 of the volume.
int child_legacy(int32_t n_det, int32_t n_ang, int pairs, int index, bool wait) {
    sg_struct sg{};
    sg.n_ang = n_ang;
    sg.n_det = n_det;
    sg.geom = 1;
    sg.center = float(n_det / 2);
    grid_struct gp{};
    get_pswf(6.0f, &gp.pswf);
    gp.sampl = 1.25f;
    gp.MaxPixSiz = 1.0f;
    gp.R = 1.0f;
    std::strcpy(gp.fname, "shlo");
    gp.filter = shlo;
    gp.ltbl = 512;

    std::vector<float> sino(std::size_t(2) * n_ang * n_det);
    sinograms(sino.data(), 2 * index, 2, n_ang, n_det, sg.center);
    std::vector<float *> G1(n_ang), G2(n_ang);
    for (int32_t a = 0; a < n_ang; a++) {
        G1[a] = sino.data() + std::size_t(a) * n_det;
        G2[a] = sino.data() + (std::size_t(n_ang) + a) * n_det;
    }

    int32_t side = 0;
    // The legacy face makes its FFT plans in the first do_recon after a
    // recon_init, so set-up is timed up to the end of the first pair, and a
    // second untimed pair shows what the first one added.
    const double p0 = now_s();
    recon_init(&gp, &sg, &side);

    std::vector<float> out(std::size_t(2) * side * side);
    std::vector<float *> T1(side), T2(side);
    for (int32_t r = 0; r < side; r++) {
        T1[r] = out.data() + std::size_t(r) * side;
        T2[r] = out.data() + (std::size_t(side) + r) * side;
    }
    float **t1 = T1.data(), **t2 = T2.data();
    do_recon(G1.data(), G2.data(), &t1, &t2);
    const double plan_s = now_s() - p0;
    const double w0 = now_s();
    do_recon(G1.data(), G2.data(), &t1, &t2);
    const double warm_s = now_s() - w0;
    const uint64_t h = hash_bytes(out.data(), out.size() * sizeof(float));

    if (wait) ready_then_wait();
    const double t0 = now_s();
    for (int k = 0; k < pairs; k++) do_recon(G1.data(), G2.data(), &t1, &t2);
    const double t1s = now_s();
    recon_free();
    report("%ld legacy %d %.6f %.6f %.6f %.6f %016llx\n", long(getpid()), index, plan_s, warm_s, t0, t1s,
           (unsigned long long)h);
    return 0;
}

// (b): `calls` calls of lumatra_reconstruct on 2P x `rounds` slices with a
// plan of P threads.
int child_engine(int32_t n_det, int32_t n_ang, int calls, int threads, int rounds) {
    lumatra_params q;
    lumatra_params_default(&q);
    q.mode = LUMATRA_MODE_FAITHFUL;
    q.n_ang = n_ang;
    q.n_det = n_det;
    q.angle_layout = LUMATRA_ANGLES_180;
    q.center = double(n_det / 2);
    q.sampl = 1.25;
    q.kernel_c = 6;
    q.ltbl = 512;
    std::strcpy(q.filter, "shlo");
    q.threads = threads;
    q.planning = LUMATRA_PLAN_MEASURE;
    q.wisdom_path = nullptr;  // LUMATRA_WISDOM, as for the legacy face

    const int32_t slices = 2 * threads * rounds;
    std::vector<float> sino(std::size_t(slices) * n_ang * n_det);
    sinograms(sino.data(), 0, slices, n_ang, n_det, float(n_det / 2));

    lumatra_error err{};
    lumatra_plan *plan = nullptr;
    const double p0 = now_s();
    if (lumatra_plan_create(&q, &plan, &err) != LUMATRA_OK) die("%s", err.message);
    const double plan_s = now_s() - p0;
    const int32_t side = lumatra_plan_image_side(plan);
    const std::size_t slice_len = std::size_t(side) * side;
    std::vector<float> out(std::size_t(slices) * slice_len);

    const double w0 = now_s();
    if (lumatra_reconstruct(plan, sino.data(), slices, out.data(), nullptr, nullptr, &err) !=
        LUMATRA_OK)
        die("%s", err.message);
    const double warm_s = now_s() - w0;
    std::string hashes;
    for (int32_t p = 0; p < threads; p++) {
        char buf[24];
        std::snprintf(buf, sizeof buf, " %016llx",
                      (unsigned long long)hash_bytes(out.data() + 2 * p * slice_len,
                                                     2 * slice_len * sizeof(float)));
        hashes += buf;
    }

    ready_then_wait();
    const double t0 = now_s();
    for (int k = 0; k < calls; k++)
        if (lumatra_reconstruct(plan, sino.data(), slices, out.data(), nullptr, nullptr, &err) !=
            LUMATRA_OK)
            die("%s", err.message);
    const double t1 = now_s();
    lumatra_plan_destroy(plan);
    report("%ld engine %d %.6f %.6f %.6f %.6f%s\n", long(getpid()), threads, plan_s, warm_s, t0, t1, hashes.c_str());
    return 0;
}

// ---- parent side ----

struct child_result {
    std::string kind;
    int index = 0;
    double plan_s = 0, warm_s = 0, t0 = 0, t1 = 0;
    std::vector<std::string> hashes;
    long maxrss_kb = 0;
};

std::string self_exe;

// Starts `n` children with the given argument lists (with the wisdom file in
// the environment, LUMATRA_THREADS removed), lets them start together once
// all are set up, and collects their lines and peak resident memory.
std::vector<child_result> run_children(const std::vector<std::vector<std::string>> &argvs,
                                       const std::string &wisdom) {
    int ready[2], go[2], res[2];
    if (pipe(ready) || pipe(go) || pipe(res)) die("pipe: %s", std::strerror(errno));
    std::vector<pid_t> pids;
    for (const auto &args : argvs) {
        const pid_t pid = fork();
        if (pid < 0) die("fork: %s", std::strerror(errno));
        if (pid == 0) {
            // Move the pipe ends to their fixed numbers (dup first, so that an
            // end already on 3-5 is not closed before it is copied).
            const int r = dup(ready[1]), g = dup(go[0]), s = dup(res[1]);
            dup2(r, kReadyFd);
            dup2(g, kGoFd);
            dup2(s, kResultFd);
            for (int fd : {ready[0], ready[1], go[0], go[1], res[0], res[1], r, g, s})
                if (fd > kResultFd) close(fd);
            // The legacy face prints its planning lines on standard output.
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
            unsetenv("LUMATRA_THREADS");
            unsetenv("OMP_NUM_THREADS");
            setenv("LUMATRA_WISDOM", wisdom.c_str(), 1);
            std::vector<char *> av;
            av.push_back(const_cast<char *>(self_exe.c_str()));
            for (const auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execv(self_exe.c_str(), av.data());
            _exit(127);
        }
        pids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    close(res[1]);
    // Every child set up (or gone), then the start for all at once.
    std::size_t got = 0;
    char c;
    while (got < pids.size() && read(ready[0], &c, 1) == 1) got++;
    close(go[1]);
    close(ready[0]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(res[0], buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
    close(res[0]);
    std::map<pid_t, long> rss;
    bool failed = false;
    for (pid_t pid : pids) {
        int status = 0;
        rusage ru{};
        if (wait4(pid, &status, 0, &ru) < 0) die("wait4: %s", std::strerror(errno));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
        rss[pid] = ru.ru_maxrss;
    }
    if (failed || got != pids.size()) die("a child failed (see its message above)");
    std::vector<child_result> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        child_result r;
        long pid = 0;
        f >> pid >> r.kind >> r.index >> r.plan_s >> r.warm_s >> r.t0 >> r.t1;
        std::string h;
        while (f >> h) r.hashes.push_back(h);
        r.maxrss_kb = rss.count(pid_t(pid)) ? rss[pid_t(pid)] : -1;
        out.push_back(r);
    }
    if (out.size() != pids.size()) die("expected %zu result lines, got %zu", pids.size(), out.size());
    return out;
}

struct stat_t {
    double median = NAN, lo = NAN, hi = NAN;
};

stat_t summary(std::vector<double> v) {
    stat_t s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

std::string fmt3(double x) {
    char b[32];
    if (!std::isfinite(x))
        std::snprintf(b, sizeof b, "-");
    else if (std::fabs(x) >= 100)
        std::snprintf(b, sizeof b, "%.0f", x);
    else if (std::fabs(x) >= 10)
        std::snprintf(b, sizeof b, "%.1f", x);
    else
        std::snprintf(b, sizeof b, "%.2f", x);
    return b;
}

std::string with_range(const stat_t &s) {
    return fmt3(s.median) + " (" + fmt3(s.lo) + "–" + fmt3(s.hi) + ")";
}

std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    f >> a >> b >> c;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
    return buf;
}

std::string cpu_name() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("model name", 0) == 0) {
            const auto p = line.find(':');
            return p == std::string::npos ? line : line.substr(p + 2);
        }
    return "?";
}

struct size_t_ {
    int32_t n_det, n_ang, pairs;
};

struct cell {
    std::vector<double> b4_rate, b4_ratio, b4_rss_mb;
    std::vector<double> a_rate, b_rate, ratio, single_rate, a_over_single, b_over_single;
    std::vector<double> a_rss_mb, a_rss_max_mb, b_rss_mb, single_rss_mb;
    std::vector<double> a_plan_ms, b_plan_ms, a_warm_ms, b_warm_ms;
    bool bits_same = true;
};

int parent(int argc, char **argv) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<size_t_> sizes{{1024, 720, 16}, {2048, 1500, 6}};
    std::vector<int> procs;
    int reps = 3;
    std::string wisdom = lumatra_bench::default_wisdom("lumatra-bench-processes");
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) die("%s needs a value", a.c_str());
            return argv[++i];
        };
        if (a == "--sizes") {
            // n_det x n_ang : pairs per process, comma-separated
            sizes.clear();
            std::stringstream ss(next());
            std::string item;
            while (std::getline(ss, item, ',')) {
                size_t_ s{0, 0, 4};
                if (std::sscanf(item.c_str(), "%dx%d:%d", &s.n_det, &s.n_ang, &s.pairs) < 2 ||
                    s.n_det < 8 || s.n_ang < 2 || s.pairs < 1)
                    die("bad size \"%s\" (n_det x n_ang : pairs, e.g. 1024x720:16)", item.c_str());
                sizes.push_back(s);
            }
        } else if (a == "--procs") {
            std::stringstream ss(next());
            std::string item;
            while (std::getline(ss, item, ',')) {
                const int p = std::atoi(item.c_str());
                if (p < 1 || p > 4096) die("bad process count \"%s\"", item.c_str());
                procs.push_back(p);
            }
        } else if (a == "--reps") {
            reps = std::atoi(next().c_str());
            if (reps < 1) die("--reps needs a positive count");
        } else if (a == "--wisdom") {
            wisdom = next();
        } else if (a == "--help" || a == "-h") {
            std::printf(
                "usage: lumatra-bench-processes [--sizes 1024x720:16,2048x1500:6] "
                "[--procs 2,4,%ld] [--reps 3] [--wisdom PATH]\n",
                cores);
            return 0;
        } else {
            die("unknown option %s (try --help)", a.c_str());
        }
    }
    if (procs.empty()) {
        for (int p : {2, 4})
            if (p < cores) procs.push_back(p);
        procs.push_back(int(cores));
    }

    std::printf("# Many processes against one process with many threads\n\n");
    std::printf("Command:");
    for (int i = 0; i < argc; i++) std::printf(" %s", argv[i]);
    const std::time_t t = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&t));
    std::printf("\n\nDate %s, nproc %ld, CPU \"%s\", load averages at start %s.\n", date, cores,
                cpu_name().c_str(), loadavg().c_str());
    std::printf("Wisdom file %s.\n\n", wisdom.c_str());
    std::fflush(stdout);

    // Planning: cold (no wisdom) once per size and face, which also writes
    // the shared wisdom file every later process reads.
    const std::string cold = wisdom + ".cold";
    std::printf("## Set-up without wisdom, one process, one thread, ms\n\n");
    std::printf("The legacy face plans in the first do_recon after recon_init; the engine in "
                "lumatra_plan_create. A later pair shows what the first one added.\n\n");
    std::printf("| size | legacy: recon_init + first pair | legacy: a later pair | "
                "lumatra_plan_create | engine: first call (one pair) |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    std::remove(wisdom.c_str());
    for (const auto &s : sizes) {
        const std::string nd = std::to_string(s.n_det), na = std::to_string(s.n_ang);
        std::remove(cold.c_str());
        const auto l = run_children({{"--child-legacy", nd, na, "1", "0"}}, cold);
        std::remove(cold.c_str());
        const auto e = run_children({{"--child-engine", nd, na, "1", "1"}}, cold);
        std::remove(cold.c_str());
        run_children({{"--child-legacy", nd, na, "1", "0"}}, wisdom);
        run_children({{"--child-engine", nd, na, "1", "1"}}, wisdom);
        std::printf("| %d × %d | %.0f | %.0f | %.0f | %.0f |\n", s.n_det, s.n_ang,
                    1e3 * l[0].plan_s, 1e3 * l[0].warm_s, 1e3 * e[0].plan_s, 1e3 * e[0].warm_s);
        std::fflush(stdout);
    }
    std::printf("\n");

    // cells[size][P]
    std::vector<std::map<int, cell>> cells(sizes.size());
    std::vector<std::string> loads;
    for (int rep = 0; rep < reps; rep++) {
        const std::string before = loadavg();
        for (std::size_t si = 0; si < sizes.size(); si++) {
            const auto &s = sizes[si];
            const std::string nd = std::to_string(s.n_det), na = std::to_string(s.n_ang),
                              k = std::to_string(s.pairs);
            std::fprintf(stderr, "rep %d, %d x %d: one process\n", rep + 1, s.n_det, s.n_ang);
            const auto one = run_children({{"--child-legacy", nd, na, k, "0"}}, wisdom);
            const double single = s.pairs / (one[0].t1 - one[0].t0);
            for (int P : procs) {
                std::fprintf(stderr, "rep %d, %d x %d: P = %d\n", rep + 1, s.n_det, s.n_ang, P);
                std::vector<child_result> a, b, b4;
                const bool four = s.pairs % 4 == 0;
                auto run_a = [&] {
                    std::vector<std::vector<std::string>> av;
                    for (int i = 0; i < P; i++)
                        av.push_back({"--child-legacy", nd, na, k, std::to_string(i)});
                    a = run_children(av, wisdom);
                };
                auto run_b = [&] {
                    b = run_children({{"--child-engine", nd, na, k, std::to_string(P)}}, wisdom);
                    if (four)
                        b4 = run_children({{"--child-engine", nd, na, std::to_string(s.pairs / 4),
                                            std::to_string(P), "4"}},
                                          wisdom);
                };
                // Alternate which way goes first, so neither always follows the other.
                if (rep % 2 == 0) {
                    run_a();
                    run_b();
                } else {
                    run_b();
                    run_a();
                }
                double start = INFINITY, end = -INFINITY;
                std::vector<double> rss, plan, warm;
                for (const auto &r : a) {
                    start = std::min(start, r.t0);
                    end = std::max(end, r.t1);
                    rss.push_back(r.maxrss_kb / 1024.0);
                    plan.push_back(1e3 * r.plan_s);
                    warm.push_back(1e3 * r.warm_s);
                }
                const double a_rate = double(P) * s.pairs / (end - start);
                const double b_rate = double(P) * s.pairs / (b[0].t1 - b[0].t0);
                cell &c = cells[si][P];
                if (four) {
                    const double r4 = double(P) * s.pairs / (b4[0].t1 - b4[0].t0);
                    c.b4_rate.push_back(r4);
                    c.b4_ratio.push_back(r4 / a_rate);
                    c.b4_rss_mb.push_back(b4[0].maxrss_kb / 1024.0);
                    for (std::size_t i = 0; i < b[0].hashes.size(); i++)
                        if (i >= b4[0].hashes.size() || b4[0].hashes[i] != b[0].hashes[i])
                            c.bits_same = false;
                }
                c.a_rate.push_back(a_rate);
                c.b_rate.push_back(b_rate);
                c.ratio.push_back(b_rate / a_rate);
                c.single_rate.push_back(single);
                c.a_over_single.push_back(a_rate / single);
                c.b_over_single.push_back(b_rate / single);
                c.a_rss_mb.push_back(summary(rss).median);
                c.a_rss_max_mb.push_back(summary(rss).hi);
                c.b_rss_mb.push_back(b[0].maxrss_kb / 1024.0);
                c.single_rss_mb.push_back(one[0].maxrss_kb / 1024.0);
                c.a_plan_ms.push_back(summary(plan).median);
                c.a_warm_ms.push_back(summary(warm).median);
                c.b_plan_ms.push_back(1e3 * b[0].plan_s);
                c.b_warm_ms.push_back(1e3 * b[0].warm_s);
                // The same pairs, the same wisdom: the same bits both ways.
                for (const auto &r : a)
                    if (r.hashes.size() != 1 || std::size_t(r.index) >= b[0].hashes.size() ||
                        r.hashes[0] != b[0].hashes[r.index])
                        c.bits_same = false;
            }
        }
        loads.push_back("rep " + std::to_string(rep + 1) + ": " + before + " → " + loadavg());
    }

    std::printf("## Throughput, pairs per second\n\n");
    std::printf("Medians of %d repetitions (min–max). (a) P processes of the legacy face, one "
                "thread each, from the common start to the last one's end; (b) one process, "
                "lumatra_reconstruct on P threads; one process: the legacy face alone, one "
                "thread; (b4) as (b) in calls of four rounds of P pairs. Ratios are taken "
                "within each repetition.\n\n",
                reps);
    std::printf("| size | P | pairs each | one process | (a) P processes | (b) P threads | "
                "**(b)/(a)** | (b4) P threads | **(b4)/(a)** | (a) x one process | (b) x one "
                "process | same bits |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (std::size_t si = 0; si < sizes.size(); si++)
        for (auto &[P, c] : cells[si])
            std::printf("| %d × %d | %d | %d | %s | %s | %s | **%s** | %s | **%s** | %s | %s | %s |\n",
                        sizes[si].n_det, sizes[si].n_ang, P, sizes[si].pairs,
                        with_range(summary(c.single_rate)).c_str(),
                        with_range(summary(c.a_rate)).c_str(),
                        with_range(summary(c.b_rate)).c_str(),
                        with_range(summary(c.ratio)).c_str(),
                        with_range(summary(c.b4_rate)).c_str(),
                        with_range(summary(c.b4_ratio)).c_str(),
                        with_range(summary(c.a_over_single)).c_str(),
                        with_range(summary(c.b_over_single)).c_str(), c.bits_same ? "yes" : "NO");

    std::printf("\n## Memory and set-up\n\n");
    std::printf("Peak resident memory (wait4's ru_maxrss), MB; (a) the median process and the "
                "largest. Set-up from the wisdom file, untimed in the throughput, ms: (a) "
                "recon_init + first pair (planning, first touch) and a later pair; (b) "
                "lumatra_plan_create and the first call (P pairs, first touch).\n\n");
    std::printf("| size | P | one process | (a) per process | (a) largest | (a) all together | "
                "(b) the process | (b4) the process | (a) recon_init + first pair | (a) a later pair | (b) "
                "plan_create | (b) first call |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t si = 0; si < sizes.size(); si++)
        for (auto &[P, c] : cells[si]) {
            const double per = summary(c.a_rss_mb).median;
            std::printf("| %d × %d | %d | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %s | %s | %s | %s |\n",
                        sizes[si].n_det, sizes[si].n_ang, P, summary(c.single_rss_mb).median, per,
                        summary(c.a_rss_max_mb).hi, per * P, summary(c.b_rss_mb).median, summary(c.b4_rss_mb).median,
                        with_range(summary(c.a_plan_ms)).c_str(),
                        with_range(summary(c.a_warm_ms)).c_str(),
                        with_range(summary(c.b_plan_ms)).c_str(),
                        with_range(summary(c.b_warm_ms)).c_str());
        }
    std::printf("\nLoad averages (1, 5, 15 min) before → after each repetition:\n\n");
    for (const auto &l : loads) std::printf("- %s\n", l.c_str());
    std::printf("\nAt the end: %s.\n", loadavg().c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--child-legacy") == 0 ||
                      std::strcmp(argv[1], "--child-engine") == 0)) {
        if (argc != 6 && argc != 7) die("child: wrong arguments");
        const int32_t n_det = std::atoi(argv[2]), n_ang = std::atoi(argv[3]);
        const int pairs = std::atoi(argv[4]), x = std::atoi(argv[5]);
        if (std::strcmp(argv[1], "--child-legacy") == 0)
            return child_legacy(n_det, n_ang, pairs, x, true);
        return child_engine(n_det, n_ang, pairs, x, argc == 7 ? std::atoi(argv[6]) : 1);
    }
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) die("cannot find this program's own path");
    path[n] = 0;
    self_exe = path;
    return parent(argc, argv);
}
