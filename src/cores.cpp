// How many processors "every core" is: the ones this process may run on
// (its affinity mask: a batch system's allocation, taskset), bounded by the
// CPU quota of its control group when one is set (a container given two CPUs
// of a large machine), never simply the machine's count.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cores.h"
#include "lumatra.h"

namespace lumatra {

namespace {

// The numbers of a small file, or false when it cannot be read as such. A
// "max" reads as a negative number: no limit.
bool read_numbers(const std::string &file, double *a, double *b) {
    std::FILE *f = std::fopen(file.c_str(), "r");
    if (!f) return false;
    char text[128] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    char *p = text;
    while (*p == ' ') p++;
    char *end = nullptr;
    if (std::strncmp(p, "max", 3) == 0) {
        *a = -1;
        end = p + 3;
    } else {
        *a = std::strtod(p, &end);
        if (end == p) return false;
    }
    if (b) {
        char *next = nullptr;
        *b = std::strtod(end, &next);
        if (next == end) return false;
    }
    return true;
}

// The group at `path` under `mount` and every group above it up to the
// mount's root (inside a container the path may name groups of the host that
// are not mounted, so the root is always read): the tightest quota in CPUs,
// or `best` unchanged where none is set.
template <typename Read>
double tightest(const std::string &mount, std::string path, double best, Read read) {
    for (;;) {
        const double cpus = read(mount + (path == "/" ? "" : path) + "/");
        if (cpus > 0 && (best <= 0 || cpus < best)) best = cpus;
        if (path.empty() || path == "/") return best;
        const std::size_t slash = path.find_last_of('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
}

}  // namespace

double cgroup_cpu_quota(const char *proc_cgroup, const char *cgroup_root) {
    std::FILE *f = std::fopen(proc_cgroup, "r");
    if (!f) return 0;
    const std::string root = cgroup_root;
    double best = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\n")] = '\0';
        // "hierarchy-id:controllers:path"
        char *first = std::strchr(line, ':');
        char *second = first ? std::strchr(first + 1, ':') : nullptr;
        if (!second) continue;
        const std::string controllers(first + 1, second), path(second + 1);
        if (controllers.empty()) {
            // cgroup v2: cpu.max is "quota period", or "max period".
            best = tightest(root, path, best, [](const std::string &dir) {
                double quota = 0, period = 0;
                if (!read_numbers(dir + "cpu.max", &quota, &period)) return 0.0;
                return quota > 0 && period > 0 ? quota / period : 0.0;
            });
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            // cgroup v1: cpu.cfs_quota_us (-1 without a quota) over cpu.cfs_period_us,
            // in the hierarchy mounted under the controllers' name.
            auto read = [](const std::string &dir) {
                double quota = 0, period = 0;
                if (!read_numbers(dir + "cpu.cfs_quota_us", &quota, nullptr) ||
                    !read_numbers(dir + "cpu.cfs_period_us", &period, nullptr))
                    return 0.0;
                return quota > 0 && period > 0 ? quota / period : 0.0;
            };
            for (const std::string &mount : {root + "/" + controllers, root + "/cpu"})
                best = tightest(mount, path, best, read);
        }
    }
    std::fclose(f);
    return best;
}

int32_t cores_within(int32_t affinity, double quota) {
    int32_t n = std::max(1, affinity);
    // A quota of 1.5 CPUs keeps two threads busy part of the time each.
    if (quota > 0) n = std::min(n, int32_t(std::max(1.0, std::ceil(quota - 1e-9))));
    return n;
}

int32_t usable_cores() {
    int32_t affinity = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) affinity = CPU_COUNT(&set);
    if (affinity <= 0) {
        // A mask wider than cpu_set_t (over 1024 processors), or none to be had.
        const unsigned n = std::thread::hardware_concurrency();
        affinity = n > 0 ? int32_t(std::min(n, 1u << 20)) : 1;
    }
    return cores_within(affinity, cgroup_cpu_quota("/proc/self/cgroup", "/sys/fs/cgroup"));
}

int32_t resolve_threads(int32_t threads) {
    const int32_t cores = usable_cores();
    if (threads <= 0) return cores;
    // More threads than cores buy nothing, and a count far beyond them can
    // exhaust what the process may start, where the OpenMP runtime would end
    // the process; the same bits come out at any count.
    return std::min(threads, std::max(cores, 16));
}

}  // namespace lumatra

extern "C" int32_t lumatra_usable_cores(void) { return lumatra::usable_cores(); }
