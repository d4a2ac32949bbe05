// The library in a forked child, after the parent has used it from its own
// thread and from another: every call that computes finishes in the child
// with the parent's bits, within a bounded wait, instead of waiting for the
// parent's OpenMP team, which the child does not have.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "grid.h"
#include "lumatra.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMATRA_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define LUMATRA_UNDER_TSAN 1
#endif

namespace {

constexpr int32_t kDet = 96, kAng = 60, kSide = 96;

struct Plan {
    lumatra_plan *plan = nullptr;
    explicit Plan(int32_t mode) {
        lumatra_params p;
        lumatra_params_default(&p);
        p.mode = mode;
        p.n_ang = kAng;
        p.n_det = kDet;
        p.threads = 4;
        p.planning = LUMATRA_PLAN_ESTIMATE;
        lumatra_error err{};
        EXPECT_EQ(lumatra_plan_create(&p, &plan, &err), LUMATRA_OK) << err.message;
    }
    ~Plan() { lumatra_plan_destroy(plan); }
};

std::vector<float> sinograms() {
    std::vector<float> s(std::size_t(2) * kAng * kDet);
    for (std::size_t i = 0; i < s.size(); i++) s[i] = float((i * 7919) % 101) / 101.0f;
    return s;
}

// One call of the library, writing its result into `out`; the status.
using call = std::function<int32_t(lumatra_plan *, std::vector<float> *out)>;

int32_t reconstruct(lumatra_plan *p, std::vector<float> *out) {
    const std::vector<float> s = sinograms();
    out->assign(std::size_t(2) * lumatra_plan_image_side(p) * lumatra_plan_image_side(p), 0.0f);
    return lumatra_reconstruct(p, s.data(), 2, out->data(), nullptr, nullptr, nullptr);
}
int32_t project(lumatra_plan *p, std::vector<float> *out) {
    std::vector<float> x(std::size_t(2) * kSide * kSide, 0.25f);
    out->assign(std::size_t(2) * kAng * kDet, 0.0f);
    return lumatra_project(p, x.data(), 2, out->data(), nullptr);
}
int32_t backproject(lumatra_plan *p, std::vector<float> *out) {
    const std::vector<float> s = sinograms();
    out->assign(std::size_t(2) * kSide * kSide, 0.0f);
    return lumatra_backproject(p, s.data(), 2, out->data(), nullptr);
}
int32_t tv_step(lumatra_plan *p, std::vector<float> *out) {
    const std::size_t n = std::size_t(2) * kSide * kSide;
    std::vector<float> xbar(n, 0.5f), qx(n, 0.0f), qy(n, 0.0f), grad(n);
    out->assign(n, 0.5f);
    for (std::size_t i = 0; i < n; i++) grad[i] = float(i % 13) / 13.0f;
    const float mu[2] = {0.1f, 0.2f};
    return lumatra_tv_step(p, 2, out->data(), xbar.data(), qx.data(), qy.data(), grad.data(), mu,
                           0.3f, 0.3f, 1, nullptr);
}
int32_t tv_iterate(lumatra_plan *p, std::vector<float> *out) {
    const std::size_t n = std::size_t(2) * kSide * kSide;
    std::vector<float> data = sinograms(), dual(data.size(), 0.0f), xbar(n, 0.0f), qx(n, 0.0f),
                       qy(n, 0.0f);
    out->assign(n, 0.0f);
    const float mu[2] = {0.1f, 0.2f};
    return lumatra_tv_iterate(p, 2, data.data(), dual.data(), out->data(), xbar.data(), qx.data(),
                              qy.data(), mu, 0.01f, 0.3f, 0.3f, 1, nullptr);
}

// The call in a child forked after the parent used the plan (on its own
// thread or on another): 0 when the child's result has the parent's bits,
// 1 when it differs or fails, -1 when it did not end within 60 s.
int fork_and_compare(lumatra_plan *p, const call &c, const std::vector<float> &expected) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(120);  // never outlives a hung wait by much
        std::vector<float> got;
        const int32_t rc = c(p, &got);
        const bool same = got.size() == expected.size() &&
                          (got.empty() || std::memcmp(got.data(), expected.data(),
                                                      sizeof(float) * got.size()) == 0);
        _exit(rc == LUMATRA_OK && same ? 0 : 1);
    }
    if (child < 0) return 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

