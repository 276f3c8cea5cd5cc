// The choice of the fast path's instruction set at run time: the best built target whose
// features this CPU has, or the one a test forced.
//
// Why not Highway's own dispatch (HWY_DYNAMIC_DISPATCH): it lives in libhwy, whose CPU
// detection is C++ that loads the C++ run-time library into every run (about 1.2 MiB more),
// which plova otherwise does without. A table of the built targets and a feature check each is
// all that the choice needs, and the library then needs Highway's headers only.
#include <atomic>

#include "shift/fast_block.h"
#include "shift/fast_targets.h"

namespace plova {

namespace {

bool cpu_has(std::uint32_t needs) {
    return (platform::cpu_features() & needs) == needs;
}

std::atomic<std::int32_t> forced_target{-1};
std::atomic<std::int32_t> best_target{-1}; // found on first use; any thread finds the same

// The forced target, else the best one this CPU runs.
const FastTarget& chosen() {
    const std::int32_t forced = forced_target.load(std::memory_order_relaxed);
    if (forced >= 0) return FAST_TARGETS[forced];
    std::int32_t best = best_target.load(std::memory_order_relaxed);
    if (best < 0) {
        best = 0;
        while (best + 1 < FAST_TARGET_COUNT && !cpu_has(FAST_TARGETS[best].needs))
            ++best;
        best_target.store(best, std::memory_order_relaxed);
    }
    return FAST_TARGETS[best];
}

} // namespace

std::int32_t compute_fast_block(std::int32_t bits_per_sample, std::int32_t channel_count,
                                bool crossfade, const FastBlock& block) {
    return chosen().compute_block(bits_per_sample, channel_count, crossfade, block);
}

std::int32_t first_wrong_step(const double* positions, std::int32_t from, std::int32_t count,
                              double ratio) {
    return chosen().first_wrong_step(positions, from, count, ratio);
}

std::int32_t fill_progression(double* positions, std::int32_t from, std::int32_t count, double step,
                              double ratio) {
    return chosen().fill_progression(positions, from, count, step, ratio);
}

void choose_fast_target() {
    chosen();
}

std::int32_t fast_target_count() {
    return FAST_TARGET_COUNT;
}

const char* fast_target_name(std::int32_t i) {
    return FAST_TARGETS[i].name;
}

bool fast_target_runs_here(std::int32_t i) {
    return cpu_has(FAST_TARGETS[i].needs);
}

void force_fast_target(std::int32_t i) {
    forced_target.store(i < FAST_TARGET_COUNT ? i : -1, std::memory_order_relaxed);
}

} // namespace plova
