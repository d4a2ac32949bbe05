// Memory asked for before it is taken: plans and calls that need more than
// the process can have are refused with both figures (LUMATRA_ERR_MEMORY),
// the limits read are the process's own, and memory_limit -1 lets them through.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "lumatra.h"

namespace {

lumatra_params params(int32_t n_ang, int32_t n_det, int32_t threads) {
    lumatra_params p;
    lumatra_params_default(&p);
    p.n_ang = n_ang;
    p.n_det = n_det;
    p.threads = threads;
    p.planning = LUMATRA_PLAN_ESTIMATE;
    return p;
}

double mapped_bytes() {
    unsigned long long pages = 0;
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    EXPECT_NE(f, nullptr);
    if (f) {
        EXPECT_EQ(std::fscanf(f, "%llu", &pages), 1);
        std::fclose(f);
    }
    return double(pages) * double(sysconf(_SC_PAGESIZE));
}

// The soft address-space limit lowered to what is mapped now plus `room`
// bytes for the life of the object.
struct AddressSpaceLimit {
    struct rlimit saved{};
    explicit AddressSpaceLimit(double room) {
        getrlimit(RLIMIT_AS, &saved);
        struct rlimit r = saved;
        r.rlim_cur = rlim_t(mapped_bytes() + room);
        EXPECT_EQ(setrlimit(RLIMIT_AS, &r), 0);
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved); }
};

std::string mib(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
    return text;
}

// What a plan and one worker need, as the check counts it.
double plan_need(lumatra_params p) {
    p.memory_limit = -1;
    lumatra_plan_info info{};
    lumatra_error err{};
    EXPECT_EQ(lumatra_plan_estimate(&p, &info, &err), LUMATRA_OK) << err.message;
    return double(info.plan_bytes) + double(info.per_thread_bytes);
}

TEST(MemoryCheck, APlanBeyondTheLimitIsRefusedWithBothFiguresUnlessTheCheckIsOff) {
    // A 16384-element detector: a grid of 24576 cells a side, 4.5 GiB a worker.
    const lumatra_params big = params(90, 16384, 1);
    const double need = plan_need(big);
    ASSERT_GT(need, 4e9);
    const struct {
        const char *what;
        int64_t memory_limit;
        double address_room;  // 0: the limit as it is
        const char *source;
    } cases[] = {
        {"a budget in the parameters", 1 << 30, 0, "(memory_limit)"},
        {"the address-space limit", 0, 1.0 * (1 << 30), "RLIMIT_AS"},
        {"both, the budget smaller", 256 << 20, 1.0 * (1 << 30), "(memory_limit)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<AddressSpaceLimit> limit;
        if (c.address_room > 0) limit = std::make_unique<AddressSpaceLimit>(c.address_room);
        const double room = c.memory_limit > 0 ? double(c.memory_limit) : c.address_room;
        lumatra_params p = big;
        p.memory_limit = c.memory_limit;
        lumatra_plan *plan = reinterpret_cast<lumatra_plan *>(&p);
        lumatra_error err{};
        ASSERT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_ERR_MEMORY) << err.message;
        EXPECT_EQ(plan, nullptr);
        const std::string text = err.message;
        EXPECT_NE(text.find("need " + mib(need)), std::string::npos) << text;
        // The room is read after the set-up's own tables: at most the limit.
        const double shown = std::atof(text.substr(text.find("more than the ") + 14).c_str());
        EXPECT_GT(shown, 0.9 * room / 1048576.0) << text;
        EXPECT_LE(shown, room / 1048576.0 + 0.05) << text;
        EXPECT_NE(text.find(c.source), std::string::npos) << text;
        EXPECT_EQ(lumatra_plan_estimate(&p, nullptr, &err), LUMATRA_ERR_MEMORY);
        // Without the check the plan is made: it holds no grid yet.
        p.memory_limit = -1;
        ASSERT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_OK) << err.message;
        ASSERT_NE(plan, nullptr);
        lumatra_plan_destroy(plan);
    }
}

TEST(MemoryCheck, TablesOfAHugeAngleCountAreAskedForBeforeTheyAreBuilt) {
    // Two billion angles: 48 GB of angle tables before any grid, in either
    // mode; refused by the check (its message), not by an allocation or the
    // OOM killer.
    for (int32_t mode : {LUMATRA_MODE_ACCURATE, LUMATRA_MODE_FAITHFUL}) {
        SCOPED_TRACE(mode);
        lumatra_params p = params(2000000000, 64, 1);
        p.mode = mode;
        lumatra_error err{};
        lumatra_plan_info info{};
        ASSERT_EQ(lumatra_plan_estimate(&p, &info, &err), LUMATRA_ERR_MEMORY) << err.message;
        EXPECT_NE(std::strstr(err.message, "the plan and one worker need"), nullptr) << err.message;
        EXPECT_NE(std::strstr(err.message, "n_ang"), nullptr) << err.message;
    }
}

