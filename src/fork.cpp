// The library across fork(): a child gets a copy of one thread and of every
// lock as it was. The FFT planner's lock is taken round the fork, so that
// the child never inherits it held by a thread it does not have; and the
// child is marked, so that the engine's calls there run on threads of their
// own (boundary.h).
#include <pthread.h>

#include <atomic>

#include "boundary.h"
#include "fft_plans.h"

namespace lumatra {

namespace {

std::atomic<bool> forked{false};

void before_fork() { lock_planner(); }
void after_fork_in_parent() { unlock_planner(); }
void after_fork_in_child() {
    unlock_planner();
    forked.store(true, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any call can fork.
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

bool in_forked_child() { return forked.load(std::memory_order_relaxed); }

}  // namespace lumatra
