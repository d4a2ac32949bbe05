// lumatra-bench: where a faithful-mode reconstruction spends its time and how
// it scales, each figure beside what FFTW alone needs in the same run.
//
// Per size, in this order:
//   1. planning: lumatra_plan_create at each planning level with FFTW's
//      wisdom forgotten (what a first run pays), then once from the wisdom
//      file (what every later run pays);
//   2. one pair at 1 thread and at every core: the four stages of the engine
//      (recon_spectra, recon_spread, recon_transform, recon_extract) and the
//      whole pair through lumatra_reconstruct, interleaved rep by rep with the
//      floors: a bare FFTW M x M transform (measured plan; FFTW's threaded
//      plan at every core) and n_ang bare 1-D transforms of length pdim;
//   3. the legacy face: recon_init + do_recon + recon_free per pair against
//      repeated do_recon after one recon_init;
//   4. a volume through lumatra_reconstruct at 1, 2, 4, 8 and every core:
//      slices per second, speed-up over one core, the slices' bits compared
//      with one core's, memory per worker.
// Plans come from a wisdom file (default in $TMPDIR), so that a repeated run
// times the same FFT algorithms and does not measure them again.
#include <fftw3.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "bench_common.h"
#include "engine.h"
#include "isa.h"
#include "lumatra.h"

namespace {

using steady = std::chrono::steady_clock;

// Runs the callable once and returns the wall time in milliseconds. The steady clock does not jump
// when the system time is set. The callable's return value is dropped, so callers that need a
// result, such as a new plan, assign it to a variable captured by reference.
template <typename F>
double time_ms(F &&f) {
    const steady::time_point t0 = steady::now();
    f();
    return std::chrono::duration<double, std::milli>(steady::now() - t0).count();
}

// The NaN defaults mean that nothing was measured. num, with_range and ratio turn a NaN median
// into a dash, so a skipped part still prints a well-formed table cell.
struct stat {
    double median = NAN, min = NAN, max = NAN;
    int n = 0;
};

// Takes the samples by value because it sorts them; the caller's vector stays in repetition order.
// An empty input returns the NaN defaults with n = 0.
stat summary(std::vector<double> v) {
    stat s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    // For an even count the two middle samples are averaged: 1, 2, 3, 10 gives h = 2 and a median
    // of 0.5 * (2 + 3) = 2.5, which the outlier 10 does not move.
    const std::size_t h = v.size() / 2;
    s.median = v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
    s.min = v.front();
    s.max = v.back();
    s.n = int(v.size());
    return s;
}

// Ends the process through std::exit, which does not unwind the stack: destructors of the caller's
// locals do not run, so plans and buffers are left to the system. It can be called from inside a
// timed lambda, since control does not come back.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "lumatra-bench: %s\n", what);
    std::exit(1);
}

// The format attribute sits on a separate declaration because GCC does not accept it after the
// declarator of a function definition. It makes the compiler check the arguments from the second
// one on against the format string.
void progress(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Progress goes to standard error, so that standard output holds the Markdown report and can be
// redirected to a file by itself.
void progress(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("lumatra-bench: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

// ---- numbers as text ----

std::string num(double v) {
    // Keeps about three significant digits by size: 9.87 prints as 9.87, 45.62 as 45.6 and 123.4
    // as 123. The size is judged before rounding, so 9.999 still takes two decimals and prints as
    // 10.00.
    if (std::isnan(v)) return "–";
    char buf[32];
    const double a = std::fabs(v);
    std::snprintf(buf, sizeof buf, a < 10 ? "%.2f" : a < 100 ? "%.1f" : "%.0f", v);
    return buf;
}

std::string with_range(const stat &s) {
    if (std::isnan(s.median)) return "–";
    // With a single sample the minimum and maximum equal the median, so the range is left out.
    if (s.n < 2) return num(s.median);
    return num(s.median) + " (" + num(s.min) + "–" + num(s.max) + ")";
}

// Uses two decimals at every size, unlike num, so that ratios in one table row line up and compare
// directly.
std::string ratio(const stat &s) {
    if (std::isnan(s.median)) return "–";
    char buf[64];
    if (s.n < 2) std::snprintf(buf, sizeof buf, "%.2f×", s.median);
    else std::snprintf(buf, sizeof buf, "%.2f× (%.2f–%.2f)", s.median, s.min, s.max);
    return buf;
}

// Binary mebibytes (1048576 = 2^20 bytes). A negative input keeps its sign, which matters for
// resident growth, where memory may also have shrunk.
std::string mib(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f MiB", bytes / 1048576.0);
    return buf;
}

// ---- the machine ----

int cores() {
    // The affinity mask counts the CPUs this process may run on, so a run pinned to 4 CPUs of a
    // larger machine reports 4.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    // hardware_concurrency may return 0 when the count is unknown; the lower bound of 1 keeps a
    // usable thread count.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 can match at the start of the line and nowhere else, which makes
        // it a prefix test.
        if (line.rfind("model name", 0) != 0) continue;
        const std::size_t colon = line.find(':');
        // Skips the colon and the space after it, leaving the bare model text of the first CPU
        // listed.
        if (colon != std::string::npos) return line.substr(colon + 2);
    }
    return "unknown";
}

// Resident memory now, in bytes.
double rss_bytes() {
    // The first two fields of statm are the total and the resident size, both in pages. The first
    // is read just to get past it. If the file cannot be read, the result is 0.
    std::ifstream in("/proc/self/statm");
    long long pages = 0, resident = 0;
    in >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

double peak_rss_bytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux reports ru_maxrss in kilobytes, hence the factor 1024. It is a high-water mark of the
    // process and does not fall when memory is freed.
    return double(u.ru_maxrss) * 1024.0;
}

// The machine's load averages, as /proc/loadavg gives them: other work on a
// shared machine shows here first.
std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a.empty() ? "unknown" : a + " " + b + " " + c;
}

// ---- what the machine gives ----

// Each of `threads` threads runs the same fixed amount of arithmetic (a chain
// of dependent multiply-adds, no memory traffic): the speed-up over one
// thread is how many cores' worth the machine gives right now, with other
// work on it.
double compute_probe_ms(int threads) {
    // Eight doubles per thread put the threads' results 64 bytes apart, so their final writes do
    // not contend for the same cache line. Storing the results also keeps the compiler from
    // dropping the loop as unused.
    std::vector<double> sink(std::size_t(threads) * 8, 0.0);
    return time_ms([&] {
#pragma omp parallel num_threads(threads)
        {
            int tid = 0;
#ifdef _OPENMP
            tid = omp_get_thread_num();
#endif
            // Four separate chains, in which a value depends on its own predecessor. The update
            // has its fixed point at 1e-7 / (1 - 0.9999999) = 1, so values that start between 1.0
            // and 1.3 drift towards 1 and neither overflow nor become subnormal, which would
            // change the speed of the arithmetic.
            double x[4] = {1.0, 1.1, 1.2, 1.3};
            for (int i = 0; i < 40000000; i++)
                for (double &v : x) v = v * 0.9999999 + 1e-7;
            sink[std::size_t(tid) * 8] = x[0] + x[1] + x[2] + x[3];
        }
    });
}

// Each thread copies a 64 MiB buffer of its own to another, twice: the
// memory bandwidth all threads together get, in GB/s (read plus write).
double bandwidth_probe_gbs(int threads) {
    const std::size_t bytes = std::size_t(64) << 20;
    std::vector<char *> a(static_cast<std::size_t>(threads)), b(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; t++) {
        // The calling thread allocates the buffers, but the parallel block below writes them
        // first. Where the system places pages at first touch, they land near the thread that uses
        // them; this relies on a thread number meaning the same thread in both parallel regions.
        a[std::size_t(t)] = static_cast<char *>(std::malloc(bytes));
        b[std::size_t(t)] = static_cast<char *>(std::malloc(bytes));
        if (!a[std::size_t(t)] || !b[std::size_t(t)]) die("out of memory for the bandwidth probe");
    }
#pragma omp parallel num_threads(threads)
    {
        int tid = 0;
#ifdef _OPENMP
        tid = omp_get_thread_num();
#endif
        std::memset(a[std::size_t(tid)], 1, bytes);  // first touch by the thread that copies
        std::memset(b[std::size_t(tid)], 0, bytes);
    }
    // The earlier fill has already taken the page faults, so the timed region holds the copies and
    // the cost of starting the thread team.
    const double ms = time_ms([&] {
#pragma omp parallel num_threads(threads)
        {
            int tid = 0;
#ifdef _OPENMP
            tid = omp_get_thread_num();
#endif
            for (int k = 0; k < 2; k++)
                std::memcpy(b[std::size_t(tid)], a[std::size_t(tid)], bytes);
        }
    });
    for (int t = 0; t < threads; t++) {
        std::free(a[std::size_t(t)]);
        std::free(b[std::size_t(t)]);
    }
    // The 4 is two copies times one read and one write. Bytes over (ms * 1e6) is GB/s with 1 GB =
    // 1e9 bytes: one thread moving 4 * 67108864 = 268435456 bytes in 20 ms gives about 13.4.
    return 4.0 * double(bytes) * threads / (ms * 1e6);
}

struct probe_result {
    int threads;
    double compute_speedup, bandwidth;
};

// Runs both probes three times per thread count, alternating them so that a passing load touches
// both, and keeps the medians.
std::vector<probe_result> probe_machine(const std::vector<int> &threads) {
    std::vector<probe_result> out;
    double one = NAN;
    for (int t : threads) {
        progress("probe, %d threads", t);
        std::vector<double> c, bw;
        for (int rep = 0; rep < 3; rep++) {
            c.push_back(compute_probe_ms(t));
            bw.push_back(bandwidth_probe_gbs(t));
        }
        const double ms = summary(c).median;
        // The first count in the list sets the reference time, so the list should start with 1 for
        // the figure to mean speed-up over one thread, as the default list does.
        if (std::isnan(one)) one = ms;
        // The work grows with the thread count, so equal times mean perfect scaling. If one thread
        // takes 100 ms and 8 threads take 125 ms, the machine gives 8 * 100 / 125 = 6.4 cores'
        // worth.
        out.push_back({t, t * one / ms, summary(bw).median});
    }
    return out;
}

// ---- data ----

// The sinograms of a volume (lumatra_bench::volume_row), made in parallel.
void volume_sinograms(float *s, int32_t slices, int32_t n_ang, int32_t n_det, float center) {
#pragma omp parallel for collapse(2) schedule(static)
    // The two loops are collapsed so that rows, not whole slices, are shared out; this keeps the
    // threads busy even when there are fewer slices than threads. An iteration writes just its own
    // row, at (k * n_ang + a) * n_det, computed in size_t to stay clear of 32-bit overflow.
    for (int32_t k = 0; k < slices; k++)
        for (int32_t a = 0; a < n_ang; a++)
            lumatra_bench::volume_row(s + (std::size_t(k) * n_ang + a) * std::size_t(n_det), k, a,
                                      n_ang, n_det, center);
}

// Deterministic values in [-0.5, 0.5) for the floors' arrays: neither zero
// nor subnormal, so the transforms run at their ordinary speed.
void fill(fftwf_complex *a, std::size_t n, uint64_t seed, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    // An element depends on its index and the seed alone, so the contents are the same for every
    // thread count and schedule.
    for (std::size_t i = 0; i < n; i++) {
        uint64_t s = (i + 1) * 0x9E3779B97F4A7C15ULL ^ seed;
        s ^= s >> 31;
        s *= 0xBF58476D1CE4E5B9ULL;
        s ^= s >> 29;
        // The real part takes bits 40 to 63 and the imaginary part bits 16 to 39, so the two share
        // no bits. A 24-bit integer over 2^24 lies in [0, 1) and fits a float exactly; subtracting
        // 0.5 centres it.
        a[i][0] = float(double(s >> 40) / double(1ULL << 24)) - 0.5f;
        a[i][1] = float(double((s >> 16) & 0xFFFFFF) / double(1ULL << 24)) - 0.5f;
    }
}

// A 64-bit hash of a run of bytes (word by word, any change of a bit changes
// it with overwhelming likelihood); for comparing results across runs and
// thread counts without keeping copies of them.
uint64_t hash_bytes(const void *p, std::size_t bytes) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    // The length is mixed into the starting value, so runs of different lengths do not start from
    // the same state.
    uint64_t h = 0xcbf29ce484222325ULL ^ bytes;
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        // memcpy reads the word without requiring alignment and without breaking the aliasing
        // rules.
        std::memcpy(&w, b + i, 8);
        h = (h ^ w) * 0x100000001b3ULL;
        // A multiplication carries changes upwards only; the shift brings the high bits back down
        // so that the next step spreads them again.
        h ^= h >> 29;
    }
    // The up to seven bytes left after the last whole word go in one at a time.
    for (; i < bytes; i++) h = (h ^ b[i]) * 0x100000001b3ULL;
    return h;
}