TEST(MemoryCheck, ACallNeedingMoreWorkersThanFitIsRefusedAndWritesNothing) {
    // Four threads: eight slices need four workers' arrays, two slices one
    // worker's (a grid and four threads' buffers, less than twice one
    // thread's). A budget of three lies between.
    const int32_t n_ang = 60, n_det = 128;
    lumatra_params p = params(n_ang, n_det, 4);
    lumatra_plan_info info{};
    ASSERT_EQ(lumatra_plan_estimate(&p, &info, nullptr), LUMATRA_OK);
    p.memory_limit = 3 * info.per_thread_bytes;
    lumatra_plan *plan = nullptr;
    lumatra_error err{};
    ASSERT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_OK) << err.message;
    const int32_t side = lumatra_plan_image_side(plan);
    std::vector<float> sino(std::size_t(8) * n_ang * n_det, 1.0f);
    std::vector<float> out(std::size_t(8) * side * side, 7.0f);
    EXPECT_EQ(lumatra_reconstruct(plan, sino.data(), 8, out.data(), nullptr, nullptr, &err),
              LUMATRA_ERR_MEMORY);
    EXPECT_NE(std::strstr(err.message, "4 workers need"), nullptr) << err.message;
    EXPECT_NE(std::strstr(err.message, "(memory_limit)"), nullptr) << err.message;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 7.0f; }));
    // One pair takes one worker: within the budget, and the plan still serves.
    EXPECT_EQ(lumatra_reconstruct(plan, sino.data(), 2, out.data(), nullptr, nullptr, &err),
              LUMATRA_OK)
        << err.message;
    EXPECT_NE(out[0], 7.0f);
    // A pair by row pointers on all four threads: one grid, four threads' buffers.
    std::vector<const float *> rows(static_cast<std::size_t>(n_ang));
    std::vector<float *> image(static_cast<std::size_t>(side));
    for (int32_t i = 0; i < n_ang; i++) rows[std::size_t(i)] = &sino[std::size_t(i) * n_det];
    for (int32_t j = 0; j < side; j++) image[std::size_t(j)] = &out[std::size_t(j) * side];
    EXPECT_EQ(lumatra_reconstruct_pair(plan, rows.data(), nullptr, image.data(), nullptr, &err),
              LUMATRA_OK)
        << err.message;
    lumatra_plan_destroy(plan);

    p.memory_limit = -1;
    ASSERT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_OK);
    EXPECT_EQ(lumatra_reconstruct(plan, sino.data(), 8, out.data(), nullptr, nullptr, &err),
              LUMATRA_OK)
        << err.message;
    lumatra_plan_destroy(plan);
}

TEST(MemoryCheck, TheRoomIsTheLeastOfTheProcesssLimits) {
    const lumatra::memory_room free_room = lumatra::process_memory_room();
    ASSERT_GT(free_room.bytes, 0.0);
    // Never more than the machine has available.
    unsigned long long kib = 0;
    std::FILE *f = std::fopen("/proc/meminfo", "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
    std::fclose(f);
    ASSERT_GT(kib, 0u);
    EXPECT_LE(free_room.bytes, 1.1 * double(kib) * 1024.0);
    {
        AddressSpaceLimit limit(512.0 * (1 << 20));
        const lumatra::memory_room r = lumatra::process_memory_room();
        EXPECT_LE(r.bytes, 512.0 * (1 << 20));
        EXPECT_GT(r.bytes, 400.0 * (1 << 20));
        EXPECT_NE(std::strstr(r.source, "RLIMIT_AS"), nullptr) << r.source;
    }
    // Already beyond the limit: no room at all, not a negative one.
    {
        struct rlimit saved{};
        getrlimit(RLIMIT_DATA, &saved);
        struct rlimit r = saved;
        r.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_DATA, &r), 0);
        const lumatra::memory_room room = lumatra::process_memory_room();
        setrlimit(RLIMIT_DATA, &saved);
        EXPECT_EQ(room.bytes, 0.0);
        EXPECT_NE(std::strstr(room.source, "RLIMIT_DATA"), nullptr) << room.source;
    }
}

// The exported room is the one the checks use: it falls with a lowered
// limit and says which limit it is; the text fits any buffer it is given.
TEST(MemoryCheck, TheExportedRoomIsTheEnginesOwn) {
    char source[96];
    const double free_room = lumatra_memory_room(source, sizeof source);
    EXPECT_GT(free_room, 0.0);
    EXPECT_GT(std::strlen(source), 0u);
    EXPECT_GT(lumatra_memory_room(nullptr, 0), 0.0);
    {
        AddressSpaceLimit limit(512.0 * (1 << 20));
        const double room = lumatra_memory_room(source, sizeof source);
        EXPECT_LE(room, 512.0 * (1 << 20));
        EXPECT_GT(room, 400.0 * (1 << 20));
        EXPECT_NE(std::strstr(source, "RLIMIT_AS"), nullptr) << source;
        char tiny[6];
        std::memset(tiny, 'x', sizeof tiny);
        lumatra_memory_room(tiny, sizeof tiny);
        EXPECT_STREQ(tiny, "RLIMI");
    }
}

