// Conversions in memory: the same converter as for files, read from and written to the
// caller's memory. Their bytes are the data chunk that the file conversion writes, on any
// number of threads; the memory reader and writer refuse what they cannot hold, and a writer
// short of room behaves as a full disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "shift/convert.h"
#include "shift/shift_pitch.h"
#include "tests/read_event.h"
#include "tests/test_signal.h"
#include "tests/wav_fixture.h"
#include "wav/wav_input.h"
#include "wav/wav_output.h"

namespace plova {
namespace {

using test::Bytes;

constexpr std::uint8_t UNTOUCHED = 0xA5;

struct Format {
    std::uint32_t channels, bits, rate, frames;
};

// Each crosses window halves, and the longer ones make three chunks or more on threads.
const Format FORMATS[] = {
    {2, 16, 44100, 330000}, {1, 16, 8000, 250000}, {2, 8, 96000, 420000}, {1, 8, 22050, 30001}};

// The data chunk that shift_pitch writes for a file holding `samples`.
Bytes file_data_chunk(const test::ScopedTempDir& dir, const Format& f, const Bytes& samples,
                      double ratio) {
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    test::write_file(in, test::wav_file(f.channels, f.rate, f.bits, samples));
    EXPECT_EQ(shift_pitch(in.c_str(), out.c_str(), ratio, 100, 100, CHANNEL_MODE_SHIFT_BOTH),
              STATUS_OK);
    const Bytes written = test::read_file(out);
    return Bytes(written.begin() + std::min<std::size_t>(44, written.size()), written.end());
}

Bytes shifted_in_memory(const Format& f, const Bytes& samples, double ratio, std::int32_t threads,
                        int expected = STATUS_OK, const std::atomic<int>* stop = nullptr) {
    Bytes out(samples.size(), UNTOUCHED);
    ShiftControl control;
    control.threads = threads;
    control.stop = stop;
    EXPECT_EQ(
        shift_pitch_memory(samples.data(), out.data(), f.frames, static_cast<std::int32_t>(f.rate),
                           static_cast<std::int32_t>(f.bits), static_cast<std::int32_t>(f.channels),
                           ratio, 100, 100, CHANNEL_MODE_SHIFT_BOTH, control),
        expected);
    return out;
}

TEST(Memory, GivesTheDataChunkOfTheFileConversionOnAnyNumberOfThreads) {
    const test::ScopedTempDir dir;
    std::uint32_t seed = 1;
    for (const Format& f : FORMATS) {
        const Bytes samples = test::busy_samples(f.channels, f.bits, f.frames, seed++);
        for (const int key : {7, -12, 0, 1, 60}) {
            const double ratio = pitch_ratio_for(key);
            const Bytes expected = file_data_chunk(dir, f, samples, ratio);
            ASSERT_EQ(expected.size(), samples.size());
            for (const std::int32_t threads : {1, 2, 3}) {
                SCOPED_TRACE(testing::Message()
                             << f.bits << "-bit " << f.channels << " ch " << f.rate << " Hz, key "
                             << key << ", " << threads << " threads");
                EXPECT_EQ(shifted_in_memory(f, samples, ratio, threads), expected);
            }
        }
    }
}

// On threads every worker takes part with a window of its own on the caller's frames: the
// bytes alone would not tell, as the caller's thread does the share of a worker that could not
// open its window.
TEST(Memory, EveryThreadTakesPartWithAWindowOnTheCallersFrames) {
    const Format f = FORMATS[0];
    const Bytes samples = test::busy_samples(f.channels, f.bits, f.frames, 5);
    const double ratio = pitch_ratio_for(7);
    const Bytes one = shifted_in_memory(f, samples, ratio, 1);
    for (const std::int32_t threads : {2, 3}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Bytes out(samples.size(), UNTOUCHED);
        const ConvertInput from{nullptr,
                                samples.data(),
                                f.frames,
                                static_cast<std::int32_t>(f.rate),
                                static_cast<std::int32_t>(f.bits),
                                static_cast<std::int32_t>(f.channels)};
        const ConvertOutput to{nullptr, out.data()};
        ConvertOptions options;
        options.threads = threads;
        ConvertStats stats;
        options.stats = &stats;
        ASSERT_EQ(convert(from, to, ratio, 100, 100, CHANNEL_MODE_SHIFT_BOTH, options), STATUS_OK);
        EXPECT_EQ(stats.threads, threads);
        EXPECT_EQ(stats.working_threads, threads);
        EXPECT_EQ(out, one);
    }
}

// A stop request halfway through the input ends the conversion with STATUS_STOPPED; the
// frames stored before it (some, on one thread) are the first frames of the whole output and
// the rest of the caller's memory is untouched, on one thread and on two.
TEST(Memory, AStopLeavesTheFramesBeforeItAndTouchesNothingElse) {
    const Format f = FORMATS[0];
    const Bytes samples = test::busy_samples(f.channels, f.bits, f.frames, 7);
    const double ratio = pitch_ratio_for(7);
    const Bytes whole = shifted_in_memory(f, samples, ratio, 1);
    for (const std::int32_t threads : {1, 2}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const test::ReadEvent event(test::AtByte::STOP, 5 * WINDOW_HALF_BYTES / 2);
        const Bytes out = shifted_in_memory(f, samples, ratio, threads, STATUS_STOPPED,
                                            test::ReadEvent::stop_flag());
        // The whole output's bytes up to some point, then untouched ones.
        const auto stored = std::mismatch(out.begin(), out.end(), whole.begin()).first;
        // On threads a worker can meet the stop before the first chunk is stored.
        if (threads == 1) {
            EXPECT_GT(stored - out.begin(), 0);
        }
        EXPECT_LT(stored - out.begin(), static_cast<std::ptrdiff_t>(whole.size()));
        EXPECT_TRUE(std::all_of(stored, out.end(), [](std::uint8_t b) { return b == UNTOUCHED; }));
    }
}

// No frames give nothing, also where no memory is given for them; a writer without room
// stores nothing and says so.
TEST(Memory, NoFramesGiveNothing) {
    Bytes out(4, UNTOUCHED);
    const std::uint8_t none[1] = {0};
    EXPECT_EQ(shift_pitch_memory(none, out.data(), 0, 44100, 16, 2, pitch_ratio_for(7), 100, 100,
                                 CHANNEL_MODE_SHIFT_BOTH, ShiftControl{}),
              STATUS_OK);
    EXPECT_EQ(out, Bytes(4, UNTOUCHED));
    EXPECT_EQ(shift_pitch_memory(nullptr, nullptr, 0, 8000, 8, 1, pitch_ratio_for(-5), 100, 100,
                                 CHANNEL_MODE_SHIFT_BOTH, ShiftControl{}),
              STATUS_OK);
    OutputWriter w;
    ASSERT_EQ(open_output_memory(&w, nullptr, 0, 8000, 8, 1), STATUS_OK);
    EXPECT_EQ(write_output_frame(&w, 5, 5), STATUS_OK); // buffered
    EXPECT_EQ(finish_output_wav(&w), STATUS_WRITE_ERROR);
}

TEST(Memory, TheReaderRefusesWhatNoFileCouldHold) {
    const std::uint8_t samples[8] = {};
    const struct {
        const std::uint8_t* samples;
        std::int64_t frames;
        std::int32_t rate, bits, channels;
    } refused[] = {
        {samples, 2, 44100, 24, 2}, {samples, 2, 44100, 16, 3}, {samples, 2, 44100, 16, 0},
        {samples, 2, 0, 16, 2},     {samples, 2, -8000, 8, 1},  {samples, -1, 44100, 16, 2},
        {nullptr, 1, 44100, 8, 1},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << r.frames << " frames, " << r.rate << " Hz, " << r.bits
                                        << " bits, " << r.channels << " channels");
        InputWindow in;
        EXPECT_EQ(open_input_memory(&in, r.samples, r.frames, r.rate, r.bits, r.channels),
                  STATUS_BAD_FORMAT);
        EXPECT_EQ(in.window, nullptr);
        std::uint8_t out[8];
        EXPECT_EQ(shift_pitch_memory(r.samples, out, r.frames, r.rate, r.bits, r.channels, 1.5, 100,
                                     100, CHANNEL_MODE_SHIFT_BOTH, ShiftControl{}),
                  STATUS_BAD_FORMAT);
    }
    InputWindow in;
    ASSERT_EQ(open_input_memory(&in, samples, 2, 44100, 16, 2), STATUS_OK);
    EXPECT_EQ(open_input_memory(&in, samples, 1, 8000, 8, 1), STATUS_ALREADY_OPEN);
    std::int32_t left = 0, right = 0;
    EXPECT_EQ(read_input_frame(&in, 1, &left, &right), STATUS_OK);
    EXPECT_EQ(in.channel_count, 2); // left as it was
    EXPECT_FALSE(input_wav_is_file(&in, "."));
    close_input_wav(&in);
}

// Frames read from memory are those of a file with the same data, by index, across halves.
TEST(Memory, TheReaderGivesTheFramesOfAFile) {
    const test::ScopedTempDir dir;
    const Format f{2, 8, 8000, 2 * WINDOW_HALF_BYTES / 2 + 100};
    const Bytes samples = test::pattern_bytes(f.frames * 2, 3);
    const std::string path = dir.file("in.wav");
    test::write_file(path, test::wav_file(f.channels, f.rate, f.bits, samples));
    InputWindow file, memory;
    std::int32_t rate = 0, bits = 0, channels = 0;
    std::int64_t size = 0;
    ASSERT_EQ(open_input_wav(&file, path.c_str(), &rate, &bits, &channels, &size), STATUS_OK);
    ASSERT_EQ(open_input_memory(&memory, samples.data(), f.frames, 8000, 8, 2), STATUS_OK);
    for (std::int64_t i = -3; i < std::int64_t{f.frames} + 3; i += 997) {
        std::int32_t fl = 0, fr = 0, ml = 0, mr = 0;
        ASSERT_EQ(read_input_frame(&file, i, &fl, &fr), STATUS_OK);
        ASSERT_EQ(read_input_frame(&memory, i, &ml, &mr), STATUS_OK);
        ASSERT_EQ(fl, ml) << "frame " << i;
        ASSERT_EQ(fr, mr) << "frame " << i;
    }
    close_input_wav(&file);
    close_input_wav(&memory);
}

// A memory writer short of room is a disk that fills up: the frames that fit are stored, the
// write that does not fit fails and the writer closes itself; a flush that does not fit at
// the end fails too.
TEST(Memory, AWriterShortOfRoomFailsAsAFullDisk) {
    const std::int32_t block_frames = OUTPUT_BLOCK_BYTES / 4;
    std::vector<std::int32_t> frames(2 * static_cast<std::size_t>(block_frames));
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<std::int32_t>(i % 60000) - 30000;
    const std::int64_t capacity = block_frames / 2 + 3;
    Bytes out(static_cast<std::size_t>(block_frames) * 4, UNTOUCHED);
    OutputWriter w;
    ASSERT_EQ(open_output_memory(&w, out.data(), capacity, 44100, 16, 2), STATUS_OK);
    EXPECT_EQ(open_output_memory(&w, out.data(), 1, 8000, 8, 1), STATUS_ALREADY_OPEN);
    EXPECT_EQ(write_output_frames(&w, frames.data(), block_frames), STATUS_WRITE_ERROR);
    EXPECT_EQ(w.block, nullptr); // closed itself
    for (std::int64_t i = 0; i < capacity; ++i) {
        const auto v = static_cast<std::int16_t>(out[4 * i] | out[4 * i + 1] << 8);
        ASSERT_EQ(v, frames[2 * i]) << "frame " << i;
    }
    EXPECT_EQ(out[4 * capacity], UNTOUCHED);

    std::fill(out.begin(), out.end(), UNTOUCHED);
    ASSERT_EQ(open_output_memory(&w, out.data(), 2, 44100, 8, 1), STATUS_OK);
    EXPECT_EQ(write_output_frames(&w, frames.data(), 3), STATUS_OK); // still in the block
    EXPECT_EQ(finish_output_wav(&w), STATUS_WRITE_ERROR);
    EXPECT_EQ(out[2], UNTOUCHED);

    const struct {
        std::int64_t capacity;
        std::int32_t bits, channels;
        bool samples;
    } refused[] = {{4, 12, 2, true}, {4, 16, 4, true}, {-1, 16, 2, true}, {4, 16, 2, false}};
    for (const auto& r : refused) {
        EXPECT_EQ(open_output_memory(&w, r.samples ? out.data() : nullptr, r.capacity, 44100,
                                     r.bits, r.channels),
                  STATUS_BAD_FORMAT);
        EXPECT_EQ(w.block, nullptr);
    }
}

} // namespace
} // namespace plova
