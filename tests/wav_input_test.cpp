#include "wav/wav_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "read_event.h"
#include "wav/input_view.h"
#include "wav_fixture.h"

namespace plova {
namespace {

using test::Bytes;
using test::fmt_body;
using test::put_chunk;
using test::riff_start;
using Frame = std::pair<std::int32_t, std::int32_t>;

constexpr std::int64_t SILENCE = -1; // expected frame number meaning (0, 0)

// Closes the input at the end of a test, whatever happened in it.
struct InputGuard {
    ~InputGuard() { close_input_wav(); }
};

Frame frame(std::int64_t index) {
    Frame f{12345, 12345};
    EXPECT_EQ(read_input_frame(index, &f.first, &f.second), STATUS_OK);
    return f;
}

// Frame k of `data` on the 16-bit scale, decoded straight from the bytes.
Frame decode(const Bytes& data, int bits, int channels, std::int64_t k) {
    if (k == SILENCE) return {0, 0};
    const std::size_t bpf = static_cast<std::size_t>(bits / 8 * channels);
    const std::size_t at = static_cast<std::size_t>(k) * bpf;
    auto sample = [&](std::size_t i) -> std::int32_t {
        if (bits == 16) return static_cast<std::int16_t>(test::get_le16(data, i));
        return (data.at(i) - 128) * 256;
    };
    const std::int32_t left = sample(at);
    return {left, channels == 2 ? sample(at + bits / 8) : left};
}

// RIFF/WAVE, a 16-byte "fmt " chunk, then a "data" chunk declaring `declared` bytes and
// holding `data`.
Bytes wav_bytes(int bits, int channels, const Bytes& data, std::uint32_t declared) {
    Bytes b = riff_start();
    put_chunk(
        b, "fmt ", 16,
        fmt_body(static_cast<std::uint32_t>(channels), 8000, static_cast<std::uint32_t>(bits)));
    put_chunk(b, "data", declared, data);
    return b;
}

struct Opened {
    int status;
    std::int32_t rate = 77, bits = 77, channels = 77;
    std::int64_t data_size = 77;
    bool operator==(const Opened&) const = default;
};

Opened open_path(const std::string& path) {
    Opened o{};
    o.status = open_input_wav(path.c_str(), &o.rate, &o.bits, &o.channels, &o.data_size);
    return o;
}

// What probe_input_wav gives for `path`, which must be what open_input_wav gives.
Opened probe_path(const std::string& path) {
    Opened o{};
    o.status = probe_input_wav(path.c_str(), &o.rate, &o.bits, &o.channels, &o.data_size);
    return o;
}

// Opens the file of `bytes`, having checked that a probe of it gives the same.
Opened open_bytes(const test::ScopedTempDir& dir, const Bytes& bytes) {
    const std::string path = dir.file("in.wav");
    test::write_file(path, bytes);
    const Opened probed = probe_path(path);
    const Opened opened = open_path(path);
    EXPECT_EQ(probed, opened) << "probe_input_wav status " << probed.status << ", data size "
                              << probed.data_size;
    return opened;
}

TEST(OpenInputWav, Headers) {
    struct Case {
        std::string name;
        Bytes bytes;
        int status;
        int bits = 16, channels = 2;
        std::int64_t data_size = 0;
        std::size_t data_offset = 0;
    };
    const Bytes samples = test::pattern_bytes(40);
    // fmt 16, a chunk with `junk` body bytes, then "data" with the 40 samples.
    auto after_chunk = [&](std::uint32_t junk) {
        Bytes b = riff_start();
        put_chunk(b, "fmt ", 16, fmt_body(2, 8000, 16));
        put_chunk(b, junk == 26 ? "LIST" : "junk", junk, Bytes(junk, 'x'));
        put_chunk(b, "data", 40, samples);
        return b;
    };
    auto format = [&](std::uint32_t channels, std::uint32_t bits, std::uint32_t tag = 1) {
        Bytes b = riff_start();
        put_chunk(b, "fmt ", 16, fmt_body(channels, 8000, bits, 16, tag));
        put_chunk(b, "data", 4000, test::pattern_bytes(4000));
        return b;
    };
    Bytes fmt20 = riff_start(); // data header at 52..59, a file of 100 bytes
    put_chunk(fmt20, "fmt ", 20, fmt_body(2, 8000, 16, 20));
    put_chunk(fmt20, "abcd", 4, Bytes(4, 'x'));
    put_chunk(fmt20, "data", 40, samples);
    Bytes not_riff = wav_bytes(16, 2, test::pattern_bytes(2000), 2000);
    not_riff[3] = 'X';
    Bytes data_first = riff_start();
    put_chunk(data_first, "data", 0);
    put_chunk(data_first, "fmt ", 16, fmt_body(2, 8000, 16));
    put_chunk(data_first, "data", 2000, test::pattern_bytes(2000));
    const Bytes empty = wav_bytes(16, 2, {}, 0);
    Bytes short_data_first = riff_start(); // 44 bytes
    put_chunk(short_data_first, "data", 0);
    put_chunk(short_data_first, "fmt ", 16, fmt_body(2, 8000, 16));

    const std::vector<Case> cases = {
        {"LIST chunk before data", after_chunk(26), STATUS_OK, 16, 2, 40, 78},
        {"second try, file of 100 bytes", fmt20, STATUS_OK, 16, 2, 40, 60},
        {"data header ends at byte 1,064", after_chunk(1012), STATUS_OK, 16, 2, 40, 1064},
        {"data header ends past byte 1,064", after_chunk(1014), STATUS_BAD_FORMAT},
        {"44-byte empty file", empty, STATUS_OK, 16, 2, 0, 44},
        {"49-byte 8-bit mono file", wav_bytes(8, 1, test::pattern_bytes(5), 5), STATUS_OK, 8, 1, 5,
         44},
        {"short file, header cut", Bytes(empty.begin(), empty.begin() + 40), STATUS_FILE_ERROR},
        {"short file, data before fmt", short_data_first, STATUS_FILE_ERROR},
        {"data before fmt", data_first, STATUS_BAD_FORMAT},
        {"not RIFF", not_riff, STATUS_BAD_FORMAT},
        {"24-bit", format(2, 24), STATUS_BAD_FORMAT},
        {"3 channels", format(3, 16), STATUS_BAD_FORMAT},
        {"32-bit float", format(2, 32, 3), STATUS_BAD_FORMAT},
        {"8-bit A-law", format(1, 8, 6), STATUS_BAD_FORMAT},
        {"8-bit mu-law", format(2, 8, 7), STATUS_BAD_FORMAT},
        {"0 channels", format(0, 16), STATUS_BAD_FORMAT},
        {"channel field 0xFFFF", format(0xFFFF, 16), STATUS_BAD_FORMAT},
        {"0 bits", format(2, 0), STATUS_BAD_FORMAT},
        {"4 bits", format(2, 4), STATUS_BAD_FORMAT},
    };
    test::ScopedTempDir dir;
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        InputGuard guard;
        const Opened o = open_bytes(dir, t.bytes);
        ASSERT_EQ(o.status, t.status);
        if (t.status != STATUS_OK) {
            EXPECT_EQ(o.rate, 77);
            EXPECT_EQ(o.bits, 77);
            EXPECT_EQ(o.channels, 77);
            EXPECT_EQ(o.data_size, 77);
            continue;
        }
        EXPECT_EQ(o.rate, 8000);
        EXPECT_EQ(o.bits, t.bits);
        EXPECT_EQ(o.channels, t.channels);
        EXPECT_EQ(o.data_size, t.data_size);
        const Bytes data(t.bytes.begin() + static_cast<std::ptrdiff_t>(t.data_offset),
                         t.bytes.end());
        const std::int64_t frames = t.data_size / (t.bits / 8 * t.channels);
        for (std::int64_t k = 0; k < frames; ++k)
            EXPECT_EQ(frame(k), decode(data, t.bits, t.channels, k)) << "frame " << k;
        EXPECT_EQ(frame(frames), Frame(0, 0));
    }
}

TEST(OpenInputWav, MissingFile) {
    test::ScopedTempDir dir;
    const Opened o = open_path(dir.file("missing.wav"));
    EXPECT_EQ(o.status, STATUS_FILE_ERROR);
    EXPECT_EQ(o.data_size, 77);
    EXPECT_EQ(probe_path(dir.file("missing.wav")), o);
}

// Sample codes on the 16-bit scale; a mono frame gives its value twice.
TEST(ReadInputFrame, Decoding) {
    struct Case {
        int bits, channels;
        Bytes data;
        std::vector<Frame> frames;
    };
    const std::vector<Case> cases = {
        {16,
         1,
         {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00},
         {{-32768, -32768}, {32767, 32767}, {-1, -1}, {0, 0}, {1, 1}}},
        {16, 2, {0x00, 0x80, 0xFF, 0x7F, 0x34, 0x12, 0xFE, 0xFF}, {{-32768, 32767}, {0x1234, -2}}},
        {8,
         1,
         {0x00, 0x80, 0xFF, 0x7F, 0x01},
         {{-32768, -32768}, {0, 0}, {32512, 32512}, {-256, -256}, {-32512, -32512}}},
        {8, 2, {0x00, 0xFF, 0x80, 0x81}, {{-32768, 32512}, {0, 256}}},
    };
    test::ScopedTempDir dir;
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.bits << " bits, " << t.channels << " channels");
        InputGuard guard;
        ASSERT_EQ(open_bytes(dir, wav_bytes(t.bits, t.channels, t.data,
                                            static_cast<std::uint32_t>(t.data.size())))
                      .status,
                  STATUS_OK);
        for (std::size_t k = 0; k < t.frames.size(); ++k)
            EXPECT_EQ(frame(static_cast<std::int64_t>(k)), t.frames[k]) << "frame " << k;
        EXPECT_EQ(frame(-1), Frame(0, 0));
        EXPECT_EQ(frame(-1000000), Frame(0, 0));
    }
}

