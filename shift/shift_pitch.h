// The crossfading pitch shifter: rewrites a WAV file at another pitch with the same length.
#pragma once

#include <cstdint>

#include "wav/status.h"

namespace plova {

// Which output channels carry the shifted signal; other values write no frames at all.
constexpr std::int32_t CHANNEL_MODE_SHIFT_BOTH = 0;
constexpr std::int32_t CHANNEL_MODE_SHIFT_LEFT = 1;  // right keeps the unshifted input
constexpr std::int32_t CHANNEL_MODE_SHIFT_RIGHT = 2; // left keeps the unshifted input
constexpr std::int32_t CHANNEL_MODE_SHIFT_BOTH_TOO = 3;

// Reads `input_path` and writes `output_path` in the same format with the same frame count,
// pitch changed by `pitch_ratio` (input frames per output frame). The output is cut into
// segments of `segment_ms`; each starts with a raised-cosine crossfade of `crossfade_ms` from
// the read position carried over to one reset to the output's own time. Returns STATUS_OK, or
// the status of the step that failed: STATUS_FILE_ERROR (also when the output names the input
// file), STATUS_NO_MEMORY, STATUS_BAD_FORMAT or STATUS_WRITE_ERROR. Nothing stays open.
int shift_pitch(const char* input_path, const char* output_path, double pitch_ratio,
                std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode);

} // namespace plova