// Zero-padded to 16 digits, so that hashes in a table have equal width and can be compared by eye
// or by a text diff.
std::string hex(uint64_t h) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
    return buf;
}

// ---- options ----

struct problem {
    // slices sets the length of the volume runs. The one-pair figures use slices 0 and 1 whatever
    // its value.
    int32_t n_det, n_ang, slices;
};

struct options {
    std::vector<problem> sizes{{1024, 720, 64}, {2048, 1500, 32}};
    int reps = 5;
    int volume_reps = 3;
    std::vector<int> threads;       // the volume's thread counts
    std::vector<int> pair_threads;  // one pair's: 1 and every core
    std::string wisdom;
    bool patient = false;
    bool planning = true, legacy = true, volume = true, probe = true, faithful_pair = true;
    // Zero means that each size keeps its own slice count. The parser demands at least 1, so zero
    // cannot come from the command line.
    int slices_override = 0;
    // Accurate-mode configurations timed as one pair against the faithful
    // mode's M x M floor of the same run: sampl and kernel_c (0 = default).
    struct accurate_config {
        // The configuration exactly as typed, used as its row name in the report.
        std::string label;
        double sampl = 0, kernel_c = 0;
        std::string filter = "sinc2";
    };
    std::vector<accurate_config> accurate;
};

void usage(const char *argv0) {
    std::printf(
        "usage: %s [options]\n"
        "  --sizes LIST      n_detxn_ang[:slices],... (default 1024x720:64,2048x1500:32)\n"
        "  --reps N          repetitions of each one-pair figure (default 5)\n"
        "  --volume-reps N   repetitions of each volume (default 3)\n"
        "  --slices N        slices of every volume (overrides the sizes' own)\n"
        "  --threads LIST    thread counts of the volumes (default 1,2,4,8 up to the\n"
        "                    cores, and every core)\n"
        "  --pair-threads LIST  thread counts of the one-pair figures (default 1 and\n"
        "                    every core)\n"
        "  --wisdom PATH     FFTW wisdom file read and written (default\n"
        "                    lumatra-bench-<user>.wisdom in $TMPDIR)\n"
        "  --patient         also time FFTW_PATIENT planning (slow)\n"
        "  --accurate LIST   also one accurate-mode pair per configuration against the\n"
        "                    faithful mode's M x M floor: default, sampl=S, kernel=C,\n"
        "                    filter=NAME, or several joined by '/' (sampl=1.25/kernel=7)\n"
        "  --isa NAME        the engine's vector paths at most: best (default), avx2,\n"
        "                    baseline (to hold one path's time against another's)\n"
        "  --no-planning, --no-legacy, --no-volume, --no-probe, --no-faithful-pair\n"
        "                    leave a part out\n",
        argv0);
}

// Accepts a string only if it is a whole decimal number from lo to 1048576 (1 << 20). On failure
// *out keeps its old value.
bool parse_int(const std::string &s, int lo, int *out) {
    char *end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so a remainder as in 12abc is refused. An
    // empty string needs its own test, because there the end pointer already stands on the
    // terminator. A number too large for long is clamped and then fails the upper bound.
    if (s.empty() || *end != '\0' || v < lo || v > 1 << 20) return false;
    *out = int(v);
    return true;
}

// Keeps empty pieces: 1,,2 gives three strings, the middle one empty, and an empty input gives one
// empty string. The result therefore has at least one element, so parse_sizes may read a[0]
// unchecked, and a stray comma reaches the number parser, which refuses it.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t c = s.find(sep, pos);
        out.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
        if (c == std::string::npos) break;
        pos = c + 1;
    }
    return out;
}

