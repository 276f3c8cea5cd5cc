// The output frame writer: creates a WAV file, clips and encodes frames into a block buffer of
// OUTPUT_BLOCK_BYTES, writes full blocks and rewrites the header at the end. One output is
// open at a time.
#pragma once

#include <cstdint>

#include "wav/status.h"

namespace plova {

constexpr std::int32_t OUTPUT_BLOCK_BYTES = 409600;
constexpr std::int32_t OUTPUT_ALLOC_BYTES = OUTPUT_BLOCK_BYTES + 256;

// Creates (or empties) `path` and writes a provisional header for the format and data size.
// Returns STATUS_OK, STATUS_NO_MEMORY (no file is created), STATUS_FILE_ERROR or
// STATUS_WRITE_ERROR; on failure nothing stays open.
int open_output_wav(const char* path, std::int32_t sample_rate, std::int32_t bits_per_sample,
                    std::int32_t channel_count, std::int64_t data_size);

// Clips both values to -32768..32767, encodes the frame in the file's format (a mono file
// stores their mean) and writes the block once it is full. Returns STATUS_OK, or
// STATUS_WRITE_ERROR when a block write comes up short; the writer has then already finished
// and closed the file, with a header that covers the whole frames written.
int write_output_frame(std::int32_t left, std::int32_t right);

// Writes `count` frames given as left, right pairs, exactly as that many write_output_frame
// calls would, choosing the encoding once. Stops at the first STATUS_WRITE_ERROR and returns
// it; the frames after the failed block are not stored.
int write_output_frames(const std::int32_t* left_right, std::int32_t count);

// Writes the buffered frames, rewrites the header with the size of the frames written, closes
// the file and frees the buffer. Returns STATUS_OK, or STATUS_WRITE_ERROR when the flush, the
// header rewrite or the close fails; everything is released either way.
int finish_output_wav();

} // namespace plova
