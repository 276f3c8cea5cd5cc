// Times shift_pitch_memory on one thread, as plova.shift calls it, on the sample data of a WAV
// file: prints the least CPU time of RUNS conversions in seconds. Each conversion writes into
// a new buffer, or with `reuse` into the same one (the conversion's own time). The buffers are
// given transparent huge pages where Linux offers them, as numpy gives its large arrays.
// Usage: memory_bench IN.wav KEY_SHIFT RUNS [reuse]
#include <plova/plova.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Huge pages are 2 MiB on x86-64 and, usually, aarch64.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// A buffer of `bytes` bytes on huge pages where the system gives them; free it with std::free.
std::uint8_t* buffer(std::size_t bytes) {
    const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, rounded);
#if defined(__linux__)
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return static_cast<std::uint8_t*>(p);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s IN.wav KEY_SHIFT RUNS [reuse]\n", argv[0]);
        return 2;
    }
    std::int32_t rate = 0, bits = 0, channels = 0, offset = 0;
    std::int64_t size = 0;
    if (plova::probe_wav_file(argv[1], &rate, &bits, &channels, &size, &offset) !=
        plova::STATUS_OK) {
        std::fprintf(stderr, "%s: not a WAV file plova reads\n", argv[1]);
        return 1;
    }
    const auto bytes = static_cast<std::size_t>(size);
    std::uint8_t* input = buffer(bytes);
    std::uint8_t* output = buffer(bytes);
    std::FILE* file = std::fopen(argv[1], "rb");
    if (input == nullptr || output == nullptr || file == nullptr ||
        std::fseek(file, offset, SEEK_SET) != 0 || std::fread(input, 1, bytes, file) != bytes) {
        std::fprintf(stderr, "%s: cannot read its data\n", argv[1]);
        return 1;
    }
    std::fclose(file);
    const bool reuse = argc > 4 && std::string(argv[4]) == "reuse";
    const std::int64_t frames = size / plova::bytes_per_frame(bits, channels);
    const double ratio = plova::pitch_ratio_for(std::atoi(argv[2]));
    std::vector<double> seconds;
    for (int run = 0; run < std::atoi(argv[3]); ++run) {
        const std::clock_t start = std::clock();
        if (!reuse) { // as new as numpy's
            std::free(output);
            output = buffer(bytes);
        }
        const int status =
            plova::shift_pitch_memory(input, output, frames, rate, bits, channels, ratio, 100, 100,
                                      plova::CHANNEL_MODE_SHIFT_BOTH, {});
        seconds.push_back(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
        if (status != plova::STATUS_OK) return 1;
    }
    std::free(input);
    std::free(output);
    std::printf("%.6f\n", *std::min_element(seconds.begin(), seconds.end()));
    return 0;
}
