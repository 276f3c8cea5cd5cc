// The output frame writer: creates a WAV file, clips and encodes frames into a block buffer of
// OUTPUT_BLOCK_BYTES, writes full blocks and rewrites the header at the end. It can store the
// same bytes into memory instead, as a WAV file's data chunk without a header.
//
// Each open output is an OutputWriter that its caller owns; any number can be open at once,
// each used by one thread at a time. The functions without an OutputWriter argument work on
// one default writer of the library's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "status.h"

namespace plova {

constexpr std::int32_t OUTPUT_BLOCK_BYTES = 409600;
// The block buffer is allocated with 256 bytes past the block that are never filled, kept so
// that the buffer's size stays the one plova has always allocated.
constexpr std::int32_t OUTPUT_SPARE_BYTES = 256;
constexpr std::int32_t OUTPUT_ALLOC_BYTES = OUTPUT_BLOCK_BYTES + OUTPUT_SPARE_BYTES;

// One output: its file, its block buffer and what has been written. A value-initialised
// OutputWriter is closed. The fields belong to the functions below.
struct OutputWriter {
    std::FILE* file = nullptr;      // the output file; null for memory
    std::uint8_t* memory = nullptr; // where frames go in memory; null for a file
    std::int64_t memory_frames = 0; // the frames that fit there
    std::uint8_t* block = nullptr;
    std::int32_t sample_rate = 0;
    std::int32_t bits_per_sample = 0;
    std::int32_t channel_count = 0;
    std::int64_t data_size = 0; // what the provisional header claims
    std::int32_t buffered_frames = 0;
    std::int64_t frames_written = 0;
    std::int32_t bytes_per_frame = 0;       // 0 for a format the writer cannot encode
    const std::atomic<int>* stop = nullptr; // null, or the converter's stop flag
};

// Creates (or empties) `path` and writes a provisional header for the format and the whole
// frames of `data_size` (a partial frame at its end is left out, as it will be from the
// data). Returns STATUS_OK, STATUS_ALREADY_OPEN (the writer is open: it is left as it was,
// and no file is touched), STATUS_NO_MEMORY (no file is created), STATUS_FILE_ERROR or
// STATUS_WRITE_ERROR (the header did not go out whole: the file is left empty); on any other
// failure nothing stays open.
int open_output_wav(OutputWriter* output, const char* path, std::int32_t sample_rate,
                    std::int32_t bits_per_sample, std::int32_t channel_count,
                    std::int64_t data_size);
int open_output_wav(const char* path, std::int32_t sample_rate, std::int32_t bits_per_sample,
                    std::int32_t channel_count, std::int64_t data_size);

// Opens `output` on memory: the frames written go to `samples`, which has room for
// `capacity_frames` frames, exactly as a file of this format would hold them after its header
// (8-bit unsigned or 16-bit little-endian signed samples, channels interleaved), and nothing
// else is written there. The functions below treat it as a file on a disk of that size: a
// block that does not fit is a short write, STATUS_WRITE_ERROR, with the frames that fit
// stored. Returns STATUS_OK, STATUS_ALREADY_OPEN (left as it was), STATUS_BAD_FORMAT (bits
// other than 8 or 16, channels other than 1 or 2, a negative capacity, or null samples for a
// capacity) or STATUS_NO_MEMORY; on failure nothing is written and nothing stays open.
int open_output_memory(OutputWriter* output, std::uint8_t* samples, std::int64_t capacity_frames,
                       std::int32_t sample_rate, std::int32_t bits_per_sample,
                       std::int32_t channel_count);

// Clips both values to -32768..32767, encodes the frame in the file's format (a mono file
// stores their mean) and writes the block once it is full. Returns STATUS_OK, or
// STATUS_WRITE_ERROR when a block write comes up short; the writer has then already finished
// and closed the file, as finish_output_wav does.
int write_output_frame(OutputWriter* output, std::int32_t left, std::int32_t right);
int write_output_frame(std::int32_t left, std::int32_t right);

// Writes `count` frames given as left, right pairs, exactly as that many write_output_frame
// calls would, choosing the encoding once. Stops at the first STATUS_WRITE_ERROR and returns
// it; the frames after the failed block are not stored.
int write_output_frames(OutputWriter* output, const std::int32_t* left_right, std::int32_t count);
int write_output_frames(const std::int32_t* left_right, std::int32_t count);

// Writes the buffered frames, rewrites the header with the size of the frames written, closes
// the file and frees the buffer (in memory: stores the buffered frames and frees the buffer).
// Returns STATUS_OK, or STATUS_WRITE_ERROR when the flush, the
// header rewrite or the close fails; everything is released either way. A closed writer gives
// STATUS_OK. After a write cut short the file is cut back to the header and the whole frames
// written, which the header covers. When the header cannot be rewritten (the file can no
// longer be positioned or written), a file whose frames are all that the provisional header
// claims keeps it, and any other is emptied. Only a file that cannot even be cut (a pipe) keeps
// what it holds: the provisional header over the frames that reached it, or, after a write cut
// short inside a frame, the header and whole frames followed by the bytes of that frame.
int finish_output_wav(OutputWriter* output);
int finish_output_wav();

} // namespace plova
