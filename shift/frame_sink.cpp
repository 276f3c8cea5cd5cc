#include "shift/frame_sink.h"

#include <cstdint>
#include <cstring>

#include "wav/output_block.h"
#include "wav/wav_header.h"

namespace plova {

int FrameSink::add_encoded(const std::uint8_t* bytes, std::int32_t count) {
    const int status = flush();
    if (status != STATUS_OK) return status;
    if (writer_ != nullptr) return write_output_encoded(writer_, bytes, count);
    const std::int32_t frame_bytes = bytes_per_frame(bits_, channels_);
    std::memcpy(bytes_ + encoded_ * frame_bytes, bytes,
                static_cast<std::size_t>(count) * frame_bytes);
    encoded_ += count;
    return STATUS_OK;
}

std::uint8_t* FrameSink::place(std::int32_t* room) {
    if (count_ > 0) return nullptr;
    if (writer_ != nullptr) return output_block_room(writer_, room);
    // A chunk buffer holds the whole stretch that the caller makes.
    *room = INT32_MAX;
    return bytes_ + encoded_ * bytes_per_frame(bits_, channels_);
}

int FrameSink::commit(std::int32_t count) {
    if (writer_ != nullptr) return output_block_commit(writer_, count);
    encoded_ += count;
    return STATUS_OK;
}

int FrameSink::flush() {
    const std::int32_t n = count_;
    count_ = 0;
    return n > 0 ? deliver(pairs_, n) : STATUS_OK;
}

int FrameSink::deliver(const std::int32_t* pairs, std::int32_t count) {
    if (writer_ != nullptr) return write_output_frames(writer_, pairs, count);
    encode_output_frames(bits_, channels_, pairs, count,
                         bytes_ + encoded_ * bytes_per_frame(bits_, channels_));
    encoded_ += count;
    return STATUS_OK;
}

} // namespace plova
