// The segment loop: every output frame from a cursor to the end of its stretch, segment by
// segment, the crossfaded part and then the plain part of each. Not installed.
#pragma once

#include "shift/frame_sink.h"
#include "shift/run.h"

namespace plova {

// Makes the frames from the cursor, which may stand inside a segment, up to c->end, on the
// fast path where a block fits (run.fast) and frame by frame elsewhere, then flushes the sink.
// Adds to `stats` when it is not null. Returns STATUS_OK or the first failure of a read or of
// the sink.
int convert_segments(const Run& run, Cursor* c, FrameSink* sink, ConvertStats* stats);

} // namespace plova
