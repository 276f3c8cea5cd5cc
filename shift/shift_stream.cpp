// The stream: the converter of files and memory (convert_segments with a Cursor, a Run and a
// FrameSink) run over a stream's input window (open_input_stream), whose frames come by push,
// a stretch of output frames at a time as the frames that they read arrive.
//
// Why the bytes are those of shift_pitch_memory. What a frame reads depends on the window's
// state, which only its reads change (a read past the newest half loads the next one): its
// loads, and so its clamping of old frames, follow from the indexes read so far. The segment
// loop reads the same indexes in the same order however its stretches are cut, and the fast
// path, which never loads, gives the bits of the reference path, which would load nothing
// there. The stream's window holds, at every read, what a window on memory holding the whole
// input holds at that read, provided no frame at or past the frames pushed is read before the
// input ends: the stream computes only frames whose reads all lie below those (the latency
// below), a load takes what has come of its half, and pushes fill the rest (input_view.h).
// After the end, the window reads as one on memory of exactly the frames pushed.
//
// The latency. Output frame n = T + k of the segment starting at T reads the frame at n, the
// four frames base - 1 .. base + 2 around its newer read position (base: the position
// truncated) and, in the crossfade (k < C), those around its older one. In exact arithmetic
// the newer position is T + k r and the older one T - S + (S + k) r (in the first segment
// k r), S the segment's length and r the ratio: n + k (r - 1) and n + (S + k)(r - 1). After a
// change from r1 to r2 at T the older one is T - S + S r1 + k r2. So with every ratio at most
// R, each position lies at most A = (S + C' - 1)(R - 1) ahead of n (C' = max(C, 0)) where
// R > 1, and at most 0 ahead where R <= 1.
// The rounding: each position is a chain of at most S + C' additions of the ratio from an
// exact start (the whole number T, or 0), each rounded to 64 bits and then to a double. While
// the sums stay below 2^43 the two roundings err by at most 2^-22 + 2^-11 < 2^-10 each, so
// every position lies within E = (S + C') 2^-10 of its exact value. They stay below 2^43: a
// stream has fewer than 2^42 frames, and A + E is below the latency's cap of 2^22.
// So base + 2 <= floor(n + A + E) + 2 = n + floor(A + E) + 2, and the latency adds one frame
// more for the rounding of A + E as computed here (a relative error of about 2^-51).
#include "shift/shift_stream.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>

#include "platform/platform.h"
#include "shift/fast_block.h"
#include "shift/frame_sink.h"
#include "shift/run.h"
#include "shift/run_setup.h"
#include "shift/segments.h"
#include "wav/input_view.h"
#include "wav/wav_input.h"

