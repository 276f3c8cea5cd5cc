// The command line: key-shift parsing, the pitch ratio, the usage text and the report line.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "shift/shift_pitch.h"
#include "wav/status.h"

namespace plova {

// The usage text in Shift-JIS (code page 932), 73 bytes with no trailing line break.
extern const char USAGE_TEXT[];
constexpr std::size_t USAGE_TEXT_BYTES = 73;

constexpr const char* REPORT_FORMAT = "key shift %d (x%f)\n";

// Reads a decimal integer as the C library's atoi does on this platform: leading white space,
// one optional sign, digits up to the first non-digit, wrapping modulo 2^32. Text without
// digits in that form reads as 0.
std::int32_t parse_key_shift(const char* text);

// Converts `input_path` into `output_path` as the command line does: at the ratio of
// `key_shift` (pitch_ratio_for), in segments and crossfades of SEGMENT_MS and CROSSFADE_MS, both
// channels shifted, on up to `threads` threads (0: as many as this process may run on; the
// bytes are those of one). Stops early with STATUS_STOPPED once `stop` (when not null) is not 0.
// Returns the conversion's status, which the command line exits with. Every caller that must
// convert exactly as the command line does (the web page) comes through here.
int convert_as_command_line(const char* input_path, const char* output_path, std::int32_t key_shift,
                            std::int32_t threads, const std::atomic<int>* stop = nullptr);

// Runs the program: with fewer than three arguments writes USAGE_TEXT to `out` and returns
// STATUS_USAGE; otherwise writes the report line, converts the file and returns its status.
// A conversion stops early, with STATUS_STOPPED, once `stop` (when not null) is not 0.
int run_command_line(int argc, const char* const* argv, std::FILE* out,
                     const std::atomic<int>* stop = nullptr);

} // namespace plova
