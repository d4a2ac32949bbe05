// The engine's one instruction-set setting (isa.h).
#include "isa.h"

#include <atomic>

namespace lumatra {

namespace {
// Atomic so that one thread may set it while others read; relaxed order is enough because no other
// data is published through it.
std::atomic<instruction_set> setting{instruction_set::best};
}  // namespace

bool set_instruction_set(instruction_set isa) {
    if (!instruction_set_available(isa)) return false;
    setting.store(isa, std::memory_order_relaxed);
    return true;
}

instruction_set chosen_instruction_set() { return setting.load(std::memory_order_relaxed); }

bool avx2_allowed() {
#if defined(__x86_64__) && defined(__GNUC__)
    // The processor is asked even here, since the default `best` was never checked against it.
    return chosen_instruction_set() != instruction_set::baseline && __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool avx512_allowed() {
#if defined(__x86_64__) && defined(__GNUC__)
    // `avx2` is a ceiling: with it set, avx2_allowed() can be true while this stays false.
    return chosen_instruction_set() == instruction_set::best && __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

}  // namespace lumatra
