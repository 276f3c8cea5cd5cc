// Library calls from a thread whose x87 rounds to 53 bits, as every thread that Windows starts
// does (and as a host application may set it), give the results of a call from any other
// thread, and hand the caller back its own x87 setting.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "arith/extended.h"
#include "interp/interp.h"
#include "platform/platform.h"
#include "shift/convert.h"
#include "shift/shift_pitch.h"
#include "tests/test_signal.h"
#include "tests/wav_fixture.h"
#include "wav/wav_input.h"

namespace plova {
namespace {

// Where Ext is the x87's long double, its precision setting could change the results.
constexpr bool X87_EXT = PLOVA_EXT_IS_LONG_DOUBLE && platform::X87_CONTROL;

// 16-bit stereo holds 102,400 frames per window half and per chunk on threads: three chunks.
constexpr std::uint32_t FRAMES = 330000;
constexpr std::int32_t SINC_TAPS = 16;

// Everything one caller gets from the library, through each entry point that computes.
struct Results {
    std::vector<double> ratios;       // pitch_ratio_for
    std::vector<double> weights;      // cubic_kernel and sinc
    std::vector<std::int32_t> values; // interp_cubic, interp_linear and interp_sinc
    std::vector<double> sums;         // interp_cubic_real
    std::vector<test::Bytes> files;   // conversions: reference path, fast path, two threads
};

// How many elements of `a` and `b` differ, and by how many more the one is longer.
template <class T> std::size_t differences(const std::vector<T>& a, const std::vector<T>& b) {
    std::size_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        n += a[i] != b[i];
    return n;
}

Results call_library(const test::ScopedTempDir& dir, const std::string& in) {
    Results r;
    for (std::int32_t key = -24; key <= 24; ++key)
        r.ratios.push_back(pitch_ratio_for(key));
    for (std::int32_t k = -2000; k <= 2000; ++k) {
        const double x = k * 0.00137;
        r.weights.push_back(cubic_kernel(x));
        r.weights.push_back(sinc(x * 7.0));
    }
    InputWindow window;
    std::int32_t rate = 0, bits = 0, channels = 0;
    std::int64_t data_size = 0;
    EXPECT_EQ(open_input_wav(&window, in.c_str(), &rate, &bits, &channels, &data_size), STATUS_OK);
    // Ascending positions: the window only moves forward.
    for (double position = 8.0; position < FRAMES - 16; position += 97.318) {
        std::int32_t left = 0, right = 0;
        double left_sum = 0, right_sum = 0;
        EXPECT_EQ(interp_cubic(&window, position, &left, &right), STATUS_OK);
        r.values.insert(r.values.end(), {left, right});
        EXPECT_EQ(interp_linear(&window, position, &left, &right), STATUS_OK);
        r.values.insert(r.values.end(), {left, right});
        EXPECT_EQ(interp_sinc(&window, position, &left, &right, SINC_TAPS), STATUS_OK);
        r.values.insert(r.values.end(), {left, right});
        EXPECT_EQ(interp_cubic_real(&window, position, &left_sum, &right_sum), STATUS_OK);
        r.sums.insert(r.sums.end(), {left_sum, right_sum});
    }
    close_input_wav(&window);
    const struct {
        std::int32_t threads;
        bool reference_only;
    } ways[] = {{1, true}, {1, false}, {2, false}};
    for (const auto& way : ways) {
        const std::string out = dir.file("out.wav");
        ConvertOptions options;
        options.threads = way.threads;
        options.reference_only = way.reference_only;
        EXPECT_EQ(convert_wav(in.c_str(), out.c_str(), pitch_ratio_for(7), 100, 100,
                              CHANNEL_MODE_SHIFT_BOTH, options),
                  STATUS_OK);
        r.files.push_back(test::read_file(out));
    }
    return r;
}

TEST(ExtendedPrecision, CallersAtFiftyThreeBitsGetTheSameResults) {
    if (!X87_EXT)
        GTEST_SKIP() << "no x87 arithmetic here: Ext is computed in software, which the x87's "
                        "precision setting cannot change";
    const test::ScopedTempDir dir;
    const std::string in = dir.file("in.wav");
    test::write_file(in, test::wav_file(2, 44100, 16, test::busy_samples(2, 16, FRAMES, 1)));
    const Results expected = call_library(dir, in);

    Results got;
    std::uint16_t set = 0, after = 0;
    std::thread caller([&] {
        set = static_cast<std::uint16_t>((platform::x87_control() & ~platform::X87_PRECISION_MASK) |
                                         platform::X87_PRECISION_53);
        platform::set_x87_control(set);
        got = call_library(dir, in);
        after = platform::x87_control();
    });
    caller.join();
    EXPECT_EQ(set & platform::X87_PRECISION_MASK, platform::X87_PRECISION_53);
    EXPECT_EQ(after, set);
    EXPECT_EQ(differences(got.ratios, expected.ratios), 0u);
    EXPECT_EQ(differences(got.weights, expected.weights), 0u);
    EXPECT_EQ(differences(got.values, expected.values), 0u);
    EXPECT_EQ(differences(got.sums, expected.sums), 0u);
    ASSERT_EQ(got.files.size(), expected.files.size());
    for (std::size_t i = 0; i < got.files.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "conversion " << i);
        EXPECT_EQ(got.files[i].size(), 44 + std::size_t{FRAMES} * 4);
        EXPECT_EQ(differences(got.files[i], expected.files[i]), 0u);
    }
}

} // namespace
} // namespace plova
