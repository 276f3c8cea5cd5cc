// The converter run on small WAV files built here; outputs are read back byte by byte.
#include "shift/shift_pitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "interp/interp.h"
#include "shift/convert.h"
#include "tests/posix_only.h"
#include "tests/wav_fixture.h"
#include "wav/wav_input.h"
#include "wav/wav_output.h"

namespace plova {
namespace {

using test::Bytes;
constexpr std::int32_t INT32_MAX_ = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t INT32_MIN_ = std::numeric_limits<std::int32_t>::min();

struct Conversion {
    test::ScopedTempDir dir;
    std::string in = dir.file("in.wav");
    std::string out = dir.file("out.wav");

    int shift(const Bytes& input, double ratio, std::int32_t segment_ms = 100,
              std::int32_t crossfade_ms = 100, std::int32_t mode = 0) {
        test::write_file(in, input);
        return shift_pitch(in.c_str(), out.c_str(), ratio, segment_ms, crossfade_ms, mode);
    }
    Bytes output() const { return test::read_file(out); }
};

// The sample bytes of a canonical output after checking its header fields.
Bytes output_data(const Bytes& file, std::uint32_t channels, std::uint32_t rate,
                  std::uint32_t bits) {
    if (file.size() < 44) {
        ADD_FAILURE() << "output of " << file.size() << " bytes";
        return {};
    }
    EXPECT_EQ(test::get_le16(file, 22), channels);
    EXPECT_EQ(test::get_le32(file, 24), rate);
    EXPECT_EQ(test::get_le16(file, 34), bits);
    EXPECT_EQ(test::get_le32(file, 40), file.size() - 44) << "data size field";
    return Bytes(file.begin() + 44, file.end());
}

// 16-bit stereo frames (left, right) of the sample bytes.
std::vector<std::int32_t> channel16(const Bytes& data, int channel) {
    std::vector<std::int32_t> v;
    for (std::size_t i = 2 * static_cast<std::size_t>(channel); i + 1 < data.size(); i += 4)
        v.push_back(static_cast<std::int16_t>(test::get_le16(data, i)));
    return v;
}

// 16-bit stereo frame i = (left[i], -left[i]).
Bytes stereo16(const std::vector<std::int32_t>& left) {
    std::vector<std::int16_t> s;
    for (std::int32_t v : left) {
        s.push_back(static_cast<std::int16_t>(v));
        s.push_back(static_cast<std::int16_t>(-v));
    }
    return test::samples16(s);
}

std::vector<std::int32_t> negated(std::vector<std::int32_t> v) {
    for (std::int32_t& x : v)
        x = -x;
    return v;
}

// A smooth two-tone signal with values within +-20000, so that interpolation never clips.
std::vector<std::int32_t> tones(int frames, double phase = 0.0) {
    std::vector<std::int32_t> v;
    for (int i = 0; i < frames; ++i)
        v.push_back(static_cast<std::int32_t>(12000.0 * std::sin(0.37 * i + phase) +
                                              6000.0 * std::sin(0.051 * i)));
    return v;
}

// A ramp of 12 frames (100 i, -100 i) at 20 Hz, so that 100 ms are 2 frames: every read
// position is a whole frame and each output frame can be worked out by hand. Frames past the
// data read as silence.
TEST(ShiftPitch, SegmentsAndCrossfades) {
    const struct {
        const char* what;
        std::int32_t segment_ms;
        std::int32_t crossfade_ms;
        double ratio;
        std::vector<std::int32_t> expected;
    } cases[] = {
        // Segments of 4 frames, 2 crossfaded with weights 1 and 0.5; a segment starts on the
        // older position alone (frame 4 reads 8, frame 8 reads 12 past the data).
        {"segment 4, crossfade 2",
         200,
         100,
         2.0,
         {0, 200, 400, 600, 800, 800, 800, 1000, 0, 500, 0, 0}},
        // A crossfade longer than the segment covers it: weights 1, 0.854, 0.5, 0.146.
        {"crossfade cut to the segment",
         200,
         1000,
         2.0,
         {0, 200, 400, 600, 800, 941, 400, 853, 0, 146, 0, 0}},
        {"negative crossfade: none",
         200,
         -100,
         2.0,
         {0, 200, 400, 600, 400, 600, 800, 1000, 800, 1000, 0, 0}},
        {"ratio 1", 200, 100, 1.0, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100}},
        // One-frame segments without crossfade read each frame at its own index.
        {"segment 0, crossfade 0",
         0,
         0,
         1.5,
         {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100}},
        {"segment and crossfade INT32_MIN",
         INT32_MIN_,
         INT32_MIN_,
         2.0,
         {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100}},
        // One-frame segments, each crossfaded with weight 1: frame i reads (i - 1) + ratio.
        {"segment 0, crossfade 100",
         0,
         100,
         2.0,
         {0, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 0}},
        // INT32_MAX ms at 20 Hz is one segment of 42,949,672 frames, all crossfaded between
        // two equal positions.
        {"segment and crossfade INT32_MAX",
         INT32_MAX_,
         INT32_MAX_,
         2.0,
         {0, 200, 400, 600, 800, 1000, 0, 0, 0, 0, 0, 0}},
    };
    std::vector<std::int32_t> ramp;
    for (int i = 0; i < 12; ++i)
        ramp.push_back(100 * i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Conversion run;
        ASSERT_EQ(run.shift(test::wav_file(2, 20, 16, stereo16(ramp)), c.ratio, c.segment_ms,
                            c.crossfade_ms),
                  STATUS_OK);
        const Bytes data = output_data(run.output(), 2, 20, 16);
        EXPECT_EQ(channel16(data, 0), c.expected);
        EXPECT_EQ(channel16(data, 1), negated(c.expected));
    }
}

// With one-frame segments crossfaded at weight 1, output frame i is the input interpolated at
// (i - 1) + ratio: fractional positions, checked against interp_cubic on the input itself.
TEST(ShiftPitch, OneFrameSegmentsReadAtPreviousIndexPlusRatio) {
    const std::vector<std::int32_t> left = tones(64);
    for (double ratio : {1.25, 0.75, 1.4983070768766815}) {
        SCOPED_TRACE(ratio);
        Conversion run;
        const Bytes input = test::wav_file(2, 8000, 16, stereo16(left));
        ASSERT_EQ(run.shift(input, ratio, 0, 100), STATUS_OK);
        const Bytes data = output_data(run.output(), 2, 8000, 16);
        const std::vector<std::int32_t> out_left = channel16(data, 0);
        const std::vector<std::int32_t> out_right = channel16(data, 1);
        ASSERT_EQ(out_left.size(), left.size());

        std::int32_t rate = 0, bits = 0, channels = 0;
        std::int64_t size = 0;
        ASSERT_EQ(open_input_wav(run.in.c_str(), &rate, &bits, &channels, &size), STATUS_OK);
        EXPECT_EQ(out_left[0], left[0]);
        for (std::size_t i = 1; i < left.size(); ++i) {
            std::int32_t l = 0, r = 0;
            ASSERT_EQ(interp_cubic(static_cast<double>(i - 1) + ratio, &l, &r), STATUS_OK);
            EXPECT_EQ(out_left[i], l) << "frame " << i;
            EXPECT_EQ(out_right[i], r) << "frame " << i;
        }
        close_input_wav();
    }
}

// Key shift 0 as the command line runs it: every blend is of a value with itself, which only
// extended precision keeps exact, so the samples come back byte for byte.
TEST(ShiftPitch, RatioOneKeepsTheSamples) {
    const struct {
        std::uint32_t channels;
        std::uint32_t bits;
    } formats[] = {{2, 16}, {1, 16}, {2, 8}, {1, 8}};
    for (const auto& f : formats) {
        SCOPED_TRACE(testing::Message() << f.bits << " bits, " << f.channels << " channels");
        const Bytes samples = test::pattern_bytes(2000 * f.channels * f.bits / 8, f.bits);
        Conversion run;
        test::write_file(run.out, Bytes(100000, 0xEE)); // an old, longer file is emptied
        ASSERT_EQ(run.shift(test::wav_file(f.channels, 8000, f.bits, samples), 1.0), STATUS_OK);
        EXPECT_EQ(output_data(run.output(), f.channels, 8000, f.bits), samples);
    }
}

// Whatever the ratio, including ones no key shift gives, every frame is written once.
TEST(ShiftPitch, OutputKeepsTheFrameCount) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const Bytes input = test::wav_file(2, 8000, 16, test::pattern_bytes(4 * 1000));
    for (double ratio :
         {0.2499999999999997, 0.9438743126816934, 1.498307076876682, 4.000000000000004, 0.0, -1.5,
          1e300, inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        for (std::int32_t mode = 0; mode <= 3; ++mode) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratio << ", mode " << mode);
            Conversion run;
            ASSERT_EQ(run.shift(input, ratio, 100, 100, mode), STATUS_OK);
            EXPECT_EQ(output_data(run.output(), 2, 8000, 16).size(), 4000u);
        }
    }
}

