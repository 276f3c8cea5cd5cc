// What the converter's paths share: the settings of one conversion, where the segment loop
// stands, a frame, how the channel mode routes it, and the counts of how frames were made.
// Not installed.
#pragma once

#include <atomic>
#include <cstdint>

#include "shift/shift_pitch.h"
#include "wav/wav_input.h"

namespace plova {

// How the frames of a conversion were computed.
struct ConvertStats {
    std::int64_t fast_frames = 0;       // by the fast path, bits vouched for by its bound
    std::int64_t recomputed_frames = 0; // by the fast path, then recomputed exactly
    std::int64_t reference_frames = 0;  // frame by frame on the reference path
    std::int32_t threads = 0;           // threads started for the frames, the caller's too
    // Threads that took part: the caller's, and each further one whose own window on the input
    // opened and which ran the workers' loop (one that did not leaves its share to the others).
    std::int32_t working_threads = 0;
};

struct Frame {
    std::int32_t left = 0;
    std::int32_t right = 0;
};

// What stays the same through one conversion.
struct Run {
    InputWindow* input;
    double pitch_ratio;
    std::int64_t segment_frames;
    std::int64_t crossfade_frames;
    std::int64_t frame_count;
    std::int32_t channel_mode;
    std::int32_t bits_per_sample;
    std::int32_t channel_count;
    const double* fade_table;     // null: compute each weight
    bool fast;                    // blocks on the fast path where they fit
    const std::atomic<int>* stop; // null, or the caller's stop flag (ConvertOptions)
};

// True once the caller has asked the conversion to stop.
inline bool stop_asked(const Run& run) {
    return run.stop != nullptr && run.stop->load(std::memory_order_relaxed) != 0;
}

// Where the segment loop stands, and where this stretch of it ends.
struct Cursor {
    std::int64_t out_index = 0;
    std::int64_t segment_offset = 0;
    double older_pos = 0.0;
    double newer_pos = 0.0;
    std::int64_t end = 0; // frame_count, or a segment boundary before it
};

// How a channel mode routes the shifted frame: whether any frame is written, and which channel
// keeps the unshifted input instead (NO_CHANNEL, or 0 for left, 1 for right).
struct Routing {
    bool writes;
    std::int32_t unshifted_channel;
};
constexpr std::int32_t NO_CHANNEL = -1;

constexpr Routing routing_for(std::int32_t channel_mode) {
    switch (channel_mode) {
    case CHANNEL_MODE_SHIFT_BOTH:
    case CHANNEL_MODE_SHIFT_BOTH_TOO:
        return {true, NO_CHANNEL};
    case CHANNEL_MODE_SHIFT_LEFT:
        return {true, 1};
    case CHANNEL_MODE_SHIFT_RIGHT:
        return {true, 0};
    default: // other modes write no frames at all
        return {false, NO_CHANNEL};
    }
}

// The shifted frame with the unshifted channel put in, where the routing keeps one.
constexpr Frame routed(Routing routing, Frame shifted, Frame unshifted) {
    if (routing.unshifted_channel == 0) shifted.left = unshifted.left;
    if (routing.unshifted_channel == 1) shifted.right = unshifted.right;
    return shifted;
}

} // namespace plova
