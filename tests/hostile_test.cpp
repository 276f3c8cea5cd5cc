// Malformed and extreme input files through the real executable: each ends with its exit status,
// never with a crash, a sanitizer report or a hang, and only an accepted file leaves an output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fuzz/hostile_inputs.h"
#include "wasm_skip.h"
#include "wav/wav_header.h"
#include "wav_fixture.h"

namespace plova {
namespace {

TEST(HostileInput, EachFileGetsItsStatusAndOnlyAcceptedOnesAnOutput) {
    PLOVA_NEEDS_PROCESSES();
    const test::ScopedTempDir dir;
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    for (const test::HostileInput& h : test::hostile_inputs()) {
        SCOPED_TRACE(h.name);
        test::write_file(in, h.bytes);
        const test::ProgramRun run = test::run_program({PLOVA_EXE, in, out, "7"});
        ASSERT_TRUE(run.exited) << run.how;
        EXPECT_EQ(run.exit_status, h.exit_status);
        EXPECT_EQ(run.out, "key shift 7 (x1.498307)\n");
        EXPECT_EQ(run.err, "");
        if (h.frames < 0) {
            EXPECT_FALSE(std::filesystem::exists(out));
            continue;
        }
        // The output keeps the input's format and holds one frame per whole frame of audio.
        std::int32_t rate = 0, bits = 0, channels = 0, offset = 0;
        std::int64_t declared = 0;
        const auto length = std::min<std::int32_t>(static_cast<std::int32_t>(h.bytes.size()), 1064);
        ASSERT_EQ(
            parse_wav_header(h.bytes.data(), length, &rate, &bits, &channels, &declared, &offset),
            STATUS_OK);
        const std::int64_t data_size = h.frames * (bits / 8 * channels);
        WavHeader expected;
        std::int32_t header_length = 0;
        build_wav_header(&expected, rate, bits, channels, data_size, &header_length);
        const test::Bytes written = test::read_file(out);
        ASSERT_EQ(static_cast<std::int64_t>(written.size()), header_length + data_size);
        EXPECT_TRUE(std::equal(expected.bytes, expected.bytes + header_length, written.begin()));
        std::filesystem::remove(out);
    }
}

} // namespace
} // namespace plova
