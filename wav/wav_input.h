// The input frame window: opens a PCM WAV file, or PCM frames in memory, and hands out frames
// by index while streaming the sample data through two halves of WINDOW_HALF_BYTES bytes.
//
// Each open input is an InputWindow that its caller owns; any number can be open at once, each
// used by one thread at a time. The functions without an InputWindow argument work on one
// default window of the library's own.
#pragma once

#include <cstdint>
#include <cstdio>

#include "status.h"

namespace plova {

constexpr std::int32_t WINDOW_HALF_BYTES = 409600;
// The window buffer is allocated with 256 bytes past its two halves: the first
// WINDOW_MIRROR_BYTES of them repeat the buffer's first frames, the rest is a margin that
// nothing reads, kept so that the buffer's size stays the one plova has always allocated.
constexpr std::int32_t WINDOW_SPARE_BYTES = 256;
constexpr std::int32_t WINDOW_ALLOC_BYTES = 2 * WINDOW_HALF_BYTES + WINDOW_SPARE_BYTES;

// One input: its file, its window buffer and where the window stands in the data. A
// value-initialised InputWindow is closed. The fields belong to the functions below.
struct InputWindow {
    std::FILE* file = nullptr;            // the input file; null for frames in memory
    const std::uint8_t* memory = nullptr; // the frames in memory; null for a file
    std::uint8_t* window = nullptr;
    std::int32_t sample_rate = 0;
    std::int32_t bits_per_sample = 0;
    std::int32_t channel_count = 0;
    std::int64_t data_size = 0;
    std::int64_t refill_count = 0;
    std::int64_t next_refill_index = 0;
    std::int32_t bytes_per_frame = 0;
    std::int64_t frames_per_half = 0;
    std::int64_t data_offset = 0; // file offset of the first sample
    std::int64_t data_bytes = 0;  // whole-frame data bytes in the file
    std::int64_t bytes_left = 0;  // whole-frame data bytes not yet loaded
    bool silent = true;           // every frame reads (0, 0): closed, or drained past the data
    bool failed = false;          // a read of the data came up short: every frame fails
    // A stream's frames come by push (wav/input_view.h) instead of from a file or memory.
    std::uint8_t* staged = nullptr; // pushed frames past the loaded halves, a ring; null if none
    std::int64_t staged_frames = 0; // the ring's size in frames
    std::int64_t pushed_frames = 0; // frames pushed so far
    bool open_ended = false;        // a stream that may still get frames: its end is unknown
};

// Opens `path`, reads its header in tries of 56, 112, ... 1,064 bytes, accepts 8- or 16-bit
// integer PCM with 1 or 2 channels and loads the first half of the window (a load that comes
// up short is STATUS_FILE_ERROR). `data_size`
// receives the usable size of the data chunk: its declared size, cut to what the file really
// holds. Returns STATUS_OK, STATUS_ALREADY_OPEN (the window is open: it is left as it was),
// STATUS_NO_MEMORY, STATUS_FILE_ERROR or STATUS_BAD_FORMAT (also for A-law and mu-law data);
// on any failure the out-parameters are untouched and nothing new stays open.
int open_input_wav(InputWindow* input, const char* path, std::int32_t* sample_rate,
                   std::int32_t* bits_per_sample, std::int32_t* channel_count,
                   std::int64_t* data_size);
int open_input_wav(const char* path, std::int32_t* sample_rate, std::int32_t* bits_per_sample,
                   std::int32_t* channel_count, std::int64_t* data_size);

// Reads and checks the header of `path` as open_input_wav does (the same tries and refusals)
// and gives the format and usable data size that it would give, without loading frames or
// keeping anything open: the cheap look at an input that a caller needs before deciding to
// convert it. Returns STATUS_OK, STATUS_NO_MEMORY, STATUS_FILE_ERROR or STATUS_BAD_FORMAT; on
// any failure the out-parameters are untouched.
int probe_input_wav(const char* path, std::int32_t* sample_rate, std::int32_t* bits_per_sample,
                    std::int32_t* channel_count, std::int64_t* data_size);

// Opens `input` on `frame_count` frames in memory at `samples`, laid out as a WAV file's data
// chunk: 8-bit unsigned or 16-bit little-endian signed samples, channels interleaved. From
// then on the window reads them as it reads a file's sample data, so that every function
// below, and a conversion, gives what it gives for a file that holds these frames. The memory
// is only read; it must stay valid and unchanged until close_input_wav. Returns STATUS_OK,
// STATUS_ALREADY_OPEN (the window is open: it is left as it was), STATUS_BAD_FORMAT (bits
// other than 8 or 16, channels other than 1 or 2, a sample rate below 1, a negative frame
// count, or null samples for frames) or STATUS_NO_MEMORY; on any failure nothing new stays
// open.
int open_input_memory(InputWindow* input, const std::uint8_t* samples, std::int64_t frame_count,
                      std::int32_t sample_rate, std::int32_t bits_per_sample,
                      std::int32_t channel_count);

// Gives the frame at `index` on the 16-bit scale (a mono frame gives its value twice). Indexes
// past the held window load further halves, moving only forward through the file; indexes
// before it read the oldest frame held; frames past the data chunk read as silence. Returns
// STATUS_OK, or STATUS_FILE_ERROR with a silent frame once a load has come up short (a read
// error, or a file that now ends before the data it held at open time): from then on every
// call fails. With no input open every frame is silence.
int read_input_frame(InputWindow* input, std::int64_t index, std::int32_t* left,
                     std::int32_t* right);
int read_input_frame(std::int64_t index, std::int32_t* left, std::int32_t* right);

// Closes the input file (if it has one) and frees the window; a closed window stays closed. Always
// returns STATUS_OK.
int close_input_wav(InputWindow* input);
int close_input_wav();

// True when opening `path` for writing may change the open input file or hide it, which a
// conversion then refuses: `path` names the same file (the same device and inode, or volume
// serial and file index on Windows; links followed), or, on Linux, the two are the same name
// in an overlay file system's merged view and in one of the folders it is made of (either way
// round, as the mount table tells), or, with an overlay on either side, a regular file of the
// same size and modification time (what an overlay shows under another name, or from folders
// this process cannot see, keeps both). Where it cannot tell, true. False for frames in
// memory.
bool input_wav_is_file(const InputWindow* input, const char* path);
bool input_wav_is_file(const char* path);

// input_wav_is_file for an input given by its path, opened only to be looked at (it need not
// be a WAV file): whether writing `output_path` may change or hide the file `input_path`.
// False when the input cannot be opened.
bool may_name_input_file(const char* input_path, const char* output_path);

} // namespace plova
