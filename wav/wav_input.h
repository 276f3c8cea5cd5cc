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

// The frames that the window holds, for callers that read many frames without a call each.
// Frame `index`, first_index <= index < end_index, lies in slot s = first_slot + (index -
// first_index), less slot_count when that reaches slot_count; slot s begins at byte
// s x bytes per frame of `frames`, in the file's own sample format, and decode_input_frame
// gives exactly what read_input_frame would. The view holds until a read_input_frame call
// that loads (an index at or past end_index) or close_input_wav. An empty range means: ask
// read_input_frame for every frame.
struct InputWindowView {
    const std::uint8_t* frames;
    std::int64_t first_index;
    std::int64_t end_index;
    std::int64_t first_slot;
    std::int64_t slot_count;
};

void input_window_view(InputWindowView* view);

// One frame in the window's format on the 16-bit scale; a mono frame gives its value twice.
template <std::int32_t BITS, std::int32_t CHANNELS>
inline void decode_input_frame(const std::uint8_t* p, std::int32_t* left, std::int32_t* right) {
    static_assert((BITS == 8 || BITS == 16) && (CHANNELS == 1 || CHANNELS == 2));
    if constexpr (BITS == 16) {
        *left = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
        *right = CHANNELS == 2
                     ? static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2] | p[3] << 8))
                     : *left;
    } else {
        *left = (p[0] - 128) * 256;
        *right = CHANNELS == 2 ? (p[1] - 128) * 256 : *left;
    }
}

} // namespace plova
