// The input frame window: opens a PCM WAV file and hands out frames by index while streaming
// the sample data through two halves of WINDOW_HALF_BYTES bytes. One input is open at a time.
#pragma once

#include <cstdint>

#include "wav/status.h"

namespace plova {

constexpr std::int32_t WINDOW_HALF_BYTES = 409600;
constexpr std::int32_t WINDOW_ALLOC_BYTES = 819456;

// Opens `path`, reads its header in tries of 56, 112, ... 1,064 bytes, accepts 8- or 16-bit
// PCM with 1 or 2 channels and loads the first half of the window. `data_size` receives the
// usable size of the data chunk: its declared size, cut to what the file really holds.
// Returns STATUS_OK, STATUS_NO_MEMORY, STATUS_FILE_ERROR or STATUS_BAD_FORMAT; on failure the
// out-parameters are untouched and nothing stays open.
int open_input_wav(const char* path, std::int32_t* sample_rate, std::int32_t* bits_per_sample,
                   std::int32_t* channel_count, std::int64_t* data_size);

// Gives the frame at `index` on the 16-bit scale (a mono frame gives its value twice). Indexes
// past the held window load further halves, moving only forward through the file; indexes
// before it read the oldest frame held; frames past the data chunk read as silence. Always
// returns STATUS_OK. With no input open every frame is silence.
int read_input_frame(std::int64_t index, std::int32_t* left, std::int32_t* right);

// Closes the input file and frees the window. Always returns STATUS_OK.
int close_input_wav();

// True when `path` names the open input file (same device and inode, links followed).
bool input_wav_is_file(const char* path);

} // namespace plova
