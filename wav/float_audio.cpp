#include "float_audio.h"

namespace plova {

namespace {

// Why every step is exact, in any binary floating-point type of at least 17 significant bits
// (float, double, long double of any width): scaling by 32768 = 2^15 changes the exponent
// alone (an overflow gives an infinity, which clips as it should), and the bounds -32768 and
// 32767 are held exactly. After clipping, y lies in -32768..32767, so truncating it toward
// zero to t is defined, and f = y - t is exact: its bits are those of y below the units, and it
// lies in (-1, 1) with the sign of y. The floor of y plus one where its fraction reaches a
// half is then t, plus one where f >= 1/2 (y positive), less one where f < -1/2 (y negative,
// its fraction f + 1 below a half). Excess precision of intermediates (x87) or fused
// operations cannot change exact results.
//
// The loop has no branches, so that compilers turn it into vector instructions; NaNs become 0
// and are counted only where the loop saw one.
template <class Real>
std::int64_t to_pcm16(const Real* samples, std::int64_t count, std::int16_t* pcm) {
    const Real scale = PCM16_FULL_SCALE;
    const Real low = -PCM16_FULL_SCALE;
    const Real high = PCM16_FULL_SCALE - 1;
    const Real half = 0.5;
    std::int32_t any_nan = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const Real x = samples[i];
        any_nan |= x == x ? 0 : 1;
        Real y = x == x ? x * scale : Real(0);
        y = y < low ? low : y;
        y = y > high ? high : y;
        const auto t = static_cast<std::int32_t>(y);
        const Real f = y - static_cast<Real>(t);
        pcm[i] = static_cast<std::int16_t>(t + (f >= half ? 1 : 0) - (f < -half ? 1 : 0));
    }
    std::int64_t nans = 0;
    for (std::int64_t i = 0; any_nan != 0 && i < count; ++i)
        nans += samples[i] == samples[i] ? 0 : 1;
    return nans;
}

template <class Real> void from_pcm16(const std::int16_t* pcm, std::int64_t count, Real* samples) {
    const Real step = Real(1) / PCM16_FULL_SCALE; // a power of two: products are exact
    for (std::int64_t i = 0; i < count; ++i)
        samples[i] = static_cast<Real>(pcm[i]) * step;
}

template <class Real> void from_pcm8(const std::uint8_t* pcm, std::int64_t count, Real* samples) {
    const Real step = Real(1) / PCM8_MIDPOINT; // a power of two: products are exact
    for (std::int64_t i = 0; i < count; ++i)
        samples[i] = static_cast<Real>(pcm[i] - PCM8_MIDPOINT) * step;
}

} // namespace

std::int64_t float_audio_to_pcm16(const float* samples, std::int64_t count, std::int16_t* pcm) {
    return to_pcm16(samples, count, pcm);
}

std::int64_t float_audio_to_pcm16(const double* samples, std::int64_t count, std::int16_t* pcm) {
    return to_pcm16(samples, count, pcm);
}

std::int64_t float_audio_to_pcm16(const long double* samples, std::int64_t count,
                                  std::int16_t* pcm) {
    return to_pcm16(samples, count, pcm);
}

void pcm16_to_float_audio(const std::int16_t* pcm, std::int64_t count, float* samples) {
    from_pcm16(pcm, count, samples);
}

void pcm16_to_float_audio(const std::int16_t* pcm, std::int64_t count, double* samples) {
    from_pcm16(pcm, count, samples);
}

void pcm8_to_float_audio(const std::uint8_t* pcm, std::int64_t count, float* samples) {
    from_pcm8(pcm, count, samples);
}

void pcm8_to_float_audio(const std::uint8_t* pcm, std::int64_t count, double* samples) {
    from_pcm8(pcm, count, samples);
}

} // namespace plova
