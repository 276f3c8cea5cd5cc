// plova as a library: readers and writers owned by their callers, conversions side by side
// and one conversion on several threads, all with the bytes of a lone single-threaded run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "shift/convert.h"
#include "shift/shift_pitch.h"
#include "tests/output_faults.h"
#include "tests/read_event.h"
#include "tests/wav_fixture.h"
#include "wav/wav_input.h"
#include "wav/wav_output.h"

namespace plova {
namespace {

using test::Bytes;

struct Input {
    std::uint32_t channels, bits, frames;
};

// 16-bit stereo holds 102,400 frames per window half, 8-bit mono 409,600, and a conversion on
// threads is cut into chunks of that many frames: these cross halves and make three chunks.
const Input INPUTS[] = {{2, 16, 330000}, {1, 16, 430000}, {2, 8, 420000}, {1, 8, 830000}};

std::string make_input(const test::ScopedTempDir& dir, const Input& in, std::uint32_t seed) {
    const std::string path = dir.file("in" + std::to_string(seed) + ".wav");
    const std::size_t bytes = std::size_t{in.frames} * in.channels * in.bits / 8;
    test::write_file(path,
                     test::wav_file(in.channels, 44100, in.bits, test::pattern_bytes(bytes, seed)));
    return path;
}

Bytes shifted_alone(const std::string& in, const std::string& out, double ratio) {
    EXPECT_EQ(shift_pitch(in.c_str(), out.c_str(), ratio, 100, 100, CHANNEL_MODE_SHIFT_BOTH),
              STATUS_OK);
    return test::read_file(out);
}

TEST(Library, ConversionsSideBySideGiveTheBytesOfLoneRuns) {
    const test::ScopedTempDir dir;
    for (const int key : {7, -12}) {
        const double ratio = pitch_ratio_for(key);
        std::vector<std::string> ins;
        std::vector<Bytes> alone;
        for (std::uint32_t i = 0; i < std::size(INPUTS); ++i) {
            ins.push_back(make_input(dir, INPUTS[i], i));
            alone.push_back(shifted_alone(ins[i], dir.file("alone.wav"), ratio));
        }
        std::vector<int> status(ins.size(), -100);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < ins.size(); ++i) {
            threads.emplace_back([&, i] {
                const std::string out = dir.file("together" + std::to_string(i) + ".wav");
                status[i] = shift_pitch(ins[i].c_str(), out.c_str(), ratio, 100, 100,
                                        CHANNEL_MODE_SHIFT_BOTH);
            });
        }
        for (std::thread& t : threads)
            t.join();
        for (std::size_t i = 0; i < ins.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "key " << key << ", input " << i);
            EXPECT_EQ(status[i], STATUS_OK);
            EXPECT_EQ(test::read_file(dir.file("together" + std::to_string(i) + ".wav")), alone[i]);
        }
    }
}

// Converts `path` on 2 and on 3 threads and compares the output with one thread's.
void expect_threads_give_the_bytes_of_one(const test::ScopedTempDir& dir, const std::string& path,
                                          double ratio) {
    const Bytes one = shifted_alone(path, dir.file("one.wav"), ratio);
    for (const std::int32_t threads : {2, 3}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const std::string out = dir.file("threads.wav");
        ConvertOptions options;
        options.threads = threads;
        ConvertStats stats;
        options.stats = &stats;
        ASSERT_EQ(convert_wav(path.c_str(), out.c_str(), ratio, 100, 100, CHANNEL_MODE_SHIFT_BOTH,
                              options),
                  STATUS_OK);
        EXPECT_EQ(stats.threads, threads);
        EXPECT_EQ(stats.working_threads, threads); // each on a window of its own
        EXPECT_EQ(test::read_file(out), one);
    }
}

TEST(Library, OneConversionOnSeveralThreadsGivesTheBytesOfOne) {
    const test::ScopedTempDir dir;
    std::uint32_t seed = 10;
    for (const Input& in : INPUTS) {
        const std::string path = make_input(dir, in, seed++);
        for (const int key : {7, -12, 0}) {
            SCOPED_TRACE(testing::Message()
                         << in.bits << "-bit " << in.channels << " ch, key " << key);
            expect_threads_give_the_bytes_of_one(dir, path, pitch_ratio_for(key));
        }
    }
}

