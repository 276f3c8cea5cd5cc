#include "arith/extended.h"
#include "platform/platform.h"
#include "shift/shift_pitch.h"

namespace plova {

namespace {

constexpr Ext SEMITONE_DOWN_FACTOR =
    ext_from_parts(SEMITONE_DOWN_SIGNIFICAND, SEMITONE_DOWN_EXPONENT);

double ratio_by_steps(std::int32_t key_shift) {
    const Ext factor = key_shift >= 0 ? Ext(SEMITONE_UP_FACTOR) : SEMITONE_DOWN_FACTOR;
    const std::int64_t steps = key_shift >= 0 ? std::int64_t{key_shift} : -std::int64_t{key_shift};
    double ratio = 1.0;
    for (std::int64_t i = 0; i < steps; ++i) {
        const auto next = static_cast<double>(Ext(ratio) * factor);
        if (next == ratio) break; // infinity, zero or a fixed point: no later step changes it
        ratio = next;
    }
    return ratio;
}

} // namespace

double pitch_ratio_for(std::int32_t key_shift) {
    return platform::with_extended_precision(ratio_by_steps, key_shift);
}

} // namespace plova