struct Case {
    const char *what;
    int32_t mode;
    call fn;
    bool from_a_thread;  // the parent used the plan from another thread
};

class Fork : public ::testing::TestWithParam<Case> {};

TEST_P(Fork, ACallInTheChildFinishesWithTheParentsBits) {
#ifdef LUMATRA_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
    const Case &c = GetParam();
    const Plan p(c.mode);
    ASSERT_TRUE(p.plan);
    std::vector<float> expected;
    int32_t rc = -1;
    if (c.from_a_thread)
        std::thread([&] { rc = c.fn(p.plan, &expected); }).join();
    else
        rc = c.fn(p.plan, &expected);
    ASSERT_EQ(rc, LUMATRA_OK);
    // Twice: a second child of the same parent finds the same.
    EXPECT_EQ(fork_and_compare(p.plan, c.fn, expected), 0);
    EXPECT_EQ(fork_and_compare(p.plan, c.fn, expected), 0);
}

const Case kCases[] = {
    {"reconstruct", LUMATRA_MODE_ACCURATE, reconstruct, false},
    {"reconstruct_from_a_thread", LUMATRA_MODE_ACCURATE, reconstruct, true},
    {"reconstruct_faithful", LUMATRA_MODE_FAITHFUL, reconstruct, false},
    {"project", LUMATRA_MODE_ACCURATE, project, false},
    {"backproject_from_a_thread", LUMATRA_MODE_ACCURATE, backproject, true},
    {"tv_step", LUMATRA_MODE_ACCURATE, tv_step, false},
    {"tv_iterate", LUMATRA_MODE_ACCURATE, tv_iterate, false},
};

INSTANTIATE_TEST_SUITE_P(Calls, Fork, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.what; });

// A plan that another thread is using at the fork stays busy in the child,
// whose copy of that thread does not exist: a call on it there is refused at
// once, and destroying it does not wait for the call that will never end.
TEST(ForkBusyPlan, IsRefusedAndLeftInTheChildNotWaitedFor) {
#ifdef LUMATRA_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
    const Plan p(LUMATRA_MODE_ACCURATE);
    ASSERT_TRUE(p.plan);
    struct Gate {
        std::atomic<bool> in_call{false}, forked{false};
    } gate;
    auto hold = [](void *user, int32_t, int32_t) -> int32_t {
        auto *g = static_cast<Gate *>(user);
        g->in_call = true;
        while (!g->forked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    const std::vector<float> s = sinograms();
    std::vector<float> out(std::size_t(2) * kSide * kSide);
    std::thread user([&] {
        EXPECT_EQ(lumatra_reconstruct(p.plan, s.data(), 2, out.data(), hold, &gate, nullptr),
                  LUMATRA_OK);
    });
    while (!gate.in_call) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const call refused_then_destroyed = [](lumatra_plan *plan, std::vector<float> *) {
        std::vector<float> got;
        lumatra_error err{};
        const std::vector<float> s2 = sinograms();
        got.resize(std::size_t(2) * kSide * kSide);
        const int32_t rc =
            lumatra_reconstruct(plan, s2.data(), 2, got.data(), nullptr, nullptr, &err);
        lumatra_plan_destroy(plan);
        return rc == LUMATRA_ERR_PLAN ? LUMATRA_OK : LUMATRA_ERR_ARGUMENT;
    };
    // The child compares nothing: an empty result against an empty one.
    EXPECT_EQ(fork_and_compare(p.plan, refused_then_destroyed, {}), 0);
    gate.forked = true;
    user.join();
}

}  // namespace
