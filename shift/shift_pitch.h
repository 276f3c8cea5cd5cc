// The crossfading pitch shifter: rewrites a WAV file, or PCM frames in memory, at another
// pitch with the same length.
#pragma once

#include <atomic>
#include <cstdint>

#include "../wav/status.h"

namespace plova {

// Which output channels carry the shifted signal; other values write no frames at all.
constexpr std::int32_t CHANNEL_MODE_SHIFT_BOTH = 0;
constexpr std::int32_t CHANNEL_MODE_SHIFT_LEFT = 1;  // right keeps the unshifted input
constexpr std::int32_t CHANNEL_MODE_SHIFT_RIGHT = 2; // left keeps the unshifted input
constexpr std::int32_t CHANNEL_MODE_SHIFT_BOTH_TOO = 3;

// The segment and crossfade lengths that the plova command converts with: a caller that must
// give the command's bytes (the page, the Python package) passes these, with both channels
// shifted.
constexpr std::int32_t SEGMENT_MS = 100;
constexpr std::int32_t CROSSFADE_MS = 100;

// The semitone factors that pitch_ratio_for multiplies by. Up: the double nearest to 2^(1/12).
// Down: the reciprocal of the up factor rounded to a 64-bit significand, 4352851970946926261 x
// 2^-62 (0.9438743126816934563), more than a double holds, so given by its significand and
// exponent. It is not the double nearest to 2^(-1/12).
constexpr double SEMITONE_UP_FACTOR = 1.0594630943592953;
constexpr std::uint64_t SEMITONE_DOWN_SIGNIFICAND = 0x3c686fce202686b5u;
constexpr std::int32_t SEMITONE_DOWN_EXPONENT = -62;

// The pitch ratio of a key shift in semitones: 1.0 multiplied |key_shift| times by the
// semitone factor (up for positive shifts, down for negative ones), each product formed with
// a 64-bit significand and rounded to a double. It differs from 2^(key_shift/12) in the last
// digits: 2.000000000000001 for 12, 0.49999999999999967 for -12. Shifts far beyond the
// audible end in bounded time, at infinity or at the smallest ratio that multiplying still
// reaches.
double pitch_ratio_for(std::int32_t key_shift);

// Reads `input_path` and writes `output_path` in the same format with the same frame count,
// pitch changed by `pitch_ratio` (input frames per output frame). The output is cut into
// segments of `segment_ms`; each starts with a raised-cosine crossfade of `crossfade_ms` from
// the read position carried over to one reset to the output's own time. Returns STATUS_OK, or
// the status of the step that failed: STATUS_FILE_ERROR (also when the output names the input
// file, and when the input fails to read or is cut short during the run), STATUS_NO_MEMORY,
// STATUS_BAD_FORMAT or STATUS_WRITE_ERROR. A run that fails after the output was created
// closes it with a header that covers the whole frames it holds. Nothing stays open.
int shift_pitch(const char* input_path, const char* output_path, double pitch_ratio,
                std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode);

// shift_pitch on up to `threads` threads (0: as many as this process may run on), with the
// same output byte for byte and the same statuses. It stays on the calling thread for a file
// too short to share out, and for settings whose reads jump too far for it (a ratio far from
// 1, or very long segments).
int shift_pitch_threads(const char* input_path, const char* output_path, double pitch_ratio,
                        std::int32_t segment_ms, std::int32_t crossfade_ms,
                        std::int32_t channel_mode, std::int32_t threads);

// How a conversion runs, beside what it computes.
struct ShiftControl {
    // Threads to share the conversion among: 0 for as many as this process may run on. The
    // bytes are those of one thread, as for shift_pitch_threads.
    std::int32_t threads = 1;
    // When not null, read between frames, from any thread: once it holds anything but 0 the
    // conversion stores no further frames, closes its output and returns STATUS_STOPPED. The
    // caller owns it and may set it from another thread or a signal handler.
    const std::atomic<int>* stop = nullptr;
};

// shift_pitch_threads with a stop flag: the same bytes and statuses, and STATUS_STOPPED when
// stopped, after which the output file holds the frames made until then (the first frames of
// the whole output), its header covering them.
int shift_pitch_file(const char* input_path, const char* output_path, double pitch_ratio,
                     std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode,
                     const ShiftControl& control);

// The same conversion in memory: reads `frame_count` frames at `input` and writes as many at
// `output`, both laid out as a WAV file's data chunk of the given format (8-bit unsigned or
// 16-bit little-endian signed samples, 1 or 2 channels interleaved; open_input_memory). The
// frames written are byte for byte the data chunk that shift_pitch writes for a file holding
// the input frames in this format, by the same converter, on as many threads. `output` must
// have room for `frame_count` frames and must not overlap `input`. Returns STATUS_OK,
// STATUS_BAD_FORMAT (a format that open_input_memory refuses), STATUS_NO_MEMORY or
// STATUS_STOPPED; on a failure the output holds the frames made until then at its start, or
// none, and its other bytes are untouched.
int shift_pitch_memory(const std::uint8_t* input, std::uint8_t* output, std::int64_t frame_count,
                       std::int32_t sample_rate, std::int32_t bits_per_sample,
                       std::int32_t channel_count, double pitch_ratio, std::int32_t segment_ms,
                       std::int32_t crossfade_ms, std::int32_t channel_mode,
                       const ShiftControl& control);

// Concurrency: conversions are independent, so any number may run at once on different
// threads, each with its own input and output; the functions above keep no state
// between calls. A conversion never touches the default input window and output writer of
// wav_input.h and wav_output.h.

} // namespace plova
