// Uses the installed library the way a user's program would: builds a WAV header, parses it
// back, and turns a key shift into its pitch ratio. Prints what is wrong and exits 1 on a
// mismatch.
#include <cstdint>
#include <cstdio>

#include "cli/command_line.h"
#include "wav/wav_header.h"

int main() {
    plova::WavHeader header;
    std::int32_t length = 0;
    plova::build_wav_header(&header, 22050, 8, 1, 3, &length);

    std::int32_t rate = 0, bits = 0, channels = 0, offset = 0;
    std::int64_t data_size = 0;
    const int status =
        plova::parse_wav_header(header.bytes, length, &rate, &bits, &channels, &data_size, &offset);
    if (status != plova::STATUS_OK || rate != 22050 || bits != 8 || channels != 1 ||
        data_size != 3 || offset != 44) {
        std::printf("header round trip: status %d, %d Hz, %d bits, %d channels, %lld bytes at %d\n",
                    status, rate, bits, channels, static_cast<long long>(data_size), offset);
        return 1;
    }
    if (plova::pitch_ratio_for(12) != 2.000000000000001) {
        std::printf("pitch ratio for 12: %.17g\n", plova::pitch_ratio_for(12));
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
