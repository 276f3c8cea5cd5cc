// Writes a music-like example WAV (examples/example_signal.h), 16-bit PCM at 44,100 Hz unless
// told otherwise.
// Usage: make_example OUT.wav [SECONDS] [CHANNELS] [BITS]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "examples/example_signal.h"
#include "wav/wav_header.h"

namespace {

// Frames generated and written at a time: the file is written as it is made, so an hour of
// it takes no more memory than a minute.
constexpr std::int64_t FRAMES_PER_WRITE = 16384;

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.wav [SECONDS] [CHANNELS] [BITS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 6.0;
    const int channels = argc > 3 ? std::atoi(argv[3]) : 2;
    const int bits = argc > 4 ? std::atoi(argv[4]) : 16;
    if (seconds < 0 || (channels != 1 && channels != 2) || (bits != 8 && bits != 16)) {
        std::fprintf(stderr, "seconds >= 0, channels 1 or 2, bits 8 or 16\n");
        return 2;
    }
    const auto frames = static_cast<std::int64_t>(seconds * plova::example::RATE);
    const int bytes_per_frame = channels * bits / 8;

    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    plova::WavHeader header;
    std::int32_t length = 0;
    plova::build_wav_header(&header, plova::example::RATE, bits, channels, frames * bytes_per_frame,
                            &length);
    std::fwrite(header.bytes, 1, length, out);

    std::vector<std::uint8_t> block;
    block.reserve(static_cast<std::size_t>(FRAMES_PER_WRITE * bytes_per_frame));
    for (std::int64_t first = 0; first < frames; first += FRAMES_PER_WRITE) {
        block.clear();
        const std::int64_t left = frames - first;
        plova::example::append_samples(first, left < FRAMES_PER_WRITE ? left : FRAMES_PER_WRITE,
                                       channels, bits, &block);
        std::fwrite(block.data(), 1, block.size(), out);
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
