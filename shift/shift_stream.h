// The pitch shifter as a stream: the caller pushes interleaved 16-bit frames in chunks of any
// size and pulls the shifted frames as they become ready. The same converter as for files and
// memory runs underneath, so for the same frames and settings the frames pulled, concatenated,
// are byte for byte those that shift_pitch_memory writes for the whole input in 16-bit form,
// however the input was cut into chunks and however much was pulled at a time (at a constant
// ratio; a change of ratio while streaming is described at set_stream_ratio).
//
// Latency. Output frame n reads the input a bounded way ahead of n, so it is made once frame
// n + latency has been pushed (or the input has ended): after k frames pushed, and before
// finish_shift_stream, exactly max(0, k - latency) frames have been ready in all. The latency
// is fixed when the stream is opened, from the largest ratio that it will be asked for.
//
// For a real-time caller, such as an audio callback that pushes n frames and pulls up to n:
// while fewer than `latency` frames have been pushed it gets none; the callback that crosses
// that point gets the part of its n beyond it; every later one gets all n. Placing the frames
// pulled at the end of the callback's buffer, after silence for the ones missing, plays the
// converted stream delayed by exactly `latency` frames, without a gap. A push of up to
// SHIFT_STREAM_CHUNK_FRAMES frames is always taken whole once every ready frame has been
// pulled. Nothing is allocated and no system call is made after open_shift_stream: pushing,
// pulling, finishing and changing the ratio only copy and compute, on the calling thread and
// its stack (some 70 KiB of it in a pull).
//
// Memory: the converter's window of 819,456 bytes and a ring of (latency +
// SHIFT_STREAM_CHUNK_FRAMES) frames for the input pushed ahead of it, both allocated by
// open_shift_stream.
//
// 8-bit input: a caller converts each 8-bit sample b to (b - 128) x 256, streams those, and
// turns each 16-bit sample v pulled back into (v >> 8) + 128; that gives shift_pitch_memory's
// 8-bit output except where one output frame's reads lie further apart than a window half of
// 16-bit frames holds: 102,400 frames in stereo and 204,800 in mono, against twice as many of
// 8-bit frames, so that the two windows read other frames there. The reads spread over about
// (segment + crossfade frames) x (ratio - 1): with the command's 100 ms, in stereo from +48 at
// 44.1 kHz, +36 at 96 kHz and +24 at 192 kHz on, and in mono from +48 at 96 kHz on.
//
// Each stream is used by one thread at a time; any number of streams can run at once.
#pragma once

#include <cstdint>

#include "../wav/status.h"
#include "shift_pitch.h"

