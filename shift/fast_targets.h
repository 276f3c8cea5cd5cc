// The instruction sets that the fast path's kernels were built for (fast_kernels.cpp), best
// first, with the CPU features each needs; fast_dispatch.cpp chooses among them. Not installed.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "shift/fast_block.h"

namespace plova {

// A target that every CPU the build runs on can run; the others need platform::CPU_* bits.
constexpr std::uint32_t CPU_BASELINE = 0;

struct FastTarget {
    const char* name;
    std::uint32_t needs; // platform::CPU_* bits
    std::int32_t (*compute_block)(std::int32_t bits_per_sample, std::int32_t channel_count,
                                  bool crossfade, const FastBlock& block);
    std::int32_t (*first_wrong_step)(const double* positions, std::int32_t from, std::int32_t count,
                                     double ratio);
    std::int32_t (*fill_progression)(double* positions, std::int32_t from, std::int32_t count,
                                     double step, double ratio);
};

extern const FastTarget FAST_TARGETS[];
extern const std::int32_t FAST_TARGET_COUNT;

} // namespace plova
