#include "wav/wav_input.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wav/wav_header.h"

namespace plova {

namespace {

constexpr std::int32_t HEADER_TRY_STEP = 56;
constexpr std::int32_t HEADER_TRY_LAST_BELOW = 1024; // the try of 1,064 bytes is the last
constexpr std::uint8_t SILENCE_8BIT = 128;

struct InputWindow {
    std::FILE* file = nullptr;
    std::uint8_t* window = nullptr;
    std::int32_t sample_rate = 0;
    std::int32_t bits_per_sample = 0;
    std::int32_t channel_count = 0;
    std::int64_t data_size = 0;
    std::int64_t refill_count = 0;
    std::int64_t next_refill_index = 0;
    // Derived while open.
    std::int32_t bytes_per_frame = 0;
    std::int64_t frames_per_half = 0;
    std::int64_t bytes_left = 0; // whole-frame data bytes not yet loaded
    bool silent = true;          // every frame reads (0, 0): closed, or drained past the data
};

InputWindow input;

void fill_silence(std::uint8_t* from, std::int64_t bytes) {
    std::memset(from, input.bits_per_sample == 16 ? 0 : SILENCE_8BIT,
                static_cast<std::size_t>(bytes));
}

// Reads the next run of data bytes into `half` and silences what the read leaves unfilled.
void load_half(std::uint8_t* half) {
    const std::int64_t want =
        input.bytes_left < WINDOW_HALF_BYTES ? input.bytes_left : WINDOW_HALF_BYTES;
    auto got = static_cast<std::int64_t>(
        want > 0 ? std::fread(half, 1, static_cast<std::size_t>(want), input.file) : 0);
    // A short read ends the data: nothing later is read from the file.
    input.bytes_left = got < want ? 0 : input.bytes_left - got;
    if (input.bits_per_sample == 16) got &= ~std::int64_t{1}; // drop a lone byte of a sample
    fill_silence(half + got, WINDOW_HALF_BYTES - got);
}

int fail_open(int status) {
    std::fclose(input.file);
    std::free(input.window);
    input = InputWindow{};
    return status;
}

// Moves the window forward until its newest half holds `index`.
void load_ahead(std::int64_t index) {
    while (index >= input.next_refill_index) {
        if (input.bytes_left == 0 && index - input.next_refill_index >= input.frames_per_half) {
            // Two or more loads of pure silence: both halves would be silent for good.
            input.silent = true;
            return;
        }
        input.refill_count += 1;
        load_half(input.window + (input.refill_count & 1) * WINDOW_HALF_BYTES);
        input.next_refill_index += input.frames_per_half;
    }
}

} // namespace

int open_input_wav(const char* path, std::int32_t* sample_rate, std::int32_t* bits_per_sample,
                   std::int32_t* channel_count, std::int64_t* data_size) {
    input = InputWindow{};
    input.window = static_cast<std::uint8_t*>(std::malloc(WINDOW_ALLOC_BYTES));
    if (input.window == nullptr) return STATUS_NO_MEMORY;
    input.file = std::fopen(path, "rb");
    if (input.file == nullptr) {
        std::free(input.window);
        input = InputWindow{};
        return STATUS_FILE_ERROR;
    }

    std::int32_t data_offset = 0;
    std::int64_t declared_size = 0;
    for (std::int32_t n = HEADER_TRY_STEP;; n += HEADER_TRY_STEP) {
        if (std::fseek(input.file, 0, SEEK_SET) != 0) return fail_open(STATUS_FILE_ERROR);
        const auto got = static_cast<std::int32_t>(std::fread(input.window, 1, n, input.file));
        const int parsed =
            parse_wav_header(input.window, got, &input.sample_rate, &input.bits_per_sample,
                             &input.channel_count, &declared_size, &data_offset);
        if (parsed == STATUS_OK) break; // a short file that holds its whole header opens
        if (got < n) return fail_open(STATUS_FILE_ERROR);
        if (parsed != STATUS_HEADER_INCOMPLETE || n >= HEADER_TRY_LAST_BELOW)
            return fail_open(STATUS_BAD_FORMAT);
    }

    if (input.bits_per_sample != 16 && input.bits_per_sample != 8)
        return fail_open(STATUS_BAD_FORMAT);
    if (input.channel_count != 2 && input.channel_count != 1) return fail_open(STATUS_BAD_FORMAT);
    input.bytes_per_frame = input.bits_per_sample / 8 * input.channel_count;
    input.frames_per_half = WINDOW_HALF_BYTES / input.bytes_per_frame;

    // The usable data is what the file holds of the declared size; a placeholder size such as
    // 0xFFFFFFFF from a streaming writer, or a cut-off file, gives the frames really there.
    if (fseeko(input.file, 0, SEEK_END) != 0) return fail_open(STATUS_FILE_ERROR);
    const std::int64_t file_size = ftello(input.file);
    if (file_size < 0) return fail_open(STATUS_FILE_ERROR);
    const std::int64_t held = file_size > data_offset ? file_size - data_offset : 0;
    input.data_size = declared_size < held ? declared_size : held;
    // Chunks after the data are not audio: only whole frames of the data chunk are read.
    input.bytes_left = input.data_size / input.bytes_per_frame * input.bytes_per_frame;

    if (fseeko(input.file, data_offset, SEEK_SET) != 0) return fail_open(STATUS_FILE_ERROR);
    fill_silence(input.window, 2 * std::int64_t{WINDOW_HALF_BYTES});
    load_half(input.window);
    input.refill_count = 0;
    input.next_refill_index = input.frames_per_half;
    input.silent = false;

    *sample_rate = input.sample_rate;
    *bits_per_sample = input.bits_per_sample;
    *channel_count = input.channel_count;
    *data_size = input.data_size;
    return STATUS_OK;
}

int read_input_frame(std::int64_t index, std::int32_t* left, std::int32_t* right) {
    if (!input.silent && index >= input.next_refill_index) load_ahead(index);
    if (input.silent) {
        *left = 0;
        *right = 0;
        return STATUS_OK;
    }
    const std::int64_t f = input.frames_per_half;
    const std::int64_t newest_start = input.next_refill_index - f;
    // Indexes older than the window read its oldest frame.
    std::int64_t slot = index < newest_start - f ? -f : index - newest_start;
    slot += (input.refill_count & 1) * f;
    if (slot < 0) slot += 2 * f;

    const std::uint8_t* p = input.window + slot * input.bytes_per_frame;
    if (input.bits_per_sample == 16) {
        *left = static_cast<std::int16_t>(read_le16(p));
        *right = input.channel_count == 2 ? static_cast<std::int16_t>(read_le16(p + 2)) : *left;
    } else {
        *left = (p[0] - 128) * 256;
        *right = input.channel_count == 2 ? (p[1] - 128) * 256 : *left;
    }
    return STATUS_OK;
}

int close_input_wav() {
    if (input.file != nullptr) std::fclose(input.file);
    std::free(input.window);
    input = InputWindow{};
    return STATUS_OK;
}

void input_window_view(InputWindowView* view) {
    const std::int64_t f = input.frames_per_half;
    view->frames = input.window;
    view->slot_count = 2 * f;
    if (input.silent) { // closed, or every frame reads (0, 0)
        view->first_index = view->end_index = view->first_slot = 0;
        return;
    }
    // The older half starts F frames before the newest one, at the other half of the buffer.
    view->end_index = input.next_refill_index;
    view->first_index = input.next_refill_index - 2 * f;
    view->first_slot = ((input.refill_count + 1) & 1) * f;
}

bool input_wav_is_file(const char* path) {
    if (input.file == nullptr) return false;
    struct stat open_file {};
    struct stat named {};
    if (fstat(fileno(input.file), &open_file) != 0 || stat(path, &named) != 0) return false;
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

} // namespace plova
