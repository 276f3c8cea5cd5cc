#include "cli/command_line.h"

#include "shift/convert.h"

namespace plova {

// "<<使い方>>\nPLOVA 入力ファイル.WAV 出力ファイル.WAV キーシフト量(12=1oct.)" in Shift-JIS,
// kept as escapes so that no source encoding can change a byte.
const char USAGE_TEXT[] = "\x3c\x3c\x8e\x67\x82\xa2\x95\xfb\x3e\x3e\x0a\x50\x4c\x4f\x56\x41"
                          "\x20\x93\xfc\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x2e\x57\x41"
                          "\x56\x20\x8f\x6f\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x2e\x57"
                          "\x41\x56\x20\x83\x4c\x81\x5b\x83\x56\x83\x74\x83\x67\x97\xca\x28"
                          "\x31\x32\x3d\x31\x6f\x63\x74\x2e\x29";
static_assert(sizeof(USAGE_TEXT) == USAGE_TEXT_BYTES + 1);

std::int32_t parse_key_shift(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::uint32_t value = 0; // unsigned, so that overflow wraps as defined
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

int convert_as_command_line(const char* input_path, const char* output_path, std::int32_t key_shift,
                            std::int32_t threads, const std::atomic<int>* stop) {
    ConvertOptions options;
    options.threads = threads;
    options.stop = stop;
    options.stop_by_signal = true;
    return convert_wav(input_path, output_path, pitch_ratio_for(key_shift), SEGMENT_MS,
                       CROSSFADE_MS, CHANNEL_MODE_SHIFT_BOTH, options);
}

int run_command_line(int argc, const char* const* argv, std::FILE* out,
                     const std::atomic<int>* stop) {
    if (argc < 4) {
        std::fwrite(USAGE_TEXT, 1, USAGE_TEXT_BYTES, out);
        std::fflush(out);
        return STATUS_USAGE;
    }
    const std::int32_t key_shift = parse_key_shift(argv[3]);
    const double pitch_ratio = pitch_ratio_for(key_shift);
    std::fprintf(out, REPORT_FORMAT, key_shift, pitch_ratio);
    std::fflush(out); // the report line goes out even when the conversion fails
    // On as many cores as plova may use; the output is the same as on one.
    return convert_as_command_line(argv[1], argv[2], key_shift, 0, stop);
}

} // namespace plova
