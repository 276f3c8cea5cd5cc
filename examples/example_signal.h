// The music-like example signal: a four-chord progression (I-vi-IV-V in C) of plucked,
// decaying tones with a few harmonics and a simple melody on top, at 44,100 Hz. make_example
// writes it to files; the benchmarks time conversions of typical music with it.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace plova::example {

constexpr int RATE = 44100;

namespace detail {

constexpr double TAU = 6.283185307179586;

inline double midi_hz(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// A plucked tone: a few harmonics under an exponential decay with a short attack.
inline double pluck(double hz, double t) {
    if (t < 0.0) return 0.0;
    const double envelope = (1.0 - std::exp(-t * 200.0)) * std::exp(-t * 2.5);
    double v = 0.0;
    for (int h = 1; h <= 4; ++h)
        v += std::sin(TAU * hz * h * t) / (h * h);
    return envelope * v;
}

} // namespace detail

// Appends frames first .. first + count - 1 to `out` as PCM sample data (no header) of 8 or 16
// bits and 1 or 2 channels; a mono frame is the mean of the two channels.
inline void append_samples(std::int64_t first, std::int64_t count, int channels, int bits,
                           std::vector<std::uint8_t>* out) {
    static const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    static const int melody[8] = {76, 74, 72, 74, 76, 76, 76, 79};
    const double beat = 0.5; // seconds per beat; a chord lasts four beats
    for (std::int64_t i = first; i < first + count; ++i) {
        const double t = static_cast<double>(i) / RATE;
        const auto beat_index = static_cast<std::int64_t>(t / beat);
        const double in_beat = t - static_cast<double>(beat_index) * beat;
        const int* chord = chords[(beat_index / 4) % 4];
        double left = 0.0, right = 0.0;
        for (int n = 0; n < 3; ++n) {
            // Each chord tone is plucked on every beat, panned left to right.
            const double v = detail::pluck(detail::midi_hz(chord[n] - 12), in_beat);
            left += v * (1.0 - 0.3 * n);
            right += v * (0.4 + 0.3 * n);
        }
        const double lead = detail::pluck(detail::midi_hz(melody[beat_index % 8]), in_beat);
        left += 0.8 * lead;
        right += 0.8 * lead;
        const double scale = 6000.0;
        const double values[2] = {left * scale, right * scale};
        for (int c = 0; c < channels; ++c) {
            const double v = channels == 1 ? (values[0] + values[1]) / 2 : values[c];
            const auto s =
                static_cast<std::int32_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
            if (bits == 16) {
                out->push_back(static_cast<std::uint8_t>(s));
                out->push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(s) >> 8));
            } else {
                out->push_back(static_cast<std::uint8_t>((s >> 8) + 128));
            }
        }
    }
}

} // namespace plova::example
