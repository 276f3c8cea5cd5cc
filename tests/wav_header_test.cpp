#include "wav/wav_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wav_fixture.h"

namespace plova {
namespace {

using test::Bytes;
using test::fmt_body;
using test::put_chunk;
using test::riff_start;

// RIFF/WAVE, a "fmt " chunk of `fmt_size` bytes and a "data" chunk header (no samples).
Bytes header_with_fmt(std::uint32_t fmt_size, std::uint32_t data_size = 0) {
    Bytes b = riff_start();
    put_chunk(b, "fmt ", fmt_size, fmt_body(2, 44100, 16, fmt_size));
    put_chunk(b, "data", data_size);
    return b;
}

// RIFF/WAVE, a 16-byte "fmt " chunk, a chunk of id `id` with `size` body bytes (plus the pad
// byte when `pad`), then a "data" chunk header.
Bytes header_with_chunk(const char* id, std::uint32_t size, bool pad = false) {
    Bytes b = riff_start();
    put_chunk(b, "fmt ", 16, fmt_body(2, 44100, 16));
    put_chunk(b, id, size, Bytes(size + (pad ? 1 : 0), 0x11));
    put_chunk(b, "data", 8);
    return b;
}

struct ParseCase {
    std::string name;
    Bytes bytes;
    std::int32_t length; // bytes handed to the parser; -1 for all of them
    int status;
    std::int32_t sample_rate, bits_per_sample, channel_count;
    std::int64_t data_size;
    std::int32_t data_offset;
};

std::vector<ParseCase> parse_cases() {
    const int OK = STATUS_OK, INC = STATUS_HEADER_INCOMPLETE, BAD = STATUS_BAD_FORMAT;
    std::vector<ParseCase> c;
    auto ok = [&](std::string name, Bytes b, std::int32_t len, std::int64_t size,
                  std::int32_t offset, std::int32_t rate = 44100, std::int32_t bits = 16,
                  std::int32_t ch = 2) {
        c.push_back({std::move(name), std::move(b), len, OK, rate, bits, ch, size, offset});
    };
    auto fail = [&](std::string name, Bytes b, std::int32_t len, int status) {
        c.push_back({std::move(name), std::move(b), len, status, 0, 0, 0, 0, 0});
    };

    ok("canonical 44 bytes", header_with_fmt(16, 1000), 44, 1000, 44);
    fail("canonical 43 bytes", header_with_fmt(16), 43, INC);
    {
        Bytes b = riff_start();
        put_chunk(b, "fmt ", 16, fmt_body(1, 22050, 8));
        put_chunk(b, "data", 3, {1, 2, 3});
        ok("8-bit mono with its samples", b, -1, 3, 44, 22050, 8, 1);
    }
    ok("fmt of 18 bytes", header_with_fmt(18), -1, 0, 46);
    {
        Bytes b = riff_start();
        put_chunk(b, "fmt ", 20, fmt_body(2, 44100, 16, 20));
        put_chunk(b, "abcd", 4, Bytes(4, 0));
        put_chunk(b, "data", 0);
        fail("fmt 20, data header at 52..59, length 56", b, 56, INC);
        fail("fmt 20, data header at 52..59, length 59", b, 59, INC);
        ok("fmt 20, data header at 52..59, length 60", b, 60, 0, 60);
    }
    fail("fmt 24 ending where the buffer ends", header_with_fmt(24), 44, INC);
    fail("fmt 24, buffer ends inside the data header", header_with_fmt(24), 51, INC);
    ok("fmt 24, whole data header", header_with_fmt(24), 52, 0, 52);
    fail("fmt body running past the buffer", header_with_fmt(40), 50, INC);
    // A 100-byte chunk at 36..143 and the data header at 144..151.
    const Bytes hundred = header_with_chunk("junk", 100);
    fail("100-byte chunk, length 56: body runs past the buffer", hundred, 56, INC);
    fail("100-byte chunk, length 144: buffer ends at the chunk end", hundred, 144, INC);
    fail("100-byte chunk, length 151: inside the data header", hundred, 151, INC);
    ok("100-byte chunk, length 152", hundred, 152, 8, 152);
    ok("LIST chunk of 26 bytes before data", header_with_chunk("LIST", 26), -1, 8, 78);
    ok("odd chunk followed by its pad byte", header_with_chunk("junk", 3, true), -1, 8, 56);
    {
        Bytes b = riff_start();
        put_chunk(b, "fmt ", 17, fmt_body(2, 44100, 16, 18)); // 17 bytes and the pad byte
        put_chunk(b, "data", 8);
        ok("odd-sized fmt chunk with its pad byte", b, -1, 8, 46);
    }
    {
        // Without 64-bit offsets the 0xFFFFFFFF-byte body wraps back onto the "data" header
        // right behind it.
        Bytes b = riff_start();
        put_chunk(b, "fmt ", 16, fmt_body(2, 44100, 16));
        put_chunk(b, "junk", 0xFFFFFFFF);
        put_chunk(b, "data", 8);
        fail("chunk size 0xFFFFFFFF does not wrap", b, -1, INC);
    }
    ok("data size 0xFFFFFFFF", header_with_fmt(16, 0xFFFFFFFF), -1, 4294967295, 44);
    {
        Bytes b = riff_start();
        put_chunk(b, "data", 0);
        put_chunk(b, "fmt ", 16, fmt_body(2, 44100, 16));
        put_chunk(b, "data", 0);
        fail("data before fmt", b, -1, BAD);
    }
    {
        Bytes b = riff_start();
        put_chunk(b, "FMT ", 16, fmt_body(2, 44100, 16));
        put_chunk(b, "data", 0);
        fail("FMT in capitals is not a format chunk", b, -1, BAD);
    }
    {
        Bytes b = riff_start();
        put_chunk(b, "fmt ", 16, fmt_body(1, 8000, 8));
        put_chunk(b, "fmt ", 16, fmt_body(2, 48000, 16));
        put_chunk(b, "data", 4);
        ok("the second of two fmt chunks counts", b, -1, 4, 68, 48000, 16, 2);
    }
    {
        Bytes b = riff_start();
        put_chunk(b, "fmt ", 16, fmt_body(0xFFFF, 44100, 16));
        put_chunk(b, "data", 0);
        ok("channel field 0xFFFF", b, -1, 0, 44, 44100, 16, -1);
    }
    {
        Bytes b = riff_start();
        put_chunk(b, "fmt ", 16, fmt_body(2, 44100, 32, 16, 3));
        put_chunk(b, "data", 0);
        ok("float format passes the parser", b, -1, 0, 44, 44100, 32, 2);
    }
    {
        Bytes b = riff_start();
        put_chunk(b, "fmt ", 14, fmt_body(2, 44100, 16, 14));
        put_chunk(b, "data", 8, Bytes(8, 0));
        fail("fmt of 14 bytes", b, -1, BAD);
    }
    for (std::uint32_t size : {0xFFFFFFF0u, 0x80000000u}) {
        Bytes b = riff_start();
        put_chunk(b, "fmt ", size, fmt_body(2, 44100, 16, 16));
        put_chunk(b, "data", 0);
        fail("fmt size " + std::to_string(size) + " reads as negative", b, -1, BAD);
    }
    {
        Bytes b = header_with_fmt(16);
        std::memcpy(b.data() + 8, "WAVX", 4);
        fail("another form type", b, -1, BAD);
        b = header_with_fmt(16);
        std::memcpy(b.data(), "RIFX", 4);
        fail("another container id", b, -1, BAD);
    }
    return c;
}

TEST(ParseWavHeader, Cases) {
    for (const ParseCase& t : parse_cases()) {
        SCOPED_TRACE(t.name);
        const std::int32_t length =
            t.length < 0 ? static_cast<std::int32_t>(t.bytes.size()) : t.length;
        ASSERT_LE(static_cast<std::size_t>(length), t.bytes.size());
        // Exactly `length` bytes on the heap, so a read past them is caught by AddressSanitizer.
        auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(length));
        std::memcpy(buffer.get(), t.bytes.data(), static_cast<std::size_t>(length));

        const std::int32_t untouched = 77;
        std::int32_t rate = untouched, bits = untouched, ch = untouched, offset = untouched;
        std::int64_t size = untouched;
        EXPECT_EQ(parse_wav_header(buffer.get(), length, &rate, &bits, &ch, &size, &offset),
                  t.status);
        if (t.status == STATUS_OK) {
            EXPECT_EQ(rate, t.sample_rate);
            EXPECT_EQ(bits, t.bits_per_sample);
            EXPECT_EQ(ch, t.channel_count);
            EXPECT_EQ(size, t.data_size);
            EXPECT_EQ(offset, t.data_offset);
        } else {
            EXPECT_EQ(rate, untouched);
            EXPECT_EQ(bits, untouched);
            EXPECT_EQ(ch, untouched);
            EXPECT_EQ(size, untouched);
            EXPECT_EQ(offset, untouched);
        }
    }
}

TEST(BuildWavHeader, EveryByteOfCdHeader) {
    const Bytes expected = {'R', 'I', 'F',  'F',  36,  0,   0,    0,    'W', 'A', 'V',
                            'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                            2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1, 2,   0,   4,
                            0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
    WavHeader h;
    std::memset(h.bytes, 0xAA, sizeof h.bytes); // every byte must be written
    std::int32_t length = 0;
    EXPECT_EQ(build_wav_header(&h, 44100, 16, 2, 0, &length), STATUS_OK);
    EXPECT_EQ(length, 44);
    EXPECT_EQ(Bytes(h.bytes, h.bytes + sizeof h.bytes), expected);
}

TEST(BuildWavHeader, DerivedFields) {
    struct Case {
        std::int32_t rate, bits, channels;
        std::int64_t data_size;
        std::uint32_t riff_size, byte_rate;
        std::uint16_t block_align;
    };
    const Case cases[] = {
        {44100, 16, 2, 0, 36, 176400, 4},
        {22050, 8, 1, 3, 39, 22050, 1},
        {8000, 12, 1, 0, 36, 8000, 1},                      // 12 / 8 truncates to 1
        {48000, 16, 2, 4000000000, 4000000036u, 192000, 4}, // past 2^31, no overflow
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.rate << " Hz " << t.bits << " bits " << t.channels
                                        << " ch, data " << t.data_size);
        WavHeader h;
        std::int32_t length = 0;
        build_wav_header(&h, t.rate, t.bits, t.channels, t.data_size, &length);
        const Bytes b(h.bytes, h.bytes + sizeof h.bytes);
        EXPECT_EQ(test::get_le32(b, 4), t.riff_size);
        EXPECT_EQ(test::get_le16(b, 22), t.channels);
        EXPECT_EQ(test::get_le32(b, 24), static_cast<std::uint32_t>(t.rate));
        EXPECT_EQ(test::get_le32(b, 28), t.byte_rate);
        EXPECT_EQ(test::get_le16(b, 32), t.block_align);
        EXPECT_EQ(test::get_le16(b, 34), t.bits);
        EXPECT_EQ(test::get_le32(b, 40), static_cast<std::uint32_t>(t.data_size));
    }
}

TEST(ProbeWavFile, Cases) {
    struct Case {
        std::string name;
        bool exists;
        Bytes bytes;
        int status;
        std::int32_t rate, bits, channels;
        std::int64_t data_size;
        std::int32_t data_offset;
    };
    auto with_samples = [](Bytes b, std::size_t n) {
        const Bytes s = test::pattern_bytes(n);
        b.insert(b.end(), s.begin(), s.end());
        return b;
    };
    const Bytes canonical = header_with_fmt(16, 0);
    Bytes not_riff = with_samples(header_with_fmt(16, 600), 600);
    not_riff[0] = 'X';
    std::vector<Case> cases = {
        {"cannot open", false, {}, STATUS_NOT_FOUND, 0, 0, 0, 0, 44},
        {"44-byte empty file", true, canonical, STATUS_OK, 44100, 16, 2, 0, 44},
        {"49-byte file with a whole header", true, with_samples(header_with_fmt(16, 5), 5),
         STATUS_OK, 44100, 16, 2, 5, 44},
        // The 50-byte try ends inside the data header, the 100-byte one finds the file's end.
        {"75-byte file, fmt 24", true, with_samples(header_with_fmt(24, 23), 23), STATUS_OK, 44100,
         16, 2, 23, 52},
        {"short file without a whole header", true, Bytes(canonical.begin(), canonical.end() - 6),
         STATUS_FILE_ERROR, 0, 0, 0, 0, 44},
        {"LIST chunk before data", true, with_samples(header_with_chunk("LIST", 26), 100),
         STATUS_OK, 44100, 16, 2, 8, 78},
        {"data header ends at byte 500", true, with_samples(header_with_chunk("junk", 448), 100),
         STATUS_OK, 44100, 16, 2, 8, 500},
        {"data header ends past byte 500", true, with_samples(header_with_chunk("junk", 450), 100),
         STATUS_BAD_FORMAT, 0, 0, 0, 0, 44},
        {"not RIFF", true, not_riff, STATUS_BAD_FORMAT, 0, 0, 0, 0, 44},
    };
    test::ScopedTempDir dir;
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        const std::string path = dir.file("probe.wav");
        std::remove(path.c_str());
        if (t.exists) test::write_file(path, t.bytes);
        std::int32_t rate = 77, bits = 77, ch = 77, offset = 77;
        std::int64_t size = 77;
        EXPECT_EQ(probe_wav_file(path.c_str(), &rate, &bits, &ch, &size, &offset), t.status);
        EXPECT_EQ(rate, t.rate);
        EXPECT_EQ(bits, t.bits);
        EXPECT_EQ(ch, t.channels);
        EXPECT_EQ(size, t.data_size);
        EXPECT_EQ(offset, t.data_offset);
    }
}

} // namespace
} // namespace plova
