// The I/O floor of a streaming converter: copies a file in blocks of the size that plova reads
// and writes (409,600 bytes), with read() and write() and nothing else. `make bench` times it
// beside plova, so that plova's time can be given as a multiple of the cost of reading and
// writing the file. Usage: io_floor INPUT OUTPUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int BLOCK_BYTES = 409600; // plova's window half and output block
char block[BLOCK_BYTES];

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: io_floor INPUT OUTPUT\n");
        return 2;
    }
    const int in = open(argv[1], O_RDONLY);
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) return 1;
    ssize_t n;
    while ((n = read(in, block, BLOCK_BYTES)) > 0)
        for (ssize_t done = 0, w; done < n; done += w)
            if ((w = write(out, block + done, static_cast<size_t>(n - done))) <= 0) return 1;
    return n < 0 || close(out) != 0 || close(in) != 0 ? 1 : 0;
}
