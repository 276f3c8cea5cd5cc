// Malformed and extreme WAV files, each with the exit status that plova ends with when it is
// asked to convert it, and the frames its output holds when it is accepted. One table serves the
// hostile-input test and the fuzzers' seed corpus.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tests/wav_fixture.h"

namespace plova::test {

struct HostileInput {
    const char* name;
    Bytes bytes;
    int exit_status;     // 0 accepted, 1 file error (a header read came up short), 58 bad format
    std::int64_t frames; // frames of the output when accepted; -1: no output file may exist
};

// `bytes` of 16-bit stereo audio: a ramp that differs in every sample.
inline Bytes hostile_audio(std::size_t bytes) {
    Bytes b;
    for (std::size_t i = 0; b.size() < bytes; ++i)
        put_le16(b, static_cast<std::uint32_t>(i * 7919));
    b.resize(bytes);
    return b;
}

// RIFF, WAVE, then the given chunks as already encoded.
inline Bytes hostile_file(std::initializer_list<Bytes> chunks) {
    Bytes b = riff_start();
    for (const Bytes& c : chunks)
        b.insert(b.end(), c.begin(), c.end());
    return b;
}

inline Bytes chunk(const char* id, std::uint32_t size, const Bytes& body) {
    Bytes b;
    put_chunk(b, id, size, body);
    return b;
}
inline Bytes chunk(const char* id, const Bytes& body) {
    return chunk(id, static_cast<std::uint32_t>(body.size()), body);
}

inline std::vector<HostileInput> hostile_inputs() {
    const Bytes audio = hostile_audio(64); // 16 frames
    const Bytes fmt = chunk("fmt ", fmt_body(2, 8000, 16));
    const Bytes data = chunk("data", audio);
    const auto with_fmt = [&](const Bytes& body) {
        return hostile_file({chunk("fmt ", body), data});
    };

    Bytes not_riff = hostile_file({fmt, data});
    not_riff[3] = 'X';
    Bytes not_wave = hostile_file({fmt, data});
    not_wave[8] = 'A';
    not_wave[9] = 'V';
    not_wave[10] = 'I';
    not_wave[11] = ' ';
    Bytes thirty = hostile_file({fmt, data});
    thirty.resize(30);
    Bytes fmt14 = fmt_body(2, 8000, 16);
    fmt14.resize(14);

    // An extensible format chunk (tag 0xFFFE) of `size` bytes whose sub-format GUID starts with
    // `code`, where the chunk is long enough to hold it.
    const auto extensible = [](std::uint32_t bits, std::uint32_t code, std::uint32_t size) {
        Bytes b = fmt_body(2, 8000, bits, size, 0xFFFE);
        if (size >= 18) b[16] = 22; // cbSize: the extension that follows
        if (size >= 26) {
            b[24] = static_cast<std::uint8_t>(code);
            b[25] = static_cast<std::uint8_t>(code >> 8);
        }
        return b;
    };

    // The data chunk header is read only from the first 1,064 bytes of the file.
    const auto data_after_junk = [&](std::uint32_t junk) {
        return hostile_file({fmt, chunk("junk", Bytes(junk, 0)), data});
    };

    return {
        {"not RIFF", not_riff, 58, -1},
        {"RIFF but not WAVE", not_wave, 58, -1},
        {"empty file", {}, 1, -1},
        {"30-byte file", thirty, 1, -1},
        {"fmt size 0", hostile_file({chunk("fmt ", {}), data}), 58, -1},
        {"fmt size 14", with_fmt(fmt14), 58, -1},
        {"fmt size 0xFFFFFFF0",
         hostile_file({chunk("fmt ", 0xFFFFFFF0u, fmt_body(2, 8000, 16)), data}), 58, -1},
        {"0 channels", with_fmt(fmt_body(0, 8000, 16)), 58, -1},
        {"3 channels", with_fmt(fmt_body(3, 8000, 16)), 58, -1},
        {"65535 channels", with_fmt(fmt_body(65535, 8000, 16)), 58, -1},
        {"24-bit", with_fmt(fmt_body(2, 8000, 24)), 58, -1},
        {"32-bit", with_fmt(fmt_body(2, 8000, 32)), 58, -1},
        {"32-bit float", with_fmt(fmt_body(2, 8000, 32, 16, 3)), 58, -1},
        // A-law and mu-law bytes are not integer PCM; other format tags are not examined.
        {"8-bit A-law", with_fmt(fmt_body(2, 8000, 8, 18, 6)), 58, -1},
        {"8-bit mu-law", with_fmt(fmt_body(2, 8000, 8, 18, 7)), 58, -1},
        {"extensible A-law", with_fmt(extensible(8, 6, 40)), 58, -1},
        {"extensible mu-law", with_fmt(extensible(8, 7, 40)), 58, -1},
        {"extensible integer PCM", with_fmt(extensible(16, 1, 40)), 0, 16},
        {"extensible chunk too short for a sub-format", with_fmt(extensible(16, 6, 24)), 0, 16},
        {"format tag 0, 16-bit", with_fmt(fmt_body(2, 8000, 16, 16, 0)), 0, 16},
        {"sample rate 0", with_fmt(fmt_body(2, 0, 16)), 0, 16},
        {"sample rate 2^31-1", with_fmt(fmt_body(2, 0x7FFFFFFF, 16)), 0, 16},
        {"sample rate 2^31 (negative)", with_fmt(fmt_body(2, 0x80000000u, 16)), 0, 16},
        // A header try that the file cannot fill is a failed read; past 1,064 bytes the header
        // is refused as too long.
        {"chunk size past the end, short file",
         hostile_file({fmt, chunk("LIST", 0x7FFFFF00u, audio)}), 1, -1},
        {"chunk size past the end, file over 1,064 bytes",
         hostile_file({fmt, chunk("LIST", 0x7FFFFF00u, hostile_audio(2000))}), 58, -1},
        {"data before fmt", hostile_file({data, fmt}), 58, -1},
        {"no data chunk", hostile_file({fmt, chunk("junk", hostile_audio(2000))}), 58, -1},
        {"no data chunk, short file", hostile_file({fmt, chunk("LIST", Bytes(4, 0))}), 1, -1},
        {"data chunk header ending at byte 1,064", data_after_junk(1012), 0, 16},
        {"data chunk header ending past byte 1,064", data_after_junk(1014), 58, -1},
        {"data size 0xFFFFFFFF",
         hostile_file({fmt, chunk("data", 0xFFFFFFFFu, hostile_audio(1001))}), 0, 250},
        {"data size 2^31", hostile_file({fmt, chunk("data", 0x80000000u, audio)}), 0, 16},
    };
}

} // namespace plova::test
