#include "shift/positions.h"

#include <cstdint>
#include <cstring>

#include "arith/extended.h"
#include "platform/check.h"
#include "shift/fast_block.h"
#include "shift/reference.h"

namespace plova {

namespace {

// The four frames that cubic interpolation reads lie from one before a position's frame index
// to two after it, so up to two frames past the position itself, and the index can be one
// frame further off than the position: four frames cover both with room to spare.
constexpr double READ_REACH_FRAMES = 4.0;

// The bits of a double: its exponent field, the least normal value, and the ulp of 1.
constexpr std::uint64_t EXPONENT_BITS = 0x7FF0000000000000u;
constexpr double SMALLEST_NORMAL = 0x1p-1022;
constexpr double ULP_OF_ONE = 0x1p-52;

// What steps_from tells of the extended additions from a position on.
enum class Steps {
    SAME,     // every one adds the same step while the sums stay in the position's binade
    UNEVEN,   // the step depends on the parity of the position's last bit
    ONE_STEP, // the next sum leaves the binade (or the position is 0): one addition alone
};

// The step of the extended additions of `ratio` from `p` on, while the sums stay in p's
// binade [E, 2E), u its ulp; `*top` receives 2E.
//
// Why the steps there are all one value, or two values that alternate. p is a multiple of u,
// so an even multiple of g = u / 2^11, the 64-bit grid of [E, 2E]. While p + ratio < 2E, the
// first rounding (to a 64-bit significand) gives p + r64, r64 the ratio rounded to a multiple
// of g, ties to the even multiple whatever p is (p / g is even): the same r64 for every p. The
// second rounding (to a double) gives p plus r64 rounded to a multiple of u, the same for every
// p again, except where r64 is an odd multiple of u / 2: that tie goes to the even one of two
// multiples of u, which depends on the parity of p / u. So the step next - p takes one value
// for each parity of p / u, and a position of the other parity, p + u or p - u, tells whether
// the two agree. Where they do, the chain from p is the progression p + k step while
// p + k step + ratio < 2E: k step is a multiple of u below E and p + k step a double of the
// binade, so both are exact as computed. Past that the check in advance_positions stops it.
Steps steps_from(double p, double ratio, double* step, double* top) {
    if (!(p >= SMALLEST_NORMAL)) return Steps::ONE_STEP;
    std::uint64_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    bits &= EXPONENT_BITS;
    double binade; // E
    std::memcpy(&binade, &bits, sizeof binade);
    *top = 2.0 * binade;
    const double ulp = binade * ULP_OF_ONE;
    const double other = p == binade ? p + ulp : p - ulp;
    // A double sum below 2E means an exact sum below 2E: rounding is monotonic and 2E a double.
    if (!(p + ratio < *top) || !(other + ratio < *top)) return Steps::ONE_STEP;
    *step = next_position(p, ratio) - p; // exact: p <= next <= 2E <= 2p
    return next_position(other, ratio) - other == *step ? Steps::SAME : Steps::UNEVEN;
}

} // namespace

void advance_positions(double start, double ratio, std::int32_t count, double* positions) {
    // The chain as a progression within a binade (steps_from), or as plain additions where
    // the steps alternate, checked at once in SIMD against the extended additions and redone
    // from the first one that differs (the reference's additions are what every path makes).
    positions[0] = start;
    for (std::int32_t k = 0; k < count;) {
        double step = 0.0, top = 0.0;
        const Steps steps = steps_from(positions[k], ratio, &step, &top);
        if (steps == Steps::ONE_STEP) {
            positions[k + 1] = next_position(positions[k], ratio);
            k += 1;
            continue;
        }
        if (steps == Steps::SAME) {
            k = fill_progression(positions, k, count, step, ratio);
            // What steps_from proved: the progression is the chain while the sums stay in the
            // binade, so its check can fail only where they leave it.
            PLOVA_CHECK(k == count || positions[k] + ratio >= top);
        } else {
            for (std::int32_t j = k; j < count; ++j)
                positions[j + 1] = positions[j] + ratio;
            k = first_wrong_step(positions, k, count, ratio);
        }
        if (k == count) return;
        positions[k + 1] = next_position(positions[k], ratio);
        k += 1;
    }
}

double advance_by(const Run& run, double position, std::int64_t steps) {
    if (run.fast && is_fast_ratio(run.pitch_ratio)) {
        double chain[FAST_BLOCK_FRAMES + 1];
        while (steps > 0) {
            const auto n =
                static_cast<std::int32_t>(steps < FAST_BLOCK_FRAMES ? steps : FAST_BLOCK_FRAMES);
            advance_positions(position, run.pitch_ratio, n, chain);
            position = chain[n];
            steps -= n;
        }
        return position;
    }
    for (; steps > 0; --steps)
        position = next_position(position, run.pitch_ratio);
    return position;
}

// Segments are independent once their read positions are known: the newer position starts
// at the segment's first frame, the older one where the previous segment's newer position
// ended, S additions after that segment's start; within a segment both advance by one
// addition a frame.
Cursor cursor_at(const Run& run, std::int64_t index, std::int64_t end) {
    Cursor c;
    const std::int64_t segment = index / run.segment_frames;
    const std::int64_t start = segment * run.segment_frames;
    c.out_index = index;
    c.segment_offset = index - start;
    c.end = end;
    c.newer_pos = advance_by(run, static_cast<double>(start), c.segment_offset);
    if (c.segment_offset < run.crossfade_frames) { // the older position is still read
        // The first segment starts both positions at 0.
        const double older_start =
            segment == 0 ? 0.0
                         : advance_by(run, static_cast<double>(start - run.segment_frames),
                                      run.segment_frames);
        c.older_pos = advance_by(run, older_start, c.segment_offset);
    }
    return c;
}

// The read positions stay within (S + C) |ratio - 1| of the output index: each starts at most
// one segment before it (the older one, through the crossfade) and drifts |ratio - 1| a frame.
double reach_of(const Run& run) {
    const double r = run.pitch_ratio;
    const std::int64_t crossfade = run.crossfade_frames > 0 ? run.crossfade_frames : 0;
    return static_cast<double>(run.segment_frames + crossfade) * (r > 1.0 ? r - 1.0 : 1.0 - r) +
           READ_REACH_FRAMES;
}

} // namespace plova
