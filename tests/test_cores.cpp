// "Every core" is the processors a process may use: its affinity mask within
// its control group's CPU quota, read from cgroup v2 or v1 files.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "lumatra.h"

namespace {

namespace fs = std::filesystem;

// A fake /proc/self/cgroup and cgroup mount in a temporary folder.
struct CgroupTree {
    // Holds both halves of the fake system: the file proc-cgroup, which names the process's
    // groups, and the folder fs, which stands for the mount.
    fs::path root;
    CgroupTree() {
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char name[] = "/tmp/lumatra-cgroup-XXXXXX";
        const char *made = mkdtemp(name);
        EXPECT_NE(made, nullptr);
        // The expectation above does not stop the constructor, and a path cannot be built from a
        // null pointer, hence the substitute.
        root = made ? made : "/nonexistent";
    }
    ~CgroupTree() {
        // With an error code, remove_all reports a failed removal instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void write(const std::string &file, const std::string &text) const {
        const fs::path p = root / file;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before quota() reads it.
        std::ofstream(p) << text;
    }
    double quota() const {
        return lumatra::cgroup_cpu_quota((root / "proc-cgroup").c_str(), (root / "fs").c_str());
    }
};

TEST(UsableCores, QuotaOfTheTightestGroupOnTheWayToTheRoot) {
    // A quota counts in periods: "150000 100000" is 1.5 CPUs. For /a/b, the group b sets no limit,
    // a allows 1.5 and the mount's root 8, so the smallest, 1.5, holds.
    const struct {
        const char *what;
        std::vector<std::pair<const char *, const char *>> files;
        double quota;  // in CPUs; 0 = none
    } cases[] = {
        {"v2, two CPUs", {{"proc-cgroup", "0::/job\n"}, {"fs/job/cpu.max", "200000 100000\n"}}, 2.0},
        {"v2, no quota", {{"proc-cgroup", "0::/job\n"}, {"fs/job/cpu.max", "max 100000\n"}}, 0.0},
        {"v2, a parent tighter",
         {{"proc-cgroup", "0::/a/b\n"}, {"fs/a/b/cpu.max", "max 100000\n"},
          {"fs/a/cpu.max", "150000 100000\n"}, {"fs/cpu.max", "800000 100000\n"}},
         1.5},
        {"v2, the child tighter",
         {{"proc-cgroup", "0::/a/b\n"}, {"fs/a/b/cpu.max", "50000 100000\n"},
          {"fs/a/cpu.max", "400000 100000\n"}},
         0.5},
        // Inside a container the path names the host's groups, not mounted here.
        {"v2, only the mount's root", {{"proc-cgroup", "0::/host/slice\n"}, {"fs/cpu.max", "300000 100000\n"}}, 3.0},
        {"v1, half a CPU",
         {{"proc-cgroup", "5:memory:/x\n4:cpu,cpuacct:/docker/x\n"},
          {"fs/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "50000\n"},
          {"fs/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
         0.5},
        {"v1, no quota",
         {{"proc-cgroup", "4:cpu,cpuacct:/x\n"}, {"fs/cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
          {"fs/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
         0.0},
        {"v1 memory only", {{"proc-cgroup", "5:memory:/x\n"}, {"fs/memory/x/cpu.max", "100000 100000\n"}}, 0.0},
        {"unreadable files", {{"proc-cgroup", "0::/job\n"}, {"fs/job/cpu.max", "garbage\n"}}, 0.0},
        {"no cgroup file", {}, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case, so no file of an earlier case can supply a quota to a later
        // one.
        CgroupTree t;
        for (const auto &f : c.files) t.write(f.first, f.second);
        EXPECT_DOUBLE_EQ(t.quota(), c.quota);
    }
}

TEST(UsableCores, AffinityWithinTheQuotaRoundedUp) {
    const struct {
        int32_t affinity;
        double quota;
        // The smaller of affinity and rounded-up quota, but at least 1: 1.5 CPUs allow 2 cores and
        // 0.2 allow 1. A quota of 0 sets no limit, and an excess as small as that in 3.0000000001
        // does not add a fourth core.
        int32_t cores;
    } cases[] = {{8, 0, 8}, {8, 2, 2}, {8, 1.5, 2}, {2, 4, 2}, {4, 0.2, 1}, {0, 0, 1}, {16, 3.0000000001, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.affinity << " within " << c.quota);
        EXPECT_EQ(lumatra::cores_within(c.affinity, c.quota), c.cores);
    }
}

TEST(UsableCores, EveryFaceResolvesZeroToTheProcessorsItMayUse) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int32_t cores = lumatra_usable_cores();
    EXPECT_GE(cores, 1);
    // Only an upper bound can be checked here, since a CPU quota on the test machine may lower the
    // count below its affinity mask.
    EXPECT_LE(cores, CPU_COUNT(&set));
    EXPECT_EQ(lumatra::resolve_threads(0), cores);
    lumatra_params p;
    lumatra_params_default(&p);
    p.n_ang = 30;
    p.n_det = 64;
    lumatra_plan_info info{};
    ASSERT_EQ(lumatra_plan_estimate(&p, &info, nullptr), LUMATRA_OK);
    // The thread count was left at its default, so the plan must report the same number as the
    // direct calls above.
    EXPECT_EQ(info.threads, cores);
}

}  // namespace
