// Memory asked for before it is taken. On a machine without swap an
// allocation beyond what the process may have does not fail: the pages are
// promised and the kernel's OOM killer ends the process when they are
// touched. So plans and calls compare what they need with the smallest of
// the limits that apply, and refuse with both figures.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "memory.h"
#include "status.h"

namespace lumatra {

namespace {

// The first number in a file, or -1 (also for "max", a missing file, or
// anything unreadable).
double read_number(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char text[64] = {0};
    const bool got = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!got) return -1;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || errno != 0 || !(v >= 0)) return -1;
    return v;
}

void take(memory_room *room, double bytes, const char *source) {
    if (bytes < 0) bytes = 0;  // a group already over its limit has no room
    if (bytes < room->bytes) {
        room->bytes = bytes;
        std::snprintf(room->source, sizeof room->source, "%s", source);
    }
}

// MemAvailable: what the kernel can give without swapping, page cache it
// can drop included.
void from_meminfo(memory_room *room) {
    std::FILE *f = std::fopen("/proc/meminfo", "r");
    if (!f) return;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            take(room, double(kib) * 1024.0, "MemAvailable in /proc/meminfo");
            break;
        }
    }
    std::fclose(f);
}

// A memory limit of the process's control group or of any group above it,
// less what the group already uses. cgroup v2 names it memory.max, v1
// memory.limit_in_bytes (a v1 group without a limit shows a number near
// 2^63, which never wins the minimum).
void from_cgroups(memory_room *room) {
    std::FILE *f = std::fopen("/proc/self/cgroup", "r");
    if (!f) return;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\n")] = '\0';
        // "hierarchy-id:controllers:path"
        char *first = std::strchr(line, ':');
        if (!first) continue;
        char *second = std::strchr(first + 1, ':');
        if (!second) continue;
        const std::string controllers(first + 1, second), path(second + 1);
        std::string root, limit_file, usage_file, source;
        if (controllers.empty()) {
            root = "/sys/fs/cgroup";
            limit_file = "memory.max";
            usage_file = "memory.current";
            source = "the cgroup v2 memory.max less memory.current";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            root = "/sys/fs/cgroup/memory";
            limit_file = "memory.limit_in_bytes";
            usage_file = "memory.usage_in_bytes";
            source = "the cgroup v1 memory.limit_in_bytes less memory.usage_in_bytes";
        } else {
            continue;
        }
        // The group itself and every group above it up to the root; inside a
        // container the path may name groups of the host that are not
        // mounted, so the mount's own root is read too.
        std::string dir = path;
        for (;;) {
            const std::string at = root + (dir == "/" ? "" : dir) + "/";
            const double limit = read_number(at + limit_file);
            if (limit >= 0) {
                const double used = read_number(at + usage_file);
                take(room, limit - (used >= 0 ? used : 0), source.c_str());
            }
            if (dir.empty() || dir == "/") break;
            const std::size_t slash = dir.find_last_of('/');
            dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
        }
    }
    std::fclose(f);
}

// The soft address-space and data limits that are set, with what the
// process already maps under each (the first and sixth fields of
// /proc/self/statm, in pages).
struct rlimit_room {
    double limit = HUGE_VAL, mapped = 0;
    const char *name = nullptr;  // null: neither is set
};
rlimit_room tightest_rlimit() {
    double size_pages = -1, data_pages = -1;
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        unsigned long long v[7] = {0};
        if (std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5]) == 6) {
            size_pages = double(v[0]);
            data_pages = double(v[5]);
        }
        std::fclose(f);
    }
    const double page = double(sysconf(_SC_PAGESIZE));
    rlimit_room best;
    auto consider = [&](int resource, double pages, const char *name) {
        struct rlimit r;
        if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return;
        const double mapped = pages >= 0 ? pages * page : 0;
        if (best.name == nullptr || double(r.rlim_cur) - mapped < best.limit - best.mapped) {
            best.limit = double(r.rlim_cur);
            best.mapped = mapped;
            best.name = name;
        }
    };
    consider(RLIMIT_AS, size_pages, "RLIMIT_AS");
    consider(RLIMIT_DATA, data_pages, "RLIMIT_DATA");
    return best;
}

