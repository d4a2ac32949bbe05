// The memory this process can still have (memory.cpp), and the check of a
// need against it.
#ifndef LUMATRA_MEMORY_H
#define LUMATRA_MEMORY_H

#include <cstdint>

#include "lumatra.h"

namespace lumatra {

// The memory this process can still have: the least of MemAvailable, every
// cgroup memory limit above it less that group's usage, and RLIMIT_AS and
// RLIMIT_DATA less what is mapped; HUGE_VAL when nothing bounds it.
struct memory_room {
    double bytes;
    char source[96];  // which of them, in words
};
memory_room process_memory_room();
// LUMATRA_ERR_MEMORY with both figures when `needed` bytes (for `what`,
// e.g. "the plan and one worker need") exceed the room, or a positive
// memory_limit, and what would help (`remedy`); a negative memory_limit
// skips the check.
int32_t check_memory(double needed, int64_t memory_limit, const char *what, const char *remedy,
                     lumatra_error *err);

// The threads a call starts, under an address-space or data limit. Each
// maps its whole stack (address space, and data since Linux 4.7) even when
// it touches little of it, and when the OpenMP runtime cannot start one it
// ends the process. So a call that will run teams of up to `team` threads
// on the calling thread, and at once `others` threads of its own beyond
// them (threads it starts and their teams), checks their stacks with the
// arrays it has still to allocate (`arrays` bytes) against what the limits
// leave, and is refused with LUMATRA_ERR_MEMORY when they do not fit. The
// calling thread's team is kept by the runtime between calls, so its
// threads known to be alive are not counted again. Without such a limit
// this returns at once: nothing is counted or run.
int32_t check_threads(int32_t team, int32_t others, double arrays, lumatra_error *err);
// After a call checked by check_threads(team, ...) on this thread: leaves
// the calling thread's team at `team` threads, so that the next call knows
// what is alive (the call's own smaller teams may have let some end).
// Nothing without a limit.
void keep_team(int32_t team);

// Both in one: check_threads on construction (the status in `rc`), keep_team
// when the call's work is over, whatever the way out.
class team_check {
  public:
    team_check(int32_t team, int32_t others, double arrays, lumatra_error *err)
        : team_(team), rc(check_threads(team, others, arrays, err)) {}
    ~team_check() {
        if (rc == LUMATRA_OK) keep_team(team_);
    }
    team_check(const team_check &) = delete;
    team_check &operator=(const team_check &) = delete;

  private:
    int32_t team_;

  public:
    const int32_t rc;
};

}  // namespace lumatra

#endif
