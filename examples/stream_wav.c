/* Shifts the key of a 16-bit PCM WAV file through plova's C interface, reading the input in
 * small chunks as a player or a pipeline would get them:
 *
 *     stream_wav IN.wav OUT.wav SEMITONES [CHUNK_FRAMES]
 *
 * OUT.wav gets the bytes that `plova IN.wav OUT.wav SEMITONES` writes. The WAV reading and
 * writing here are the example's own, in plain C; plova only shifts. Build it with
 *
 *     cc -std=c99 stream_wav.c -lplova_c -o stream_wav
 */
#include <plova/plova_c.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The canonical WAV header that the output starts with: RIFF, "fmt " and "data" headers. */
#define HEADER_BYTES 44
/* The largest chunk the example reads at once, in frames. */
#define MAX_CHUNK_FRAMES 65536

static uint32_t le32(const unsigned char *b) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static void put32(unsigned char *b, uint32_t v) {
    b[0] = (unsigned char)v;
    b[1] = (unsigned char)(v >> 8);
    b[2] = (unsigned char)(v >> 16);
    b[3] = (unsigned char)(v >> 24);
}

static void put16(unsigned char *b, unsigned v) {
    b[0] = (unsigned char)v;
    b[1] = (unsigned char)(v >> 8);
}

/* Reads the header of a 16-bit PCM WAV file up to its sample data: the rate, channels and
 * the data's size in bytes. Returns 0, or -1 for anything else. */
static int read_header(FILE *in, uint32_t *rate, int *channels, uint32_t *data_bytes) {
    unsigned char b[40];
    int have_format = 0;
    if (fread(b, 1, 12, in) != 12 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WAVE", 4) != 0)
        return -1;
    for (;;) {
        uint32_t size;
        if (fread(b, 1, 8, in) != 8) return -1;
        size = le32(b + 4);
        if (memcmp(b, "fmt ", 4) == 0 && size >= 16 && size <= sizeof b) {
            unsigned tag, bits;
            if (fread(b, 1, size, in) != size) return -1;
            tag = b[0] | b[1] << 8;
            bits = b[14] | b[15] << 8;
            *channels = b[2] | b[3] << 8;
            *rate = le32(b + 4);
            /* PCM, or WAVE_FORMAT_EXTENSIBLE whose subformat GUID starts with PCM's tag. */
            if (!(tag == 1 || (tag == 0xFFFE && size >= 26 && b[24] == 1 && b[25] == 0)) ||
                bits != 16 || *channels < 1 || *channels > 2)
                return -1;
            if (size % 2 == 1 && fgetc(in) == EOF) return -1;
            have_format = 1;
        } else if (memcmp(b, "data", 4) == 0) {
            *data_bytes = size;
            return have_format ? 0 : -1;
        } else if (fseek(in, (long)size + (long)(size % 2), SEEK_CUR) != 0) {
            return -1;
        }
    }
}

static int write_header(FILE *out, uint32_t rate, int channels, uint32_t data_bytes) {
    unsigned char h[HEADER_BYTES];
    memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, (unsigned)channels);
    put32(h + 24, rate);
    put32(h + 28, rate * (uint32_t)channels * 2);
    put16(h + 32, (unsigned)channels * 2);
    put16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes);
    return fseek(out, 0, SEEK_SET) == 0 && fwrite(h, 1, HEADER_BYTES, out) == HEADER_BYTES ? 0 : -1;
}

/* Pulls every ready frame and appends it to `out` as 16-bit little-endian samples. Returns
 * the frames written, or -1. */
static int64_t drain(plova_stream *stream, int16_t *frames, unsigned char *bytes, int channels,
                     FILE *out) {
    int64_t written = 0, made = 0, i;
    do {
        if (plova_stream_pull(stream, frames, MAX_CHUNK_FRAMES, &made) != PLOVA_STATUS_OK)
            return -1;
        for (i = 0; i < made * channels; ++i)
            put16(bytes + 2 * i, (unsigned)(uint16_t)frames[i]);
        if (fwrite(bytes, 2 * (size_t)channels, (size_t)made, out) != (size_t)made) return -1;
        written += made;
    } while (made > 0);
    return written;
}