// The soft address-space and data limits, less what the process already
// maps.
void from_rlimits(memory_room *room) {
    const rlimit_room r = tightest_rlimit();
    if (r.name)
        take(room, r.limit - r.mapped,
             std::strcmp(r.name, "RLIMIT_AS") == 0
                 ? "RLIMIT_AS less the address space already mapped"
                 : "RLIMIT_DATA less the data already mapped");
}

bool rlimit_set() {
    struct rlimit r;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA})
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY) return true;
    return false;
}

// libgomp's stack size for the threads it starts: OMP_STACKSIZE, else
// GOMP_STACKSIZE, a number with an optional B, K, M or G (kibibytes when
// none); 0 when neither is set or readable (the runtime then ignores it
// too and takes the default).
double runtime_stack_env() {
    for (const char *name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const char *text = std::getenv(name);
        if (!text) continue;
        while (std::isspace((unsigned char)*text)) text++;
        char *end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(text, &end, 10);
        if (end == text || errno != 0) continue;
        while (std::isspace((unsigned char)*end)) end++;
        int shift = 10;
        switch (std::tolower((unsigned char)*end)) {
            case '\0': break;
            case 'b': shift = 0; end++; break;
            case 'k': shift = 10; end++; break;
            case 'm': shift = 20; end++; break;
            case 'g': shift = 30; end++; break;
            default: continue;
        }
        while (std::isspace((unsigned char)*end)) end++;
        if (*end != '\0') continue;
        return std::ldexp(double(v), shift);
    }
    return 0;
}

// The stack one new thread takes: the larger of the runtime's and the
// default one (std::thread's, and the runtime's when no size is set); and
// the guard page below it.
struct thread_size {
    std::size_t stack, guard;
    double bytes() const { return double(stack) + double(guard); }
};
thread_size new_thread_size() {
    thread_size t{8u << 20, std::size_t(sysconf(_SC_PAGESIZE))};
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        std::size_t s = 0, g = 0;
        if (pthread_attr_getstacksize(&attr, &s) == 0 && s > 0) t.stack = s;
        if (pthread_attr_getguardsize(&attr, &g) == 0) t.guard = g;
        pthread_attr_destroy(&attr);
    }
    const double runtime = runtime_stack_env();
    if (runtime > double(t.stack) && runtime < 1e18) t.stack = std::size_t(runtime);
    return t;
}

// The threads of the process now (Threads: in /proc/self/status), or -1.
int32_t process_threads() {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    std::fclose(f);
    return n;
}

// Whether n threads of that stack can be alive at once with `arrays` bytes
// more mapped: they are started (a joinable thread keeps its stack until it
// is joined) beside a reservation of the arrays' size, then joined. The
// count alone cannot tell: glibc keeps the stacks of ended threads mapped
// for the next ones to reuse, and the runtime's threads take them as these
// do.
bool threads_start(int32_t n, const thread_size &t, double arrays) {
    const std::size_t hold_len = arrays > 0 ? std::size_t(arrays) : 0;
    void *hold = nullptr;
    if (hold_len > 0) {
        hold = mmap(nullptr, hold_len, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (hold == MAP_FAILED) return false;
    }
    pthread_attr_t attr;
    bool all = pthread_attr_init(&attr) == 0;
    if (all) {
        pthread_attr_setstacksize(&attr, t.stack);
        std::vector<pthread_t> started;
        started.reserve(std::size_t(n));
        for (int32_t i = 0; i < n; i++) {
            pthread_t id;
            if (pthread_create(&id, &attr, [](void *) -> void * { return nullptr; }, nullptr) != 0) {
                all = false;
                break;
            }
            started.push_back(id);
        }
        for (pthread_t id : started) pthread_join(id, nullptr);
        pthread_attr_destroy(&attr);
    }
    if (hold) munmap(hold, hold_len);
    return all;
}

// The threads of the calling thread's OpenMP team (besides itself) known to
// be alive: what the last keep_team on this thread left.
thread_local int32_t kept_threads = 0;

// Whether a parallel region entered here would run on a team of its own:
// not when the calling thread is inside a region already and nesting is
// used up (the region then runs on the calling thread alone).
bool regions_start_threads() {
#ifdef _OPENMP
    if (omp_get_level() > 0) return omp_get_active_level() < omp_get_max_active_levels();
#endif
    return true;
}

// Threads the calling thread's team may keep between calls: none inside an
// enclosing region, where a nested team is new every time.
int32_t kept_here() {
#ifdef _OPENMP
    if (omp_get_level() > 0) return 0;
#endif
    return kept_threads;
}

}  // namespace

