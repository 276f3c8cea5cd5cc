// The converter behind shift_pitch, with the choices that tests and benchmarks make: which
// path computes the frames, and counts of how they were computed. Not installed.
#pragma once

#include <atomic>
#include <cstdint>

#include "shift/run.h"

namespace plova {

struct ConvertOptions {
    std::int32_t threads = 1;      // 0: as many as this process may run on
    bool reference_only = false;   // every frame on the reference path
    ConvertStats* stats = nullptr; // filled when not null
    // When not null, checked between frames and after every write that a signal cuts short:
    // once it holds anything but 0 the conversion stores no further frames, finishes the
    // output and returns STATUS_STOPPED (the output holds the frames made until then, and its
    // header says so). A failure once it is set, such as a call that the stop's signal
    // interrupted, gives STATUS_STOPPED too.
    const std::atomic<int>* stop = nullptr;
};

// shift_pitch with options.
int convert_wav(const char* input_path, const char* output_path, double pitch_ratio,
                std::int32_t segment_ms, std::int32_t crossfade_ms, std::int32_t channel_mode,
                const ConvertOptions& options);

} // namespace plova