TEST(ShiftPitch, ModesOutsideZeroToThreeWriteNoFrames) {
    for (std::int32_t mode : {4, -1, INT32_MIN_}) {
        SCOPED_TRACE(mode);
        Conversion run;
        ASSERT_EQ(run.shift(test::wav_file(2, 8000, 16, test::pattern_bytes(4 * 900)), 1.5, 100,
                            100, mode),
                  STATUS_OK);
        const Bytes out = run.output();
        EXPECT_EQ(out.size(), 44u);
        EXPECT_TRUE(output_data(out, 2, 8000, 16).empty());
    }
}

// The bytes of one channel of stereo sample data: its one or two bytes of every frame.
Bytes channel_bytes(const Bytes& data, std::uint32_t bits, int channel) {
    const std::size_t sample = bits / 8;
    Bytes b;
    for (std::size_t i = channel * sample; i + sample <= data.size(); i += 2 * sample)
        b.insert(b.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                 data.begin() + static_cast<std::ptrdiff_t>(i + sample));
    return b;
}

// Modes 1 and 2 keep one channel of the input, its very bytes, and shift the other as mode 0
// does; 3 routes as 0. In either sample size: the kept channel's bytes lie at another offset of
// the frame in each.
TEST(ShiftPitch, ChannelModesOnStereo) {
    const std::vector<std::int32_t> left = tones(300), right = tones(300, 1.0);
    for (const std::uint32_t bits : {8u, 16u}) {
        SCOPED_TRACE(testing::Message() << bits << "-bit");
        Bytes samples;
        for (std::size_t i = 0; i < left.size(); ++i) {
            for (const std::int32_t v : {left[i], right[i]}) {
                if (bits == 16)
                    test::put_le16(samples, static_cast<std::uint16_t>(v));
                else
                    samples.push_back(static_cast<std::uint8_t>((v >> 8) + 128));
            }
        }
        const Bytes input = test::wav_file(2, 1000, bits, samples);
        Bytes data[4];
        for (std::int32_t mode = 0; mode <= 3; ++mode) {
            Conversion run;
            ASSERT_EQ(run.shift(input, 1.5, 100, 100, mode), STATUS_OK);
            data[mode] = output_data(run.output(), 2, 1000, bits);
        }
        // The shift changes both channels.
        ASSERT_NE(channel_bytes(data[0], bits, 0), channel_bytes(samples, bits, 0));
        ASSERT_NE(channel_bytes(data[0], bits, 1), channel_bytes(samples, bits, 1));
        EXPECT_EQ(channel_bytes(data[1], bits, 0), channel_bytes(data[0], bits, 0));
        EXPECT_EQ(channel_bytes(data[1], bits, 1), channel_bytes(samples, bits, 1));
        EXPECT_EQ(channel_bytes(data[2], bits, 0), channel_bytes(samples, bits, 0));
        EXPECT_EQ(channel_bytes(data[2], bits, 1), channel_bytes(data[0], bits, 1));
        EXPECT_EQ(data[3], data[0]);
    }
}

