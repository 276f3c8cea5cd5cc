// The output writer from the inside, for the converter's worker threads: frames encoded away
// from the writer, then stored by it in file order. Not installed.
#pragma once

#include <cstdint>

#include "wav/wav_output.h"

namespace plova {

// Clips and encodes `count` frames given as left, right pairs into `bytes`, as the writer
// stores them for this format (8 or 16 bits, 1 or 2 channels).
void encode_output_frames(std::int32_t bits_per_sample, std::int32_t channel_count,
                          const std::int32_t* left_right, std::int32_t count, std::uint8_t* bytes);

// Stores `count` frames encoded by encode_output_frames for the writer's format, exactly as
// write_output_frames would have stored the frames they came from.
int write_output_encoded(OutputWriter* output, const std::uint8_t* bytes, std::int64_t count);

} // namespace plova