bool parse_double(const std::string &s, double *out) {
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Written as !(v >= 0) so that NaN, which strtod accepts as text, is refused along with
    // negative numbers. Infinity fails the upper bound.
    if (s.empty() || *end != '\0' || !(v >= 0) || v > 1e6) return false;
    *out = v;
    return true;
}

// Reads one configuration per comma-separated item. From sampl=1.25/kernel=7 come sampl 1.25 and
// kernel_c 7, while filter stays at sinc2; the word default leaves the structure as it is built.
// On failure the list may be partly filled, and the caller then exits.
bool parse_accurate(const std::string &list, std::vector<options::accurate_config> *out) {
    out->clear();
    for (const std::string &item : split(list, ',')) {
        options::accurate_config c;
        c.label = item;
        if (item != "default")
            for (const std::string &kv : split(item, '/')) {
                const std::vector<std::string> a = split(kv, '=');
                if (a.size() != 2) return false;
                // A filter name is taken as it stands; time_accurate looks it up and stops the run
                // if it is unknown.
                if (a[0] == "filter") {
                    c.filter = a[1];
                    continue;
                }
                double *dst = a[0] == "sampl" ? &c.sampl : a[0] == "kernel" ? &c.kernel_c : nullptr;
                if (!dst || !parse_double(a[1], dst)) return false;
            }
        out->push_back(c);
    }
    return !out->empty();
}

// Reads 1024x720:64 as n_det 1024, n_ang 720 and 64 slices. Without the colon part the count is
// 32. The old list is cleared first, so given sizes replace the defaults instead of adding to
// them.
bool parse_sizes(const std::string &list, std::vector<problem> *out) {
    out->clear();
    for (const std::string &item : split(list, ',')) {
        const std::vector<std::string> a = split(item, ':');
        const std::vector<std::string> d = split(a[0], 'x');
        problem p{0, 0, 32};
        if (d.size() != 2 || !parse_int(d[0], 2, &p.n_det) || !parse_int(d[1], 1, &p.n_ang))
            return false;
        if (a.size() > 2 || (a.size() == 2 && !parse_int(a[1], 1, &p.slices))) return false;
        out->push_back(p);
    }
    return !out->empty();
}

// 1, 2, 4, 8 as far as the machine has cores, and every core.
std::vector<int> default_threads(int n) {
    std::vector<int> t;
    // The strict comparison keeps n from appearing twice: 6 cores give 1, 2, 4, 6; 8 cores give 1,
    // 2, 4, 8; one core gives just 1.
    for (int k : {1, 2, 4, 8})
        if (k < n) t.push_back(k);
    t.push_back(n);
    return t;
}

// ---- the engine's pieces, as the faithful plans of lumatra.h make them ----

lumatra_params faithful_params(const problem &p, int threads, int planning, const char *wisdom) {
    // These settings must stay in step with engine_request_for and the parameters in time_legacy,
    // otherwise the tables would compare different problems. The filter and the table length are
    // not set here and keep what lumatra_params_default gives.
    lumatra_params q;
    lumatra_params_default(&q);
    q.mode = LUMATRA_MODE_FAITHFUL;
    q.n_ang = p.n_ang;
    q.n_det = p.n_det;
    q.angle_layout = LUMATRA_ANGLES_180;
    // An integer division, made before the conversion: 1024 gives 512 and 1025 also gives 512. The
    // sinograms are generated with the same expression, so the data and the plan agree on the
    // axis.
    q.center = double(p.n_det / 2);
    q.sampl = 1.25;
    q.kernel_c = 6;
    q.threads = threads;
    q.planning = planning;
    q.wisdom_path = wisdom;
    return q;
}

// Returns a plan the caller owns and must release with lumatra_plan_destroy; a failure ends the
// program with the library's message.
lumatra_plan *make_plan(const lumatra_params &q) {
    lumatra_plan *plan = nullptr;
    lumatra_error err{};
    if (lumatra_plan_create(&q, &plan, &err) != LUMATRA_OK) die(err.message);
    return plan;
}

// The same request as faithful_params, for the engine's stages.
lumatra::engine_request engine_request_for(const problem &p, const pswf_struct *kernel) {
    lumatra::engine_request rq;
    rq.mode = LUMATRA_MODE_FAITHFUL;
    rq.n_ang = p.n_ang;
    rq.n_det = p.n_det;
    rq.geom = 1;
    rq.center = float(p.n_det / 2);
    rq.sampl = 1.25f;
    rq.R = 1.0f;
    rq.MaxPixSiz = 1.0f;
    // The request holds the caller's pointer, so the kernel has to stay valid while the request is
    // in use.
    rq.pswf = kernel;
    rq.filter = shlo;
    rq.ltbl = 512;
    return rq;
}

// ---- floors ----

// One M x M transform in place, FFTW alone, with a measured plan on
// `threads` threads (FFTW's threaded planner beyond one).
struct grid_floor {
    // Owns the grid and the plan and releases both in its destructor. A copy would release them a
    // second time, so keep it as a local object, as the timing functions do.
    fftwf_complex *grid = nullptr;
    fftwf_plan plan = nullptr;
    std::size_t values = 0;
    grid_floor(int32_t M, int nthreads) : threads(nthreads) {
        values = std::size_t(M) * std::size_t(M);
        grid = static_cast<fftwf_complex *>(fftwf_malloc(values * sizeof(fftwf_complex)));
        if (!grid) die("out of memory for the floor's grid");
#ifdef LUMATRA_BENCH_FFTW_THREADS
        // Affects the plans made after this call. The matching call with 1 after planning returns
        // FFTW to single-thread plans, so the plans created later are not threaded by accident.
        fftwf_plan_with_nthreads(threads);
#else
        if (threads > 1) die("built without FFTW's threaded library");
#endif
        // FFTW_MEASURE overwrites the array while it plans, so the data is written later, in run.
        plan = fftwf_plan_dft_2d(M, M, grid, grid, FFTW_FORWARD, FFTW_MEASURE);
#ifdef LUMATRA_BENCH_FFTW_THREADS
        fftwf_plan_with_nthreads(1);
#endif
        if (!plan) die("cannot plan the floor's grid transform");
    }
    int threads = 1;
    double run(uint64_t seed) {
        // Refills the grid outside the timed part. The transform works in place and is not
        // normalised: two forward passes multiply the values by M * M, so repeated runs on the old
        // contents would soon overflow a float.
        fill(grid, values, seed, threads);
        return time_ms([&] { fftwf_execute(plan); });
    }
    ~grid_floor() {
        fftwf_destroy_plan(plan);
        fftwf_free(grid);
    }
};

// n_ang transforms of length pdim (exponent +1, as the projections), on
// the rows of one array; beyond one thread the rows are shared out.
struct projection_floor {
    // Owns one block for all rows and a single plan that is made on the first row and reused for
    // the others. Like grid_floor, it must not be copied.
    fftwf_complex *rows = nullptr;
    fftwf_plan plan = nullptr;
    std::size_t stride = 0, values = 0;
    int32_t n_ang = 0;
    projection_floor(int32_t n, int32_t pdim) : n_ang(n) {
        // Rounds pdim up to a multiple of 8 values, so that rows start a multiple of 64 bytes
        // apart: 1000 stays 1000 and 1001 becomes 1008. fftwf_execute_dft needs arrays with the
        // alignment the plan was made for.
        stride = (std::size_t(pdim) + 7) / 8 * 8;  // every row as aligned as the first
        values = stride * std::size_t(n_ang);
        rows = static_cast<fftwf_complex *>(fftwf_malloc(values * sizeof(fftwf_complex)));
        if (!rows) die("out of memory for the projection rows");
        plan = fftwf_plan_dft_1d(pdim, rows, rows, FFTW_BACKWARD, FFTW_MEASURE);
        if (!plan) die("cannot plan the projection transform");
    }
    double run(uint64_t seed, int threads) {
        fill(rows, values, seed, threads);
        // The threads share one plan; FFTW allows executing it concurrently as long as the arrays
        // differ, and here a row belongs to one iteration. Input and output are the same pointer,
        // as when the plan was made.
        return time_ms([&] {
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
            for (int32_t a = 0; a < n_ang; a++)
                fftwf_execute_dft(plan, rows + stride * std::size_t(a), rows + stride * std::size_t(a));
        });
    }
    ~projection_floor() {
        fftwf_destroy_plan(plan);
        fftwf_free(rows);
    }
};

