// The stream against shift_pitch_memory on the same audio, on the calling thread: the example
// music, 44.1 kHz 16-bit stereo, at +7 and -12, converted whole in memory and streamed in
// chunks of 4,096, 512 and 64 frames (each push followed by a pull of every frame ready).
// Prints a Markdown table of the least CPU time of RUNS alternating rounds and the targets'
// lines; exits 1 when a stream's frames differ from the memory conversion's.
// Usage: stream_bench [RUNS [SECONDS]]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "examples/example_signal.h"
#include "shift/shift_pitch.h"
#include "shift/shift_stream.h"

namespace {

constexpr std::int32_t CHANNELS = 2;
constexpr std::int64_t CHUNKS[] = {4096, 512, 64};
constexpr std::int32_t KEYS[] = {7, -12};

// The targets: the stream's CPU time over the memory conversion's in chunks of 512 and of 64
// frames, and its real-time factor in chunks of 64.
constexpr double TARGET_512 = 1.3;
constexpr double TARGET_64 = 2.0;
constexpr double TARGET_REAL_TIME_64 = 500.0;

double cpu_seconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// The CPU time of one conversion in memory.
double time_memory(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out,
                   std::int64_t frames, double ratio) {
    const double start = cpu_seconds();
    if (plova::shift_pitch_memory(in.data(), out->data(), frames, plova::example::RATE, 16,
                                  CHANNELS, ratio, plova::SEGMENT_MS, plova::CROSSFADE_MS,
                                  plova::CHANNEL_MODE_SHIFT_BOTH,
                                  plova::ShiftControl{}) != plova::STATUS_OK)
        std::abort();
    return cpu_seconds() - start;
}

// The CPU time of the same conversion streamed in chunks of `chunk` frames, as an audio
// callback would: push a chunk, pull what is ready into the output.
double time_stream(const std::vector<std::int16_t>& in, std::vector<std::int16_t>* out,
                   std::int64_t frames, double ratio, std::int64_t chunk) {
    plova::ShiftStreamSettings settings;
    settings.sample_rate = plova::example::RATE;
    settings.channel_count = CHANNELS;
    settings.pitch_ratio = ratio;
    plova::ShiftStream stream;
    const double start = cpu_seconds();
    if (plova::open_shift_stream(&stream, settings) != plova::STATUS_OK) std::abort();
    std::int64_t pushed = 0, pulled = 0;
    while (pulled < frames) {
        std::int64_t taken = 0, made = 0;
        if (pushed < frames) {
            const std::int64_t n = std::min(chunk, frames - pushed);
            if (plova::push_stream_frames(&stream, in.data() + CHANNELS * pushed, n, &taken) !=
                plova::STATUS_OK)
                std::abort();
            pushed += taken;
        } else {
            plova::finish_shift_stream(&stream);
        }
        if (plova::pull_stream_frames(&stream, out->data() + CHANNELS * pulled, frames - pulled,
                                      &made) != plova::STATUS_OK)
            std::abort();
        pulled += made;
    }
    plova::close_shift_stream(&stream);
    return cpu_seconds() - start;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const std::int64_t frames = std::int64_t{seconds} * plova::example::RATE;
    std::vector<std::uint8_t> bytes;
    plova::example::append_samples(0, frames, CHANNELS, 16, &bytes);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);

    std::printf("| key shift | in memory (ms) | chunks of 4,096 (ms) | chunks of 512 (ms) | chunks "
                "of 64 (ms) | 512 / memory | 64 / memory | x real time in chunks of 64 |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    int failed = 0;
    std::vector<double> over_512, over_64, real_time_64;
    for (const std::int32_t key : KEYS) {
        const double ratio = plova::pitch_ratio_for(key);
        std::vector<std::uint8_t> expected(bytes.size());
        std::vector<std::int16_t> streamed(samples.size());
        double memory = 1e30, stream[std::size(CHUNKS)];
        std::fill(std::begin(stream), std::end(stream), 1e30);
        for (int round = 0; round < runs; ++round) {
            memory = std::min(memory, time_memory(bytes, &expected, frames, ratio));
            for (std::size_t c = 0; c < std::size(CHUNKS); ++c) {
                stream[c] =
                    std::min(stream[c], time_stream(samples, &streamed, frames, ratio, CHUNKS[c]));
                for (std::size_t i = 0; i < streamed.size(); ++i)
                    if (streamed[i] !=
                        static_cast<std::int16_t>(expected[2 * i] | expected[2 * i + 1] << 8))
                        failed = 1;
            }
        }
        over_512.push_back(stream[1] / memory);
        over_64.push_back(stream[2] / memory);
        real_time_64.push_back(seconds / stream[2]);
        std::printf("| %+d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f |\n", key, memory * 1e3,
                    stream[0] * 1e3, stream[1] * 1e3, stream[2] * 1e3, over_512.back(),
                    over_64.back(), real_time_64.back());
    }
    const double worst_512 = *std::max_element(over_512.begin(), over_512.end());
    const double worst_64 = *std::max_element(over_64.begin(), over_64.end());
    const double least_real_time = *std::min_element(real_time_64.begin(), real_time_64.end());
    std::printf("\n- the stream in chunks of 512 / in memory, CPU time: %.2f at most (target at "
                "most %.1f) %s\n",
                worst_512, TARGET_512, worst_512 <= TARGET_512 ? "met" : "MISSED");
    std::printf("- the stream in chunks of 64 / in memory, CPU time: %.2f at most (target at most "
                "%.1f) %s\n",
                worst_64, TARGET_64, worst_64 <= TARGET_64 ? "met" : "MISSED");
    std::printf("- the stream in chunks of 64, 44.1 kHz stereo: %.0f x real time at least (target "
                "at least %.0f) %s\n",
                least_real_time, TARGET_REAL_TIME_64,
                least_real_time >= TARGET_REAL_TIME_64 ? "met" : "MISSED");
    std::printf("- the streams' frames against the memory conversion's: %s\n",
                failed ? "DIFFERENT" : "identical");
    return failed;
}
