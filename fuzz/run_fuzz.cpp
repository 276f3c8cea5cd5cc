// Fuzz target: the whole conversion on an arbitrary input file. The first PARAM_BYTES bytes of
// the fuzz input choose the converter's settings, the rest is written to a temporary file that
// shift_pitch reads; the output goes to a second temporary file. Both files are removed after
// every run, and the run's result is checked against what the input's header allows.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shift/convert.h"
#include "shift/fast_block.h"
#include "shift/shift_pitch.h"
#include "wav/wav_header.h"

namespace {

// Settings: [0] key shift (-128: take the ratio from bytes 4 to 11 as a raw double),
// [1] channel mode (byte % 6 - 1, so -1 to 4) and the fast path's instruction set (byte / 6,
// modulo the sets built, one more for the best this CPU runs), [2] segment ms, [3] crossfade
// ms (signed bytes). Every conversion runs on the fast path and then on the reference path,
// which must give the same status and the same bytes.
constexpr std::size_t PARAM_BYTES = 12;
constexpr std::int32_t HEADER_LIMIT = 1064; // the longest header try of open_input_wav

std::string temp_dir;
std::string input_path;
std::string output_path;

// Aborts, naming the line of the failed check.
void check(bool holds, int line = __builtin_LINE()) {
    if (holds) return;
    std::fprintf(stderr, "run_fuzz.cpp:%d: check failed\n", line);
    std::abort();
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

// True when a descriptor of this process is open on a file in the run's directory. (Only
// those count: the sanitizers' runtime keeps pipes of its own, to its symbolizer.)
bool run_file_open() {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) std::abort();
    bool found = false;
    for (const dirent* e; (e = readdir(fds)) != nullptr && !found;) {
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0)
            found = std::string(target).rfind(temp_dir, 0) == 0;
    }
    closedir(fds);
    return found;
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
    std::int32_t target = data[1] / 6 % (plova::fast_target_count() + 1);
    if (target == plova::fast_target_count() || !plova::fast_target_runs_here(target)) target = -1;
    plova::force_fast_target(target);
    const int status = plova::shift_pitch(input_path.c_str(), output_path.c_str(), ratio,
                                          segment_ms, crossfade_ms, channel_mode);
    plova::force_fast_target(-1);
    const std::vector<std::uint8_t> fast = read_output();
    std::remove(output_path.c_str());
    plova::ConvertOptions reference;
    reference.reference_only = true;
    check(plova::convert_wav(input_path.c_str(), output_path.c_str(), ratio, segment_ms,
                             crossfade_ms, channel_mode, reference) == status);

    // The input is accepted exactly when the bytes within the header limit parse and hold a
    // playable format.
    std::int32_t rate = 0, bits = 0, channels = 0, offset = 0;
    std::int64_t declared = 0;
    const bool parsed =
        plova::parse_wav_header(file, std::min(file_size, HEADER_LIMIT), &rate, &bits, &channels,
                                &declared, &offset) == plova::STATUS_OK;
    std::int32_t code = 0;
    if (parsed) plova::wav_format_code(file, std::min(file_size, HEADER_LIMIT), &code);
    const bool playable = parsed && (bits == 8 || bits == 16) && (channels == 1 || channels == 2) &&
                          code != plova::WAV_FORMAT_ALAW && code != plova::WAV_FORMAT_MULAW;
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
        check(out == fast);
        check(static_cast<std::int64_t>(out.size()) == 44 + out_bytes);
        std::int32_t out_rate = 0, out_bits = 0, out_channels = 0, out_offset = 0;
        std::int64_t out_declared = 0;
        check(plova::parse_wav_header(out.data(), 44, &out_rate, &out_bits, &out_channels,
                                      &out_declared, &out_offset) == plova::STATUS_OK);
        check(out_rate == rate && out_bits == bits && out_channels == channels);
        check(out_declared == out_bytes && out_offset == 44);
    }
    check(!run_file_open()); // no file left open, whatever the outcome
    std::remove(input_path.c_str());
    std::remove(output_path.c_str());
    return 0;
}
