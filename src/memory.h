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

}  // namespace lumatra

#endif