// Ratios whose every addition to a position of binade [2^e, 2^(e+1)) lands within a hair of
// the midpoint between two doubles: 0.75 + 2^(e-53) +- 2^(e-53-k). Rounded once, the sum goes
// the hair's way; rounded to 64 bits first, it lands on the midpoint and then goes to the even
// neighbour, so plain double additions differ from the extended ones about every other step.
// Chunks start at frames 102,400 and 204,800, in binades 16 and 17: a worker that placed its
// read positions with plain additions writes other bytes than one thread does.
TEST(Library, ThreadsPlaceReadPositionsByExtendedAdditions) {
    const test::ScopedTempDir dir;
    const std::string path = make_input(dir, INPUTS[0], 20);
    for (const int e : {16, 17}) {
        for (const int k : {12, 16}) {
            for (const double sign : {1.0, -1.0}) {
                const double ratio =
                    0.75 + std::ldexp(1.0, e - 53) + sign * std::ldexp(1.0, e - 53 - k);
                SCOPED_TRACE(testing::Message() << "e " << e << ", k " << k << ", sign " << sign);
                expect_threads_give_the_bytes_of_one(dir, path, ratio);
            }
        }
    }
}

// Settings that keep a conversion on one thread, or change how it is cut up, still give the
// bytes of one thread.
TEST(Library, SeveralThreadsWithOtherSettings) {
    const test::ScopedTempDir dir;
    const std::string path = make_input(dir, {2, 16, 300000}, 3);
    const struct {
        double ratio;
        std::int32_t segment_ms, crossfade_ms, mode, threads;
    } cases[] = {
        {pitch_ratio_for(7), 100, 30, CHANNEL_MODE_SHIFT_LEFT, 2},
        {pitch_ratio_for(-5), 37, 0, CHANNEL_MODE_SHIFT_RIGHT, 2},
        {pitch_ratio_for(24), 100, 100, CHANNEL_MODE_SHIFT_BOTH, 2},
        {pitch_ratio_for(3), 0, 100, CHANNEL_MODE_SHIFT_BOTH, 2},     // one-frame segments
        {pitch_ratio_for(3), 2000, 2000, CHANNEL_MODE_SHIFT_BOTH, 2}, // a chunk in a segment
        {pitch_ratio_for(7), 100, 10, CHANNEL_MODE_SHIFT_BOTH, 2},    // chunks start after fades
        {pitch_ratio_for(60), 100, 100, CHANNEL_MODE_SHIFT_BOTH, 1},  // reads jump too far
        {pitch_ratio_for(3), 9000, 9000, CHANNEL_MODE_SHIFT_BOTH, 1}, // segments too long
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << ", " << c.segment_ms << "/"
                                        << c.crossfade_ms << " ms, mode " << c.mode);
        const std::string one = dir.file("one.wav");
        const std::string two = dir.file("two.wav");
        ASSERT_EQ(
            shift_pitch(path.c_str(), one.c_str(), c.ratio, c.segment_ms, c.crossfade_ms, c.mode),
            STATUS_OK);
        ConvertOptions options;
        options.threads = 2;
        ConvertStats stats;
        options.stats = &stats;
        ASSERT_EQ(convert_wav(path.c_str(), two.c_str(), c.ratio, c.segment_ms, c.crossfade_ms,
                              c.mode, options),
                  STATUS_OK);
        EXPECT_EQ(stats.threads, c.threads);
        EXPECT_EQ(test::read_file(two), test::read_file(one));
    }
}