// On a mono file modes 1 and 2 would mix shifted and unshifted values; it runs as mode 0.
TEST(ShiftPitch, MonoRunsAsModeZero) {
    std::vector<std::int16_t> s;
    for (std::int32_t v : tones(300))
        s.push_back(static_cast<std::int16_t>(v));
    const Bytes samples = test::samples16(s);
    const Bytes input = test::wav_file(1, 1000, 16, samples);
    Bytes data[3];
    for (std::int32_t mode = 0; mode <= 2; ++mode) {
        Conversion run;
        ASSERT_EQ(run.shift(input, 1.5, 100, 100, mode), STATUS_OK);
        data[mode] = output_data(run.output(), 1, 1000, 16);
    }
    ASSERT_NE(data[0], samples);
    EXPECT_EQ(data[1], data[0]);
    EXPECT_EQ(data[2], data[0]);
}

// Only whole frames are produced; fewer bytes than one frame give an empty output.
TEST(ShiftPitch, FrameCountFromTheDataSize) {
    const struct {
        std::uint32_t channels;
        std::uint32_t bits;
        std::size_t data_bytes;
        std::size_t expected;
    } cases[] = {
        {2, 16, 0, 0}, {2, 16, 3, 0}, {1, 16, 1, 0}, {2, 16, 22, 20},
        {1, 16, 9, 8}, {2, 8, 5, 4},  {1, 8, 7, 7},  {1, 8, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channels, "
                                        << c.data_bytes << " bytes");
        const Bytes samples = test::pattern_bytes(c.data_bytes, 3);
        Conversion run;
        ASSERT_EQ(run.shift(test::wav_file(c.channels, 8000, c.bits, samples), 1.0), STATUS_OK);
        const Bytes data = output_data(run.output(), c.channels, 8000, c.bits);
        EXPECT_EQ(data, Bytes(samples.begin(), samples.begin() + c.expected));
    }
}

