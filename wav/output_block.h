// The output writer from the inside, for the converter's worker threads: frames encoded away
// from the writer, then stored by it in file order. Not installed.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "wav/wav_output.h"

namespace plova {

// The range that every computed value is clipped to as it is encoded: frames are computed on
// the 16-bit scale whatever the file's sample size (an 8-bit sample is the top byte of it), and
// interpolation may overshoot it.
constexpr std::int32_t OUTPUT_SAMPLE_MIN = -32768;
constexpr std::int32_t OUTPUT_SAMPLE_MAX = 32767;

// open_output_wav for a conversion that may be asked to stop, by the flag `stop` (when not null)
// raised as `stop_by` says (platform::StopBy): an open that waits for a FIFO's reader fails,
// and a write of frames or of the provisional header that waits on a pipe or a FIFO whose
// reader does not read stops there, once the flag holds anything but 0; the writer then goes
// on as after any write cut short. The final header is still written, where it can be.
int open_output_wav_with_stop(OutputWriter* output, const char* path, std::int32_t sample_rate,
                              std::int32_t bits_per_sample, std::int32_t channel_count,
                              std::int64_t data_size, const std::atomic<int>* stop,
                              platform::StopBy stop_by);

// True when the open output is a pipe, a FIFO, a socket or a terminal, whose writes can wait
// for as long as its reader does not read.
bool output_waits_for_reader(const OutputWriter* output);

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

// The tests' seam in the writers' file operations, process-wide like the input's read hook:
// before each write of `bytes` bytes at byte `at` of an output, before each move to its start
// (at 0) and before each cut to `at` bytes, the hook says how much of the call may happen: the
// bytes the file takes (fewer make the write come up short there, as a full disk does), or 1
// or 0 for a move or a cut (0 makes it fail). Null, as it starts: no faults.
enum class OutputCall { WRITE, SEEK, CUT };
using OutputFaultHook = std::int64_t (*)(OutputCall call, std::int64_t at, std::int64_t bytes);
void set_output_fault_hook(OutputFaultHook hook);

} // namespace plova
