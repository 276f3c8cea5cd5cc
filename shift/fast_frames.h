// The fast path's glue: a block of output frames from the frames that the window holds, its
// values computed in SIMD (fast_block.h), every value that the error bound cannot vouch for
// recomputed exactly, the channels routed and the frames handed to the sink. Not installed.
#pragma once

#include <cstdint>

#include "shift/frame_sink.h"
#include "shift/run.h"

namespace plova {

// Up to FAST_BLOCK_FRAMES frames of the current part of the segment (the crossfade, or the
// plain part of `part_frames` frames after it) on the fast path. Returns how many frames it
// made, with the sink's status in `status`: 0 when the ratio is outside the fast range or the
// window does not hold everything that the next frame reads, and then nothing has changed.
// It never makes the window load.
std::int64_t fast_frames(const Run& run, bool crossfade, std::int64_t part_frames, Cursor* c,
                         FrameSink* sink, ConvertStats* stats, int* status);

} // namespace plova
