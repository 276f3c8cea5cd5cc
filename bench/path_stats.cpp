// How a conversion's frames were computed: on the fast path with the bits vouched for by its
// error bound, on the fast path and then recomputed exactly, or frame by frame on the reference
// path. Usage: path_stats INPUT.wav OUTPUT.wav KEY_SHIFT...; prints one line per shift.
#include <cstdio>
#include <cstdlib>

#include "cli/command_line.h"
#include "shift/convert.h"
#include "shift/shift_pitch.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: path_stats INPUT.wav OUTPUT.wav KEY_SHIFT...\n");
        return 2;
    }
    std::printf("| key shift | frames | fast path | recomputed exactly | reference path |\n");
    std::printf("|---:|---:|---:|---:|---:|\n");
    for (int i = 3; i < argc; ++i) {
        const int key_shift = std::atoi(argv[i]);
        plova::ConvertStats stats;
        plova::ConvertOptions options;
        options.stats = &stats;
        const int status = plova::convert_wav(argv[1], argv[2], plova::pitch_ratio_for(key_shift),
                                              plova::SEGMENT_MS, plova::CROSSFADE_MS,
                                              plova::CHANNEL_MODE_SHIFT_BOTH, options);
        if (status != 0) return status;
        const auto total = static_cast<double>(stats.fast_frames + stats.recomputed_frames +
                                               stats.reference_frames);
        std::printf("| %+d | %lld | %.4f %% | %.4f %% | %.4f %% |\n", key_shift,
                    static_cast<long long>(total), 100.0 * stats.fast_frames / total,
                    100.0 * stats.recomputed_frames / total,
                    100.0 * stats.reference_frames / total);
    }
    return 0;
}
