// The converter's fast path: blocks of output frames computed from the frames that the input
// window holds, in double arithmetic on as many lanes as the CPU has, with every value whose
// truncation the error bound cannot vouch for marked for exact recomputation. Not installed.
#pragma once

#include <cstdint>

namespace plova {

// Frames per block, and the padding that every array of a block carries past `count` so that
// whole vectors can be loaded and stored.
constexpr std::int32_t FAST_BLOCK_FRAMES = 1024;
constexpr std::int32_t FAST_BLOCK_PAD = 64;

// One block. Positions are at least 1 and increase with k by about `ratio`; every frame that
// they read (base - 1 to base + 2, base the position truncated) lies in the window at or after
// `origin`.
struct FastBlock {
    const std::uint8_t* frames; // the window buffer, with its mirror bytes after the last slot
    std::int32_t slot_base;     // the slot of frame `origin`, less one
    std::int32_t slot_count;    // slots in the buffer, where slot numbers wrap round
    std::int32_t load_limit;    // slots that a contiguous load may read: slot_count and the
                                // mirror's
    bool gathers_only;          // every frame read by gathers (the tests compare both ways)
    double origin;              // a whole frame index
    double ratio;               // the step between positions, for the choice of loads
    const double* older;        // crossfaded blocks: the older read position of each frame
    const double* newer;        // the newer read position of each frame
    const double* fade;         // crossfaded blocks: the weight of the older value
    std::int32_t count;         // frames in the block, 1 to FAST_BLOCK_FRAMES
    std::uint8_t* encoded;      // out: count frames, clipped and encoded as the writer stores them
    std::int32_t* older_values; // out, crossfaded blocks: left and right read at `older`, for
                                // the frames marked unsure but not UNSURE_OLDER (others:
                                // unspecified)
    std::int32_t* newer_values; // out, crossfaded blocks: likewise, read at `newer`, for the
                                // frames marked unsure but not UNSURE_NEWER
    std::int32_t* unsure_at;    // out: the frames to recompute, in increasing order
    std::int32_t* unsure;       // out: their flags, UNSURE_* (one or more)
};

// Flags of a frame whose bits the fast path cannot vouch for, one or more: the value read at
// the newer position, the value read at the older one (and so all that follows from either),
// the blend of two values.
constexpr std::int32_t UNSURE_NEWER = 1;
constexpr std::int32_t UNSURE_BLEND = 2;
constexpr std::int32_t UNSURE_OLDER = 4;

// Fills `encoded`, `unsure_at` and `unsure` for a block of the given format (8 or 16 bits, 1 or
// 2 channels): crossfaded frames blend the values at `older` and `newer`, plain frames take the
// value at `newer`. Returns how many frames are marked unsure, listed in `unsure_at` with their
// flags in `unsure`; every other frame is encoded
// exactly as the writer would store the reference arithmetic's values, and in a crossfaded
// block the values of a listed frame's reads that are not marked are exactly the reference's.
std::int32_t compute_fast_block(std::int32_t bits_per_sample, std::int32_t channel_count,
                                bool crossfade, const FastBlock& block);

// The first k, from <= k < count, where positions[k + 1] is not the extended sum
// (double)(Ext{positions[k]} + Ext{ratio}); count when there is none. Reads positions[0 ..
// count] only. For starts of 0 or more and ratios from 2^-20 to 2^20 whose sums stay below 2^52.
std::int32_t first_wrong_step(const double* positions, std::int32_t from, std::int32_t count,
                              double ratio);

// Fills positions[from + j] = positions[from] + j x step (a multiple of positions[from]'s ulp)
// for 0 < j <= count - from, checked as first_wrong_step checks, and returns the first k >=
// from where positions[k + 1] is not the extended sum of positions[k] and ratio, count when
// there is none; the positions after k are then unspecified. For the same positions and
// ratios as first_wrong_step, with positions[from] at least the ratio.
std::int32_t fill_progression(double* positions, std::int32_t from, std::int32_t count, double step,
                              double ratio);

// Chooses the instruction set now, if no block has yet: the choice may ask the system (macOS),
// which a caller that must make no system call later (the stream) does up front.
void choose_fast_target();

// The instruction sets that the fast path was built for, as names, best first, and whether
// this CPU runs each; force_fast_target(i) makes the fast path use entry i from now on, and
// force_fast_target(-1) goes back to the best one this CPU runs. For tests and benchmarks.
std::int32_t fast_target_count();
const char* fast_target_name(std::int32_t i);
bool fast_target_runs_here(std::int32_t i);
void force_fast_target(std::int32_t i);

} // namespace plova