// Where the sample data end: the data chunk's last whole frame, or the end of the file when
// the chunk declares more than the file holds. Nothing after that is read as audio.
TEST(ReadInputFrame, EndOfData) {
    struct Case {
        std::string name;
        int bits, channels;
        std::uint32_t declared;
        std::size_t held;    // data bytes in the file
        bool trailing_chunk; // a LIST chunk (and the pad byte) after the data
        std::int64_t data_size;
    };
    const std::vector<Case> cases = {
        {"data chunk of 1,000 bytes, then a chunk", 16, 2, 1000, 1000, true, 1000},
        {"odd data chunk, pad byte, then a chunk", 8, 1, 5, 5, true, 5},
        {"odd 16-bit data chunk, then a chunk", 16, 2, 1003, 1003, true, 1003},
        {"placeholder size 0xFFFFFFFF", 16, 2, 0xFFFFFFFF, 40, false, 40},
        {"size of 2^31 on a short file", 8, 2, 0x80000000, 10, false, 10},
        {"cut-off file", 16, 2, 1000, 402, false, 402},
        {"file ending on an odd byte", 16, 1, 0xFFFFFFFF, 7, false, 7},
    };
    test::ScopedTempDir dir;
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        InputGuard guard;
        const Bytes data = test::pattern_bytes(t.held, 7);
        Bytes bytes = wav_bytes(t.bits, t.channels, data, t.declared);
        if (t.trailing_chunk) {
            if (t.held % 2 == 1) bytes.push_back(0x5A);
            put_chunk(bytes, "LIST", 16, Bytes(16, 0x5A));
        }
        const Opened o = open_bytes(dir, bytes);
        ASSERT_EQ(o.status, STATUS_OK);
        EXPECT_EQ(o.data_size, t.data_size);
        const std::int64_t frames = t.data_size / (t.bits / 8 * t.channels);
        for (std::int64_t k = 0; k < frames + 8; ++k) {
            EXPECT_EQ(frame(k), decode(data, t.bits, t.channels, k < frames ? k : SILENCE))
                << "frame " << k;
        }
    }
}