memory_room process_memory_room() {
    memory_room room;
    room.bytes = HUGE_VAL;
    std::snprintf(room.source, sizeof room.source, "no limit found");
    from_meminfo(&room);
    from_cgroups(&room);
    from_rlimits(&room);
    return room;
}

int32_t check_memory(double needed, int64_t memory_limit, const char *what, const char *remedy,
                     lumatra_error *err) {
    if (memory_limit < 0 || !(needed > 0)) return LUMATRA_OK;
    memory_room room = process_memory_room();
    if (memory_limit > 0 && double(memory_limit) < room.bytes) {
        room.bytes = double(memory_limit);
        std::snprintf(room.source, sizeof room.source, "memory_limit");
    }
    if (needed <= room.bytes) return LUMATRA_OK;
    return fail(err, LUMATRA_ERR_MEMORY,
                "%s %.1f MiB, more than the %.1f MiB this process can have (%s); %s, or "
                "set memory_limit to -1 to skip this check",
                what, needed / 1048576.0, room.bytes / 1048576.0, room.source, remedy);
}

int32_t check_threads(int32_t team, int32_t others, double arrays, lumatra_error *err) {
    if (!rlimit_set()) return LUMATRA_OK;
    const int32_t on_team = regions_start_threads() ? std::max(0, team - 1 - kept_here()) : 0;
    const int32_t fresh = on_team + std::max(0, others);
    if (fresh == 0) return LUMATRA_OK;
    const thread_size size = new_thread_size();
    const double each = size.bytes(), needed = double(fresh) * each + std::max(0.0, arrays);
    rlimit_room r = tightest_rlimit();
    if (!r.name || needed <= r.limit - r.mapped) return LUMATRA_OK;
    // Beyond the count, the threads may still start in stacks that ended
    // threads left mapped: try. And the team of a thread that ended (a
    // caller's helper thread that made the last call, a tail round's team)
    // ends after it, on its own, its stacks mapped until its threads have
    // been scheduled to end (long on a loaded machine): while the process's
    // threads are still changing, try again, for up to two seconds.
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    clock::time_point changed = start;
    for (int32_t threads = process_threads();;) {
        if (threads_start(fresh, size, arrays)) return LUMATRA_OK;
        const clock::time_point now = clock::now();
        if (now - changed > std::chrono::milliseconds(500) || now - start > std::chrono::seconds(2))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int32_t now_threads = process_threads();
        if (now_threads != threads) changed = clock::now();
        threads = now_threads;
    }
    r = tightest_rlimit();
    if (!r.name) return LUMATRA_OK;
    const double room = r.limit - r.mapped;
    const double fit = std::min(double(fresh - 1), std::floor((room - std::max(0.0, arrays)) / each));
    return fail(err, LUMATRA_ERR_MEMORY,
                "the call would start %d thread%s (%d for the calling thread's OpenMP team, %d "
                "more of its own), each mapping a stack of %.1f MiB, and beside the call's new "
                "arrays (%.1f MiB) they cannot all be started under %s (%.1f MiB, %.1f MiB of it "
                "mapped); a thread that cannot start would end the process: fewer threads would "
                "fit (room for about %d new one%s), or a smaller OMP_STACKSIZE or a larger limit",
                fresh, fresh == 1 ? "" : "s", on_team, std::max(0, others), each / 1048576.0,
                std::max(0.0, arrays) / 1048576.0, r.name, r.limit / 1048576.0,
                r.mapped / 1048576.0, int(std::max(0.0, fit)), fit == 1 ? "" : "s");
}

void keep_team(int32_t team) {
    if (team <= 1 || !rlimit_set()) return;
#ifdef _OPENMP
    if (omp_get_level() > 0) return;
    // An empty region: the team's threads are all there at its end and the
    // runtime keeps them for this thread's next region.
#pragma omp parallel num_threads(team)
    {
    }
    kept_threads = team - 1;
#endif
}

}  // namespace lumatra

extern "C" double lumatra_memory_room(char *source, int32_t source_len) {
    const lumatra::memory_room room = lumatra::process_memory_room();
    if (source && source_len > 0) std::snprintf(source, std::size_t(source_len), "%s", room.source);
    return room.bytes > 0 ? room.bytes : 0.0;
}
