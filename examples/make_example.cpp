// Writes a music-like example WAV: a four-chord progression (I-vi-IV-V in C) of plucked,
// decaying tones with a few harmonics and a simple melody on top, 16-bit PCM at 44,100 Hz.
// Usage: make_example OUT.wav [SECONDS] [CHANNELS] [BITS]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wav/wav_header.h"

namespace {

constexpr int RATE = 44100;
constexpr double TAU = 6.283185307179586;

double midi_hz(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// A plucked tone: a few harmonics under an exponential decay with a short attack.
double pluck(double hz, double t) {
    if (t < 0.0) return 0.0;
    const double envelope = (1.0 - std::exp(-t * 200.0)) * std::exp(-t * 2.5);
    double v = 0.0;
    for (int h = 1; h <= 4; ++h)
        v += std::sin(TAU * hz * h * t) / (h * h);
    return envelope * v;
}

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
    const auto frames = static_cast<std::int64_t>(seconds * RATE);
    const int bytes_per_frame = channels * bits / 8;

    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    plova::WavHeader header;
    std::int32_t length = 0;
    plova::build_wav_header(&header, RATE, bits, channels, frames * bytes_per_frame, &length);
    std::fwrite(header.bytes, 1, length, out);

    static const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    static const int melody[8] = {76, 74, 72, 74, 76, 76, 76, 79};
    const double beat = 0.5; // seconds per beat; a chord lasts four beats
    std::vector<std::uint8_t> block;
    block.reserve(65536);
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / RATE;
        const auto beat_index = static_cast<std::int64_t>(t / beat);
        const double in_beat = t - static_cast<double>(beat_index) * beat;
        const int* chord = chords[(beat_index / 4) % 4];
        double left = 0.0, right = 0.0;
        for (int n = 0; n < 3; ++n) {
            // Each chord tone is plucked on every beat, panned left to right.
            const double v = pluck(midi_hz(chord[n] - 12), in_beat);
            left += v * (1.0 - 0.3 * n);
            right += v * (0.4 + 0.3 * n);
        }
        const double lead = pluck(midi_hz(melody[beat_index % 8]), in_beat);
        left += 0.8 * lead;
        right += 0.8 * lead;
        const double scale = 6000.0;
        const double values[2] = {left * scale, right * scale};
        for (int c = 0; c < channels; ++c) {
            const double v = channels == 1 ? (values[0] + values[1]) / 2 : values[c];
            const auto s =
                static_cast<std::int32_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
            if (bits == 16) {
                block.push_back(static_cast<std::uint8_t>(s));
                block.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(s) >> 8));
            } else {
                block.push_back(static_cast<std::uint8_t>((s >> 8) + 128));
            }
        }
        if (block.size() >= 65536 - 4) {
            std::fwrite(block.data(), 1, block.size(), out);
            block.clear();
        }
    }
    std::fwrite(block.data(), 1, block.size(), out);
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