namespace plova {

// The longest latency that a stream may have, in frames (95 s at 44.1 kHz; the ring takes 16
// MiB of stereo): a larger ratio than it allows is refused with STATUS_BAD_SETTING. With
// segments and crossfades of 100 ms it allows up to +106 semitones at 44.1 kHz, +93 at 96 kHz
// and +81 at 192 kHz. Beyond, convert the input whole with shift_pitch_memory, whose look-ahead
// costs nothing.
constexpr std::int64_t SHIFT_STREAM_MAX_LATENCY = std::int64_t{1} << 22;

// The most frames that one stream takes (over three years at 44.1 kHz, 265 days at 192 kHz):
// the read positions then stay below 2^43, where their rounding is bounded well below a frame
// per segment, which keeps the latency short. Pushes past it are refused with
// STATUS_STREAM_ENDED; a longer stream is made of several.
constexpr std::int64_t SHIFT_STREAM_MAX_FRAMES = std::int64_t{1} << 42;

// Frames that a push takes beyond the latency before the caller must pull: the ring's room
// past the look-ahead.
constexpr std::int64_t SHIFT_STREAM_CHUNK_FRAMES = 16384;

// What a stream converts with, as shift_pitch_memory takes it (the defaults: the plova
// command's settings, at ratio 1). A mono stream shifts its one channel whatever the channel
// mode, and on a stereo one a mode other than 0 to 3 makes no frames, as in shift_pitch.
struct ShiftStreamSettings {
    std::int32_t sample_rate = 44100;
    std::int32_t channel_count = 2; // 1 or 2; a frame is channel_count samples
    double pitch_ratio = 1.0;       // input frames per output frame, finite and above 0
    double max_pitch_ratio = 0.0;   // the largest ratio that set_stream_ratio may set later,
                                    // which sizes the latency; 0: pitch_ratio
    std::int32_t segment_ms = SEGMENT_MS;
    std::int32_t crossfade_ms = CROSSFADE_MS;
    std::int32_t channel_mode = CHANNEL_MODE_SHIFT_BOTH;
};

// One stream, owned by its caller: a value-initialised ShiftStream is closed. Its state is
// allocated by open_shift_stream and freed by close_shift_stream; the functions below are its
// only users. A closed stream acts as an ended, empty one.
struct ShiftStreamState;
struct ShiftStream {
    ShiftStreamState* state = nullptr;
};

// Opens `stream` with `settings`. Returns STATUS_OK; STATUS_ALREADY_OPEN (the stream is open:
// it is left as it was); STATUS_BAD_FORMAT (a sample rate below 1, channels other than 1 or 2,
// as shift_pitch_memory refuses them); STATUS_BAD_SETTING (a ratio that is not finite and
// above 0, a max_pitch_ratio other than 0 that is below the ratio or not finite, or a latency
// over SHIFT_STREAM_MAX_LATENCY for them); or STATUS_NO_MEMORY. On any failure the stream stays
// closed and nothing is allocated.
int open_shift_stream(ShiftStream* stream, const ShiftStreamSettings& settings);

// The stream's latency in frames, fixed at its open (0 for a closed stream): how far the
// input pushed runs ahead of the output ready before the input ends.
std::int64_t stream_latency(const ShiftStream* stream);

// Appends up to `count` frames at `frames` (channel_count samples each, interleaved) to the
// input, taking as many as there is room for now: all of them when `count` is at most
// SHIFT_STREAM_CHUNK_FRAMES and every ready frame has been pulled; fewer, even none, when
// frames wait to be pulled first. `*taken` receives how many it took; the caller pulls and
// pushes the rest. Returns STATUS_OK; STATUS_STREAM_ENDED once the stream has been finished or
// closed, or holds SHIFT_STREAM_MAX_FRAMES frames; STATUS_BAD_SETTING for a negative count,
// or null frames with a count above 0. On a failure nothing is taken and `*taken` is untouched.
int push_stream_frames(ShiftStream* stream, const std::int16_t* frames, std::int64_t count,
                       std::int64_t* taken);

// The frames that a pull with room enough would give now: before finish_shift_stream, the
// frames pushed less the latency, less those pulled already; after it, every frame pushed and
// not pulled yet. 0 in a channel mode that makes no frames.
std::int64_t stream_frames_ready(const ShiftStream* stream);

// Computes the next frames that are ready, up to `capacity`, straight into `frames` (room for
// `capacity` frames of channel_count samples), and sets `*made` to how many. In a channel mode
// that makes no frames it goes through every ready frame and makes none. Returns STATUS_OK
// (also for a closed stream, which makes none), or STATUS_BAD_SETTING for a negative capacity
// or null frames with a capacity above 0, with `*made` and `frames` untouched.
int pull_stream_frames(ShiftStream* stream, std::int16_t* frames, std::int64_t capacity,
                       std::int64_t* made);

// Ends the input at the frames pushed so far: from then on pull gives the rest of the output,
// every frame that reads past the input reading silence there, as at the end of a file, so that
// the output has as many frames as the input. No further frames can be pushed. Returns
// STATUS_OK, also when the stream has ended already (nothing changes then).
int finish_shift_stream(ShiftStream* stream);

// Changes the ratio from the next segment start on: the first output frame at or after those
// pulled so far whose index is a multiple of the segment length (segment_ms x sample_rate /
// 1000 frames, at least one). At that segment start the older read position carries on from
// where the newer one has got to at the old ratio and the newer one starts again at the
// output's own time, as at every segment start; from there both move by the new ratio, so the
// crossfade goes from the old reading to the new one without a jump in position (no click).
// Up to that frame the output is that of the old ratio, and from it on that of a conversion at
// the new ratio started there in the old one's state; a later call before that frame replaces
// the change. The latency stays as it was. Returns STATUS_OK, or STATUS_BAD_SETTING for a
// ratio that is not finite and above 0 or that exceeds the stream's max_pitch_ratio, or for a
// closed stream; then nothing changes.
int set_stream_ratio(ShiftStream* stream, double pitch_ratio);

// set_stream_ratio(stream, pitch_ratio_for(key_shift)).
int set_stream_key(ShiftStream* stream, std::int32_t key_shift);

// Frees the stream's state; the stream is closed from then on (closing it again does nothing).
// Always returns STATUS_OK.
int close_shift_stream(ShiftStream* stream);

} // namespace plova
