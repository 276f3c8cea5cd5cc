// The converter behind shift_pitch and its kin, with the choices that tests and benchmarks
// make: where it reads and writes (files or memory), which path computes the frames, and
// counts of how they were computed. Not installed.
#pragma once

#include <cstdint>

#include "shift/run.h"
#include "shift/shift_pitch.h"

namespace plova {

// Where a conversion reads: a WAV file by path, or frames in memory as open_input_memory takes
// them (the fields after `path` are read only when it is null).
struct ConvertInput {
    const char* path = nullptr;
    const std::uint8_t* samples = nullptr;
    std::int64_t frame_count = 0;
    std::int32_t sample_rate = 0;
    std::int32_t bits_per_sample = 0;
    std::int32_t channel_count = 0;
};

// Where it writes: a WAV file by path, or memory with room for every frame of the input, as
// open_output_memory takes it (`samples` is read only when `path` is null).
struct ConvertOutput {
    const char* path = nullptr;
    std::uint8_t* samples = nullptr;
};

// The caller's threads and stop flag (ShiftControl), and the choices of tests and benchmarks.
struct ConvertOptions : ShiftControl {
    // Whether a signal handler raises the stop flag (the command line's), whose signal then
    // cuts a wait for the output's reader short by itself; by default another thread of the
    // caller's raises it, and such waits look at it in slices (platform::StopBy).
    bool stop_by_signal = false;
    bool reference_only = false;   // every frame on the reference path
    ConvertStats* stats = nullptr; // filled when not null
};

// One conversion from `input` to `output`, whichever way each goes: the same frames, threads
// and statuses as shift_pitch_file and shift_pitch_memory describe.
int convert(const ConvertInput& input, const ConvertOutput& output, double pitch_ratio,
            std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode,
            const ConvertOptions& options);

// convert from one file to another.
int convert_wav(const char* input_path, const char* output_path, double pitch_ratio,
                std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode,
                const ConvertOptions& options);

} // namespace plova
