// Uses the installed library the way a user's program would, through <plova/plova.h> alone:
// writes a short WAV file with its own writer, raises it an octave on two threads, reads the
// result back with its own reader, checks a refused open, converts the same frames in memory
// and streams them in small chunks, and takes float audio through the float rule. Prints
// what is wrong and exits 1 on a mismatch.
#include <plova/plova.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Prints the step that failed with the library's message and the raw status code, and returns 1 so
// that main can return it directly.
int fail(const char* what, int status) {
    std::printf("%s: %s (%d)\n", what, plova::status_message(status), status);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // The first argument names the directory for both WAV files; without it they go in the current
    // directory.
    const std::string dir = argc > 1 ? argv[1] : ".";
    const std::string in = dir + "/consumer_in.wav";
    const std::string out = dir + "/consumer_out.wav";

    plova::OutputWriter writer;
    int status = plova::open_output_wav(&writer, in.c_str(), 22050, 16, 2, 0);
    if (status != plova::STATUS_OK) return fail("open the input to write", status);
    // 44100 frames make two seconds at 22050 Hz; the right channel is the left negated. For frame
    // 1000, 300000 % 20000 is 0, so the frame is (-10000, 10000).
    for (std::int32_t i = 0; i < 44100; ++i) {
        const std::int32_t v = (i * 300) % 20000 - 10000; // a sawtooth
        if ((status = plova::write_output_frame(&writer, v, -v)) != plova::STATUS_OK)
            return fail("write a frame", status);
    }
    if ((status = plova::finish_output_wav(&writer)) != plova::STATUS_OK)
        return fail("finish the input", status);

    // The comparison is exact, so it pins the very double the library returns for twelve
    // semitones, which is not exactly 2.
    if (plova::pitch_ratio_for(12) != 2.000000000000001) {
        std::printf("pitch ratio for 12: %.17g\n", plova::pitch_ratio_for(12));
        return 1;
    }
    status = plova::shift_pitch_threads(in.c_str(), out.c_str(), plova::pitch_ratio_for(12), 100,
                                        100, plova::CHANNEL_MODE_SHIFT_BOTH, 2);
    if (status != plova::STATUS_OK) return fail("shift", status);

    plova::InputWindow reader;
    std::int32_t rate = 0, bits = 0, channels = 0;
    std::int64_t size = 0;
    status = plova::open_input_wav(&reader, out.c_str(), &rate, &bits, &channels, &size);
    if (status != plova::STATUS_OK) return fail("open the output", status);
    // 44100 frames of two 16-bit channels make 176400 bytes, so the output must keep the input's
    // rate, format and frame count.
    if (rate != 22050 || bits != 16 || channels != 2 || size != 44100 * 4) {
        std::printf("output: %d Hz, %d bits, %d channels, %lld bytes\n", rate, bits, channels,
                    static_cast<long long>(size));
        return 1;
    }
    status = plova::open_input_wav(&reader, in.c_str(), &rate, &bits, &channels, &size);
    // The reader is already open on the output, so a second open must be refused; the reads below
    // still expect the output file's frames.
    if (status != plova::STATUS_ALREADY_OPEN) return fail("second open", status);
    std::int32_t left = 0, right = 0;
    plova::read_input_frame(&reader, 1000, &left, &right);
    // The shift must keep the right channel the negation of the left.
    if (left != -right) {
        std::printf("frame 1000: %d, %d\n", left, right);
        return 1;
    }

    // The same frames in memory, 16-bit little-endian, give the output file's frames.
    std::vector<std::uint8_t> pcm, shifted(44100 * 4);
    // Rebuilds the same sawtooth as 16-bit little-endian bytes; for example -10000 is 0xD8F0 in
    // two's complement and is stored as F0 then D8.
    for (std::int32_t i = 0; i < 44100; ++i) {
        const std::int32_t v = (i * 300) % 20000 - 10000;
        for (const std::int32_t s : {v, -v}) {
            pcm.push_back(static_cast<std::uint8_t>(s & 0xFF));
            pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
        }
    }
    plova::ShiftControl control;
    control.threads = 2;
    status = plova::shift_pitch_memory(pcm.data(), shifted.data(), 44100, 22050, 16, 2,
                                       plova::pitch_ratio_for(12), 100, 100,
                                       plova::CHANNEL_MODE_SHIFT_BOTH, control);
    if (status != plova::STATUS_OK) return fail("shift in memory", status);
    // i counts samples, so i / 2 is the frame and i % 2 the channel. Each frame is read once for
    // each of its channels.
    for (std::int32_t i = 0; i < 44100 * 2; ++i) {
        std::int32_t frame[2];
        plova::read_input_frame(&reader, i / 2, &frame[0], &frame[1]);
        // Joining the two bytes and casting to int16 brings the sign back: 0xF0 | 0xD8 << 8 gives
        // 0xD8F0, which is -10000.
        const auto sample = static_cast<std::int16_t>(shifted[2 * i] | shifted[2 * i + 1] << 8);
        if (sample != frame[i % 2]) {
            std::printf("sample %d in memory: %d, in the file: %d\n", i, sample, frame[i % 2]);
            return 1;
        }
    }
    plova::close_input_wav(&reader);

    // The same frames streamed in chunks of 100 give the frames in memory.
    plova::ShiftStreamSettings settings;
    settings.sample_rate = 22050;
    settings.pitch_ratio = plova::pitch_ratio_for(12);
    plova::ShiftStream stream;
    if ((status = plova::open_shift_stream(&stream, settings)) != plova::STATUS_OK)
        return fail("open a stream", status);
    std::vector<std::int16_t> in_frames(pcm.size() / 2), streamed(pcm.size() / 2);
    std::memcpy(in_frames.data(), pcm.data(), pcm.size());
    std::int64_t pushed = 0, pulled = 0;
    // Each pass pushes up to 100 frames while input remains, or finishes the stream once all are
    // pushed, and then pulls into the space that is left. The loop stops at 44100 frames pulled or
    // at the first failing status.
    while (status == plova::STATUS_OK && pulled < 44100) {
        std::int64_t taken = 0, made = 0;
        if (pushed < 44100) {
            // pushed grows by taken, which may fall short of the chunk, so the last chunk is cut
            // to what remains: at 44050 it is 50.
            const std::int64_t chunk = pushed + 100 <= 44100 ? 100 : 44100 - pushed;
            status =
                plova::push_stream_frames(&stream, in_frames.data() + 2 * pushed, chunk, &taken);
            pushed += taken;
        } else {
            status = plova::finish_shift_stream(&stream);
        }
        if (status == plova::STATUS_OK)
            status = plova::pull_stream_frames(&stream, streamed.data() + 2 * pulled,
                                               44100 - pulled, &made);
        pulled += made;
    }
    // The stream is closed before its status is checked, so it is released on failure too.
    plova::close_shift_stream(&stream);
    if (status != plova::STATUS_OK) return fail("stream", status);
    if (std::memcmp(streamed.data(), shifted.data(), shifted.size()) != 0) {
        std::printf("the stream's frames differ from those in memory\n");
        return 1;
    }
    // Float audio to 16-bit samples: halves up, clipped.
    const float audio[] = {0.5f / 32768, -0.5f / 32768, 1.0f, -1.0f};
    std::int16_t samples[4] = {};
    if (plova::float_audio_to_pcm16(audio, 4, samples) != 0 || samples[0] != 1 || samples[1] != 0 ||
        samples[2] != 32767 || samples[3] != -32768) {
        std::printf("float audio: %d %d %d %d\n", samples[0], samples[1], samples[2], samples[3]);
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