// The stacks of the threads a call would start are counted only under an
// address-space limit, at the OpenMP runtime's size as it reads it from the
// environment, with the call's own threads and arrays; too many is a refusal
// that says so, never a thread that cannot start.
TEST(MemoryCheck, ThreadStacksAreCountedAtTheRuntimesSizeUnderALimit) {
    lumatra_error err{};
    struct rlimit as{}, data{};
    getrlimit(RLIMIT_AS, &as);
    getrlimit(RLIMIT_DATA, &data);
    if (as.rlim_cur == RLIM_INFINITY && data.rlim_cur == RLIM_INFINITY) {
        EXPECT_EQ(lumatra::check_threads(1 << 20, 1 << 20, 1e18, &err), LUMATRA_OK);
    }

    std::size_t fallback = 0;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
    pthread_attr_getstacksize(&attr, &fallback);
    pthread_attr_destroy(&attr);
    const char *saved = std::getenv("OMP_STACKSIZE");
    const std::string kept = saved ? saved : "";
    const double MiB = 1048576.0;
    const struct {
        const char *env;  // OMP_STACKSIZE
        double stack;     // what the runtime takes from it
        int32_t team, others;
        double arrays;
        bool fits;
    } cases[] = {
        {"64M", 64 * MiB, 3, 0, 0, true},
        {"64M", 64 * MiB, 5, 0, 0, false},  // 4 x 64 MiB: more than 256 less what maps since
        {"65536", 64 * MiB, 5, 0, 0, false},  // kibibytes without a unit
        {" 64 m ", 64 * MiB, 1, 4, 0, false},  // the call's own threads count as well
        {"64M", 64 * MiB, 1, 2, 0, true},
        {"64M", 64 * MiB, 2, 0, 200 * MiB, false},  // with its arrays
        {"1g", 1024 * MiB, 2, 0, 0, false},
        {"64Q", double(fallback), int32_t(512 * MiB / double(fallback)) + 1, 0, 0, false},
    };
    AddressSpaceLimit limit(256 * MiB);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        setenv("OMP_STACKSIZE", c.env, 1);
        err = lumatra_error{};
        const int32_t rc = lumatra::check_threads(c.team, c.others, c.arrays, &err);
        if (c.fits) {
            EXPECT_EQ(rc, LUMATRA_OK) << err.message;
            continue;
        }
        ASSERT_EQ(rc, LUMATRA_ERR_MEMORY);
        const std::string text = err.message;
        const int32_t fresh = c.team - 1 + c.others;
        EXPECT_NE(text.find("would start " + std::to_string(fresh) + " thread"), std::string::npos)
            << text;
        EXPECT_NE(text.find("stack of " + mib(c.stack)), std::string::npos) << text;
        EXPECT_NE(text.find("RLIMIT_AS"), std::string::npos) << text;
        EXPECT_NE(text.find("fewer threads"), std::string::npos) << text;
    }
    if (saved)
        setenv("OMP_STACKSIZE", kept.c_str(), 1);
    else
        unsetenv("OMP_STACKSIZE");
    // One thread starts none: nothing to count, whatever the limit.
    EXPECT_EQ(lumatra::check_threads(1, 0, 0.0, &err), LUMATRA_OK);
}

TEST(MemoryCheck, ARecordFromBeforeTheLimitFieldGetsTheCheck) {
    // A caller built before memory_limit existed passes a record that ends
    // where the field begins; it gets the default, the check.
    struct alignas(lumatra_params) {
        unsigned char bytes[offsetof(lumatra_params, memory_limit)];
    } old_record;
    lumatra_params p = params(90, 16384, 1);
    p.struct_size = offsetof(lumatra_params, memory_limit);
    std::memcpy(&old_record, &p, sizeof old_record);
    AddressSpaceLimit limit(512.0 * (1 << 20));
    lumatra_error err{};
    EXPECT_EQ(lumatra_plan_estimate(reinterpret_cast<const lumatra_params *>(&old_record), nullptr,
                                    &err),
              LUMATRA_ERR_MEMORY)
        << err.message;
    // A small geometry in the same old record is served.
    p.n_det = 64;
    std::memcpy(&old_record, &p, sizeof old_record);
    lumatra_plan *plan = nullptr;
    EXPECT_EQ(lumatra_plan_create(reinterpret_cast<const lumatra_params *>(&old_record), &plan,
                                  &err),
              LUMATRA_OK)
        << err.message;
    lumatra_plan_destroy(plan);
}

}  // namespace
