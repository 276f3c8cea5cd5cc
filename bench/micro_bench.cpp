// Per-frame costs of the converter's parts and of one whole conversion. Inputs are made under
// /dev/shm where it exists (else /tmp) from the example music or the tests' busy signal;
// conversions write beside them, and the frame writer writes to /dev/null.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "examples/example_signal.h"
#include "interp/interp.h"
#include "shift/convert.h"
#include "shift/fast_block.h"
#include "shift/shift_pitch.h"
#include "tests/test_signal.h"
#include "wav/wav_header.h"
#include "wav/wav_input.h"
#include "wav/wav_output.h"

namespace {

// The inputs of one benchmark run, removed at exit.
struct TempFiles {
    std::string dir;
    std::vector<std::string> paths;
    ~TempFiles() {
        for (const std::string& p : paths)
            std::remove(p.c_str());
        if (!dir.empty()) std::remove(dir.c_str());
    }
};
TempFiles temp_files;

// What an input holds:
//   MUSIC  the example music (examples/example_signal.h), typical material, where the fast
//          path vouches for nearly every frame;
//   BUSY   the tests' busy signal (tests/test_signal.h), whose long constant runs (flat tops,
//          a constant offset) the fast path cannot vouch for: most of its frames are recomputed
//          exactly, the slow case.
enum class Signal { MUSIC, BUSY };

// A RAM file system where there is one, so that conversions time the computing and not a
// disk's write-back.
std::string temp_root() {
    struct stat st;
    return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
               ? "/dev/shm"
               : "/tmp";
}

// An input file of the signal behind a canonical header, made once per run.
std::string make_input(Signal signal, std::int32_t channels, std::int32_t bits,
                       std::int64_t frames) {
    if (temp_files.dir.empty()) {
        std::string pattern = temp_root() + "/plova-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        temp_files.dir = pattern;
    }
    const std::string path = temp_files.dir + (signal == Signal::MUSIC ? "/music_" : "/busy_") +
                             std::to_string(channels) + "_" + std::to_string(bits) + "_" +
                             std::to_string(frames) + ".wav";
    if (access(path.c_str(), R_OK) == 0) return path;
    plova::WavHeader header;
    std::int32_t length = 0;
    plova::build_wav_header(&header, 44100, bits, channels,
                            frames * plova::bytes_per_frame(bits, channels), &length);
    std::vector<std::uint8_t> data(header.bytes, header.bytes + length);
    if (signal == Signal::MUSIC) {
        plova::example::append_samples(0, frames, channels, bits, &data);
    } else {
        const std::vector<std::uint8_t> samples = plova::test::busy_samples(
            static_cast<std::uint32_t>(channels), static_cast<std::uint32_t>(bits),
            static_cast<std::uint32_t>(frames), 1);
        data.insert(data.end(), samples.begin(), samples.end());
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
    std::fclose(f);
    temp_files.paths.push_back(path);
    return path;
}

// Frames that stay inside the first half of the window for every format.
constexpr std::int64_t HELD_FRAMES = 102000;

void open_held_input(benchmark::State& state, std::int32_t channels, std::int32_t bits) {
    std::int32_t rate, b, c;
    std::int64_t size;
    if (plova::open_input_wav(make_input(Signal::BUSY, channels, bits, HELD_FRAMES).c_str(), &rate,
                              &b, &c, &size) != plova::STATUS_OK)
        state.SkipWithError("cannot open the input");
}

void BM_interp_cubic(benchmark::State& state) {
    open_held_input(state, 2, 16);
    const double ratio = plova::pitch_ratio_for(7);
    double position = 0.0;
    std::int32_t left = 0, right = 0;
    for (auto _ : state) {
        plova::interp_cubic(position, &left, &right);
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
        position += ratio;
        if (position >= HELD_FRAMES - 3) position -= HELD_FRAMES - 4;
    }
    plova::close_input_wav();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_interp_cubic);

void BM_read_input_frame(benchmark::State& state) {
    const auto channels = static_cast<std::int32_t>(state.range(0));
    const auto bits = static_cast<std::int32_t>(state.range(1));
    open_held_input(state, channels, bits);
    std::int64_t index = 0;
    std::int32_t left = 0, right = 0;
    for (auto _ : state) {
        plova::read_input_frame(index, &left, &right);
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
        if (++index == HELD_FRAMES) index = 0;
    }
    plova::close_input_wav();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_read_input_frame)->ArgNames({"ch", "bits"})->Args({2, 16})->Args({1, 8});

void BM_write_output_frame(benchmark::State& state) {
    const auto channels = static_cast<std::int32_t>(state.range(0));
    const auto bits = static_cast<std::int32_t>(state.range(1));
    if (plova::open_output_wav("/dev/null", 44100, bits, channels, 0) != plova::STATUS_OK)
        state.SkipWithError("cannot open /dev/null");
    std::int32_t v = 0;
    for (auto _ : state) {
        plova::write_output_frame(v, 40000 - v);
        v = (v + 977) & 0xFFFF;
    }
    plova::finish_output_wav();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_write_output_frame)->ArgNames({"ch", "bits"})->Args({2, 16})->Args({1, 8});

// One conversion of 10 s of 44.1 kHz 16-bit stereo, of the music or (busy:1) of the busy
// signal; items are output frames.
void BM_shift_pitch(benchmark::State& state) {
    constexpr std::int64_t frames = 441000;
    const std::string in =
        make_input(state.range(1) != 0 ? Signal::BUSY : Signal::MUSIC, 2, 16, frames);
    const std::string out = in + ".out.wav";
    const double ratio = plova::pitch_ratio_for(static_cast<std::int32_t>(state.range(0)));
    for (auto _ : state) {
        if (plova::shift_pitch(in.c_str(), out.c_str(), ratio, plova::SEGMENT_MS,
                               plova::CROSSFADE_MS,
                               plova::CHANNEL_MODE_SHIFT_BOTH) != plova::STATUS_OK)
            state.SkipWithError("conversion failed");
    }
    std::remove(out.c_str());
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_shift_pitch)
    ->ArgNames({"key", "busy"})
    ->Args({7, 0})
    ->Args({-12, 0})
    ->Args({7, 1})
    ->Unit(benchmark::kMillisecond);

// The conversion of the music at +7 on each instruction set of the fast path, and on the
// reference path alone (target -1).
void BM_shift_pitch_on(benchmark::State& state) {
    constexpr std::int64_t frames = 441000;
    const std::string in = make_input(Signal::MUSIC, 2, 16, frames);
    const std::string out = in + ".out.wav";
    const auto target = static_cast<std::int32_t>(state.range(0));
    plova::ConvertOptions options;
    options.reference_only = target < 0;
    if (target >= 0 && !plova::fast_target_runs_here(target))
        state.SkipWithError("not on this CPU");
    else
        plova::force_fast_target(target);
    state.SetLabel(target < 0 ? "reference" : plova::fast_target_name(target));
    for (auto _ : state) {
        if (plova::convert_wav(in.c_str(), out.c_str(), plova::pitch_ratio_for(7),
                               plova::SEGMENT_MS, plova::CROSSFADE_MS,
                               plova::CHANNEL_MODE_SHIFT_BOTH, options) != plova::STATUS_OK)
            state.SkipWithError("conversion failed");
    }
    plova::force_fast_target(-1);
    std::remove(out.c_str());
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_shift_pitch_on)
    ->ArgName("target")
    ->DenseRange(-1, plova::fast_target_count() - 1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
