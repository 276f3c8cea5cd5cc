#include "wav/wav_output.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include "output_faults.h"
#include "posix_only.h"
#include "wasm_skip.h"
#include "wav/output_block.h"
#include "wav/wav_header.h"
#include "wav_fixture.h"

namespace plova {
namespace {

using test::Bytes;

Bytes header_bytes(std::int32_t bits, std::int32_t channels, std::int64_t data_size) {
    WavHeader h;
    std::int32_t length = 0;
    build_wav_header(&h, 8000, bits, channels, data_size, &length);
    return Bytes(h.bytes, h.bytes + length);
}

// The frame written as number k in the longer runs: values that sweep past both clip limits.
std::int32_t left_value(std::int64_t k) {
    return static_cast<std::int32_t>(k % 70001) - 35000;
}
std::int32_t right_value(std::int64_t k) {
    return static_cast<std::int32_t>(k * 7 % 65536) - 32768;
}

std::int32_t clip(std::int32_t v) {
    return std::clamp(v, -32768, 32767);
}

// The bytes that frames 0 .. frames-1 of the longer runs encode to in 16-bit stereo.
Bytes stereo16_bytes(std::int64_t frames) {
    Bytes b;
    for (std::int64_t k = 0; k < frames; ++k) {
        test::put_le16(b, static_cast<std::uint16_t>(clip(left_value(k))));
        test::put_le16(b, static_cast<std::uint16_t>(clip(right_value(k))));
    }
    return b;
}

TEST(WriteOutputFrame, Encodings) {
    struct Case {
        std::int32_t bits, channels, left, right;
        Bytes stored;
    };
    const Case cases[] = {
        {16, 2, 40000, -40000, {0xFF, 0x7F, 0x00, 0x80}},
        {16, 2, -1, 1, {0xFF, 0xFF, 0x01, 0x00}},
        {16, 2, INT32_MAX, INT32_MIN, {0xFF, 0x7F, 0x00, 0x80}},
        {16, 1, 32767, 32767, {0xFF, 0x7F}},
        {16, 1, -32768, -32767, {0x01, 0x80}},
        {16, 1, -3, 0, {0xFF, 0xFF}},
        {16, 1, 3, 0, {0x01, 0x00}},
        {16, 1, -1, 0, {0x00, 0x00}},
        {16, 1, 40000, 0, {0xFF, 0x3F}}, // clipped before the mean: 16383
        {16, 1, INT32_MAX, INT32_MIN, {0x00, 0x00}},
        {8, 2, -32768, 32767, {0x00, 0xFF}},
        {8, 2, -1, 0, {0x7F, 0x80}},
        {8, 2, 255, 256, {0x80, 0x81}},
        {8, 2, -256, -257, {0x7F, 0x7E}},
        {8, 2, -100000, 100000, {0x00, 0xFF}},
        {8, 1, -1, 0, {0x80}},
        {8, 1, -1, -1, {0x7F}},
        {8, 1, -513, 0, {0x7F}},
        {8, 1, -514, 0, {0x7E}},
        {8, 1, 100000, 100000, {0xFF}},
        {8, 1, INT32_MIN, INT32_MIN, {0x00}},
    };
    test::ScopedTempDir dir;
    const std::string path = dir.file("out.wav");
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.bits << " bits, " << t.channels << " channels, ("
                                        << t.left << ", " << t.right << ")");
        ASSERT_EQ(open_output_wav(path.c_str(), 8000, t.bits, t.channels, 0), STATUS_OK);
        EXPECT_EQ(write_output_frame(t.left, t.right), STATUS_OK);
        EXPECT_EQ(finish_output_wav(), STATUS_OK);
        Bytes expected = header_bytes(t.bits, t.channels, std::ssize(t.stored));
        expected.insert(expected.end(), t.stored.begin(), t.stored.end());
        EXPECT_EQ(test::read_file(path), expected);
    }
}

