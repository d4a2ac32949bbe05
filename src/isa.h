// The one instruction-set setting of the engine's vector paths (the
// faithful and the accurate spreading, the projector's interpolation and
// spreading): each takes the best the processor has within the setting.
#ifndef LUMATRA_ISA_H
#define LUMATRA_ISA_H

namespace lumatra {

enum class instruction_set { best, baseline, avx2 };

// Whether this processor can take the paths of `isa` (the baseline and the
// best it has always).
inline bool instruction_set_available(instruction_set isa) {
#if defined(__x86_64__) && defined(__GNUC__)
    return isa != instruction_set::avx2 || __builtin_cpu_supports("avx2");
#else
    return isa != instruction_set::avx2;
#endif
}

// The setting: the best the processor has (the default), or at most the
// one named, so that tests can hold each path's bits against the
// baseline's. Returns false, changing nothing, when the processor lacks it.
bool set_instruction_set(instruction_set isa);
instruction_set chosen_instruction_set();

// Whether the setting lets a path use AVX2 (and the processor has it), and
// AVX-512F.
bool avx2_allowed();
bool avx512_allowed();

}  // namespace lumatra

#endif
