#include "wav/wav_input.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/check.h"
#include "platform/platform.h"
#include "wav/input_view.h"
#include "wav/wav_header.h"

namespace plova {

namespace {

constexpr std::int32_t HEADER_TRY_STEP = 56;
constexpr std::int32_t HEADER_TRY_LAST_BELOW = 1024; // the try of 1,064 bytes is the last
constexpr std::uint8_t SILENCE_8BIT = 128;
// What bytes_left holds for a stream whose end is unknown: never 0, so no load ends its data in
// silence.
constexpr std::int64_t UNKNOWN_END_BYTES = INT64_MAX;
static_assert(2 * WINDOW_HALF_BYTES + WINDOW_MIRROR_BYTES <= WINDOW_ALLOC_BYTES);

InputWindow default_input;

void fill_silence(const InputWindow* in, std::uint8_t* from, std::int64_t bytes) {
    std::memset(from, in->bits_per_sample == 16 ? 0 : SILENCE_8BIT,
                static_cast<std::size_t>(bytes));
}

std::atomic<InputReadHook> read_hook{nullptr};

bool is_open(const InputWindow* in) {
    return in->window != nullptr;
}

// Reads `bytes` bytes of sample data, which start at byte `at` of the data: from memory, or from
// where the file stands. Returns how many came.
std::int64_t read_data(InputWindow* in, std::int64_t at, std::uint8_t* to, std::int64_t bytes) {
    const InputReadHook hook = read_hook.load();
    const std::int64_t allowed =
        hook != nullptr ? std::clamp(hook(at, bytes), std::int64_t{0}, bytes) : bytes;
    if (in->memory != nullptr) {
        std::memcpy(to, in->memory + at, static_cast<std::size_t>(allowed));
        return allowed;
    }
    return static_cast<std::int64_t>(
        std::fread(to, 1, static_cast<std::size_t>(allowed), in->file));
}

// Reads the next run of data bytes into `half`; returns how many whole samples' bytes came.
// Every byte asked for lies within the data that the file held when it was opened, so a short
// read is a failure (a read error, or a file cut short since): the window has then failed.
std::int64_t read_half(InputWindow* in, std::uint8_t* half) {
    const std::int64_t want =
        in->bytes_left < WINDOW_HALF_BYTES ? in->bytes_left : WINDOW_HALF_BYTES;
    auto got = want > 0 ? read_data(in, in->data_bytes - in->bytes_left, half, want) : 0;
    if (got < want) in->failed = true;
    // A short read ends the data: nothing later is read from the file.
    in->bytes_left = got < want ? 0 : in->bytes_left - got;
    if (in->bits_per_sample == 16) got &= ~std::int64_t{1}; // drop a lone byte of a sample
    return got;
}

// Copies a stream's frames [first, first + count) out of the staging ring, where frame j lies
// in slot j modulo its size, to `to`.
void take_from_ring(const InputWindow* in, std::int64_t first, std::int64_t count,
                    std::uint8_t* to) {
    const std::int64_t bpf = in->bytes_per_frame;
    const std::int64_t at = first % in->staged_frames;
    const std::int64_t before_wrap =
        count < in->staged_frames - at ? count : in->staged_frames - at;
    std::memcpy(to, in->staged + at * bpf, static_cast<std::size_t>(before_wrap * bpf));
    std::memcpy(to + before_wrap * bpf, in->staged,
                static_cast<std::size_t>((count - before_wrap) * bpf));
}

// Copies `count` frames from `from` into the staging ring as frames first, first + 1, ...
void put_into_ring(InputWindow* in, std::int64_t first, std::int64_t count,
                   const std::uint8_t* from) {
    const std::int64_t bpf = in->bytes_per_frame;
    const std::int64_t at = first % in->staged_frames;
    const std::int64_t before_wrap =
        count < in->staged_frames - at ? count : in->staged_frames - at;
    std::memcpy(in->staged + at * bpf, from, static_cast<std::size_t>(before_wrap * bpf));
    std::memcpy(in->staged, from + before_wrap * bpf,
                static_cast<std::size_t>((count - before_wrap) * bpf));
}

// A stream's next half, from frame next_refill_index on: what has been pushed of it, out of
// the staging ring. Returns its bytes; the rest of the half is left to pushes, or to silence
// once the stream has ended.
std::int64_t take_staged_half(InputWindow* in, std::uint8_t* half) {
    std::int64_t frames = in->pushed_frames - in->next_refill_index;
    frames = frames < 0 ? 0 : frames < in->frames_per_half ? frames : in->frames_per_half;
    take_from_ring(in, in->next_refill_index, frames, half);
    const std::int64_t got = frames * in->bytes_per_frame;
    if (!in->open_ended) in->bytes_left = in->bytes_left > got ? in->bytes_left - got : 0;
    return got;
}

// Loads the next run of frames into `half` and silences what the load leaves unfilled.
void load_half(InputWindow* in, std::uint8_t* half) {
    const std::int64_t got =
        in->staged != nullptr ? take_staged_half(in, half) : read_half(in, half);
    fill_silence(in, half + got, WINDOW_HALF_BYTES - got);
    if (half == in->window)
        std::memcpy(in->window + 2 * WINDOW_HALF_BYTES, in->window, WINDOW_MIRROR_BYTES);
}

int fail_open(InputWindow* in, int status) {
    if (in->file != nullptr) std::fclose(in->file);
    std::free(in->window);
    *in = InputWindow{};
    return status;
}

// Moves the window forward until its newest half holds `index`.
void load_ahead(InputWindow* in, std::int64_t index) {
    while (index >= in->next_refill_index) {
        if (in->bytes_left == 0 && index - in->next_refill_index >= in->frames_per_half) {
            // Two or more loads of pure silence: both halves would be silent for good.
            in->silent = true;
            return;
        }
        in->refill_count += 1;
        load_half(in, in->window + (in->refill_count & 1) * WINDOW_HALF_BYTES);
        in->next_refill_index += in->frames_per_half;
    }
}

// Reads the header in growing tries until it parses; fills the format fields and the data
// chunk's place.
int read_header(InputWindow* in, std::int64_t* declared_size, std::int32_t* data_offset) {
    for (std::int32_t n = HEADER_TRY_STEP;; n += HEADER_TRY_STEP) {
        if (platform::seek_file(in->file, 0, SEEK_SET) != 0) return STATUS_FILE_ERROR;
        const auto got = static_cast<std::int32_t>(std::fread(in->window, 1, n, in->file));
        const int parsed = parse_wav_header(in->window, got, &in->sample_rate, &in->bits_per_sample,
                                            &in->channel_count, declared_size, data_offset);
        if (parsed == STATUS_OK) {
            // A-law and mu-law bytes are not integer PCM: converting them would make noise.
            std::int32_t code = 0;
            wav_format_code(in->window, got, &code);
            if (code == WAV_FORMAT_ALAW || code == WAV_FORMAT_MULAW) return STATUS_BAD_FORMAT;
            return STATUS_OK; // a short file that holds its whole header opens
        }
        if (got < n) return STATUS_FILE_ERROR;
        if (parsed != STATUS_HEADER_INCOMPLETE || n >= HEADER_TRY_LAST_BELOW)
            return STATUS_BAD_FORMAT;
    }
}

// Opens the file, reads and checks its header and finds its data; loads no frames.
int open_unloaded(InputWindow* in, const char* path) {
    *in = InputWindow{};
    in->window = static_cast<std::uint8_t*>(std::malloc(WINDOW_ALLOC_BYTES));
    if (in->window == nullptr) return STATUS_NO_MEMORY;
    in->file = platform::open_file(path, "rb");
    if (in->file == nullptr) {
        std::free(in->window);
        *in = InputWindow{};
        return STATUS_FILE_ERROR;
    }

    std::int32_t data_offset = 0;
    std::int64_t declared_size = 0;
    const int header = read_header(in, &declared_size, &data_offset);
    if (header != STATUS_OK) return fail_open(in, header);
    if (in->bits_per_sample != 16 && in->bits_per_sample != 8)
        return fail_open(in, STATUS_BAD_FORMAT);
    if (in->channel_count != 2 && in->channel_count != 1) return fail_open(in, STATUS_BAD_FORMAT);
    in->bytes_per_frame = bytes_per_frame(in->bits_per_sample, in->channel_count);
    in->frames_per_half = WINDOW_HALF_BYTES / in->bytes_per_frame;

    // The usable data is what the file holds of the declared size; a placeholder size such as
    // 0xFFFFFFFF from a streaming writer, or a cut-off file, gives the frames really there.
    if (platform::seek_file(in->file, 0, SEEK_END) != 0) return fail_open(in, STATUS_FILE_ERROR);
    const std::int64_t file_size = platform::tell_file(in->file);
    if (file_size < 0) return fail_open(in, STATUS_FILE_ERROR);
    const std::int64_t held = file_size > data_offset ? file_size - data_offset : 0;
    in->data_size = declared_size < held ? declared_size : held;
    // Chunks after the data are not audio: only whole frames of the data chunk are read.
    in->data_offset = data_offset;
    in->data_bytes = in->data_size / in->bytes_per_frame * in->bytes_per_frame;
    in->bytes_left = in->data_bytes;
    return STATUS_OK;
}

// Sets up a window on frames in memory, as open_unloaded does for a file; loads no frames.
int open_memory_unloaded(InputWindow* in, const std::uint8_t* samples, std::int64_t frame_count,
                         std::int32_t sample_rate, std::int32_t bits_per_sample,
                         std::int32_t channel_count) {
    const bool known = (bits_per_sample == 16 || bits_per_sample == 8) &&
                       (channel_count == 2 || channel_count == 1);
    // The data's size in bytes must be a 64-bit integer.
    constexpr std::int64_t MAX_FRAMES = INT64_MAX / 4;
    if (!known || sample_rate < 1 || frame_count < 0 || frame_count > MAX_FRAMES ||
        (samples == nullptr && frame_count > 0))
        return STATUS_BAD_FORMAT;
    *in = InputWindow{};
    in->window = static_cast<std::uint8_t*>(std::malloc(WINDOW_ALLOC_BYTES));
    if (in->window == nullptr) return STATUS_NO_MEMORY;
    // No frames may come without memory; the window then reads (nothing) from a byte of its own.
    static const std::uint8_t no_frames = 0;
    in->memory = samples != nullptr ? samples : &no_frames;
    in->sample_rate = sample_rate;
    in->bits_per_sample = bits_per_sample;
    in->channel_count = channel_count;
    in->bytes_per_frame = bytes_per_frame(bits_per_sample, channel_count);
    in->frames_per_half = WINDOW_HALF_BYTES / in->bytes_per_frame;
    in->data_size = frame_count * in->bytes_per_frame;
    in->data_bytes = in->data_size;
    in->bytes_left = in->data_bytes;
    return STATUS_OK;
}

// Loads the first half of a window just opened, from the start of its data.
int prime(InputWindow* in) {
    if (in->memory == nullptr && platform::seek_file(in->file, in->data_offset, SEEK_SET) != 0)
        return fail_open(in, STATUS_FILE_ERROR);
    fill_silence(in, in->window, 2 * std::int64_t{WINDOW_HALF_BYTES});
    load_half(in, in->window);
    if (in->failed) return fail_open(in, STATUS_FILE_ERROR);
    in->refill_count = 0;
    in->next_refill_index = in->frames_per_half;
    in->silent = false;
    return STATUS_OK;
}

} // namespace

int open_input_wav(InputWindow* input, const char* path, std::int32_t* sample_rate,
                   std::int32_t* bits_per_sample, std::int32_t* channel_count,
                   std::int64_t* data_size) {
    if (is_open(input)) return STATUS_ALREADY_OPEN;
    InputWindow* in = input;
    int status = open_unloaded(in, path);
    if (status != STATUS_OK || (status = prime(in)) != STATUS_OK) return status;

    *sample_rate = in->sample_rate;
    *bits_per_sample = in->bits_per_sample;
    *channel_count = in->channel_count;
    *data_size = in->data_size;
    return STATUS_OK;
}

int probe_input_wav(const char* path, std::int32_t* sample_rate, std::int32_t* bits_per_sample,
                    std::int32_t* channel_count, std::int64_t* data_size) {
    InputWindow probe;
    const int status = open_unloaded(&probe, path);
    if (status != STATUS_OK) return status;
    *sample_rate = probe.sample_rate;
    *bits_per_sample = probe.bits_per_sample;
    *channel_count = probe.channel_count;
    *data_size = probe.data_size;
    close_input_wav(&probe);
    return STATUS_OK;
}

int open_input_memory(InputWindow* input, const std::uint8_t* samples, std::int64_t frame_count,
                      std::int32_t sample_rate, std::int32_t bits_per_sample,
                      std::int32_t channel_count) {
    if (is_open(input)) return STATUS_ALREADY_OPEN;
    const int status = open_memory_unloaded(input, samples, frame_count, sample_rate,
                                            bits_per_sample, channel_count);
    return status != STATUS_OK ? status : prime(input);
}

int open_input_for_hold(InputWindow* input, const InputWindow* source, const char* path) {
    if (is_open(input)) return STATUS_ALREADY_OPEN;
    if (source == nullptr || source->memory == nullptr) return open_unloaded(input, path);
    return open_memory_unloaded(input, source->memory, source->data_bytes / source->bytes_per_frame,
                                source->sample_rate, source->bits_per_sample,
                                source->channel_count);
}

int read_input_frame(InputWindow* in, std::int64_t index, std::int32_t* left, std::int32_t* right) {
    // A stream's converter reads only frames that have come: a read past them means that its
    // latency is too short.
    PLOVA_CHECK(!in->open_ended || index < in->pushed_frames);
    if (!in->silent && index >= in->next_refill_index) load_ahead(in, index);
    if (in->silent || in->failed) {
        *left = 0;
        *right = 0;
        return in->failed ? STATUS_FILE_ERROR : STATUS_OK;
    }
    const std::int64_t f = in->frames_per_half;
    const std::int64_t newest_start = in->next_refill_index - f;
    // Indexes older than the window read its oldest frame.
    std::int64_t slot = index < newest_start - f ? -f : index - newest_start;
    slot += (in->refill_count & 1) * f;
    if (slot < 0) slot += 2 * f;
    PLOVA_CHECK(slot >= 0 && slot < 2 * f);

    decode_input_frame(in->window + slot * in->bytes_per_frame, in->bits_per_sample,
                       in->channel_count, left, right);
    return STATUS_OK;
}

int close_input_wav(InputWindow* in) {
    if (in->file != nullptr) std::fclose(in->file);
    std::free(in->window);
    std::free(in->staged);
    *in = InputWindow{};
    return STATUS_OK;
}

bool input_wav_is_file(const InputWindow* in, const char* path) {
    return in->file != nullptr && platform::may_be_open_file(in->file, path);
}

bool may_name_input_file(const char* input_path, const char* output_path) {
    std::FILE* input = platform::open_file(input_path, "rb");
    if (input == nullptr) return false;
    const bool named = platform::may_be_open_file(input, output_path);
    std::fclose(input);
    return named;
}

bool same_input_file(const InputWindow* a, const InputWindow* b) {
    if (!is_open(a) || !is_open(b)) return false;
    const bool same_format = a->data_offset == b->data_offset && a->data_bytes == b->data_bytes &&
                             a->bits_per_sample == b->bits_per_sample &&
                             a->channel_count == b->channel_count;
    if (a->memory != nullptr || b->memory != nullptr) return a->memory == b->memory && same_format;
    platform::FileId ia, ib;
    if (!platform::file_id_of_open(a->file, &ia) || !platform::file_id_of_open(b->file, &ib))
        return false;
    return platform::same_file_id(ia, ib) && same_format;
}

void input_window_view(const InputWindow* in, InputWindowView* view) {
    const std::int64_t f = in->frames_per_half;
    view->frames = in->window;
    view->slot_count = 2 * f;
    view->bits_per_sample = in->bits_per_sample;
    view->channel_count = in->channel_count;
    if (in->silent) { // closed, or every frame reads (0, 0)
        view->first_index = view->end_index = view->first_slot = 0;
        return;
    }
    // The older half starts F frames before the newest one, at the other half of the buffer.
    view->end_index = in->next_refill_index;
    // A stream's frames that have not come are not held yet: the fast path, which checks that
    // its reads lie in the view, reads none of them either.
    if (in->open_ended && in->pushed_frames < view->end_index) view->end_index = in->pushed_frames;
    view->first_index = in->next_refill_index - 2 * f;
    view->first_slot = ((in->refill_count + 1) & 1) * f;
}

int input_window_hold(InputWindow* in, std::int64_t first, std::int64_t last) {
    if (!is_open(in)) return STATUS_OK;
    in->silent = false; // set again by a later load past the data
    const std::int64_t f = in->frames_per_half;
    PLOVA_CHECK(first < last && last <= first + 2 * f && last > 0);
    // The window as it stands right after loading up to `last`: its newest half ends there, in
    // buffer half 1, so frame x lies in slot x - last + 2F. Only [first, last) is read.
    in->refill_count = 1;
    in->next_refill_index = last;
    const std::int64_t bpf = in->bytes_per_frame;
    // Frames before the data read as silence.
    if (first < 0) {
        fill_silence(in, in->window + (first - last + 2 * f) * bpf, -first * bpf);
        first = 0;
    }
    const std::int64_t from = first * bpf;
    const std::int64_t to = last * bpf < in->data_bytes ? last * bpf : in->data_bytes;
    std::uint8_t* at = in->window + (first - last + 2 * f) * bpf;
    std::int64_t got = 0;
    if (to > from && (in->memory != nullptr ||
                      platform::seek_file(in->file, in->data_offset + from, SEEK_SET) == 0))
        got = read_data(in, from, at, to - from);
    // Everything asked for lies within the data held at open time: a short read is a failure.
    if (to > from && got < to - from) in->failed = true;
    // Later loads go on from `last`; after a failed read the rest is silence.
    in->bytes_left = !in->failed && in->data_bytes > last * bpf ? in->data_bytes - last * bpf : 0;
    if (got < 0) got = 0;
    fill_silence(in, at + got, (last - first) * bpf - got);
    std::memcpy(in->window + 2 * WINDOW_HALF_BYTES, in->window, WINDOW_MIRROR_BYTES);
    return in->failed ? STATUS_FILE_ERROR : STATUS_OK;
}

int open_input_stream(InputWindow* input, std::int32_t sample_rate, std::int32_t channel_count,
                      std::int64_t staged_frames) {
    if (is_open(input)) return STATUS_ALREADY_OPEN;
    if (sample_rate < 1 || (channel_count != 1 && channel_count != 2) || staged_frames < 1 ||
        staged_frames > MAX_STAGED_FRAMES)
        return STATUS_BAD_FORMAT;
    InputWindow* in = input;
    *in = InputWindow{};
    in->sample_rate = sample_rate;
    in->bits_per_sample = STREAM_BITS_PER_SAMPLE;
    in->channel_count = channel_count;
    in->bytes_per_frame = bytes_per_frame(STREAM_BITS_PER_SAMPLE, channel_count);
    in->frames_per_half = WINDOW_HALF_BYTES / in->bytes_per_frame;
    in->window = static_cast<std::uint8_t*>(std::malloc(WINDOW_ALLOC_BYTES));
    in->staged = static_cast<std::uint8_t*>(
        std::malloc(static_cast<std::size_t>(staged_frames * in->bytes_per_frame)));
    if (in->window == nullptr || in->staged == nullptr) {
        close_input_wav(in);
        return STATUS_NO_MEMORY;
    }
    in->staged_frames = staged_frames;
    in->bytes_left = UNKNOWN_END_BYTES;
    in->open_ended = true;
    // As a window on memory stands once it has loaded its first half, with nothing in it yet.
    fill_silence(in, in->window, 2 * std::int64_t{WINDOW_HALF_BYTES} + WINDOW_MIRROR_BYTES);
    in->refill_count = 0;
    in->next_refill_index = in->frames_per_half;
    in->silent = false;
    return STATUS_OK;
}

std::int64_t input_stream_room(const InputWindow* in) {
    return in->open_ended ? in->next_refill_index + in->staged_frames - in->pushed_frames : 0;
}

void push_input_frames(InputWindow* in, const std::uint8_t* frames, std::int64_t count) {
    PLOVA_CHECK(in->open_ended && count >= 0 && count <= input_stream_room(in));
    const std::int64_t bpf = in->bytes_per_frame;
    const std::int64_t f = in->frames_per_half;
    // Frames of the newest half, which the window has loaded already, go into their slots.
    std::int64_t direct = in->next_refill_index - in->pushed_frames;
    direct = direct < 0 ? 0 : direct < count ? direct : count;
    if (direct > 0) {
        // No load runs a whole half past the frames that have come: the converter reads none.
        const std::int64_t newest_start = in->next_refill_index - f;
        PLOVA_CHECK(in->pushed_frames >= newest_start);
        const std::int64_t slot = in->pushed_frames - newest_start + (in->refill_count & 1) * f;
        std::memcpy(in->window + slot * bpf, frames, static_cast<std::size_t>(direct * bpf));
        if (slot * bpf < WINDOW_MIRROR_BYTES)
            std::memcpy(in->window + 2 * WINDOW_HALF_BYTES, in->window, WINDOW_MIRROR_BYTES);
    }
    // Frames past it wait in the ring for the load of their half.
    put_into_ring(in, in->pushed_frames + direct, count - direct, frames + direct * bpf);
    in->pushed_frames += count;
}

void end_input_stream(InputWindow* in) {
    if (!in->open_ended) return;
    in->open_ended = false;
    in->data_size = in->data_bytes = in->pushed_frames * in->bytes_per_frame;
    const std::int64_t unloaded = in->pushed_frames - in->next_refill_index;
    in->bytes_left = unloaded > 0 ? unloaded * in->bytes_per_frame : 0;
}

void set_input_read_hook(InputReadHook hook) {
    read_hook.store(hook);
}

InputWindow* default_input_window() {
    return &default_input;
}

int open_input_wav(const char* path, std::int32_t* sample_rate, std::int32_t* bits_per_sample,
                   std::int32_t* channel_count, std::int64_t* data_size) {
    return open_input_wav(&default_input, path, sample_rate, bits_per_sample, channel_count,
                          data_size);
}

int read_input_frame(std::int64_t index, std::int32_t* left, std::int32_t* right) {
    return read_input_frame(&default_input, index, left, right);
}

int close_input_wav() {
    return close_input_wav(&default_input);
}

bool input_wav_is_file(const char* path) {
    return input_wav_is_file(&default_input, path);
}

} // namespace plova