// A read of the input that fails, or a stop request, in the middle of a conversion ends it, on
// one thread and on two, with its status: the output is closed with the whole frames stored
// until then, which the header covers, and they are the first frames of an undisturbed run.
TEST(Library, ReadFailuresAndStopRequestsEndTheRunWithTheFramesBefore) {
    const test::ScopedTempDir dir;
    const Input input{2, 16, 330000}; // four chunks on threads
    const std::string path = make_input(dir, input, 4);
    const double ratio = pitch_ratio_for(7);
    const Bytes whole = shifted_alone(path, dir.file("whole.wav"), ratio);
    // Halfway through the third window half, and the third chunk of a run on threads.
    constexpr std::int64_t EVENT_BYTE = 5 * WINDOW_HALF_BYTES / 2;
    const struct {
        test::AtByte what;
        int status;
    } events[] = {{test::AtByte::FAIL, STATUS_FILE_ERROR},
                  {test::AtByte::STOP, STATUS_STOPPED},
                  {test::AtByte::INTERRUPT, STATUS_STOPPED}};
    for (const auto& e : events) {
        for (const std::int32_t threads : {1, 2}) {
            SCOPED_TRACE(testing::Message()
                         << "status " << e.status << ", " << threads << " threads");
            const std::string out = dir.file("out.wav");
            ConvertOptions options;
            options.threads = threads;
            options.stop = test::ReadEvent::stop_flag();
            const test::ReadEvent event(e.what, EVENT_BYTE);
            EXPECT_EQ(convert_wav(path.c_str(), out.c_str(), ratio, 100, 100,
                                  CHANNEL_MODE_SHIFT_BOTH, options),
                      e.status);
            const Bytes written = test::read_file(out);
            ASSERT_GE(written.size(), 44u);
            const std::size_t data_bytes = written.size() - 44;
            EXPECT_EQ(data_bytes % 4, 0u);
            EXPECT_LT(data_bytes, whole.size() - 44);
            EXPECT_EQ(test::get_le32(written, 40), data_bytes);
            EXPECT_EQ(test::get_le32(written, 4), data_bytes + 36);
            EXPECT_TRUE(std::equal(written.begin() + 44, written.end(), whole.begin() + 44));
        }
    }
}

// The double faults of a conversion: a data chunk that ends in a partial frame, and then a final
// header that cannot be written, leave the header written at the start, which covers the whole
// frames written, all of them; a read error, and then no move back to the start for the final
// header, leave an empty file rather than a header that claims the whole input.
TEST(Library, FinalHeaderFailuresLeaveNoHeaderThatLies) {
    const test::ScopedTempDir dir;
    const std::string path = dir.file("in.wav");
    constexpr std::int64_t DATA_BYTES = 4 * 330000;
    test::write_file(path, test::wav_file(2, 44100, 16, test::pattern_bytes(DATA_BYTES + 2)));
    const double ratio = pitch_ratio_for(7);
    const Bytes whole = shifted_alone(path, dir.file("whole.wav"), ratio);
    ASSERT_EQ(whole.size(), 44u + DATA_BYTES);
    const std::string out = dir.file("out.wav");
    {
        SCOPED_TRACE("partial frame at the end, final header refused");
        const test::OutputFaults faults({.rewrite_bytes = 0});
        EXPECT_EQ(shift_pitch(path.c_str(), out.c_str(), ratio, 100, 100, CHANNEL_MODE_SHIFT_BOTH),
                  STATUS_WRITE_ERROR);
        EXPECT_TRUE(test::read_file(out) == whole);
    }
    {
        SCOPED_TRACE("read error, then no move to the start");
        const test::OutputFaults faults({.seek_fails = true});
        const test::ReadEvent event(test::AtByte::FAIL, DATA_BYTES / 2);
        EXPECT_EQ(shift_pitch(path.c_str(), out.c_str(), ratio, 100, 100, CHANNEL_MODE_SHIFT_BOTH),
                  STATUS_FILE_ERROR);
        EXPECT_EQ(test::file_size(out), 0);
    }
}