int main(int argc, char **argv) {
    FILE *in, *out;
    uint32_t rate = 0, data_bytes = 0;
    int channels = 0, status = PLOVA_STATUS_OK;
    const long chunk = argc > 4 ? strtol(argv[4], NULL, 10) : 256;
    int64_t frames_left, frames_out = 0, made;
    plova_stream *stream = NULL;
    int16_t *in_frames = malloc(sizeof(int16_t) * 2 * MAX_CHUNK_FRAMES);
    int16_t *out_frames = malloc(sizeof(int16_t) * 2 * MAX_CHUNK_FRAMES);
    unsigned char *bytes = malloc(4 * MAX_CHUNK_FRAMES);

    if (argc < 4 || chunk < 1 || chunk > MAX_CHUNK_FRAMES || !in_frames || !out_frames ||
        !bytes) {
        fprintf(stderr, "usage: stream_wav IN.wav OUT.wav SEMITONES [CHUNK_FRAMES <= %d]\n",
                MAX_CHUNK_FRAMES);
        return 2;
    }
    in = fopen(argv[1], "rb");
    if (!in || read_header(in, &rate, &channels, &data_bytes) != 0 || rate > INT32_MAX) {
        fprintf(stderr, "stream_wav: %s is not a 16-bit PCM WAV file\n", argv[1]);
        return 1;
    }
    status = plova_stream_create(&stream, (int32_t)rate, channels,
                                 plova_pitch_ratio((int32_t)strtol(argv[3], NULL, 10)), 0.0,
                                 PLOVA_SEGMENT_MS, PLOVA_CROSSFADE_MS,
                                 PLOVA_CHANNEL_MODE_SHIFT_BOTH);
    if (status != PLOVA_STATUS_OK) {
        fprintf(stderr, "stream_wav: %s\n", plova_status_message(status));
        return 1;
    }
    out = fopen(argv[2], "wb");
    if (!out || write_header(out, rate, channels, 0) != 0) {
        fprintf(stderr, "stream_wav: cannot write %s\n", argv[2]);
        return 1;
    }
    printf("latency: %lld frames\n", (long long)plova_stream_latency(stream));

    frames_left = data_bytes / (2 * (uint32_t)channels);
    while (frames_left > 0 && status == PLOVA_STATUS_OK) {
        const size_t want = (size_t)(frames_left < chunk ? frames_left : chunk);
        const size_t n = fread(bytes, 2 * (size_t)channels, want, in);
        int64_t pushed = 0, i;
        for (i = 0; i < (int64_t)n * channels; ++i)
            in_frames[i] = (int16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
        /* A push takes what there is room for; pulling every ready frame makes room. */
        while (pushed < (int64_t)n && status == PLOVA_STATUS_OK) {
            int64_t taken = 0;
            made = 0;
            status = plova_stream_push(stream, in_frames + pushed * channels,
                                       (int64_t)n - pushed, &taken);
            pushed += taken;
            if (status == PLOVA_STATUS_OK &&
                (made = drain(stream, out_frames, bytes, channels, out)) < 0)
                status = -1;
            frames_out += made;
        }
        if (n < want) break; /* the data ends early: its whole frames are the input */
        frames_left -= (int64_t)n;
    }
    /* The rest: the input has ended, and the last frames read silence past it. */
    if (status == PLOVA_STATUS_OK) status = plova_stream_finish(stream);
    if (status == PLOVA_STATUS_OK) {
        if ((made = drain(stream, out_frames, bytes, channels, out)) < 0) status = -1;
        frames_out += made;
    }
    plova_stream_destroy(stream);
    fclose(in);
    if (status != PLOVA_STATUS_OK ||
        write_header(out, rate, channels, (uint32_t)(frames_out * 2 * channels)) != 0 ||
        fclose(out) != 0) {
        fprintf(stderr, "stream_wav: %s\n",
                status > 0 ? plova_status_message(status) : "cannot write the output");
        return 1;
    }
    free(in_frames);
    free(out_frames);
    free(bytes);
    return 0;
}
