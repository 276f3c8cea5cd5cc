#include "wav/wav_header.h"

#include <gtest/gtest.h>

namespace plova {
namespace {

TEST(WavHeader, CanonicalRoundTrip) {
    WavHeader h;
    std::int32_t len = 0;
    build_wav_header(&h, 44100, 16, 2, 0, &len);
    EXPECT_EQ(len, 44);
    std::int32_t rate = 0, bits = 0, ch = 0, off = 0;
    std::int64_t size = -1;
    ASSERT_EQ(parse_wav_header(h.bytes, 44, &rate, &bits, &ch, &size, &off), STATUS_OK);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(ch, 2);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(off, 44);
}

} // namespace
} // namespace plova
