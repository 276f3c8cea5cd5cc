// Times shift_pitch_memory on one thread, as plova.shift calls it, on the sample data of a WAV
// file: prints the least CPU time of RUNS conversions in seconds. Each conversion writes into
// a new buffer, or with `reuse` into the same one (the conversion's own time).
// Usage: memory_bench IN.wav KEY_SHIFT RUNS [reuse]
#include <plova/plova.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s IN.wav KEY_SHIFT RUNS\n", argv[0]);
        return 2;
    }
    std::int32_t rate = 0, bits = 0, channels = 0, offset = 0;
    std::int64_t size = 0;
    if (plova::probe_wav_file(argv[1], &rate, &bits, &channels, &size, &offset) !=
        plova::STATUS_OK) {
        std::fprintf(stderr, "%s: not a WAV file plova reads\n", argv[1]);
        return 1;
    }
    std::FILE* file = std::fopen(argv[1], "rb");
    std::vector<std::uint8_t> input(static_cast<std::size_t>(size));
    if (file == nullptr || std::fseek(file, offset, SEEK_SET) != 0 ||
        std::fread(input.data(), 1, input.size(), file) != input.size()) {
        std::fprintf(stderr, "%s: cannot read its data\n", argv[1]);
        return 1;
    }
    std::fclose(file);
    const bool reuse = argc > 4 && std::string(argv[4]) == "reuse";
    std::unique_ptr<std::uint8_t[]> output(new std::uint8_t[input.size()]);
    const std::int64_t frames = size / plova::bytes_per_frame(bits, channels);
    const double ratio = plova::pitch_ratio_for(std::atoi(argv[2]));
    std::vector<double> seconds;
    for (int run = 0; run < std::atoi(argv[3]); ++run) {
        const std::clock_t start = std::clock();
        if (!reuse) output.reset(new std::uint8_t[input.size()]); // as new as numpy's
        const int status =
            plova::shift_pitch_memory(input.data(), output.get(), frames, rate, bits, channels,
                                      ratio, 100, 100, plova::CHANNEL_MODE_SHIFT_BOTH, {});
        seconds.push_back(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
        if (status != plova::STATUS_OK) return 1;
    }
    std::printf("%.6f\n", *std::min_element(seconds.begin(), seconds.end()));
    return 0;
}