struct Step {
    std::int64_t index;
    std::int64_t frame; // the frame number it reads, or SILENCE
};

void run_steps(const Bytes& data, int bits, int channels, const std::vector<Step>& steps) {
    for (const Step& s : steps)
        EXPECT_EQ(frame(s.index), decode(data, bits, channels, s.frame)) << "index " << s.index;
}

// 16-bit stereo holds 102,400 frames per half; 256,000 whole frames and a partial one.
TEST(ReadInputFrame, WindowHalvesSixteenBitStereo) {
    const Bytes data = test::pattern_bytes(256000 * 4 + 3, 3);
    test::ScopedTempDir dir;
    InputGuard guard;
    ASSERT_EQ(
        open_bytes(dir, wav_bytes(16, 2, data, static_cast<std::uint32_t>(data.size()))).status,
        STATUS_OK);
    run_steps(data, 16, 2,
              {
                  {0, 0},
                  {102399, 102399},
                  {-1, SILENCE}, // the older half is silence right after opening
                  {-1000000, SILENCE},
                  {102400, 102400}, // loads the second half
                  {0, 0},
                  {102399, 102399},
                  {-1, 0}, // older than the window: its oldest frame
                  {-1000000, 0},
                  {204800, 204800}, // loads the third half into the first half's place
                  {102400, 102400},
                  {204799, 204799},
                  {102399, 102400},
                  {0, 102400},
                  {-1, 102400},
                  {255999, 255999},
                  {256000, SILENCE}, // a partial frame at the end of the data
                  {307199, SILENCE},
                  {307200, SILENCE}, // a half of silence after the data
                  {255999, 255999},
                  {204800, 204800},
                  {std::int64_t{1} << 40, SILENCE}, // far ahead: no endless loading
                  {255999, SILENCE},
                  {0, SILENCE},
              });
}

// 8-bit mono holds 409,600 frames per half; one index five halves ahead loads them in a row.
TEST(ReadInputFrame, WindowFiveHalvesAheadEightBitMono) {
    const Bytes data = test::pattern_bytes(5 * 409600 + 10, 5);
    test::ScopedTempDir dir;
    InputGuard guard;
    ASSERT_EQ(
        open_bytes(dir, wav_bytes(8, 1, data, static_cast<std::uint32_t>(data.size()))).status,
        STATUS_OK);
    run_steps(data, 8, 1,
              {
                  {2048003, 2048003},
                  {2048000, 2048000},
                  {2047999, 2047999},
                  {1638400, 1638400},
                  {1638399, 1638400},
                  {0, 1638400},
                  {2048009, 2048009},
                  {2048010, SILENCE},
              });
}