// ---- one size ----

// One pair's four stages and the whole pair, in ms, with the M x M (floor2)
// and n_ang 1-D (floor1) transforms of the same repetition, and the ratios
// taken repetition by repetition.
struct stage_stats {
    stat spectra, spread, transform, extract, stages, pair;
    stat floor2, floor1;
    stat pair_ratio, stages_ratio, transform_ratio, spread_ratio, spectra_ratio;
};

// The repetitions behind stage_stats.
struct stage_samples {
    // The vectors grow together, one entry per timed repetition, so index i refers to the same
    // repetition in each of them.
    std::vector<double> spectra, spread, transform, extract, stages, pair, floor2, floor1;
    std::vector<double> pair_ratio, stages_ratio, transform_ratio, spread_ratio, spectra_ratio;

    // Arguments come in the order 2-D floor, 1-D floor, the four stages as they run, then the
    // whole pair. With f2 = 50, stages of 10, 20, 55 and 5 and a pair of 100, the stage sum is 90,
    // stages_ratio 1.8 and pair_ratio 2.0.
    void add(double f2, double f1, double t0, double t1, double t2, double t3, double tp) {
        floor2.push_back(f2);
        floor1.push_back(f1);
        spectra.push_back(t0);
        spread.push_back(t1);
        transform.push_back(t2);
        extract.push_back(t3);
        stages.push_back(t0 + t1 + t2 + t3);
        pair.push_back(tp);
        // Dividing within a repetition lets a load on the machine that slows both measurements
        // largely cancel out.
        pair_ratio.push_back(tp / f2);
        stages_ratio.push_back((t0 + t1 + t2 + t3) / f2);
        transform_ratio.push_back(t2 / f2);
        spread_ratio.push_back(t1 / f2);
        // The spectra stage is held against the 1-D transforms, not the 2-D floor that the other
        // stages use.
        spectra_ratio.push_back(t0 / f1);
    }
    // The ratios are summarised from their own samples. The median of the ratios is in general not
    // the ratio of the two medians, so a printed ratio need not match a division of the printed
    // times.
    stage_stats summaries() const {
        stage_stats s;
        s.spectra = summary(spectra);
        s.spread = summary(spread);
        s.transform = summary(transform);
        s.extract = summary(extract);
        s.stages = summary(stages);
        s.pair = summary(pair);
        s.floor2 = summary(floor2);
        s.floor1 = summary(floor1);
        s.pair_ratio = summary(pair_ratio);
        s.stages_ratio = summary(stages_ratio);
        s.transform_ratio = summary(transform_ratio);
        s.spread_ratio = summary(spread_ratio);
        s.spectra_ratio = summary(spectra_ratio);
        return s;
    }
};

// Adds the thread count and three hashes to the timings: the grid after spreading, the slices from
// the separate stages, and the slices from lumatra_reconstruct. Equal values across columns show
// that the thread count did not change the bits.
struct pair_result : stage_stats {
    int threads = 0;
    uint64_t grid_hash = 0, slices_hash = 0, pair_hash = 0;
};

// per_worker_bytes is what the plan reports, while rss_delta is the resident growth measured for
// the whole process; the report divides the latter by workers to set them side by side.
// first_different stays -1 while same_bits holds.
struct volume_result {
    int threads = 0;
    stat seconds;
    double slices_per_s = 0, speedup = 0;
    bool same_bits = true;
    int first_different = -1;
    double per_worker_bytes = 0, rss_delta = 0;
    int workers = 0;
    std::string schedule;
};

// Collects what run_size measures for one size until print_size turns it into tables. Parts
// switched off keep NaN values or empty lists.
struct size_result {
    problem p{};
    lumatra::grid_geometry geo{};
    lumatra_plan_info info{};
    // planning, ms: estimate, measure, patient (from scratch), wisdom file
    double plan_estimate = NAN, plan_measure = NAN, plan_patient = NAN, plan_wisdom = NAN;
    std::vector<pair_result> pairs;
    stat legacy_cycle, legacy_repeat, legacy_ratio;
    std::vector<volume_result> volumes;
    struct accurate_result : stage_stats {
        std::string label;
        int threads = 0;
        lumatra_plan_info info{};
        uint64_t pair_hash = 0;
    };
    std::vector<accurate_result> accurate;
    std::string load_before, load_after;
};

// Pointers to the rows of slice k of a [slices][rows][width] array.
template <typename T>
std::vector<T *> rows_of(T *base, int32_t k, int32_t rows, int32_t width) {
    // The pointers borrow from base and own nothing, so the array must outlive them. Rows 0 and 1
    // of a pair's second slice start at (rows + 0) * width and (rows + 1) * width.
    std::vector<T *> r(static_cast<std::size_t>(rows));
    for (int32_t i = 0; i < rows; i++)
        r[std::size_t(i)] = base + (std::size_t(k) * rows + i) * std::size_t(width);
    return r;
}

void time_planning(const options &o, size_result &r) {
    // The engine's planning as a first run pays it: nothing in FFTW's memory,
    // no wisdom file.
    struct level {
        // Ties a planning level to the field that takes its time, so that the loop needs no case
        // for each level.
        int planning;
        double *out;
    } levels[] = {{LUMATRA_PLAN_ESTIMATE, &r.plan_estimate},
                  {LUMATRA_PLAN_MEASURE, &r.plan_measure},
                  {LUMATRA_PLAN_PATIENT, &r.plan_patient}};
    for (const level &l : levels) {
        // A skipped level leaves its field at NaN, which prints as a dash.
        if (l.planning == LUMATRA_PLAN_PATIENT && !o.patient) continue;
        progress("  planning, level %d, from scratch", l.planning);
        // Without this, a level could reuse plans that an earlier level or an earlier size left in
        // FFTW's memory, and the time would no longer be that of planning from scratch.
        fftwf_forget_wisdom();
        const lumatra_params q = faithful_params(r.p, 1, l.planning, nullptr);
        lumatra_plan *plan = nullptr;
        *l.out = time_ms([&] { plan = make_plan(q); });
        lumatra_plan_destroy(plan);
    }
    // Measured planning from the wisdom file, as every later run pays it.
    fftwf_forget_wisdom();
    // The memory was cleared just before, so the file is the one source of wisdom here. If it
    // holds nothing for this size yet, the figure includes a full measurement.
    const lumatra_params q = faithful_params(r.p, 1, LUMATRA_PLAN_MEASURE, o.wisdom.c_str());
    lumatra_plan *plan = nullptr;
    r.plan_wisdom = time_ms([&] { plan = make_plan(q); });
    lumatra_plan_destroy(plan);
}

