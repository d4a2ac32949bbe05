// Memory asked for before it is taken. On a machine without swap an
// allocation beyond what the process may have does not fail: the pages are
// promised and the kernel's OOM killer ends the process when they are
// touched. So plans and calls compare what they need with the smallest of
// the limits that apply, and refuse with both figures.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The soft address-space and data limits, less what the process already
// maps (the first and sixth fields of /proc/self/statm, in pages).
void from_rlimits(memory_room *room) {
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
    struct rlimit r;
    if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        take(room, double(r.rlim_cur) - (size_pages >= 0 ? size_pages * page : 0),
             "RLIMIT_AS less the address space already mapped");
    if (getrlimit(RLIMIT_DATA, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        take(room, double(r.rlim_cur) - (data_pages >= 0 ? data_pages * page : 0),
             "RLIMIT_DATA less the data already mapped");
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

}  // namespace lumatra

extern "C" double lumatra_memory_room(char *source, int32_t source_len) {
    const lumatra::memory_room room = lumatra::process_memory_room();
    if (source && source_len > 0) std::snprintf(source, std::size_t(source_len), "%s", room.source);
    return room.bytes > 0 ? room.bytes : 0.0;
}