// Whole files: the provisional header, blocks of 409,600 bytes, the final flush and header.
TEST(WriteOutputFrame, FileLengths) {
    struct Case {
        std::int32_t bits, channels;
        std::int64_t frames;
    };
    const Case cases[] = {
        {16, 2, 0},      // header only, data size 0
        {8, 1, 3},       // odd data size, no pad byte
        {16, 2, 102399}, // one frame short of a block
        {16, 2, 102400}, // exactly one block, nothing left to flush
        {16, 2, 102401}, // one block and one frame
    };
    test::ScopedTempDir dir;
    const std::string path = dir.file("out.wav");
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.bits << " bits, " << t.channels << " channels, "
                                        << t.frames << " frames");
        ASSERT_EQ(open_output_wav(path.c_str(), 8000, t.bits, t.channels, 12345), STATUS_OK);
        Bytes data;
        for (std::int64_t k = 0; k < t.frames; ++k) {
            ASSERT_EQ(write_output_frame(left_value(k), right_value(k)), STATUS_OK);
        }
        if (t.bits == 16) {
            data = stereo16_bytes(t.frames);
        } else {
            for (std::int64_t k = 0; k < t.frames; ++k)
                data.push_back(static_cast<std::uint8_t>(
                    ((clip(left_value(k)) + clip(right_value(k))) / 2 >> 8) + 128));
        }
        EXPECT_EQ(finish_output_wav(), STATUS_OK);
        const Bytes file = test::read_file(path);
        Bytes expected = header_bytes(t.bits, t.channels, std::ssize(data));
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(file.size(), expected.size());
        EXPECT_TRUE(file == expected);
    }
}

TEST(OpenOutputWav, Failures) {
    test::ScopedTempDir dir;
    EXPECT_EQ(open_output_wav(dir.file("no/such/dir.wav").c_str(), 8000, 16, 2, 0),
              STATUS_FILE_ERROR);
    // A failed open leaves nothing behind that stops the next one.
    const std::string path = dir.file("out.wav");
    ASSERT_EQ(open_output_wav(path.c_str(), 8000, 16, 2, 0), STATUS_OK);
    EXPECT_EQ(finish_output_wav(), STATUS_OK);
    EXPECT_EQ(test::read_file(path), header_bytes(16, 2, 0));
}

// A full device fails the first write that reaches it, at the latest the final flush.
TEST(WriteOutputFrame, FullDevice) {
    PLOVA_SKIP_ON_WINDOWS("writes to /dev/full");
#if !defined(_WIN32)
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
#endif
    int status = open_output_wav("/dev/full", 8000, 16, 2, 0);
    for (std::int64_t k = 0; k <= 102400 && status == STATUS_OK; ++k)
        status = write_output_frame(left_value(k), right_value(k));
    if (status == STATUS_OK) status = finish_output_wav();
    EXPECT_EQ(status, STATUS_WRITE_ERROR);
}

// Frames handed over in batches of any size, or encoded first and stored later (as worker
// threads do, a whole block at a time, which goes to the file straight from their buffer),
// make the file that frames handed over one by one make: the block boundaries fall where they
// fall whatever the batches.
TEST(WriteOutputFrames, SameFileHoweverTheFramesArrive) {
    for (const std::int32_t channels : {1, 2}) {
        for (const std::int32_t bits : {8, 16}) {
            SCOPED_TRACE(testing::Message() << bits << "-bit, " << channels << " ch");
            const std::int32_t frames = OUTPUT_BLOCK_BYTES / (channels * bits / 8) * 2 + 777;
            std::vector<std::int32_t> pairs;
            for (std::int64_t k = 0; k < frames; ++k) {
                pairs.push_back(left_value(k));
                pairs.push_back(right_value(k));
            }
            test::ScopedTempDir dir;
            OutputWriter one, batches, encoded, blocks, in_place;
            ASSERT_EQ(open_output_wav(&one, dir.file("one.wav").c_str(), 8000, bits, channels, 0),
                      STATUS_OK);
            ASSERT_EQ(
                open_output_wav(&batches, dir.file("batches.wav").c_str(), 8000, bits, channels, 0),
                STATUS_OK);
            ASSERT_EQ(
                open_output_wav(&encoded, dir.file("encoded.wav").c_str(), 8000, bits, channels, 0),
                STATUS_OK);
            ASSERT_EQ(
                open_output_wav(&blocks, dir.file("blocks.wav").c_str(), 8000, bits, channels, 0),
                STATUS_OK);
            ASSERT_EQ(open_output_wav(&in_place, dir.file("in_place.wav").c_str(), 8000, bits,
                                      channels, 0),
                      STATUS_OK);
            for (std::int32_t k = 0; k < frames; ++k)
                ASSERT_EQ(write_output_frame(&one, pairs[2 * k], pairs[2 * k + 1]), STATUS_OK);
            // Encoded in the writer's own block, as much as fits there each time.
            for (std::int32_t k = 0, n = 1; k < frames; k += n, n = n * 5 % 70001) {
                std::int32_t room = 0;
                std::uint8_t* at = output_block_room(&in_place, &room);
                ASSERT_NE(at, nullptr);
                n = std::min({n, room, frames - k});
                encode_output_frames(bits, channels, &pairs[2 * k], n, at);
                ASSERT_EQ(output_block_commit(&in_place, n), STATUS_OK);
            }
            // One whole block, then the rest: a whole block and a partial one.
            const std::int32_t block = OUTPUT_BLOCK_BYTES / (channels * bits / 8);
            std::vector<std::uint8_t> all(static_cast<std::size_t>(frames) * 4);
            encode_output_frames(bits, channels, pairs.data(), frames, all.data());
            ASSERT_EQ(write_output_encoded(&blocks, all.data(), block), STATUS_OK);
            ASSERT_EQ(
                write_output_encoded(&blocks, all.data() + OUTPUT_BLOCK_BYTES, frames - block),
                STATUS_OK);
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames) * 4);
            for (std::int32_t k = 0, n = 1; k < frames; k += n, n = n * 3 % 70001) {
                if (n > frames - k) n = frames - k;
                ASSERT_EQ(write_output_frames(&batches, &pairs[2 * k], n), STATUS_OK);
                encode_output_frames(bits, channels, &pairs[2 * k], n, bytes.data());
                ASSERT_EQ(write_output_encoded(&encoded, bytes.data(), n), STATUS_OK);
            }
            for (OutputWriter* w : {&one, &batches, &encoded, &blocks, &in_place})
                ASSERT_EQ(finish_output_wav(w), STATUS_OK);
            const Bytes want = test::read_file(dir.file("one.wav"));
            EXPECT_EQ(want.size(), 44 + static_cast<std::size_t>(frames) * channels * bits / 8);
            EXPECT_TRUE(test::read_file(dir.file("batches.wav")) == want);
            EXPECT_TRUE(test::read_file(dir.file("encoded.wav")) == want);
            EXPECT_TRUE(test::read_file(dir.file("blocks.wav")) == want);
            EXPECT_TRUE(test::read_file(dir.file("in_place.wav")) == want);
        }
    }
}