// Every byte of the data that the file held at the open is read, or the read fails: a file cut
// short since, or a read error, fails the load that meets it with STATUS_FILE_ERROR and a
// silent frame, and every read after it. Loads come from read_input_frame, from
// input_window_hold (a worker's window) and from the open itself. Reads past the data stay
// silence (EndOfData).
TEST(ReadInputFrame, ShortReadsOfTheDataFail) {
    constexpr std::int64_t HALF_FRAMES = 102400; // 16-bit stereo
    const Bytes data = test::pattern_bytes(3 * HALF_FRAMES * 4, 11);
    const std::int64_t cut_frame = HALF_FRAMES * 3 / 2; // inside the second half
    enum Fault { CUT_FILE, READ_ERROR };
    enum Load { READ_FRAME, HOLD, OPEN };
    const struct {
        const char* name;
        Fault fault;
        Load load;
        std::int64_t at_frame;
    } cases[] = {
        {"file cut after the open, next half", CUT_FILE, READ_FRAME, cut_frame},
        {"read error in the next half", READ_ERROR, READ_FRAME, cut_frame},
        {"file cut after the open, held frames", CUT_FILE, HOLD, cut_frame},
        {"read error in the held frames", READ_ERROR, HOLD, cut_frame},
        {"read error in the first half", READ_ERROR, OPEN, 1000},
    };
    test::ScopedTempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("in.wav");
        test::write_file(path, wav_bytes(16, 2, data, static_cast<std::uint32_t>(data.size())));
        std::unique_ptr<test::ReadEvent> error;
        if (c.fault == READ_ERROR)
            error = std::make_unique<test::ReadEvent>(test::AtByte::FAIL, c.at_frame * 4);
        InputWindow w;
        std::int32_t rate, bits, channels;
        std::int64_t size;
        const int opened = c.load == HOLD
                               ? open_input_for_hold(&w, nullptr, path.c_str())
                               : open_input_wav(&w, path.c_str(), &rate, &bits, &channels, &size);
        if (c.load == OPEN) {
            EXPECT_EQ(opened, STATUS_FILE_ERROR);
            EXPECT_EQ(w.file, nullptr);
            continue;
        }
        ASSERT_EQ(opened, STATUS_OK);
        if (c.fault == CUT_FILE) std::filesystem::resize_file(path, 44 + c.at_frame * 4);
        Frame f{7, 7};
        if (c.load == HOLD) {
            EXPECT_EQ(input_window_hold(&w, 0, 1000), STATUS_OK); // before the fault
            EXPECT_EQ(read_input_frame(&w, 999, &f.first, &f.second), STATUS_OK);
            EXPECT_EQ(f, decode(data, 16, 2, 999));
            EXPECT_EQ(input_window_hold(&w, HALF_FRAMES, 2 * HALF_FRAMES), STATUS_FILE_ERROR);
        } else {
            EXPECT_EQ(read_input_frame(&w, HALF_FRAMES - 1, &f.first, &f.second), STATUS_OK);
            EXPECT_EQ(f, decode(data, 16, 2, HALF_FRAMES - 1));
            EXPECT_EQ(read_input_frame(&w, HALF_FRAMES, &f.first, &f.second), STATUS_FILE_ERROR);
            EXPECT_EQ(f, Frame(0, 0));
        }
        f = {7, 7};
        EXPECT_EQ(read_input_frame(&w, HALF_FRAMES, &f.first, &f.second), STATUS_FILE_ERROR);
        EXPECT_EQ(f, Frame(0, 0));
        close_input_wav(&w);
    }
}

// A data chunk of nearly 4 GiB (a sparse file): its size is reported without going negative.
TEST(OpenInputWav, DataSizeBeyondTwoGiB) {
    const std::uint32_t declared = 0xFFFFFFF0;
    const Bytes data = test::pattern_bytes(16, 9);
    test::ScopedTempDir dir;
    const std::string path = dir.file("big.wav");
    test::write_file(path, wav_bytes(16, 2, data, declared));
    test::grow_file(path, 44 + std::uint64_t{declared});
    InputGuard guard;
    const Opened o = open_path(path);
    ASSERT_EQ(o.status, STATUS_OK);
    EXPECT_EQ(o.data_size, std::int64_t{declared});
    EXPECT_EQ(frame(3), decode(data, 16, 2, 3));
    EXPECT_EQ(frame(4), Frame(0, 0));
}

} // namespace
} // namespace plova