TEST(Library, ReadersAndWritersOfTheirOwn) {
    const test::ScopedTempDir dir;
    const std::string a = make_input(dir, {2, 16, 1000}, 1);
    const std::string b = make_input(dir, {1, 8, 1000}, 2);
    InputWindow first, second;
    std::int32_t rate, bits, channels;
    std::int64_t size;
    ASSERT_EQ(open_input_wav(&first, a.c_str(), &rate, &bits, &channels, &size), STATUS_OK);
    ASSERT_EQ(open_input_wav(&second, b.c_str(), &rate, &bits, &channels, &size), STATUS_OK);
    std::int32_t l1, r1, l2, r2;
    read_input_frame(&first, 5, &l1, &r1);
    read_input_frame(&second, 5, &l2, &r2);
    const Bytes pa = test::pattern_bytes(4000, 1);
    const Bytes pb = test::pattern_bytes(1000, 2);
    EXPECT_EQ(l1, static_cast<std::int16_t>(test::get_le16(pa, 20)));
    EXPECT_EQ(r1, static_cast<std::int16_t>(test::get_le16(pa, 22)));
    EXPECT_EQ(l2, (pb[5] - 128) * 256);
    EXPECT_EQ(r2, l2);
    close_input_wav(&first);
    close_input_wav(&second);
}

// A second open of an open reader or writer is refused and changes nothing: the open file
// still reads and writes, nothing leaks, and the second path is not touched.
TEST(Library, OpeningWhatIsOpenIsRefused) {
    const test::ScopedTempDir dir;
    const std::string a = make_input(dir, {2, 16, 1000}, 1);
    const std::string b = make_input(dir, {1, 8, 1000}, 2);
    const Bytes pa = test::pattern_bytes(4000, 1);
    std::int32_t rate = -1, bits = -1, channels = -1;
    std::int64_t size = -1;
    ASSERT_EQ(open_input_wav(a.c_str(), &rate, &bits, &channels, &size), STATUS_OK);
    std::int32_t r2 = -7, b2 = -7, c2 = -7;
    std::int64_t s2 = -7;
    EXPECT_EQ(open_input_wav(b.c_str(), &r2, &b2, &c2, &s2), STATUS_ALREADY_OPEN);
    EXPECT_EQ(r2, -7); // out-parameters untouched
    EXPECT_EQ(s2, -7);
    std::int32_t l, r;
    read_input_frame(300, &l, &r);
    EXPECT_EQ(l, static_cast<std::int16_t>(test::get_le16(pa, 1200)));
    EXPECT_EQ(r, static_cast<std::int16_t>(test::get_le16(pa, 1202)));
    close_input_wav();

    const std::string out = dir.file("out.wav");
    const std::string other = dir.file("other.wav");
    OutputWriter writer;
    ASSERT_EQ(open_output_wav(&writer, out.c_str(), 8000, 16, 1, 0), STATUS_OK);
    EXPECT_EQ(open_output_wav(&writer, other.c_str(), 8000, 8, 2, 0), STATUS_ALREADY_OPEN);
    EXPECT_EQ(test::file_size(other), -1);
    ASSERT_EQ(write_output_frame(&writer, 1000, 3000), STATUS_OK);
    ASSERT_EQ(finish_output_wav(&writer), STATUS_OK);
    const Bytes written = test::read_file(out);
    ASSERT_EQ(written.size(), 46u);
    EXPECT_EQ(test::get_le16(written, 44), 2000); // the 16-bit mono format of the first open
}

TEST(Library, EveryStatusHasItsOwnMessage) {
    const int statuses[] = {
        STATUS_OK,        STATUS_FILE_ERROR,   STATUS_WRITE_ERROR,       STATUS_STOPPED,
        STATUS_NO_MEMORY, STATUS_ALREADY_OPEN, STATUS_HEADER_INCOMPLETE, STATUS_BAD_FORMAT,
        STATUS_NOT_FOUND, STATUS_USAGE,        STATUS_BAD_SETTING,       STATUS_STREAM_ENDED};
    std::vector<std::string> seen;
    for (const int status : statuses) {
        const std::string message = status_message(status);
        EXPECT_NE(message, status_message(12345)) << status;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), message), 0) << message;
        seen.push_back(message);
    }
    EXPECT_STREQ(status_message(STATUS_BAD_FORMAT), "not a WAV file plova can read");
}

} // namespace
} // namespace plova