// A file-size limit cuts the output short. The writer reports STATUS_WRITE_ERROR and leaves the
// header and the whole frames that reached the disk, which the header covers; no partial frame
// stays behind, and a header that does not fit leaves the file empty.
TEST(WriteOutputFrame, WriteCutShortByFileSizeLimit) {
    PLOVA_NEEDS_RLIMIT();
    PLOVA_SKIP_ON_WINDOWS("sets a file-size limit (setrlimit) in a child process made by fork");
#if !defined(_WIN32)
    struct Case {
        const char* name;
        std::int64_t frames;       // frames the child writes (16-bit stereo)
        std::int64_t data_limit;   // data bytes the file may hold
        std::int64_t failing_call; // frame number whose write fails, -1 when none does, -2
                                   // when the open does
        int finish_status;         // of finish_output_wav, when it is called
        std::int64_t data_size;    // in the final header; -1: the file is empty
    };
    const Case cases[] = {
        {"the first full block is cut", 102400, 100002, 102399, STATUS_OK, 100000},
        {"the final flush is cut", 1000, 1001, -1, STATUS_WRITE_ERROR, 1000},
        {"the final flush is cut inside the first frame", 1000, 3, -1, STATUS_WRITE_ERROR, 0},
        {"the provisional header is cut", 1000, -14, -2, STATUS_OK, -1},
    };
    test::ScopedTempDir dir;
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        const std::string path = dir.file("out.wav");
        int result[2] = {-1, -1};
        if (pipe(result) != 0) FAIL() << "pipe";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The limit applies only to this child. Writes past it fail instead of killing it.
            close(result[0]);
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(44 + t.data_limit),
                               static_cast<rlim_t>(44 + t.data_limit)};
            std::int64_t report[2] = {-2, -2}; // failing call, finish status
            if (setrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                open_output_wav(path.c_str(), 8000, 16, 2, 0) == STATUS_OK) {
                report[0] = -1;
                for (std::int64_t k = 0; k < t.frames; ++k) {
                    if (write_output_frame(left_value(k), right_value(k)) != STATUS_OK) {
                        report[0] = k;
                        break;
                    }
                }
                if (report[0] == -1) report[1] = finish_output_wav();
            }
            const bool sent = write(result[1], report, sizeof report) == sizeof report;
            _exit(sent ? 0 : 1);
        }
        close(result[1]);
        std::int64_t report[2] = {-3, -3};
        const bool got = read(result[0], report, sizeof report) == sizeof report;
        close(result[0]);
        int wait_status = 0;
        ASSERT_EQ(waitpid(child, &wait_status, 0), child);
        ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
        ASSERT_TRUE(got);
        EXPECT_EQ(report[0], t.failing_call);
        if (t.failing_call == -1) {
            EXPECT_EQ(report[1], t.finish_status);
        }

        const Bytes file = test::read_file(path);
        if (t.data_size < 0) {
            EXPECT_EQ(file.size(), 0u);
            continue;
        }
        ASSERT_EQ(std::ssize(file), 44 + t.data_size);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 44), header_bytes(16, 2, t.data_size));
        const Bytes data = stereo16_bytes(t.frames);
        EXPECT_TRUE(std::equal(file.begin() + 44, file.end(), data.begin()));
    }
