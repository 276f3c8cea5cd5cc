// What a conversion's Run is made of, from its caller's settings: the segment and crossfade
// lengths in frames, the channel mode that a format runs with, and the crossfade weights'
// table. The conversions of files and memory and the stream make their Run from these alike.
// Not installed.
#pragma once

#include <cstdint>

namespace plova {

// The segment and crossfade lengths in frames at `sample_rate`: a segment of at least one
// frame, and a crossfade no longer than the segment (0 or less: none).
void run_lengths(std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t sample_rate,
                 std::int64_t* segment_frames, std::int64_t* crossfade_frames);

// The channel mode that a conversion of `channel_count` channels runs with: a mono one shifts
// its one channel whatever the mode asks.
std::int32_t channel_mode_for(std::int32_t channel_mode, std::int32_t channel_count);

// The weights of a run, and what the run must free afterwards (null for a kept table).
struct FadeTable {
    const double* weights;
    double* owned;
};

// The crossfade weights of every offset, with FAST_BLOCK_PAD more that read 1, made once per
// length for the process where there is room among the kept tables, else for the run alone
// (free `owned` afterwards); null weights for a crossfade of 0 or less, one too long to table
// or when there is no memory: the weights are then computed frame by frame, with the same
// result. Computes in Ext: call it inside with_extended_precision.
FadeTable fade_table_for(std::int64_t crossfade_frames);

} // namespace plova
