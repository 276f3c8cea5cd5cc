// TEMPORARY, removed once wav/float_audio.h is in main: the float rule's two functions with
// its signatures, so that the plugin builds until then.
#pragma once

#include <cmath>
#include <cstdint>

namespace plova {

inline std::int64_t float_audio_to_pcm16(const float* samples, std::int64_t count,
                                         std::int16_t* pcm) {
    std::int64_t nans = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const float x = samples[i];
        if (x != x) {
            pcm[i] = 0;
            ++nans;
            continue;
        }
        const double y = std::floor(static_cast<double>(x) * 32768.0 + 0.5);
        pcm[i] = static_cast<std::int16_t>(y < -32768.0 ? -32768.0 : y > 32767.0 ? 32767.0 : y);
    }
    return nans;
}

inline void pcm16_to_float_audio(const std::int16_t* pcm, std::int64_t count, float* samples) {
    for (std::int64_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
}

} // namespace plova