namespace plova {

// The stream's frames are int16_t in the host's byte order, which the window and the encoder
// take for little-endian samples: so is every platform plova builds for.
static_assert(std::endian::native == std::endian::little);

namespace {

// The bound on one rounded addition's error while the sums stay below 2^43 (above), and the
// frames that bound allows.
constexpr double POSITION_ERROR_PER_ADDITION = 0x1p-10;
static_assert(SHIFT_STREAM_MAX_FRAMES + SHIFT_STREAM_MAX_LATENCY <= std::int64_t{1} << 43);
// The four frames that the cubic reads run up to two frames past a position's frame index, and
// one frame more covers the rounding of the bound as computed.
constexpr double TAPS_AHEAD_FRAMES = 2.0;
constexpr double COMPUTED_BOUND_MARGIN = 1.0;

} // namespace

struct ShiftStreamState {
    InputWindow input; // the stream's window (input_view.h)
    Run run;           // its ratio the one in force, changed only at a segment start
    Cursor cursor;     // where the output stands; cursor.end is set for each stretch
    FadeTable fade;    // the crossfade weights that run.fade_table points into
    std::int64_t latency;
    double max_ratio;  // the largest ratio that the latency allows
    double next_ratio; // the ratio from the next segment start on
    bool finished;     // no more frames come
};

namespace {

bool usable_ratio(double ratio) {
    return std::isfinite(ratio) && ratio > 0.0;
}

// The latency for segments of S frames, crossfades of C and ratios up to `max_ratio`, as
// derived at the top of this file; above SHIFT_STREAM_MAX_LATENCY when it would exceed it.
std::int64_t latency_for(std::int64_t segment_frames, std::int64_t crossfade_frames,
                         double max_ratio) {
    const auto chain =
        static_cast<double>(segment_frames + (crossfade_frames > 0 ? crossfade_frames : 0));
    const double ahead = max_ratio > 1.0 ? (chain - 1.0) * (max_ratio - 1.0) : 0.0;
    const double bound = std::floor(ahead + chain * POSITION_ERROR_PER_ADDITION) +
                         TAPS_AHEAD_FRAMES + COMPUTED_BOUND_MARGIN;
    return bound <= static_cast<double>(SHIFT_STREAM_MAX_LATENCY) ? static_cast<std::int64_t>(bound)
                                                                  : SHIFT_STREAM_MAX_LATENCY + 1;
}

// The output frames that can be made now: those whose reads lie below the frames pushed, or
// all of them once the input has ended.
std::int64_t ready_end(const ShiftStreamState& s) {
    const std::int64_t pushed = s.input.pushed_frames;
    if (s.finished) return pushed;
    return pushed > s.latency ? pushed - s.latency : 0;
}

// open_shift_stream's work, in extended precision (the crossfade weights' table).
int open_state(ShiftStreamState* s, const ShiftStreamSettings& settings, double max_ratio) {
    std::int64_t segment_frames = 0, crossfade_frames = 0;
    run_lengths(settings.segment_ms, settings.crossfade_ms, settings.sample_rate, &segment_frames,
                &crossfade_frames);
    const std::int64_t latency = latency_for(segment_frames, crossfade_frames, max_ratio);
    if (latency > SHIFT_STREAM_MAX_LATENCY) return STATUS_BAD_SETTING;
    const int status = open_input_stream(&s->input, settings.sample_rate, settings.channel_count,
                                         latency + SHIFT_STREAM_CHUNK_FRAMES);
    if (status != STATUS_OK) return status;
    s->fade = fade_table_for(crossfade_frames);
    choose_fast_target(); // the choice may ask the system, which nothing after the open may
    s->run = Run{&s->input,
                 settings.pitch_ratio,
                 segment_frames,
                 crossfade_frames,
                 0, // the stream's length is not known: each stretch ends at cursor.end
                 channel_mode_for(settings.channel_mode, settings.channel_count),
                 STREAM_BITS_PER_SAMPLE,
                 settings.channel_count,
                 s->fade.weights,
                 true,
                 nullptr};
    s->cursor = Cursor{};
    s->latency = latency;
    s->max_ratio = max_ratio;
    s->next_ratio = settings.pitch_ratio;
    s->finished = false;
    return STATUS_OK;
}

// pull_stream_frames' work, in extended precision: the segment loop up to the frames that are
// ready and fit, in stretches that end at a segment's end where a change of ratio waits.
int make_frames(ShiftStreamState* s, std::int16_t* frames, std::int64_t capacity,
                std::int64_t* made) {
    Cursor& c = s->cursor;
    const bool writes = routing_for(s->run.channel_mode).writes;
    std::int64_t end = ready_end(*s);
    // A channel mode that makes no frames goes through every ready frame: they take no room.
    if (writes && end - c.out_index > capacity) end = c.out_index + capacity;
    FrameSink sink(reinterpret_cast<std::uint8_t*>(frames), STREAM_BITS_PER_SAMPLE,
                   s->run.channel_count);
    const std::int64_t first = c.out_index;
    while (c.out_index < end) {
        // At a segment start the segment loop has just set both read positions going again (or
        // the stream has just begun): a new ratio takes over there.
        if (c.segment_offset == 0) s->run.pitch_ratio = s->next_ratio;
        const std::int64_t segment_end = c.out_index - c.segment_offset + s->run.segment_frames;
        c.end = s->next_ratio != s->run.pitch_ratio && segment_end < end ? segment_end : end;
        // The window's reads never fail and the sink stores in memory: no failure comes back.
        const int status = convert_segments(s->run, &c, &sink, nullptr);
        if (status != STATUS_OK) return status;
    }
    *made = writes ? c.out_index - first : 0;
    return STATUS_OK;
}

} // namespace

int open_shift_stream(ShiftStream* stream, const ShiftStreamSettings& settings) {
    if (stream->state != nullptr) return STATUS_ALREADY_OPEN;
    if (settings.sample_rate < 1 || (settings.channel_count != 1 && settings.channel_count != 2))
        return STATUS_BAD_FORMAT;
    const double max_ratio =
        settings.max_pitch_ratio == 0.0 ? settings.pitch_ratio : settings.max_pitch_ratio;
    if (!usable_ratio(settings.pitch_ratio) || !usable_ratio(max_ratio) ||
        settings.pitch_ratio > max_ratio)
        return STATUS_BAD_SETTING;
    // malloc and placement new: the operator new of the C++ run-time library would load it.
    void* memory = std::malloc(sizeof(ShiftStreamState));
    if (memory == nullptr) return STATUS_NO_MEMORY;
    auto* s = new (memory) ShiftStreamState{};
    const int status = platform::with_extended_precision(open_state, s, settings, max_ratio);
    if (status != STATUS_OK) {
        std::free(memory);
        return status;
    }
    stream->state = s;
    return STATUS_OK;
}

std::int64_t stream_latency(const ShiftStream* stream) {
    return stream->state != nullptr ? stream->state->latency : 0;
}

int push_stream_frames(ShiftStream* stream, const std::int16_t* frames, std::int64_t count,
                       std::int64_t* taken) {
    ShiftStreamState* s = stream->state;
    if (s == nullptr || s->finished || s->input.pushed_frames == SHIFT_STREAM_MAX_FRAMES)
        return STATUS_STREAM_ENDED;
    if (count < 0 || (frames == nullptr && count > 0)) return STATUS_BAD_SETTING;
    std::int64_t n = input_stream_room(&s->input);
    if (n > SHIFT_STREAM_MAX_FRAMES - s->input.pushed_frames)
        n = SHIFT_STREAM_MAX_FRAMES - s->input.pushed_frames;
    if (n > count) n = count;
    if (n > 0) push_input_frames(&s->input, reinterpret_cast<const std::uint8_t*>(frames), n);
    *taken = n;
    return STATUS_OK;
}

std::int64_t stream_frames_ready(const ShiftStream* stream) {
    const ShiftStreamState* s = stream->state;
    if (s == nullptr || !routing_for(s->run.channel_mode).writes) return 0;
    return ready_end(*s) - s->cursor.out_index;
}

int pull_stream_frames(ShiftStream* stream, std::int16_t* frames, std::int64_t capacity,
                       std::int64_t* made) {
    if (capacity < 0 || (frames == nullptr && capacity > 0)) return STATUS_BAD_SETTING;
    if (stream->state == nullptr) {
        *made = 0;
        return STATUS_OK;
    }
    return platform::with_extended_precision(make_frames, stream->state, frames, capacity, made);
}

int finish_shift_stream(ShiftStream* stream) {
    ShiftStreamState* s = stream->state;
    if (s == nullptr || s->finished) return STATUS_OK;
    s->finished = true;
    end_input_stream(&s->input);
    return STATUS_OK;
}

int set_stream_ratio(ShiftStream* stream, double pitch_ratio) {
    ShiftStreamState* s = stream->state;
    if (s == nullptr || !usable_ratio(pitch_ratio) || pitch_ratio > s->max_ratio)
        return STATUS_BAD_SETTING;
    s->next_ratio = pitch_ratio;
    return STATUS_OK;
}

int set_stream_key(ShiftStream* stream, std::int32_t key_shift) {
    return set_stream_ratio(stream, pitch_ratio_for(key_shift));
}

int close_shift_stream(ShiftStream* stream) {
    ShiftStreamState* s = stream->state;
    if (s == nullptr) return STATUS_OK;
    close_input_wav(&s->input);
    std::free(s->fade.owned);
    s->~ShiftStreamState();
    std::free(s);
    stream->state = nullptr;
    return STATUS_OK;
}

} // namespace plova