#endif
}

// The header written at the start claims the whole frames of the size given: a partial frame
// at its end is not written, and a file that keeps this header (its process killed on the way,
// or its final header impossible to write) agrees with itself once complete.
TEST(OpenOutputWav, TheProvisionalHeaderClaimsWholeFrames) {
    test::ScopedTempDir dir;
    const std::string path = dir.file("out.wav");
    OutputWriter out;
    ASSERT_EQ(open_output_wav(&out, path.c_str(), 8000, 16, 2, 4002), STATUS_OK);
    EXPECT_EQ(test::read_file(path), header_bytes(16, 2, 4000));
    EXPECT_EQ(finish_output_wav(&out), STATUS_OK);
}

// Two faults at once: the data cut short (or not) and then the final header impossible to
// write, or a write cut inside a frame that cannot be cut back. The header on disk matches the
// whole frames after it whenever a write or a cut is still possible: a complete file keeps the
// header written at the start, which is right for it, and any other is emptied. Only a file
// that can be neither positioned nor cut keeps what it holds.
TEST(FinishOutputWav, DoubleFaultsLeaveAHeaderThatMatchesOrNoFile) {
    struct Case {
        const char* name;
        test::Faults faults;
        std::int64_t header_claims; // the header's data size; -1: the file is empty
        std::int64_t data_bytes;    // after the header
    };
    constexpr std::int64_t ALL = 4000; // 1,000 frames of 16-bit stereo
    const Case cases[] = {
        {"complete, its final header refused", {.rewrite_bytes = 0}, ALL, ALL},
        {"complete, its final header cut short", {.rewrite_bytes = 10}, ALL, ALL},
        {"complete, no move to the start", {.seek_fails = true}, ALL, ALL},
        {"disk full, then no move to the start",
         {.disk_end = 44 + 2000, .seek_fails = true},
         -1,
         0},
        {"disk full, then its final header cut short",
         {.disk_end = 44 + 2000, .rewrite_bytes = 10},
         -1,
         0},
        {"disk full inside a frame, which cannot be cut off",
         {.disk_end = 44 + 2001, .cut_fails = true},
         2000,
         2001},
        {"nothing possible: no cut and no move to the start",
         {.disk_end = 44 + 2001, .seek_fails = true, .cut_fails = true},
         ALL,
         2001},
    };
    test::ScopedTempDir dir;
    const std::string path = dir.file("out.wav");
    std::vector<std::int32_t> pairs;
    for (std::int64_t k = 0; k < ALL / 4; ++k) {
        pairs.push_back(left_value(k));
        pairs.push_back(right_value(k));
    }
    const Bytes data = stereo16_bytes(ALL / 4);
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        const test::OutputFaults faults(t.faults);
        OutputWriter out;
        // The declared size ends in a partial frame, as some inputs' do.
        ASSERT_EQ(open_output_wav(&out, path.c_str(), 8000, 16, 2, ALL + 2), STATUS_OK);
        ASSERT_EQ(write_output_frames(&out, pairs.data(), ALL / 4), STATUS_OK);
        EXPECT_EQ(finish_output_wav(&out), STATUS_WRITE_ERROR);
        const Bytes file = test::read_file(path);
        if (t.header_claims < 0) {
            EXPECT_EQ(file.size(), 0u);
            continue;
        }
        ASSERT_EQ(std::ssize(file), 44 + t.data_bytes);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 44), header_bytes(16, 2, t.header_claims));
        EXPECT_TRUE(std::equal(file.begin() + 44, file.end(), data.begin()));
    }
}

} // namespace
} // namespace plova
