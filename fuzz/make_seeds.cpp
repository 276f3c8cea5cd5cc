// Writes the fuzzers' seed corpus: well-formed files in every format (headers built by
// build_wav_header), each also in every channel mode for the whole conversion, the header
// variants that real encoders write, and the hostile-input table.
// Usage: make_seeds OUT_DIR   (creates OUT_DIR/header and OUT_DIR/run)
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/hostile_inputs.h"
#include "wav/wav_header.h"

namespace {

using plova::test::Bytes;
using plova::test::chunk;

struct Seed {
    std::string name;
    Bytes bytes;
};

// A canonical file: a header from build_wav_header and `frames` frames of a decaying tone.
Bytes canonical(std::int32_t rate, std::int32_t bits, std::int32_t channels, std::int32_t frames) {
    const std::int32_t bytes_per_frame = bits / 8 * channels;
    plova::WavHeader header;
    std::int32_t length = 0;
    plova::build_wav_header(&header, rate, bits, channels, std::int64_t{frames} * bytes_per_frame,
                            &length);
    Bytes b(header.bytes, header.bytes + length);
    for (std::int32_t i = 0; i < frames; ++i) {
        for (std::int32_t c = 0; c < channels; ++c) {
            const double v = std::sin(0.05 * i * (c + 1)) * 30000.0 * std::exp(-0.002 * i);
            const auto s = static_cast<std::int32_t>(v);
            if (bits == 16) {
                plova::test::put_le16(b, static_cast<std::uint32_t>(s));
            } else {
                b.push_back(static_cast<std::uint8_t>((s >> 8) + 128));
            }
        }
    }
    return b;
}

// The canonical 16-bit stereo file with `extra` chunks between "fmt " and "data".
Bytes with_chunks_before_data(const Bytes& extra) {
    const Bytes base = canonical(8000, 16, 2, 200);
    Bytes b(base.begin(), base.begin() + 36);
    b.insert(b.end(), extra.begin(), extra.end());
    b.insert(b.end(), base.begin() + 36, base.end());
    return b;
}

std::vector<Seed> seeds() {
    std::vector<Seed> s;
    for (std::int32_t bits : {8, 16})
        for (std::int32_t channels : {1, 2})
            for (std::int32_t rate : {8000, 44100})
                s.push_back({"pcm" + std::to_string(bits) + "_ch" + std::to_string(channels) + "_" +
                                 std::to_string(rate),
                             canonical(rate, bits, channels, 600)});
    s.push_back({"empty_data", canonical(8000, 16, 2, 0)});
    s.push_back({"list_before_data", with_chunks_before_data(chunk("LIST", Bytes(26, 'i')))});
    s.push_back({"odd_chunk_with_pad", with_chunks_before_data(chunk("odd ", 3, Bytes(4, 0)))});
    s.push_back({"fact_before_data", with_chunks_before_data(chunk("fact", Bytes(4, 1)))});

    Bytes fmt18 = canonical(8000, 16, 2, 200);
    fmt18[16] = 18;
    fmt18.insert(fmt18.begin() + 36, {0, 0});
    s.push_back({"fmt18", fmt18});

    Bytes placeholder = canonical(8000, 16, 2, 200);
    std::memset(&placeholder[40], 0xFF, 4);
    s.push_back({"placeholder_size", placeholder});

    Bytes trailing = canonical(8000, 8, 1, 201); // odd data size, then a chunk after the data
    const Bytes tail = chunk("LIST", Bytes(30, 'x'));
    trailing.push_back(0); // pad byte
    trailing.insert(trailing.end(), tail.begin(), tail.end());
    s.push_back({"trailing_chunk", trailing});

    for (const plova::test::HostileInput& h : plova::test::hostile_inputs()) {
        std::string name = "hostile_";
        for (const char* c = h.name; *c != '\0'; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        s.push_back({name, h.bytes});
    }
    return s;
}

// Settings prefixes for the run target: key shift, channel mode byte, segment and crossfade ms,
// then a raw ratio used when the key shift byte is -128.
Bytes settings(std::int8_t key, std::uint8_t mode_byte, std::int8_t segment, std::int8_t fade,
               double raw_ratio = 0.0) {
    Bytes b{static_cast<std::uint8_t>(key), mode_byte, static_cast<std::uint8_t>(segment),
            static_cast<std::uint8_t>(fade)};
    std::uint8_t raw[sizeof raw_ratio];
    std::memcpy(raw, &raw_ratio, sizeof raw);
    b.insert(b.end(), raw, raw + sizeof raw);
    return b;
}

bool write(const std::string& path, const Bytes& a, const Bytes& b = {}) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(a.data(), 1, a.size(), f) == a.size();
    ok = std::fwrite(b.data(), 1, b.size(), f) == b.size() && ok;
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    for (const char* sub : {"", "/header", "/run"})
        mkdir((dir + sub).c_str(), 0777);

    const Bytes program = settings(7, 1, 100, 100); // mode byte 1 is mode 0
    bool ok = true;
    for (const Seed& seed : seeds()) {
        ok = write(dir + "/header/" + seed.name, seed.bytes) && ok;
        ok = write(dir + "/run/" + seed.name, program, seed.bytes) && ok;
    }
    // Other settings on one ordinary file.
    const Bytes file = canonical(8000, 16, 2, 600);
    const struct {
        const char* name;
        Bytes prefix;
    } variants[] = {
        {"down12", settings(-12, 1, 100, 100)},
        {"mode1", settings(7, 2, 100, 100)},
        {"mode2", settings(7, 3, 100, 100)},
        {"mode4", settings(7, 5, 100, 100)},
        {"segment0_fade100", settings(5, 1, 0, 100)},
        {"segment0_fade0", settings(5, 1, 0, 0)},
        {"fade_negative", settings(5, 1, 10, -5)},
        {"ratio_nan", settings(-128, 1, 100, 100, std::nan(""))},
        {"ratio_inf", settings(-128, 1, 100, 100, HUGE_VAL)},
        {"ratio_negative", settings(-128, 1, 100, 100, -1.5)},
        {"ratio_huge", settings(-128, 1, 100, 100, 1e300)},
        {"ratio_zero", settings(-128, 1, 100, 100, 0.0)},
    };
    for (const auto& v : variants)
        ok = write(dir + "/run/" + v.name, v.prefix, file) && ok;
    // Every channel mode (mode byte 0 to 5: modes -1 to 4) in every format: the modes that keep
    // one channel unshifted place it at another offset of the frame in each sample size.
    for (std::int32_t bits : {8, 16}) {
        for (std::int32_t channels : {1, 2}) {
            const Bytes format_file = canonical(8000, bits, channels, 600);
            for (std::uint8_t mode_byte = 0; mode_byte < 6; ++mode_byte) {
                const std::string name = "mode" + std::to_string(mode_byte - 1) + "_pcm" +
                                         std::to_string(bits) + "_ch" + std::to_string(channels);
                ok = write(dir + "/run/" + name, settings(7, mode_byte, 100, 100), format_file) &&
                     ok;
            }
        }
    }
    if (!ok) std::fprintf(stderr, "make_seeds: cannot write into %s\n", dir.c_str());
    return ok ? 0 : 1;
}
