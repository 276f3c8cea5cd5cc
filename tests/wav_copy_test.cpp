// An input copied frame by frame through the window and the writer comes out byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "wav/wav_header.h"
#include "wav/wav_input.h"
#include "wav/wav_output.h"
#include "wav_fixture.h"

namespace plova {
namespace {

using test::Bytes;

TEST(CopyThroughWindowAndWriter, AllFormats) {
    struct Case {
        std::uint32_t bits, channels;
    };
    const Case cases[] = {{16, 2}, {16, 1}, {8, 2}, {8, 1}};
    test::ScopedTempDir dir;
    const std::string in_path = dir.file("in.wav");
    const std::string out_path = dir.file("out.wav");
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.bits << " bits, " << t.channels << " channels");
        const std::uint32_t bytes_per_frame = t.bits / 8 * t.channels;
        // One and a half window halves and one frame: odd for 8-bit mono.
        const Bytes data = test::pattern_bytes(614400 + bytes_per_frame, t.bits + t.channels);
        const auto data_size = static_cast<std::uint32_t>(data.size());

        // A metadata chunk before the data and another after it (behind the pad byte).
        Bytes in = test::riff_start();
        test::put_chunk(in, "fmt ", 16, test::fmt_body(t.channels, 11025, t.bits));
        test::put_chunk(in, "LIST", 26, Bytes(26, 'i'));
        test::put_chunk(in, "data", data_size, data);
        if (data_size % 2 == 1) in.push_back(0);
        test::put_chunk(in, "id3 ", 32, test::pattern_bytes(32, 99));
        test::write_file(in_path, in);

        std::int32_t rate = 0, bits = 0, channels = 0;
        std::int64_t size = 0;
        ASSERT_EQ(open_input_wav(in_path.c_str(), &rate, &bits, &channels, &size), STATUS_OK);
        ASSERT_EQ(size, data_size);
        ASSERT_EQ(open_output_wav(out_path.c_str(), rate, bits, channels, size), STATUS_OK);
        const std::int64_t frames = size / bytes_per_frame;
        int status = STATUS_OK;
        for (std::int64_t k = 0; k < frames && status == STATUS_OK; ++k) {
            std::int32_t left = 0, right = 0;
            status = read_input_frame(k, &left, &right);
            if (status == STATUS_OK) status = write_output_frame(left, right);
        }
        close_input_wav();
        EXPECT_EQ(status, STATUS_OK);
        EXPECT_EQ(finish_output_wav(), STATUS_OK);

        WavHeader header;
        std::int32_t header_length = 0;
        build_wav_header(&header, 11025, bits, channels, size, &header_length);
        Bytes expected(header.bytes, header.bytes + header_length);
        expected.insert(expected.end(), data.begin(), data.end());
        const Bytes out = test::read_file(out_path);
        EXPECT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected);
    }
}

} // namespace
} // namespace plova
