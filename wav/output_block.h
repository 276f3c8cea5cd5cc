// The output writer from the inside, for the converter's worker threads: frames encoded away
// from the writer, then stored by it in file order. Not installed.
#pragma once

#include <cstdint>

#include "wav/wav_output.h"

namespace plova {

// The range that every computed value is clipped to as it is encoded: frames are computed on
// the 16-bit scale whatever the file's sample size (an 8-bit sample is the top byte of it), and
// interpolation may overshoot it.
constexpr std::int32_t OUTPUT_SAMPLE_MIN = -32768;
constexpr std::int32_t OUTPUT_SAMPLE_MAX = 32767;

// Clips and encodes `count` frames given as left, right pairs into `bytes`, as the writer
// stores them for this format (8 or 16 bits, 1 or 2 channels).
void encode_output_frames(std::int32_t bits_per_sample, std::int32_t channel_count,
                          const std::int32_t* left_right, std::int32_t count, std::uint8_t* bytes);

// Stores `count` frames encoded by encode_output_frames for the writer's format, exactly as
// write_output_frames would have stored the frames they came from.
int write_output_encoded(OutputWriter* output, const std::uint8_t* bytes, std::int64_t count);

// Where the writer's next frames go in its block, encoded as encode_output_frames does, with
// how many fit before the block is full in `room` (at least one); null when the writer stores
// nothing (closed, or a format it cannot encode).
std::uint8_t* output_block_room(OutputWriter* output, std::int32_t* room);

// Takes `count` frames (at most the room) that the caller encoded at output_block_room's place
// as stored, and writes the block once it is full. Returns what write_output_frames would.
int output_block_commit(OutputWriter* output, std::int32_t count);

} // namespace plova