TEST(ShiftPitch, InputThatCannotBeOpenedCreatesNoOutput) {
    Bytes three_channels = test::wav_file(3, 8000, 16, test::pattern_bytes(600));
    const struct {
        const char* what;
        Bytes file; // empty: no file at all
        int expected;
    } cases[] = {
        {"missing", {}, STATUS_FILE_ERROR},
        {"24 bits", test::wav_file(2, 8000, 24, test::pattern_bytes(600)), STATUS_BAD_FORMAT},
        {"3 channels", three_channels, STATUS_BAD_FORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Conversion run;
        if (!c.file.empty()) test::write_file(run.in, c.file);
        EXPECT_EQ(shift_pitch(run.in.c_str(), run.out.c_str(), 2.0, 100, 100, 0), c.expected);
        EXPECT_EQ(test::file_size(run.out), -1);
    }
}

// The files this process has open, where the system lists them; -1 elsewhere.
int open_descriptors() {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return error ? -1 : count;
}

// A failed output open closes the input that the conversion had opened, on one thread and on
// two (whose workers had opened the input too).
TEST(ShiftPitch, OutputThatCannotBeCreated) {
    // wine shows its own process's /proc through drive Z:, which counts no Windows handles.
    PLOVA_SKIP_ON_WINDOWS("counts open files in /proc/self/fd");
    if (open_descriptors() < 0)
        GTEST_SKIP() << PLOVA_POSIX_ONLY "no /proc/self/fd: open files cannot be counted";
    Conversion run;
    const struct {
        std::int32_t threads;
        Bytes input;
    } cases[] = {
        {1, test::wav_file(2, 8000, 16, stereo16({1000, 2000, 3000}))},
        {2, test::wav_file(2, 8000, 16, test::pattern_bytes(5 * OUTPUT_BLOCK_BYTES / 2))},
    };
    for (const std::string& out : {run.dir.file("missing/out.wav"), run.dir.path}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << out << ", " << c.threads << " threads");
            test::write_file(run.in, c.input);
            ConvertOptions options;
            options.threads = c.threads;
            ConvertStats stats;
            options.stats = &stats;
            const int before = open_descriptors();
            EXPECT_EQ(convert_wav(run.in.c_str(), out.c_str(), 2.0, 100, 100, 0, options),
                      STATUS_FILE_ERROR);
            EXPECT_EQ(stats.threads, c.threads);
            EXPECT_EQ(open_descriptors(), before);
        }
    }
}

} // namespace
} // namespace plova
