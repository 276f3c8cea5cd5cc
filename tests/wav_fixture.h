// Small helpers for tests: WAV bytes built by hand, temporary files, whole-file reads.
#pragma once

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace plova::test {

using Bytes = std::vector<std::uint8_t>;

inline void put_le16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_le32(Bytes& b, std::uint32_t v) {
    put_le16(b, v & 0xFFFF);
    put_le16(b, v >> 16);
}
inline void put_id(Bytes& b, const char* id) {
    for (int i = 0; i < 4; ++i) // byte by byte: GCC 12 warns wrongly about insert() here
        b.push_back(static_cast<std::uint8_t>(id[i]));
}

// "RIFF" <size> "WAVE": the start of every test file; the RIFF size is not examined.
inline Bytes riff_start() {
    Bytes b;
    put_id(b, "RIFF");
    put_le32(b, 0);
    put_id(b, "WAVE");
    return b;
}

// A chunk with the given id, declared size and body (the body may be shorter than declared).
inline void put_chunk(Bytes& b, const char* id, std::uint32_t size, const Bytes& body = {}) {
    put_id(b, id);
    put_le32(b, size);
    b.insert(b.end(), body.begin(), body.end());
}

// A "fmt " chunk body of `size` bytes (at least 16) for the given format.
inline Bytes fmt_body(std::uint32_t channels, std::uint32_t rate, std::uint32_t bits,
                      std::uint32_t size = 16, std::uint32_t tag = 1) {
    Bytes b;
    put_le16(b, tag);
    put_le16(b, channels);
    put_le32(b, rate);
    put_le32(b, rate * channels * bits / 8);
    put_le16(b, channels * bits / 8);
    put_le16(b, bits);
    b.resize(size, 0);
    return b;
}

// A canonical 44-byte-header WAV file holding `data` as its sample bytes.
inline Bytes wav_file(std::uint32_t channels, std::uint32_t rate, std::uint32_t bits,
                      const Bytes& data) {
    Bytes b = riff_start();
    put_chunk(b, "fmt ", 16, fmt_body(channels, rate, bits));
    put_chunk(b, "data", static_cast<std::uint32_t>(data.size()), data);
    return b;
}

// 16-bit samples as little-endian bytes.
inline Bytes samples16(const std::vector<std::int16_t>& s) {
    Bytes b;
    for (std::int16_t v : s)
        put_le16(b, static_cast<std::uint16_t>(v));
    return b;
}

// The file system's path for a UTF-8 path, as plova takes them: on Windows a narrow string would
// be read in the ANSI code page.
inline std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A fresh directory under TMPDIR (or /tmp; on Windows the user's temporary folder) that lives for
// the test's process. Its path is UTF-8.
inline std::string temp_dir() {
#if defined(_WIN32)
    const std::u8string base = std::filesystem::temp_directory_path().u8string();
    // create_directory makes it only if nobody has: a name taken is tried again with another.
    static std::uint32_t serial = 0;
    auto seed =
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        seed = seed * 1664525u + 1013904223u + ++serial;
        const std::string path =
            std::string(base.begin(), base.end()) + "/plova-test-" + std::to_string(seed);
        std::error_code error;
        if (std::filesystem::create_directory(fs_path(path), error)) return path;
    }
    std::abort();
#else
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/plova-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
#endif
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temp_dir() that is removed with everything in it when the object goes out of scope.
struct ScopedTempDir {
    std::string path = temp_dir();
    ScopedTempDir() = default;
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    ~ScopedTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(fs_path(path), ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// `n` bytes of a fixed pseudo-random sequence (xorshift), different for every seed; every
// byte value turns up, so frames are told apart and every sample code is exercised.
inline Bytes pattern_bytes(std::size_t n, std::uint32_t seed = 1) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (std::uint8_t& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

inline std::uint32_t get_le32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b.at(at)} | std::uint32_t{b.at(at + 1)} << 8 |
           std::uint32_t{b.at(at + 2)} << 16 | std::uint32_t{b.at(at + 3)} << 24;
}
inline std::uint16_t get_le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

// Grows the file at `path` with zeros to `size` bytes, sparsely where the file system can.
// Emscripten's truncate keeps only the low 32 bits of the length, so there the last zero byte
// is written at its place instead, which leaves the same file.
inline void grow_file(const std::string& path, std::uint64_t size) {
#ifdef __EMSCRIPTEN__
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr || fseeko(f, static_cast<off_t>(size - 1), SEEK_SET) != 0 ||
        std::fputc(0, f) == EOF || std::fclose(f) != 0)
        std::abort();
#else
    std::filesystem::resize_file(path, size);
#endif
}

// Size in bytes of the file at `path`, or -1 when it does not exist.
inline std::int64_t file_size(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(fs_path(path), error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

#if !defined(_WIN32)
// In a child about to run a program: the signals that plova handles get their default
// actions, whatever this process inherited (a test run under nohup, a shell that ignores
// SIGINT in background jobs), so that the program's own handling is what is tested.
inline void default_signal_actions() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGXFSZ, SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
        signal(s, SIG_DFL);
        sigaddset(&set, s);
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
#endif

// How a program run through run_program ended.
struct ProgramRun {
    enum Ending {
        EXITED,      // by exit(), with exit_status
        NOT_STARTED, // the system could not start it (a missing file, no memory, ...)
        CRASHED,     // ended by a signal (POSIX) or an exception (Windows)
        TIMED_OUT,   // still running at the time limit, and killed
    };
    Ending ending = NOT_STARTED;
    bool exited = false; // ending == EXITED
    int exit_status = -1;
    std::string out; // standard output
    std::string err; // standard error
    std::string how; // the ending in words, with the system's error, the signal or the
                     // exception: for the message of a failed check
};

// The exit status that a parent sees of a program that returned -1 from main.
#if defined(_WIN32)
constexpr int EXIT_STATUS_OF_MINUS_ONE = -1;
#else
constexpr int EXIT_STATUS_OF_MINUS_ONE = 255;
#endif

// Runs `args` (args[0] is the program's path; all UTF-8) to its end, with standard output and
// standard error captured. A `file_size_limit` of 0 or more becomes the child's RLIMIT_FSIZE;
// SIGXFSZ keeps its default action, which ends a program that does not ignore it (POSIX only:
// tests that set one skip on Windows). A run still going after `timeout_seconds` is killed.
// The result says which of the endings it was, and `how` in words.
#if defined(_WIN32)
// In windows_process.cpp: CreateProcessW with pipes, apart from the tests' sources because
// windows.h defines names that clash with plova's (STATUS_NO_MEMORY).
ProgramRun run_program(const std::vector<std::string>& args, std::int64_t file_size_limit = -1,
                       int timeout_seconds = 120);
#else
inline ProgramRun run_program(const std::vector<std::string>& args,
                              std::int64_t file_size_limit = -1, int timeout_seconds = 120) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child reports a failed exec through `started`, which a successful one closes.
    int out_pipe[2], err_pipe[2], started[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(started) != 0 ||
        fcntl(started[1], F_SETFD, FD_CLOEXEC) != 0)
        std::abort();
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], started[0]})
            close(fd);
        if (file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(file_size_limit),
                               static_cast<rlim_t>(file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        default_signal_actions();
        execv(argv[0], argv.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t told = write(started[1], &error, sizeof error);
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(started[1]);
    ProgramRun run;
    int exec_error = 0;
    ssize_t told = 0;
    do {
        told = read(started[0], &exec_error, sizeof exec_error);
    } while (told < 0 && errno == EINTR);
    close(started[0]);

    std::string* text[2] = {&run.out, &run.err};
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool timed_out = false;
    for (int open_pipes = 2; open_pipes > 0;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            timed_out = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue; // interrupted
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                text[i]->append(chunk, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (told == sizeof exec_error) {
        run.ending = ProgramRun::NOT_STARTED;
        run.how = "did not start: " + std::string(std::strerror(exec_error));
    } else if (timed_out) {
        run.ending = ProgramRun::TIMED_OUT;
        run.how = "timed out: still running after " + std::to_string(timeout_seconds) + " s";
    } else if (WIFSIGNALED(status)) {
        run.ending = ProgramRun::CRASHED;
        run.how = "crashed: signal " + std::to_string(WTERMSIG(status)) + " (" +
                  strsignal(WTERMSIG(status)) + ")";
    } else {
        run.ending = ProgramRun::EXITED;
        run.exited = true;
        run.exit_status = WEXITSTATUS(status);
        run.how = "exited with status " + std::to_string(run.exit_status);
    }
    return run;
}
#endif

} // namespace plova::test
