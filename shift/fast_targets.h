// The instruction sets that the fast path's kernels were built for (fast_kernels.cpp), best
// first, with the CPU features each needs; fast_dispatch.cpp chooses among them. Not installed.
#pragma once

#include <cstdint>

#include "shift/fast_block.h"

namespace plova {

// CPU features that a target needs, as bits. Each stands for the whole set of instructions
// that Highway's target of that name uses.
constexpr std::uint32_t CPU_BASELINE = 0;    // every CPU that the build runs on
constexpr std::uint32_t CPU_SSSE3 = 1u << 0; // SSSE3
constexpr std::uint32_t CPU_SSE4 = 1u << 1;  // SSE4.1 and SSE4.2
constexpr std::uint32_t CPU_AVX2 = 1u << 2;  // AVX2, FMA, BMI and BMI2
constexpr std::uint32_t CPU_AVX3 = 1u << 3;  // AVX-512 F, VL, DQ and BW, with all of AVX2's

struct FastTarget {
    const char* name;
    std::uint32_t needs; // CPU_* bits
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