// Times one pair in two ways, through the engine's stages on a workspace of its own and through a
// plan from the public interface, with both floors in every round. st comes from run_size with its
// FFT plans already attached and is not set up again here.
pair_result time_pair(const options &o, const size_result &r, const float *sino, int threads,
                      const lumatra::recon_state *st) {
    using namespace lumatra;
    const grid_geometry &g = st->geo;
    pair_result pr;
    pr.threads = threads;
    workspace ws;
    lumatra_error err{};
    if (prepare_workspace(&ws, g, threads, &err)) die(err.message);
    const std::vector<const float *> G1 = rows_of(sino, 0, g.n_ang, g.n_det);
    const std::vector<const float *> G2 = rows_of(sino, 1, g.n_ang, g.n_det);
    // The stages and lumatra_reconstruct write to separate arrays, so that their results can be
    // hashed independently and compared.
    std::vector<float> out(std::size_t(2) * g.M0 * g.M0), out_api(out.size());
    const std::vector<float *> T1 = rows_of(out.data(), 0, g.M0, g.M0);
    const std::vector<float *> T2 = rows_of(out.data(), 1, g.M0, g.M0);

    const lumatra_params q = faithful_params(r.p, threads, LUMATRA_PLAN_MEASURE, o.wisdom.c_str());
    lumatra_plan *plan = make_plan(q);
    // Both floors are planned before the loop, so no planning time enters the samples.
    grid_floor f2(g.M, threads);
    projection_floor f1(g.n_ang, g.pdim);

    stage_samples samples;
    // One untimed round first: the workspace's first touch, the caches.
    for (int rep = -1; rep < o.reps; rep++) {
        // The seed is rep + 2, so the untimed round uses 1 and the timed rounds 2, 3 and so on.
        const double a = f2.run(uint64_t(rep + 2));
        const double b = f1.run(uint64_t(rep + 2), threads);
        // The four stages hand their results on through the workspace, so they must run in this
        // order: spectra, spreading, transform, extraction.
        const double t0 = time_ms([&] { recon_spectra(st, &ws, G1.data(), G2.data(), threads); });
        const double t1 = time_ms([&] { recon_spread(st, &ws, threads); });
        // Hashed in the untimed round, after spreading and before recon_transform gets the
        // workspace, so that the time for hashing falls outside the samples.
        if (rep == -1)
            pr.grid_hash = hash_bytes(ws.grid, sizeof(complex) * std::size_t(g.M) * g.M);
        const double t2 = time_ms([&] { recon_transform(st, &ws, threads); });
        const double t3 = time_ms([&] { recon_extract(st, &ws, T1.data(), T2.data(), threads); });
        const double tp = time_ms([&] {
            if (lumatra_reconstruct(plan, sino, 2, out_api.data(), nullptr, nullptr, &err))
                die(err.message);
        });
        // The round numbered -1 runs everything but records nothing.
        if (rep >= 0) samples.add(a, b, t0, t1, t2, t3, tp);
    }
    // These hashes describe the last repetition; the input is the same in every round.
    pr.slices_hash = hash_bytes(out.data(), out.size() * sizeof(float));
    pr.pair_hash = hash_bytes(out_api.data(), out_api.size() * sizeof(float));
    // A NaN or infinity stops the run, so that no timings are reported for a broken result.
    for (float v : out_api)
        if (!std::isfinite(v)) die("the reconstruction produced a value that is not finite");
    lumatra_plan_destroy(plan);
    // Assigns just the base part, which leaves the thread count and the hashes set above
    // untouched.
    static_cast<stage_stats &>(pr) = samples.summaries();
    return pr;
}

lumatra_params accurate_params(const problem &p, const options::accurate_config &c, int threads,
                               const char *wisdom) {
    // Differs from faithful_params in the mode and in taking the oversampling, kernel and filter
    // from the configuration. A sampl or kernel_c of 0 is passed on as it is and leaves the choice
    // to the library.
    lumatra_params q;
    lumatra_params_default(&q);
    q.mode = LUMATRA_MODE_ACCURATE;
    q.n_ang = p.n_ang;
    q.n_det = p.n_det;
    q.angle_layout = LUMATRA_ANGLES_180;
    q.center = double(p.n_det / 2);
    q.sampl = c.sampl;
    q.kernel_c = c.kernel_c;
    // snprintf cuts a name that is too long for the field and still ends it with a zero byte.
    std::snprintf(q.filter, sizeof q.filter, "%s", c.filter.c_str());
    q.threads = threads;
    q.planning = LUMATRA_PLAN_MEASURE;
    q.wisdom_path = wisdom;
    return q;
}

// One accurate pair: its stages and the whole pair through
// lumatra_reconstruct, rep by rep with the faithful mode's M x M floor and
// n_ang transforms of the faithful pdim.
size_result::accurate_result time_accurate(const options &o, const size_result &r,
                                           const float *sino, int threads,
                                           const options::accurate_config &c) {
    using namespace lumatra;
    size_result::accurate_result ar;
    ar.label = c.label;
    ar.threads = threads;
    const problem &p = r.p;
    lumatra_error err{};
    const lumatra_params q = accurate_params(p, c, threads, o.wisdom.c_str());
    lumatra_plan *plan = make_plan(q);
    // Gives the report the grid side and kernel width that the plan settled on, which the
    // configuration alone does not show when it leaves them at their defaults.
    if (lumatra_plan_get_info(plan, &ar.info, &err)) die(err.message);
    // The same set-up for the stages, as the plan face makes it.
    engine_request rq;
    rq.mode = LUMATRA_MODE_ACCURATE;
    rq.n_ang = p.n_ang;
    rq.n_det = p.n_det;
    rq.geom = 1;
    rq.center = float(p.n_det / 2);
    // The engine request gets a concrete number, so the 0 that means default is replaced here by
    // 1.5.
    rq.sampl = float(c.sampl > 0 ? c.sampl : 1.5);
    rq.image_grid = LUMATRA_GRID_CONVENTIONAL;
    rq.window = find_filter_entry(c.filter.c_str());
    if (!rq.window) die("unknown filter");
    // A named kernel from the catalogue, else the one designed for the grid.
    pswf_struct *kernel = nullptr;
    if (c.kernel_c > 0) get_pswf(float(c.kernel_c), &kernel);
    rq.pswf = kernel;
    rq.ltbl = 512;
    recon_state st;
    if (recon_setup(&st, rq, &err)) die(err.message);
    const grid_geometry &g = st.geo;
    auto plans = std::make_unique<fft_plans>();
    // The transform lengths come from the geometry that recon_setup has just filled in, so the
    // plans cannot be made earlier. Unlike in the faithful case, the projection length is
    // multiplied by g.fine and there are filter plans as well.
    if (make_projection_plan(plans.get(), g.fine * g.pdim, FFTW_MEASURE, &err) ||
        make_grid_plans(plans.get(), g.M, FFTW_MEASURE, &err) ||
        make_filter_plans(plans.get(), g.pad_len, g.fine, FFTW_MEASURE, &err))
        die(err.message);
    // st borrows the plans; the unique_ptr keeps ownership, so it has to live until the last stage
    // call.
    st.fft = plans.get();
    workspace ws;
    if (prepare_workspace(&ws, g, threads, &err)) die(err.message);
    const std::vector<const float *> G1 = rows_of(sino, 0, g.n_ang, g.n_det);
    const std::vector<const float *> G2 = rows_of(sino, 1, g.n_ang, g.n_det);
    std::vector<float> out(std::size_t(2) * g.M0 * g.M0), out_api(out.size());
    const std::vector<float *> T1 = rows_of(out.data(), 0, g.M0, g.M0);
    const std::vector<float *> T2 = rows_of(out.data(), 1, g.M0, g.M0);
    // The floors use the faithful geometry from r.geo, not this configuration's own grid.
    // Configurations with different grid sizes are thus divided by the same kind of work and their
    // ratios can be compared.
    grid_floor f2(r.geo.M, threads);
    projection_floor f1(g.n_ang, r.geo.pdim);
    stage_samples samples;
    for (int rep = -1; rep < o.reps; rep++) {
        const double a = f2.run(uint64_t(rep + 2));
        const double b = f1.run(uint64_t(rep + 2), threads);
        // The first two stages are the accurate mode's own; transform and extraction are the
        // functions the faithful mode uses too. The order matters for the same reason as in
        // time_pair.
        const double t0 = time_ms([&] { accurate_spectra(&st, &ws, G1.data(), G2.data(), threads); });
        const double t1 = time_ms([&] { accurate_spread(&st, &ws, threads); });
        const double t2 = time_ms([&] { recon_transform(&st, &ws, threads); });
        const double t3 = time_ms([&] { recon_extract(&st, &ws, T1.data(), T2.data(), threads); });
        const double tp = time_ms([&] {
            if (lumatra_reconstruct(plan, sino, 2, out_api.data(), nullptr, nullptr, &err))
                die(err.message);
        });
        if (rep >= 0) samples.add(a, b, t0, t1, t2, t3, tp);
    }
    ar.pair_hash = hash_bytes(out_api.data(), out_api.size() * sizeof(float));
    for (float v : out_api)
        if (!std::isfinite(v)) die("the accurate reconstruction produced a value that is not finite");
    lumatra_plan_destroy(plan);
    // As in time_pair, only the timing part is assigned; label, info and hash stay as set.
    static_cast<stage_stats &>(ar) = samples.summaries();
    return ar;
}

