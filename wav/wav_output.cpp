#include "wav/wav_output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/check.h"
#include "platform/platform.h"
#include "wav/output_block.h"
#include "wav/wav_header.h"

namespace plova {

namespace {

OutputWriter default_output;

std::int32_t clip16(std::int32_t v) {
    return v > OUTPUT_SAMPLE_MAX   ? OUTPUT_SAMPLE_MAX
           : v < OUTPUT_SAMPLE_MIN ? OUTPUT_SAMPLE_MIN
                                   : v;
}

std::uint8_t to_8bit(std::int32_t v) {
    return static_cast<std::uint8_t>((v >> 8) + 128);
}

bool is_open(const OutputWriter* out) {
    return out->block != nullptr;
}

std::atomic<OutputFaultHook> fault_hook{nullptr};

// How much of a call the tests' hook lets happen: all of it when there is none.
std::int64_t allowed(OutputCall call, std::int64_t at, std::int64_t bytes) {
    const OutputFaultHook hook = fault_hook.load();
    return hook != nullptr ? std::clamp(hook(call, at, bytes), std::int64_t{0}, bytes) : bytes;
}

// Writes `bytes` bytes from `from` at byte `at`, where the file stands; returns how many went.
std::int64_t put(OutputWriter* out, std::int64_t at, const std::uint8_t* from, std::int64_t bytes,
                 const std::atomic<int>* stop) {
    return platform::write_file(out->file, from, allowed(OutputCall::WRITE, at, bytes), stop);
}

bool cut(OutputWriter* out, std::int64_t size) {
    return allowed(OutputCall::CUT, size, 1) == 1 && platform::truncate_open_file(out->file, size);
}

// Writes `bytes` bytes from `from` and counts the whole frames that reached the file. After a
// short write the file is cut back to the header and those frames: a partial frame left at
// the end would disagree with the final header. In memory, what fits is stored, in whole
// frames, and the rest is a short write.
bool write_bytes(OutputWriter* out, const std::uint8_t* from, std::int32_t bytes) {
    std::int64_t written = 0;
    if (out->memory != nullptr) {
        const std::int64_t room = (out->memory_frames - out->frames_written) * out->bytes_per_frame;
        written = bytes < room ? bytes : room;
        std::memcpy(out->memory + out->frames_written * out->bytes_per_frame, from,
                    static_cast<std::size_t>(written));
    } else {
        const std::int64_t at = WAV_HEADER_BYTES + out->frames_written * out->bytes_per_frame;
        written = put(out, at, from, bytes, out->stop);
    }
    out->frames_written += written / out->bytes_per_frame;
    out->buffered_frames = 0;
    if (written == bytes) return true;
    if (out->file != nullptr && written % out->bytes_per_frame != 0)
        cut(out, WAV_HEADER_BYTES + out->frames_written * out->bytes_per_frame);
    return false;
}

// Writes the header for `data_size` where the file stands, which is its start.
bool write_header(OutputWriter* out, std::int64_t data_size, const std::atomic<int>* stop) {
    WavHeader header;
    std::int32_t length = 0;
    build_wav_header(&header, out->sample_rate, out->bits_per_sample, out->channel_count, data_size,
                     &length);
    return put(out, 0, header.bytes, length, stop) == length;
}

// Puts the header for the frames written at the start of the file; false when it did not go
// out whole. The file must agree with its header all the same: one whose frames are all that
// the provisional header claims already does (the header for them is the same, byte for
// byte), any other is emptied. A move back to the start can be made only in a file, so the
// header is not stopped: it never waits for a reader.
bool rewrite_header(OutputWriter* out) {
    const std::int64_t data_size = out->frames_written * out->bytes_per_frame;
    if (allowed(OutputCall::SEEK, 0, 1) == 1 && platform::seek_file(out->file, 0, SEEK_SET) == 0 &&
        write_header(out, data_size, nullptr))
        return true;
    if (data_size != out->data_size) cut(out, 0);
    return false;
}

void release(OutputWriter* out) {
    std::free(out->block);
    *out = OutputWriter{};
}

// Clips and encodes `count` frames for one format.
template <std::int32_t BITS, std::int32_t CHANNELS>
void encode(const std::int32_t* left_right, std::int32_t count, std::uint8_t* p) {
    constexpr std::int32_t frame_bytes = bytes_per_frame(BITS, CHANNELS);
    for (std::int32_t i = 0; i < count; ++i, p += frame_bytes, left_right += 2) {
        const std::int32_t l = clip16(left_right[0]);
        const std::int32_t r = clip16(left_right[1]);
        if constexpr (BITS == 16 && CHANNELS == 2) {
            write_le16(p, static_cast<std::uint16_t>(l));
            write_le16(p + 2, static_cast<std::uint16_t>(r));
        } else if constexpr (BITS == 16) {
            write_le16(p, static_cast<std::uint16_t>((l + r) / 2));
        } else if constexpr (CHANNELS == 2) {
            p[0] = to_8bit(l);
            p[1] = to_8bit(r);
        } else {
            p[0] = to_8bit((l + r) / 2);
        }
    }
}

// Puts `count` frames into the block a block's room at a time, put(n, at) placing the next n
// frames at `at`, and writes each block once it is full.
template <class Put> int fill_blocks(OutputWriter* out, std::int64_t count, Put put) {
    const std::int32_t block_frames = OUTPUT_BLOCK_BYTES / out->bytes_per_frame;
    while (count > 0) {
        const std::int64_t room = block_frames - out->buffered_frames;
        const auto n = static_cast<std::int32_t>(count < room ? count : room);
        put(n, out->block + out->buffered_frames * out->bytes_per_frame);
        out->buffered_frames += n;
        count -= n;
        if (out->buffered_frames == block_frames &&
            !write_bytes(out, out->block, OUTPUT_BLOCK_BYTES)) {
            finish_output_wav(out);
            return STATUS_WRITE_ERROR;
        }
    }
    return STATUS_OK;
}

} // namespace

int open_output_wav_with_stop(OutputWriter* output, const char* path, std::int32_t sample_rate,
                              std::int32_t bits_per_sample, std::int32_t channel_count,
                              std::int64_t data_size, const std::atomic<int>* stop,
                              platform::StopBy stop_by) {
    if (is_open(output)) return STATUS_ALREADY_OPEN;
    OutputWriter* out = output;
    *out = OutputWriter{};
    out->sample_rate = sample_rate;
    out->bits_per_sample = bits_per_sample;
    out->channel_count = channel_count;
    out->stop = stop;
    const bool known = (bits_per_sample == 16 || bits_per_sample == 8) &&
                       (channel_count == 2 || channel_count == 1);
    out->bytes_per_frame = known ? bytes_per_frame(bits_per_sample, channel_count) : 0;
    // Whole frames, as the data will hold: a file that keeps this header (its process killed,
    // or its final header impossible to write) still agrees with itself once complete.
    out->data_size = known ? data_size / out->bytes_per_frame * out->bytes_per_frame : data_size;

    out->block = static_cast<std::uint8_t*>(std::malloc(OUTPUT_ALLOC_BYTES));
    if (out->block == nullptr) return STATUS_NO_MEMORY;
    out->file = platform::open_file_for_writing(path, "wb", stop, stop_by);
    if (out->file == nullptr) {
        release(out);
        return STATUS_FILE_ERROR;
    }
    // Blocks are buffered here already; with no buffer in the stream every write goes to the
    // file at once and its count is what reached it, so the final header matches the disk.
    std::setvbuf(out->file, nullptr, _IONBF, 0);
    if (!write_header(out, out->data_size, stop)) {
        // The start of a header is no WAV file: the output is left empty.
        cut(out, 0);
        std::fclose(out->file);
        release(out);
        return STATUS_WRITE_ERROR;
    }
    return STATUS_OK;
}

int open_output_memory(OutputWriter* output, std::uint8_t* samples, std::int64_t capacity_frames,
                       std::int32_t sample_rate, std::int32_t bits_per_sample,
                       std::int32_t channel_count) {
    if (is_open(output)) return STATUS_ALREADY_OPEN;
    const bool known = (bits_per_sample == 16 || bits_per_sample == 8) &&
                       (channel_count == 2 || channel_count == 1);
    if (!known || capacity_frames < 0 || (samples == nullptr && capacity_frames > 0))
        return STATUS_BAD_FORMAT;
    OutputWriter* out = output;
    *out = OutputWriter{};
    out->block = static_cast<std::uint8_t*>(std::malloc(OUTPUT_ALLOC_BYTES));
    if (out->block == nullptr) return STATUS_NO_MEMORY;
    // No room may come without memory; the writer then stores (nothing) at a byte of its own.
    static std::uint8_t no_room = 0;
    out->memory = samples != nullptr ? samples : &no_room;
    out->memory_frames = capacity_frames;
    out->sample_rate = sample_rate;
    out->bits_per_sample = bits_per_sample;
    out->channel_count = channel_count;
    out->bytes_per_frame = bytes_per_frame(bits_per_sample, channel_count);
    out->data_size = capacity_frames * out->bytes_per_frame;
    return STATUS_OK;
}

void encode_output_frames(std::int32_t bits_per_sample, std::int32_t channel_count,
                          const std::int32_t* left_right, std::int32_t count, std::uint8_t* bytes) {
    if (bits_per_sample == 16 && channel_count == 2) encode<16, 2>(left_right, count, bytes);
    if (bits_per_sample == 16 && channel_count == 1) encode<16, 1>(left_right, count, bytes);
    if (bits_per_sample == 8 && channel_count == 2) encode<8, 2>(left_right, count, bytes);
    if (bits_per_sample == 8 && channel_count == 1) encode<8, 1>(left_right, count, bytes);
}

int write_output_encoded(OutputWriter* out, const std::uint8_t* bytes, std::int64_t count) {
    if (!is_open(out) || out->bytes_per_frame == 0) return STATUS_OK; // stores nothing
    // Whole blocks that begin where the file's next block begins go out straight from `bytes`:
    // the very writes that copying them into the block first would make.
    const std::int32_t block_frames = OUTPUT_BLOCK_BYTES / out->bytes_per_frame;
    for (; out->buffered_frames == 0 && count >= block_frames; count -= block_frames) {
        if (!write_bytes(out, bytes, OUTPUT_BLOCK_BYTES)) {
            finish_output_wav(out);
            return STATUS_WRITE_ERROR;
        }
        bytes += OUTPUT_BLOCK_BYTES;
    }
    return fill_blocks(out, count, [&](std::int32_t n, std::uint8_t* at) {
        const auto size = static_cast<std::size_t>(n) * out->bytes_per_frame;
        std::memcpy(at, bytes, size);
        bytes += size;
    });
}

bool output_waits_for_reader(const OutputWriter* out) {
    return out->file != nullptr && platform::waits_for_reader(out->file);
}

void set_output_fault_hook(OutputFaultHook hook) {
    fault_hook.store(hook);
}

std::uint8_t* output_block_room(OutputWriter* out, std::int32_t* room) {
    if (!is_open(out) || out->bytes_per_frame == 0) return nullptr;
    *room = OUTPUT_BLOCK_BYTES / out->bytes_per_frame - out->buffered_frames;
    return out->block + out->buffered_frames * out->bytes_per_frame;
}

int output_block_commit(OutputWriter* out, std::int32_t count) {
    if (!is_open(out) || out->bytes_per_frame == 0) return STATUS_OK; // stores nothing
    PLOVA_CHECK(count >= 0 &&
                count <= OUTPUT_BLOCK_BYTES / out->bytes_per_frame - out->buffered_frames);
    return fill_blocks(out, count, [](std::int32_t, std::uint8_t*) {}); // already in place
}

int write_output_frames(OutputWriter* out, const std::int32_t* left_right, std::int32_t count) {
    if (!is_open(out) || out->bytes_per_frame == 0) return STATUS_OK; // stores nothing
    return fill_blocks(out, count, [&](std::int32_t n, std::uint8_t* at) {
        encode_output_frames(out->bits_per_sample, out->channel_count, left_right, n, at);
        left_right += 2 * n;
    });
}

int write_output_frame(OutputWriter* out, std::int32_t left, std::int32_t right) {
    const std::int32_t frame[2] = {left, right};
    return write_output_frames(out, frame, 1);
}

int finish_output_wav(OutputWriter* out) {
    int status = STATUS_OK;
    if (!is_open(out)) return status; // nothing open
    if (out->bytes_per_frame != 0) {
        if (out->buffered_frames != 0 &&
            !write_bytes(out, out->block, out->buffered_frames * out->bytes_per_frame))
            status = STATUS_WRITE_ERROR;
        if (out->file != nullptr && !rewrite_header(out)) status = STATUS_WRITE_ERROR;
    }
    if (out->file != nullptr && std::fclose(out->file) != 0) status = STATUS_WRITE_ERROR;
    release(out);
    return status;
}

int open_output_wav(OutputWriter* output, const char* path, std::int32_t sample_rate,
                    std::int32_t bits_per_sample, std::int32_t channel_count,
                    std::int64_t data_size) {
    return open_output_wav_with_stop(output, path, sample_rate, bits_per_sample, channel_count,
                                     data_size, nullptr, platform::StopBy::SIGNAL);
}

int open_output_wav(const char* path, std::int32_t sample_rate, std::int32_t bits_per_sample,
                    std::int32_t channel_count, std::int64_t data_size) {
    return open_output_wav(&default_output, path, sample_rate, bits_per_sample, channel_count,
                           data_size);
}

int write_output_frames(const std::int32_t* left_right, std::int32_t count) {
    return write_output_frames(&default_output, left_right, count);
}

int write_output_frame(std::int32_t left, std::int32_t right) {
    return write_output_frame(&default_output, left, right);
}

int finish_output_wav() {
    return finish_output_wav(&default_output);
}

} // namespace plova
