// The page's entry point into plova: what the command line does, as calls that the page's
// worker makes on files in the module's own file system. It calls only the public interface
// (cli/command_line.h, shift/shift_pitch.h, wav/wav_input.h, wav/status.h).
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdio>

#include "cli/command_line.h"
#include "shift/shift_pitch.h"
#include "wav/status.h"
#include "wav/wav_input.h"

extern "C" {

// The key shift that the command line reads from `text` (atoi's rules, wrapping modulo 2^32).
EMSCRIPTEN_KEEPALIVE std::int32_t plova_web_key_shift(const char* text) {
    return plova::parse_key_shift(text);
}

// Writes the command line's report line for `key_shift` into `line` (`size` bytes, ending in
// a zero byte) and returns the length the whole line needs, as snprintf does.
EMSCRIPTEN_KEEPALIVE int plova_web_report_line(std::int32_t key_shift, char* line, int size) {
    return std::snprintf(line, static_cast<std::size_t>(size > 0 ? size : 0), plova::REPORT_FORMAT,
                         key_shift, plova::pitch_ratio_for(key_shift));
}

// Opens `path` as plova does and closes it again. On STATUS_OK `format` receives the sample
// rate, bits per sample, channel count and the usable data size in bytes (cut to 2^31 - 1);
// otherwise the status says why plova refuses the file.
EMSCRIPTEN_KEEPALIVE int plova_web_probe(const char* path, std::int32_t* format) {
    plova::InputWindow input;
    std::int32_t rate = 0, bits = 0, channels = 0;
    std::int64_t data_size = 0;
    const int status = plova::open_input_wav(&input, path, &rate, &bits, &channels, &data_size);
    if (status != plova::STATUS_OK) return status;
    plova::close_input_wav(&input);
    constexpr std::int64_t INT32_LIMIT = 0x7fffffff; // the page reads the fields as int32
    format[0] = rate;
    format[1] = bits;
    format[2] = channels;
    format[3] = static_cast<std::int32_t>(data_size < INT32_LIMIT ? data_size : INT32_LIMIT);
    return plova::STATUS_OK;
}

// Converts `input_path` into `output_path` with the command line's settings on up to
// `threads` threads (the output is the same on any number) and returns the status that the
// command line would exit with.
EMSCRIPTEN_KEEPALIVE int plova_web_convert(const char* input_path, const char* output_path,
                                           std::int32_t key_shift, std::int32_t threads) {
    return plova::convert_as_command_line(input_path, output_path, key_shift, threads);
}

} // extern "C"
