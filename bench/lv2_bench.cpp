// The LV2 plugin's run() as a host calls it in a live audio thread: the module loaded with
// dlopen, its stereo plugin instantiated at 44.1 kHz, the example music (as floats k / 32768)
// run through it in blocks of 64 frames at +7 and -12, on the calling thread. Prints a Markdown
// table of the least CPU time of RUNS rounds and its multiple of real time, and
// the target's line; exits 1 when the output, less the latency, is not the memory conversion's.
// Usage: lv2_bench PLOVA.SO [RUNS [SECONDS]]
#include <dlfcn.h>
#include <lv2/core/lv2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "examples/example_signal.h"
#include "shift/shift_pitch.h"

namespace {

constexpr std::int32_t CHANNELS = 2;
constexpr std::int64_t BLOCK = 64;
constexpr std::int32_t KEYS[] = {7, -12};
// The stereo plugin's ports (lv2/plova_lv2.h): inputs, outputs, key, latency.
constexpr std::uint32_t KEY_PORT = 4;
constexpr std::uint32_t LATENCY_PORT = 5;
// The target: run() in blocks of 64 frames, as a multiple of real time on one core.
constexpr double TARGET_REAL_TIME = 300.0;

double cpu_seconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// The CPU time of the whole input and as much silence again as the latency, block by block,
// as a host's callback takes it: its input copied into the port buffers, run(), its output
// copied out (the copies are a few per cent: a clock read per block would cost more); the
// output (less the latency) into `out` as 16-bit samples.
double time_plugin(const LV2_Descriptor* d, const std::vector<float>& in, std::int64_t frames,
                   std::int32_t key, std::vector<std::int16_t>* out) {
    static const LV2_Feature* const NO_FEATURES[] = {nullptr};
    LV2_Handle h = d->instantiate(d, plova::example::RATE, "", NO_FEATURES);
    if (h == nullptr) std::abort();
    float key_value = static_cast<float>(key), latency_value = 0.0f;
    float in_block[CHANNELS][BLOCK], out_block[CHANNELS][BLOCK];
    for (std::uint32_t c = 0; c < CHANNELS; ++c) {
        d->connect_port(h, c, in_block[c]);
        d->connect_port(h, CHANNELS + c, out_block[c]);
    }
    d->connect_port(h, KEY_PORT, &key_value);
    d->connect_port(h, LATENCY_PORT, &latency_value);
    d->activate(h);
    d->run(h, 0);
    const auto latency = static_cast<std::int64_t>(latency_value);
    const double start = cpu_seconds();
    for (std::int64_t at = 0; at < frames + latency; at += BLOCK) {
        const std::int64_t n = std::min(BLOCK, frames + latency - at);
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int32_t c = 0; c < CHANNELS; ++c)
                in_block[c][i] = at + i < frames ? in[CHANNELS * (at + i) + c] : 0.0f;
        d->run(h, static_cast<std::uint32_t>(n));
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int32_t c = 0; c < CHANNELS; ++c)
                if (at + i >= latency)
                    (*out)[CHANNELS * (at + i - latency) + c] =
                        static_cast<std::int16_t>(out_block[c][i] * 32768.0f);
    }
    const double seconds = cpu_seconds() - start;
    d->deactivate(h);
    d->cleanup(h);
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lv2_bench PLOVA.SO [RUNS [SECONDS]]\n");
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    const auto descriptor_of =
        module ? reinterpret_cast<LV2_Descriptor_Function>(dlsym(module, "lv2_descriptor"))
               : nullptr;
    if (descriptor_of == nullptr) {
        std::fprintf(stderr, "lv2_bench: cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    const LV2_Descriptor* stereo = descriptor_of(1);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
    const std::int64_t frames = std::int64_t{seconds} * plova::example::RATE;
    std::vector<std::uint8_t> bytes;
    plova::example::append_samples(0, frames, CHANNELS, 16, &bytes);
    std::vector<float> in(bytes.size() / 2);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8) / 32768.0f;

    std::printf("| key shift | blocks of 64 frames (ms) | x real time |\n");
    std::printf("|---:|---:|---:|\n");
    int failed = 0;
    double least_real_time = 1e30;
    for (const std::int32_t key : KEYS) {
        std::vector<std::uint8_t> expected(bytes.size());
        if (plova::shift_pitch_memory(bytes.data(), expected.data(), frames, plova::example::RATE,
                                      16, CHANNELS, plova::pitch_ratio_for(key), plova::SEGMENT_MS,
                                      plova::CROSSFADE_MS, plova::CHANNEL_MODE_SHIFT_BOTH,
                                      plova::ShiftControl{}) != plova::STATUS_OK)
            std::abort();
        std::vector<std::int16_t> got(in.size());
        double best = 1e30;
        for (int round = 0; round < runs; ++round)
            best = std::min(best, time_plugin(stereo, in, frames, key, &got));
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != static_cast<std::int16_t>(expected[2 * i] | expected[2 * i + 1] << 8))
                failed = 1;
        least_real_time = std::min(least_real_time, seconds / best);
        std::printf("| %+d | %.2f | %.0f |\n", key, best * 1e3, seconds / best);
    }
    std::printf("\n- the plugin's run() in blocks of 64 frames, 44.1 kHz stereo: %.0f x real time "
                "at least (target at least %.0f) %s\n",
                least_real_time, TARGET_REAL_TIME,
                least_real_time >= TARGET_REAL_TIME ? "met" : "MISSED");
    std::printf("- the plugin's samples against the memory conversion's: %s\n",
                failed ? "DIFFERENT" : "identical");
    dlclose(module);
    return failed;
}
