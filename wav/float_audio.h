// Float audio and PCM samples: the one rule by which every surface of plova that takes float
// audio (full scale -1.0 to 1.0) turns it into 16-bit samples for the converter and back.
#pragma once

#include <cstdint>

namespace plova {

// Full scale of 16-bit samples: a sample k stands for k / 32768.
constexpr std::int32_t PCM16_FULL_SCALE = 32768;
// The midpoint and full scale of 8-bit samples: a sample u stands for (u - 128) / 128.
constexpr std::int32_t PCM8_MIDPOINT = 128;

// Writes round(x * 32768) of each of the `count` values at `samples` into `pcm`, halves
// rounded up (toward +infinity: 0.5 / 32768 gives 1, -0.5 / 32768 gives 0), clipped to
// -32768..32767: 1.0 gives 32767, -1.0 gives -32768, infinities clip. pcm16_to_float_audio
// gives every 16-bit value back. A NaN, which has no 16-bit value, is written as 0. Returns
// the number of NaNs. Every step is exact in the values' own type, so the results are the
// same on every platform; 0 values (`count` 0 or less) write nothing.
std::int64_t float_audio_to_pcm16(const float* samples, std::int64_t count, std::int16_t* pcm);
std::int64_t float_audio_to_pcm16(const double* samples, std::int64_t count, std::int16_t* pcm);
std::int64_t float_audio_to_pcm16(const long double* samples, std::int64_t count,
                                  std::int16_t* pcm);

// Writes k / 32768 of each of the `count` 16-bit samples at `pcm` into `samples`, exactly.
void pcm16_to_float_audio(const std::int16_t* pcm, std::int64_t count, float* samples);
void pcm16_to_float_audio(const std::int16_t* pcm, std::int64_t count, double* samples);

// Writes (u - 128) / 128 of each of the `count` 8-bit samples at `pcm` into `samples`,
// exactly. float_audio_to_pcm16 takes them to the 16-bit scale: (u - 128) * 256.
void pcm8_to_float_audio(const std::uint8_t* pcm, std::int64_t count, float* samples);
void pcm8_to_float_audio(const std::uint8_t* pcm, std::int64_t count, double* samples);

} // namespace plova
