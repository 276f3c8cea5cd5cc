// Output frames on their way to the file, handed over in batches: to the writer, or encoded
// into a worker's chunk buffer that the writer stores later. Not installed.
#pragma once

#include <cstdint>

#include "wav/wav_output.h"

namespace plova {

class FrameSink {
  public:
    // Frames go to `writer` as they come.
    explicit FrameSink(OutputWriter* writer) : writer_(writer) {}
    // Frames are encoded for the given format into `bytes`, one after the other.
    FrameSink(std::uint8_t* bytes, std::int32_t bits_per_sample, std::int32_t channel_count)
        : bytes_(bytes), bits_(bits_per_sample), channels_(channel_count) {}

    // Adds one frame; returns the writer's status when the batch goes out.
    int add(std::int32_t left, std::int32_t right) {
        pairs_[2 * count_] = left;
        pairs_[2 * count_ + 1] = right;
        return ++count_ == BATCH_FRAMES ? flush() : STATUS_OK;
    }

    // Hands over what is batched, then `count` frames encoded by encode_output_frames.
    int add_encoded(const std::uint8_t* bytes, std::int32_t count);

    // Where the next frames can be encoded in place, with how many fit there in `room` (at
    // least one); null while frames are batched or when the writer stores nothing: then they go
    // through add_encoded. commit(count) then takes `count` frames (at most the room) encoded
    // there, and returns the writer's status.
    std::uint8_t* place(std::int32_t* room);
    int commit(std::int32_t count);

    // Hands over what is batched. Returns the writer's status.
    int flush();

    // Frames encoded into the buffer so far.
    std::int64_t encoded_frames() const { return encoded_; }

  private:
    // Frames gathered before one call to the writer: enough that the call's cost vanishes,
    // few enough that the batch (8 KiB) stays in the first-level cache.
    static constexpr std::int32_t BATCH_FRAMES = 1024;

    int deliver(const std::int32_t* pairs, std::int32_t count);

    OutputWriter* writer_ = nullptr;
    std::uint8_t* bytes_ = nullptr;
    std::int32_t bits_ = 0, channels_ = 0;
    std::int64_t encoded_ = 0;
    std::int32_t pairs_[2 * BATCH_FRAMES];
    std::int32_t count_ = 0;
};

} // namespace plova