// Standard output to /dev/null while the legacy face prints its planning lines.
struct quiet_stdout {
    int saved = -1;
    quiet_stdout() {
        // Report text still in the buffer must reach the real output before descriptor 1 is
        // redirected.
        std::fflush(stdout);
        saved = dup(1);
        FILE *null = std::fopen("/dev/null", "w");
        if (null) {
            // Descriptor 1 now refers to /dev/null by itself, so closing the stream releases just
            // the extra descriptor.
            dup2(fileno(null), 1);
            std::fclose(null);
        }
    }
    ~quiet_stdout() {
        // Flushed while descriptor 1 still points to /dev/null, so buffered lines are discarded
        // there. Restoring first would let them appear in the report.
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
        }
    }
};

void time_legacy(const options &o, size_result &r, const float *sino) {
    const problem &p = r.p;
    sg_struct sg{};
    sg.n_ang = p.n_ang;
    sg.n_det = p.n_det;
    sg.geom = 1;
    sg.center = float(p.n_det / 2);
    // Builds a fresh grid_struct for each recon_init, with the same values as engine_request_for,
    // so that a cycle starts from the caller's parameters and not from a structure already used.
    auto params = [] {
        grid_struct gp{};
        get_pswf(6.0f, &gp.pswf);
        gp.sampl = 1.25f;
        gp.MaxPixSiz = 1.0f;
        gp.R = 1.0f;
        std::strcpy(gp.fname, "shlo");
        gp.filter = shlo;
        gp.ltbl = 512;
        return gp;
    };
    const int32_t M0 = r.geo.M0;
    // Sized from the engine's geometry before recon_init has run, so the legacy face must produce
    // slices of the same side for these settings.
    std::vector<float> out(std::size_t(2) * M0 * M0);
    std::vector<float *> T1 = rows_of(out.data(), 0, M0, M0), T2 = rows_of(out.data(), 1, M0, M0);
    std::vector<const float *> c1 = rows_of(sino, 0, p.n_ang, p.n_det);
    std::vector<const float *> c2 = rows_of(sino, 1, p.n_ang, p.n_det);
    std::vector<float *> G1(c1.size()), G2(c2.size());
    // do_recon takes pointers to non-const floats, hence the casts. The same sinograms feed the
    // volume runs afterwards, so the legacy face must leave its input unchanged.
    for (std::size_t i = 0; i < c1.size(); i++) {
        G1[i] = const_cast<float *>(c1[i]);
        G2[i] = const_cast<float *>(c2[i]);
    }
    float **t1 = T1.data(), **t2 = T2.data();
    int32_t side = 0;
    {
        // The legacy face plans on its first call (from the wisdom file).
        quiet_stdout q;
        grid_struct gp = params();
        recon_init(&gp, &sg, &side);
        do_recon(G1.data(), G2.data(), &t1, &t2);
        recon_free();
    }
    std::vector<double> cycle, repeat, rat;
    for (int rep = 0; rep < o.reps; rep++) {
        // The whole cycle as a caller pays it who sets up and tears down around a single pair,
        // including the building of the parameters.
        const double c = time_ms([&] {
            grid_struct gp = params();
            recon_init(&gp, &sg, &side);
            do_recon(G1.data(), G2.data(), &t1, &t2);
            recon_free();
        });
        grid_struct gp = params();
        recon_init(&gp, &sg, &side);
        // An untimed first call after recon_init takes the work that is done once, so the next
        // call shows the cost of a repeated pair alone.
        do_recon(G1.data(), G2.data(), &t1, &t2);
        const double d = time_ms([&] { do_recon(G1.data(), G2.data(), &t1, &t2); });
        recon_free();
        cycle.push_back(c);
        repeat.push_back(d);
        // How many times dearer a pair is with its own set-up: 30 ms against 20 ms gives 1.5.
        rat.push_back(c / d);
    }
    r.legacy_cycle = summary(cycle);
    r.legacy_repeat = summary(repeat);
    r.legacy_ratio = summary(rat);
}

// Reconstructs the same volume at each thread count and compares speed and bits with the first
// count in the list. The order of o.threads therefore decides what the other rows are measured
// against.
void time_volumes(const options &o, size_result &r, const float *sino) {
    const problem &p = r.p;
    const int32_t M0 = r.geo.M0;
    const std::size_t slice_len = std::size_t(M0) * M0;
    // The vector zeroes its memory here, so its pages are already resident before the first
    // rss_bytes call and do not count as growth caused by the plan.
    std::vector<float> out(std::size_t(p.slices) * slice_len);
    std::vector<uint64_t> reference;
    double base_rate = NAN;
    for (int t : o.threads) {
        progress("  volume of %d slices, %d threads", p.slices, t);
        volume_result v;
        v.threads = t;
        // Taken before the plan is made, so the growth covers the plan together with what the
        // first call allocates.
        const double rss0 = rss_bytes();
        const lumatra_params q = faithful_params(p, t, LUMATRA_PLAN_MEASURE, o.wisdom.c_str());
        lumatra_plan *plan = make_plan(q);
        lumatra_plan_info info{};
        lumatra_error err{};
        if (lumatra_plan_get_info(plan, &info, &err)) die(err.message);
        v.per_worker_bytes = double(info.per_thread_bytes);
        // How lumatra_reconstruct shares the pairs out: whole rounds of t
        // pairs one per worker, the pairs left over t/left-over threads each.
        {
            // An odd slice count rounds up to one more pair. With 64 slices and t = 5 there are 32
            // pairs: full = 32 / 5 * 5 = 30 and tail = 2, which prints as 30 × 1, then 2 × 2. With
            // 3 pairs and 8 threads, full is 0 and the text is 3 × 2.
            const int pairs = (p.slices + 1) / 2, full = pairs / t * t, tail = pairs - full;
            // The larger of the two phases, because the leftover pairs run after the whole rounds:
            // 5 in the first example, 3 in the second.
            v.workers = std::max(full > 0 ? t : 0, tail);
            char buf[96];
            if (full > 0 && tail > 0)
                std::snprintf(buf, sizeof buf, "%d × 1, then %d × %d", full, tail, std::max(1, t / tail));
            else if (full > 0)
                std::snprintf(buf, sizeof buf, "%d × 1", full);
            else
                std::snprintf(buf, sizeof buf, "%d × %d", tail, std::max(1, t / tail));
            v.schedule = buf;
        }
        std::vector<double> secs;
        for (int rep = -1; rep < o.volume_reps; rep++) {
            // Clears the output so that slices left from an earlier repetition or thread count
            // cannot pass the bit comparison. It stays outside the timed part.
            std::fill(out.begin(), out.end(), 0.0f);
            const double ms = time_ms([&] {
                if (lumatra_reconstruct(plan, sino, p.slices, out.data(), nullptr, nullptr, &err))
                    die(err.message);
            });
            // The first call allocates and first touches the workers' grids.
            if (rep >= 0 || o.volume_reps == 0) secs.push_back(ms / 1000.0);
            // Read after the first call, when the workers' memory has been touched; before that
            // the growth would be understated.
            if (rep == -1) v.rss_delta = rss_bytes() - rss0;
        }
        lumatra_plan_destroy(plan);
        v.seconds = summary(secs);
        v.slices_per_s = p.slices / v.seconds.median;
        std::vector<uint64_t> h(std::size_t(p.slices));
#pragma omp parallel for schedule(dynamic, 1)
        // One hash per slice instead of one for the volume, so that a difference can be traced to
        // a slice. The volume itself need not be kept for the next thread count.
        for (int32_t k = 0; k < p.slices; k++)
            h[std::size_t(k)] = hash_bytes(out.data() + std::size_t(k) * slice_len,
                                           slice_len * sizeof(float));
        if (reference.empty()) {
            reference = h;
            base_rate = v.slices_per_s;
        } else {
            // Stops at the first mismatch, so first_different is the lowest slice number that
            // differs.
            for (int32_t k = 0; k < p.slices && v.same_bits; k++)
                if (h[std::size_t(k)] != reference[std::size_t(k)]) {
                    v.same_bits = false;
                    v.first_different = k;
                }
        }
        // Rates are taken from median times. The first row divides by itself and gives 1.
        v.speedup = v.slices_per_s / base_rate;
        r.volumes.push_back(v);
    }
}

