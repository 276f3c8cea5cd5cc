// The input window from the inside, for the converter's fast path and its worker threads: the
// frames held in memory, their decoding and a jump forward without reading. Not installed.
#pragma once

#include <cstdint>

#include "platform/check.h"
#include "wav/wav_header.h"
#include "wav/wav_input.h"

namespace plova {

// Frames beyond the end of the window buffer that repeat its first frames, so that four
// frames in a row can be read across the point where the buffer wraps round.
constexpr std::int32_t WINDOW_MIRROR_BYTES = 16;

// The frames that a window holds, for callers that read many frames without a call each.
// Frame `index`, first_index <= index < end_index, lies in slot s = first_slot + (index -
// first_index), less slot_count when that reaches slot_count; slot s begins at byte
// s x bytes per frame of `frames`, in the file's own sample format, and decode_input_frame
// gives exactly what read_input_frame would. The WINDOW_MIRROR_BYTES after slot_count slots
// repeat the buffer's first bytes. The view holds until a read_input_frame call that loads (an
// index at or past end_index), input_window_hold or close_input_wav. An empty range means:
// ask read_input_frame for every frame.
struct InputWindowView {
    const std::uint8_t* frames;
    std::int64_t first_index;
    std::int64_t end_index;
    std::int64_t first_slot;
    std::int64_t slot_count;
    std::int32_t bits_per_sample;
    std::int32_t channel_count;
};

void input_window_view(const InputWindow* input, InputWindowView* view);

// Opens `path` as open_input_wav does, or, when `source` (which may be null) is a window on
// frames in memory, a second window on those frames as open_input_memory does; but loads no
// frames: the window holds nothing that may be read until input_window_hold. For a worker that
// reads only where it holds. same_input_file tells whether `path` still names the source's file.
int open_input_for_hold(InputWindow* input, const InputWindow* source, const char* path);

// True when both windows are open on the same data: the same file (platform::FileId), or the
// same frames in memory, in the same format.
bool same_input_file(const InputWindow* a, const InputWindow* b);

// The window that the functions without an InputWindow argument use.
InputWindow* default_input_window();

// Sets the window as if it had just read its way to frame `last`, but reads only the frames
// [first, last), first < last <= first + 2 window halves, 0 < last: frames from `first` on
// read as they would have after reading the whole way there (later ones load as usual), except
// that frames before 0 read as silence, as they do before the first load; frames before
// `first` must not be asked for afterwards. Returns STATUS_OK, or STATUS_FILE_ERROR when the
// read comes up short, as a load of read_input_frame would (the window has then failed).
int input_window_hold(InputWindow* input, std::int64_t first, std::int64_t last);

// A stream's window holds 16-bit frames; its staging ring at most MAX_STAGED_FRAMES of them
// (far more than any latency: a bound that keeps its size in bytes an integer).
constexpr std::int32_t STREAM_BITS_PER_SAMPLE = 16;
constexpr std::int64_t MAX_STAGED_FRAMES = std::int64_t{1} << 40;

// A stream's window, for the stream converter: a window of 16-bit frames that come by push,
// in order, instead of from a file or memory. It reads as a window on memory holding the
// frames pushed so far, but for two things until end_input_stream: no frame from pushed_frames
// on may be read (a checked invariant), and the data has no known end (no load ends it in
// silence). A load takes what has been pushed of its half out of the staging ring, of
// `staged_frames` frames, and leaves the rest of the half silent for pushes to fill. Returns
// STATUS_OK, STATUS_ALREADY_OPEN (the window is open: it is left as it was), STATUS_BAD_FORMAT
// (a sample rate below 1, channels other than 1 or 2, or a ring of fewer than 1 or more than
// MAX_STAGED_FRAMES frames) or STATUS_NO_MEMORY; on any failure nothing new stays open.
// close_input_wav closes it.
int open_input_stream(InputWindow* input, std::int32_t sample_rate, std::int32_t channel_count,
                      std::int64_t staged_frames);

// How many frames a push can take now: those up to the end of the newest half, which go into
// the window, and as many past it as the staging ring has room for. 0 once the stream ended.
std::int64_t input_stream_room(const InputWindow* input);

// Appends `count` frames, 16-bit little-endian samples with channels interleaved, to a stream
// that has not ended; at most input_stream_room of them.
void push_input_frames(InputWindow* input, const std::uint8_t* frames, std::int64_t count);

// Ends a stream's data at the frames pushed: from then on the window reads exactly as a window
// on memory holding those frames would, having read the same indexes. Ending it again does
// nothing.
void end_input_stream(InputWindow* input);

// For tests, a seam where reads fail: sees each read of sample data before it is made, with
// the data byte it starts at and the bytes it asks for, and returns how many of them the read
// may give; fewer make it come up short there, as a read error would.
using InputReadHook = std::int64_t (*)(std::int64_t data_byte, std::int64_t bytes);

// Sets the hook for every window of the process (null, the default: none).
void set_input_read_hook(InputReadHook hook);

// The frame at `p`, in the window's sample format, on the 16-bit scale; a mono frame gives its
// value twice.
inline void decode_input_frame(const std::uint8_t* p, std::int32_t bits_per_sample,
                               std::int32_t channel_count, std::int32_t* left,
                               std::int32_t* right) {
    if (bits_per_sample == 16) {
        *left = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
        *right = channel_count == 2
                     ? static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2] | p[3] << 8))
                     : *left;
    } else {
        *left = (p[0] - 128) * 256;
        *right = channel_count == 2 ? (p[1] - 128) * 256 : *left;
    }
}

// The frame in slot `slot` of the view (slot_count + 2 at most, through the mirror).
inline void decode_view_frame(const InputWindowView& view, std::int64_t slot, std::int32_t* left,
                              std::int32_t* right) {
    const std::int64_t frame_bytes = bytes_per_frame(view.bits_per_sample, view.channel_count);
    PLOVA_CHECK(slot >= 0 &&
                (slot + 1) * frame_bytes <= view.slot_count * frame_bytes + WINDOW_MIRROR_BYTES);
    decode_input_frame(view.frames + slot * frame_bytes, view.bits_per_sample, view.channel_count,
                       left, right);
}

} // namespace plova
