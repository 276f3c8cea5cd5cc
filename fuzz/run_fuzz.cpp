// Fuzz target: the whole conversion on an arbitrary input file. The first PARAM_BYTES bytes of
// the fuzz input choose the converter's settings, the rest is written to a temporary file that
// shift_pitch reads; the output goes to a second temporary file. Both files are removed after
// every run, and the run's result is checked against what the input's header allows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "shift/shift_pitch.h"
#include "wav/wav_header.h"

namespace {

// Settings: [0] key shift (-128: take the ratio from bytes 4 to 11 as a raw double),
// [1] channel mode (byte % 6 - 1, so -1 to 4), [2] segment ms, [3] crossfade ms (signed bytes).
constexpr std::size_t PARAM_BYTES = 12;
constexpr std::int32_t HEADER_LIMIT = 1064; // the longest header try of open_input_wav

std::string temp_dir;
std::string input_path;
std::string output_path;
int lowest_free_fd = -1;

void check(bool holds) {
    if (!holds) std::abort();
}

void remove_temp_dir() {
    rmdir(temp_dir.c_str());
}

bool write_input(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(input_path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool whole = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && whole;
}

std::vector<std::uint8_t> read_output() {
    std::vector<std::uint8_t> bytes;
    std::FILE* f = std::fopen(output_path.c_str(), "rb");
    if (f == nullptr) return bytes;
    std::uint8_t chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

// The descriptor the next open gets: the lowest one free, so any descriptor left open by a run
// shows as a change.
int next_fd() {
    const int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}

bool output_exists() {
    struct stat st {};
    return stat(output_path.c_str(), &st) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/plova-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    temp_dir = pattern;
    input_path = temp_dir + "/in.wav";
    output_path = temp_dir + "/out.wav";
    std::atexit(remove_temp_dir);
    lowest_free_fd = next_fd();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < PARAM_BYTES || size > (1 << 20)) return 0;
    const auto key_shift = static_cast<std::int8_t>(data[0]);
    double ratio = plova::pitch_ratio_for(key_shift);
    if (key_shift == -128) std::memcpy(&ratio, data + 4, sizeof ratio);
    const std::int32_t channel_mode = data[1] % 6 - 1;
    const std::int32_t segment_ms = static_cast<std::int8_t>(data[2]);
    const std::int32_t crossfade_ms = static_cast<std::int8_t>(data[3]);
    const std::uint8_t* file = data + PARAM_BYTES;
    const auto file_size = static_cast<std::int32_t>(size - PARAM_BYTES);

    if (!write_input(file, static_cast<std::size_t>(file_size))) std::abort();
    const int status = plova::shift_pitch(input_path.c_str(), output_path.c_str(), ratio,
                                          segment_ms, crossfade_ms, channel_mode);

    // The input is accepted exactly when the bytes within the header limit parse and hold a
    // playable format.
    std::int32_t rate = 0, bits = 0, channels = 0, offset = 0;
    std::int64_t declared = 0;
    const bool parsed =
        plova::parse_wav_header(file, std::min(file_size, HEADER_LIMIT), &rate, &bits, &channels,
                                &declared, &offset) == plova::STATUS_OK;
    const bool playable = parsed && (bits == 8 || bits == 16) && (channels == 1 || channels == 2);
    if (!playable) {
        check(status == plova::STATUS_FILE_ERROR || status == plova::STATUS_BAD_FORMAT);
        check(!output_exists());
    } else {
        check(status == plova::STATUS_OK);
        // Same format, one output frame per whole input frame actually present (none in a
        // stereo mode outside 0 to 3).
        const std::int64_t bytes_per_frame = bits / 8 * channels;
        const std::int64_t held = std::min<std::int64_t>(declared, file_size - offset);
        const bool writes = channels == 1 || (channel_mode >= 0 && channel_mode <= 3);
        const std::int64_t out_bytes = writes ? held / bytes_per_frame * bytes_per_frame : 0;
        const std::vector<std::uint8_t> out = read_output();
        check(static_cast<std::int64_t>(out.size()) == 44 + out_bytes);
        std::int32_t out_rate = 0, out_bits = 0, out_channels = 0, out_offset = 0;
        std::int64_t out_declared = 0;
        check(plova::parse_wav_header(out.data(), 44, &out_rate, &out_bits, &out_channels,
                                      &out_declared, &out_offset) == plova::STATUS_OK);
        check(out_rate == rate && out_bits == bits && out_channels == channels);
        check(out_declared == out_bytes && out_offset == 44);
    }
    check(next_fd() == lowest_free_fd); // no file left open, whatever the outcome
    std::remove(input_path.c_str());
    std::remove(output_path.c_str());
    return 0;
}