// Runs the parts for one size in a fixed order: geometry, planning, shared FFT plans, sinograms,
// pairs, accurate pairs, legacy face, volumes. The later parts read r.geo and FFTW's wisdom in
// memory, so the first steps cannot be moved behind them.
size_result run_size(const options &o, const problem &p) {
    size_result r;
    r.p = p;
    r.load_before = loadavg();
    pswf_struct *kernel = nullptr;
    get_pswf(6.0f, &kernel);
    lumatra::recon_state st;
    auto plans = std::make_unique<lumatra::fft_plans>();
    lumatra_error err{};
    // Sets up the state without FFT plans. They are attached through st.fft further down, and that
    // has to happen before a stage function is called.
    if (lumatra::recon_setup(&st, engine_request_for(p, kernel), &err)) die(err.message);
    r.geo = st.geo;
    {
        const lumatra_params q = faithful_params(p, 0, LUMATRA_PLAN_MEASURE, nullptr);
        if (lumatra_plan_estimate(&q, &r.info, &err)) die(err.message);
    }
    progress("n_det %d, n_ang %d: pdim %d, M %d, M0 %d", p.n_det, p.n_ang, r.geo.pdim, r.geo.M,
             r.geo.M0);

    // Has to come before the import below, since time_planning clears FFTW's memory several times.
    if (o.planning) time_planning(o, r);

    // From here on every plan comes from the wisdom file (made now if new).
    fftwf_forget_wisdom();
    // The return value is ignored on purpose of flow: without a readable file, memory stays empty
    // and the FFTW_MEASURE plans below do the measuring.
    fftwf_import_wisdom_from_filename(o.wisdom.c_str());
    if (lumatra::make_projection_plan(plans.get(), st.geo.pdim, FFTW_MEASURE, &err) ||
        lumatra::make_grid_plans(plans.get(), st.geo.M, FFTW_MEASURE, &err))
        die(err.message);
    st.fft = plans.get();

    const std::size_t sino_len = std::size_t(p.n_ang) * std::size_t(p.n_det);
    // The pair parts read slices 0 and 1, so at least two are made even when the volume has just
    // one.
    std::vector<float> sino(std::size_t(std::max(p.slices, 2)) * sino_len);
    volume_sinograms(sino.data(), std::max(p.slices, 2), p.n_ang, p.n_det, float(p.n_det / 2));

    for (int t : o.pair_threads) {
        if (!o.faithful_pair) break;
        progress("  one pair, %d thread%s", t, t > 1 ? "s" : "");
        r.pairs.push_back(time_pair(o, r, sino.data(), t, &st));
        // Keep what the floors measured for the next run.
        fftwf_export_wisdom_to_filename(o.wisdom.c_str());
    }
    for (int t : o.pair_threads)
        for (const options::accurate_config &c : o.accurate) {
            progress("  accurate pair (%s), %d thread%s", c.label.c_str(), t, t > 1 ? "s" : "");
            r.accurate.push_back(time_accurate(o, r, sino.data(), t, c));
            fftwf_export_wisdom_to_filename(o.wisdom.c_str());
        }
    if (o.legacy) {
        progress("  legacy face");
        time_legacy(o, r, sino.data());
    }
    // The stage plans are not needed by the volumes, which create plans of their own. Clearing
    // st.fft right after keeps the state from pointing at freed plans.
    plans.reset();
    st.fft = nullptr;
    if (o.volume) time_volumes(o, r, sino.data());
    r.load_after = loadavg();
    return r;
}

