// The float rule: float audio to 16-bit samples rounds halves up and clips, in every float
// type alike, and 16- and 8-bit samples come back exactly.
#include "wav/float_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

namespace plova {
namespace {

template <class Real> class FloatAudio : public testing::Test {};
using RealTypes = testing::Types<float, double, long double>;
TYPED_TEST_SUITE(FloatAudio, RealTypes);

template <class Real> std::vector<std::int16_t> to_pcm16(const std::vector<Real>& x) {
    std::vector<std::int16_t> pcm(x.size(), 12345);
    EXPECT_EQ(float_audio_to_pcm16(x.data(), static_cast<std::int64_t>(x.size()), pcm.data()), 0);
    return pcm;
}

TYPED_TEST(FloatAudio, RoundsHalvesUpAndClips) {
    using Real = TypeParam;
    constexpr Real step = Real(1) / 32768;
    constexpr Real inf = std::numeric_limits<Real>::infinity();
    // (value, its sample), the values in steps of 1 / 32768, all held exactly by every type.
    const struct {
        Real value;
        std::int16_t sample;
    } cases[] = {
        {1, 32767},
        {-1, -32768},
        {32766.5 * step, 32767},
        {32767.5 * step, 32767},
        {-32767.5 * step, -32767},
        {-32768.5 * step, -32768},
        {0.5 * step, 1},
        {-0.5 * step, 0},
        {1.5 * step, 2},
        {-1.5 * step, -1},
        {0, 0},
        {-Real(0), 0},
        {2, 32767},
        {-2, -32768},
        {inf, 32767},
        {-inf, -32768},
        {std::numeric_limits<Real>::max(), 32767},
        {std::numeric_limits<Real>::lowest(), -32768},
        {std::numeric_limits<Real>::denorm_min(), 0},
        // Just below and above a half, where adding 0.5 and flooring would round up.
        {std::nextafter(Real(0.5), Real(0)) * step, 0},
        {std::nextafter(Real(0.5), Real(1)) * step, 1},
        {-std::nextafter(Real(0.5), Real(0)) * step, 0},
        {-std::nextafter(Real(0.5), Real(1)) * step, -1},
        {std::nextafter(Real(100.5), Real(0)) * step, 100},
    };
    std::vector<Real> x;
    std::vector<std::int16_t> expected;
    for (const auto& c : cases) {
        x.push_back(c.value);
        expected.push_back(c.sample);
    }
    EXPECT_EQ(to_pcm16(x), expected);
}

TYPED_TEST(FloatAudio, WritesNaNAsZeroAndCountsIt) {
    using Real = TypeParam;
    const Real nan = std::numeric_limits<Real>::quiet_NaN();
    const std::vector<Real> x = {nan, Real(0.25), -nan, Real(-1)};
    std::vector<std::int16_t> pcm(x.size(), 99);
    EXPECT_EQ(float_audio_to_pcm16(x.data(), 4, pcm.data()), 2);
    EXPECT_EQ(pcm, (std::vector<std::int16_t>{0, 8192, 0, -32768}));
    EXPECT_EQ(float_audio_to_pcm16(x.data(), 0, pcm.data()), 0); // nothing written
    EXPECT_EQ(float_audio_to_pcm16(x.data(), -1, pcm.data()), 0);
}

// Every 16-bit sample to float and back is itself; every 8-bit one lands on the 16-bit scale.
TEST(FloatAudioRoundTrip, EverySampleComesBack) {
    std::vector<std::int16_t> every;
    for (std::int32_t k = -32768; k <= 32767; ++k)
        every.push_back(static_cast<std::int16_t>(k));
    const auto n = static_cast<std::int64_t>(every.size());
    std::vector<float> f(every.size());
    std::vector<double> d(every.size());
    pcm16_to_float_audio(every.data(), n, f.data());
    pcm16_to_float_audio(every.data(), n, d.data());
    EXPECT_EQ(f.front(), -1.0f);
    EXPECT_EQ(d.back(), 32767.0 / 32768);
    EXPECT_EQ(to_pcm16(f), every);
    EXPECT_EQ(to_pcm16(d), every);

    std::vector<std::uint8_t> bytes;
    std::vector<std::int16_t> scaled;
    for (std::int32_t u = 0; u <= 255; ++u) {
        bytes.push_back(static_cast<std::uint8_t>(u));
        scaled.push_back(static_cast<std::int16_t>((u - 128) * 256));
    }
    std::vector<float> f8(256);
    std::vector<double> d8(256);
    pcm8_to_float_audio(bytes.data(), 256, f8.data());
    pcm8_to_float_audio(bytes.data(), 256, d8.data());
    EXPECT_EQ(f8[0], -1.0f);
    EXPECT_EQ(f8[128], 0.0f);
    EXPECT_EQ(d8[255], 127.0 / 128);
    EXPECT_EQ(to_pcm16(f8), scaled);
    EXPECT_EQ(to_pcm16(d8), scaled);
}

// The rule as first written with the maths library's floor (the Python package's numpy
// code), on random values and values next to the halves.
TYPED_TEST(FloatAudio, MatchesTheRuleWrittenWithFloor) {
    // Built with -mlong-double-64, long double is a double, but the maths library's long double
    // functions still take the 80-bit format: the reference then uses the double ones, which
    // give the same values for a type of the same width.
    using Real = std::conditional_t<std::numeric_limits<TypeParam>::digits ==
                                        std::numeric_limits<double>::digits,
                                    double, TypeParam>;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(-1.1, 1.1);
    std::uniform_int_distribution<std::int32_t> whole(-32769, 32768);
    std::vector<Real> x;
    for (int i = 0; i < 20000; ++i) {
        x.push_back(static_cast<Real>(uniform(random)));
        const Real half = (static_cast<Real>(whole(random)) + Real(0.5)) / 32768;
        x.push_back(std::nextafter(half, Real(-2)));
        x.push_back(half);
        x.push_back(std::nextafter(half, Real(2)));
    }
    std::vector<std::int16_t> expected;
    for (Real v : x) {
        Real y = v * 32768;
        y = std::fmin(std::fmax(y, Real(-32768)), Real(32767));
        const Real floor = std::floor(y);
        expected.push_back(static_cast<std::int16_t>(floor + (y - floor >= Real(0.5) ? 1 : 0)));
    }
    std::vector<TypeParam> x_as_param(x.begin(), x.end());
    EXPECT_EQ(to_pcm16(x_as_param), expected);
}

} // namespace
} // namespace plova
