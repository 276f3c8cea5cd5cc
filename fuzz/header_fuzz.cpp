// Fuzz target: parse_wav_header on arbitrary bytes, the buffer exactly as long as the input, so
// that any read past `length` is an overflow that AddressSanitizer reports.
#include <cstdint>
#include <cstdlib>

#include "wav/wav_header.h"

namespace {

constexpr std::int32_t UNSET = -7;

struct Parsed {
    std::int32_t sample_rate = UNSET;
    std::int32_t bits_per_sample = UNSET;
    std::int32_t channel_count = UNSET;
    std::int64_t data_size = UNSET;
    std::int32_t data_offset = UNSET;
    int status = UNSET;

    bool operator==(const Parsed&) const = default;
};

Parsed parse(const std::uint8_t* data, std::int32_t length) {
    Parsed p;
    p.status = plova::parse_wav_header(data, length, &p.sample_rate, &p.bits_per_sample,
                                       &p.channel_count, &p.data_size, &p.data_offset);
    return p;
}

void check(bool holds) {
    if (!holds) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    const auto length = static_cast<std::int32_t>(size);
    const Parsed whole = parse(data, length);
    if (whole.status != plova::STATUS_OK) {
        // Failures leave every out-parameter as it was.
        Parsed untouched;
        untouched.status = whole.status;
        check(whole == untouched);
        check(whole.status == plova::STATUS_HEADER_INCOMPLETE ||
              whole.status == plova::STATUS_BAD_FORMAT);
        return 0;
    }
    // The data chunk header lies inside the buffer, after RIFF, WAVE and a 16-byte fmt chunk.
    check(whole.data_offset >= 44 && whole.data_offset <= length);
    check(whole.data_size >= 0 && whole.data_size <= 0xFFFFFFFF);
    // Only the bytes up to the end of the data chunk header decide the result.
    check(parse(data, whole.data_offset) == whole);
    check(parse(data, whole.data_offset - 1).status == plova::STATUS_HEADER_INCOMPLETE);
    return 0;
}