// Prints the tables for one size and measures nothing. Parts that were switched off are left out,
// heading included.
void print_size(const options &o, const size_result &r) {
    const problem &p = r.p;
    const lumatra::grid_geometry &g = r.geo;
    std::printf("\n## %d × %d (n_det × n_ang): pdim %d, M %d, M0 %d, L %.2f\n", p.n_det, p.n_ang,
                g.pdim, g.M, g.M0, double(g.L));
    std::printf("\nLoad averages (1, 5, 15 min) before: %s; after: %s.\n", r.load_before.c_str(),
                r.load_after.c_str());

    if (o.planning) {
        std::printf("\nPlanning, lumatra_plan_create on one thread, ms (one call each):\n\n");
        std::printf("| estimate | measure | patient | measure from the wisdom file |\n");
        std::printf("|---:|---:|---:|---:|\n");
        std::printf("| %s | %s | %s | %s |\n", num(r.plan_estimate).c_str(),
                    num(r.plan_measure).c_str(), num(r.plan_patient).c_str(),
                    num(r.plan_wisdom).c_str());
    }

    if (!r.pairs.empty()) {
        std::printf("\nOne pair, ms, median (min–max) of %d; ratios per repetition, then their "
                    "median (min–max):\n\n| |",
                    o.reps);
        for (const pair_result &pr : r.pairs)
            std::printf(" %d thread%s |", pr.threads, pr.threads > 1 ? "s" : "");
        std::printf("\n|---|");
        for (std::size_t i = 0; i < r.pairs.size(); i++) std::printf("---:|");
        std::printf("\n");
        // Prints one table row. f turns a pair_result into the text of its cell, and the columns
        // follow r.pairs in the same order as the header line.
        auto row = [&](const char *label, auto f) {
            std::printf("| %s |", label);
            for (const pair_result &pr : r.pairs) std::printf(" %s |", f(pr).c_str());
            std::printf("\n");
        };
        row("spectra (recon_spectra)", [](const pair_result &x) { return with_range(x.spectra); });
        row("spreading (recon_spread)", [](const pair_result &x) { return with_range(x.spread); });
        row("transform (recon_transform)", [](const pair_result &x) { return with_range(x.transform); });
        row("extraction (recon_extract)", [](const pair_result &x) { return with_range(x.extract); });
        row("sum of the stages", [](const pair_result &x) { return with_range(x.stages); });
        row("pair through lumatra_reconstruct", [](const pair_result &x) { return with_range(x.pair); });
        row("floor: M × M 2-D FFT, FFTW alone (threaded plan beyond 1)",
            [](const pair_result &x) { return with_range(x.floor2); });
        row("floor: n_ang 1-D FFTs of pdim, FFTW alone",
            [](const pair_result &x) { return with_range(x.floor1); });
        row("**pair / 2-D floor**", [](const pair_result &x) { return ratio(x.pair_ratio); });
        row("stages / 2-D floor", [](const pair_result &x) { return ratio(x.stages_ratio); });
        row("spreading / 2-D floor", [](const pair_result &x) { return ratio(x.spread_ratio); });
        row("transform / 2-D floor", [](const pair_result &x) { return ratio(x.transform_ratio); });
        row("spectra / 1-D floor", [](const pair_result &x) { return ratio(x.spectra_ratio); });
        row("hash of the grid after spreading", [](const pair_result &x) { return hex(x.grid_hash); });
        row("hash of the pair's slices (stages)", [](const pair_result &x) { return hex(x.slices_hash); });
        row("hash of the pair's slices (lumatra_reconstruct)",
            [](const pair_result &x) { return hex(x.pair_hash); });
    }

    if (!r.accurate.empty()) {
        std::printf("\nAccurate mode, one pair (sinc2, conventional grid), ms, median (min–max) "
                    "of %d, against the faithful mode's %d × %d FFT (the floor) in the same "
                    "run; ratios per repetition. The spreading transforms each grid row as "
                    "its task finishes it, so \"spreading\" holds the row transforms and "
                    "\"columns\" is the rest of the 2-D transform:\n\n",
                    o.reps, g.M, g.M);
        std::printf("| configuration | threads | grid M | kernel L | spectra | spreading and rows | "
                    "columns | extraction | pair | floor | **pair / floor** | spreading / "
                    "floor | columns / floor | spectra / 1-D floor | hash |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
        // Here configurations are rows, not columns, and a configuration appears once per thread
        // count.
        for (const auto &a : r.accurate)
            std::printf("| %s | %d | %d | %.2f | %s | %s | %s | %s | %s | %s | **%s** | %s | %s | "
                        "%s | %s |\n",
                        a.label.c_str(), a.threads, a.info.grid_side, a.info.kernel_width,
                        with_range(a.spectra).c_str(), with_range(a.spread).c_str(),
                        with_range(a.transform).c_str(), with_range(a.extract).c_str(),
                        with_range(a.pair).c_str(), with_range(a.floor2).c_str(),
                        ratio(a.pair_ratio).c_str(), ratio(a.spread_ratio).c_str(),
                        ratio(a.transform_ratio).c_str(), ratio(a.spectra_ratio).c_str(),
                        hex(a.pair_hash).c_str());
    }

    if (o.legacy) {
        std::printf("\nLegacy face, one thread, ms, median (min–max) of %d:\n\n", o.reps);
        std::printf("| recon_init + do_recon + recon_free | do_recon after one recon_init | ratio |\n");
        std::printf("|---:|---:|---:|\n");
        std::printf("| %s | %s | %s |\n", with_range(r.legacy_cycle).c_str(),
                    with_range(r.legacy_repeat).c_str(), ratio(r.legacy_ratio).c_str());
    }

    if (o.volume && !r.volumes.empty()) {
        std::printf("\nVolume of %d slices through lumatra_reconstruct, median (min–max) of %d:\n\n",
                    p.slices, o.volume_reps);
        std::printf("| threads | pairs × threads each | s | slices/s | speed-up | speed-up / "
                    "threads | bits as 1 thread | per worker (plan info) | resident growth / "
                    "worker |\n");
        std::printf("|---:|---|---:|---:|---:|---:|---|---:|---:|\n");
        for (const volume_result &v : r.volumes) {
            char bits[64];
            if (v.same_bits) std::snprintf(bits, sizeof bits, "same");
            else std::snprintf(bits, sizeof bits, "DIFFERENT (slice %d)", v.first_different);
            // Speed-up over threads is the parallel efficiency: 6.4 on 8 threads gives 0.80. The
            // last column spreads the measured growth over the workers, with a lower bound of 1
            // for the divisor.
            std::printf("| %d | %s | %s | %s | %.2f | %.2f | %s | %s | %s |\n", v.threads,
                        v.schedule.c_str(), with_range(v.seconds).c_str(), num(v.slices_per_s).c_str(),
                        v.speedup, v.speedup / v.threads, bits, mib(v.per_worker_bytes).c_str(),
                        mib(v.rss_delta / std::max(1, v.workers)).c_str());
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    const int all = cores();
    // Defaults are set before the arguments are read, so an option replaces them.
    o.threads = default_threads(all);
    o.pair_threads = {1};
    // On a single core the list stays at one entry, so that the same measurement is not made
    // twice.
    if (all > 1) o.pair_threads.push_back(all);
    o.wisdom = lumatra_bench::default_wisdom("lumatra-bench");
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // The next argument as a possible value, or null at the end of the line. Options that use
        // it advance i once more, so that it is not read as an option itself.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Prints the error and the usage and exits, so code after a call may rely on the condition
        // that was checked, such as v not being null.
        auto bad = [&] {
            std::fprintf(stderr, "lumatra-bench: bad value for %s: '%s'\n", a.c_str(), v ? v : "");
            usage(argv[0]);
            std::exit(1);
        };
        if (a == "--help" || a == "-h") {
            usage(argv[0]);
            return 0;
        } else if (a == "--patient") {
            o.patient = true;
        } else if (a == "--no-planning") {
            o.planning = false;
        } else if (a == "--no-legacy") {
            o.legacy = false;
        } else if (a == "--no-volume") {
            o.volume = false;
        } else if (a == "--no-probe") {
            o.probe = false;
        } else if (a == "--no-faithful-pair") {
            o.faithful_pair = false;
        } else if (a == "--isa") {
            const std::string n = v ? v : "";
            const lumatra::instruction_set isa = n == "avx2"       ? lumatra::instruction_set::avx2
                                                 : n == "baseline" ? lumatra::instruction_set::baseline
                                                                   : lumatra::instruction_set::best;
            // An unknown name has been mapped to best above, but the name test comes first and
            // rejects it before set_instruction_set is called. A false return from that call also
            // ends the run.
            if ((n != "best" && n != "avx2" && n != "baseline") || !lumatra::set_instruction_set(isa))
                bad();
            i++;
        } else if (a == "--accurate") {
            if (!v || !parse_accurate(v, &o.accurate)) bad();
            i++;
        } else if (a == "--reps" || a == "--volume-reps" || a == "--slices" || a == "--sizes" ||
                   a == "--threads" || a == "--pair-threads" || a == "--wisdom") {
            if (!v) bad();
            bool ok = true;
            if (a == "--reps") ok = parse_int(v, 1, &o.reps);
            else if (a == "--volume-reps") ok = parse_int(v, 1, &o.volume_reps);
            else if (a == "--slices") ok = parse_int(v, 1, &o.slices_override);
            else if (a == "--sizes") ok = parse_sizes(v, &o.sizes);
            else if (a == "--wisdom") o.wisdom = v;
            else {
                // Both list options share this code. The chosen list is emptied first, and a
                // single bad entry makes the whole option fail.
                std::vector<int> &list = a == "--threads" ? o.threads : o.pair_threads;
                list.clear();
                for (const std::string &s : split(v, ',')) {
                    int t = 0;
                    if (!parse_int(s, 1, &t)) ok = false;
                    else list.push_back(t);
                }
                ok = ok && !list.empty();
            }
            if (!ok) bad();
            i++;
        } else {
            std::fprintf(stderr, "lumatra-bench: unknown argument '%s'\n", argv[i]);
            usage(argv[0]);
            return 1;
        }
    }
    // Applied after all arguments are read, so --slices works whether it stands before or after
    // --sizes.
    if (o.slices_override)
        for (problem &p : o.sizes) p.slices = o.slices_override;
#ifdef LUMATRA_BENCH_FFTW_THREADS
    // Before any other FFTW call; plans stay on one thread (as the engine's)
    // except the threaded floor's.
    if (!fftwf_init_threads()) die("cannot initialise FFTW's threads");
#endif
    // The bench names its own wisdom file; the environment's would be written too.
    unsetenv("LUMATRA_WISDOM");
    // With this variable unset the legacy face runs on one thread, as the heading of its table
    // says.
    unsetenv("LUMATRA_THREADS");

    std::string cmd;
    for (int i = 0; i < argc; i++) cmd += (i ? " " : "") + std::string(argv[i]);
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));

    // Probes at the volumes' thread counts, so that a volume's speed-up can be read beside what
    // the machine could give at that count. With --no-probe it returns before measuring.
    auto print_probe = [&](const char *when) {
        if (!o.probe) return;
        const std::vector<probe_result> pr = probe_machine(o.threads);
        std::printf("\nWhat the machine gives %s: fixed arithmetic per thread (speed-up over "
                    "one thread = cores' worth available) and memcpy bandwidth of all threads "
                    "together (read + write), medians of 3:\n\n| threads |",
                    when);
        for (const probe_result &x : pr) std::printf(" %d |", x.threads);
        std::printf("\n|---|");
        for (std::size_t i = 0; i < pr.size(); i++) std::printf("---:|");
        std::printf("\n| arithmetic speed-up |");
        for (const probe_result &x : pr) std::printf(" %.1f |", x.compute_speedup);
        std::printf("\n| memcpy GB/s |");
        for (const probe_result &x : pr) std::printf(" %.1f |", x.bandwidth);
        std::printf("\n");
        std::fflush(stdout);
    };
    std::vector<size_result> results;
    for (const problem &p : o.sizes) {
        results.push_back(run_size(o, p));
        // Each size printed as soon as it is done.
        if (results.size() == 1) {
            std::printf("# lumatra-bench\n\n`%s`\n\n%s; %d cores (nproc), %s; lumatra %s, FFTW %s; "
                        "wisdom %s.\nFaithful mode, sampl 1.25, C 6, shlo, ltbl 512, 180 degrees, "
                        "centre n_det/2.\n",
                        cmd.c_str(), date, all, cpu_model().c_str(), lumatra_version_string(),
                        fftwf_version, o.wisdom.c_str());
        }
        if (results.size() == 1) print_probe("before the first size");
        print_size(o, results.back());
        std::fflush(stdout);
    }
    print_probe("at the end");
    // The peak covers the whole run, so with several sizes it reflects the most demanding moment
    // of them and not the last size.
    std::printf("\nPeak resident memory of the benchmark: %s.\n", mib(peak_rss_bytes()).c_str());
    return 0;
}
