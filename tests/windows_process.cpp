// run_program on Windows: the child gets its arguments as one UTF-16 command line quoted as the
// C runtime splits it, and its standard output and error through pipes that two threads drain.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/wav_fixture.h"

namespace plova::test {
namespace {

std::wstring widened(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) std::abort();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), n);
    return wide;
}

// `arg` as the C runtime's split gives it back unchanged: as it is when it holds no blank or
// quote (and is not empty), as a command shell would pass it and as cmd.exe needs its words;
// else quoted, backslashes counting only before a quote, where they are doubled, and a quote
// escaped by one.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// Reads `pipe` to its end into `text`, then closes it.
void drain(HANDLE pipe, std::string* text) {
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &n, nullptr) && n > 0)
        text->append(chunk, n);
    CloseHandle(pipe);
}

// NTSTATUS values of severity "error" (0xC...): how a process killed by an exception ends.
constexpr DWORD EXCEPTION_SEVERITY_MASK = 0xF0000000;
constexpr DWORD EXCEPTION_SEVERITY = 0xC0000000;
// The exit code that TerminateProcess gives a run past its time.
constexpr UINT TIMED_OUT_EXIT_CODE = 0xC0000000 | ERROR_TIMEOUT;

// The system's words for an error code of GetLastError, with the code.
std::string system_error(DWORD code) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string words(text, n);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
        words.pop_back();
    return (words.empty() ? "error" : words) + " (error " + std::to_string(code) + ")";
}

std::string hex(DWORD code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

} // namespace

ProgramRun run_program(const std::vector<std::string>& args, std::int64_t file_size_limit,
                       int timeout_seconds) {
    if (file_size_limit >= 0) std::abort(); // no such limit here: such tests skip on Windows
    std::wstring line;
    for (const std::string& a : args) {
        if (!line.empty()) line += L' ';
        append_quoted(line, widened(a));
    }

    // The child inherits only the write ends.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !CreatePipe(&err_read, &err_write, &inherit, 0) ||
        !SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0) ||
        !SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0))
        std::abort();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process{};
    const std::wstring program = widened(args.at(0));
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(out_write);
    CloseHandle(err_write);

    ProgramRun run;
    if (!started) {
        run.how = "did not start: " + system_error(GetLastError());
        CloseHandle(out_read);
        CloseHandle(err_read);
        return run;
    }
    std::thread err_reader(drain, err_read, &run.err);
    std::thread out_reader(drain, out_read, &run.out);
    const DWORD waited =
        WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout_seconds) * 1000);
    const DWORD wait_error = waited == WAIT_FAILED ? GetLastError() : 0;
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, TIMED_OUT_EXIT_CODE);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    // The pipes close when the child has gone.
    out_reader.join();
    err_reader.join();
    DWORD code = 0;
    const bool got_code = GetExitCodeProcess(process.hProcess, &code) != 0;
    const DWORD code_error = got_code ? 0 : GetLastError();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (waited == WAIT_FAILED) {
        run.ending = ProgramRun::TIMED_OUT;
        run.how = "not waited for: " + system_error(wait_error) + "; killed";
    } else if (waited != WAIT_OBJECT_0) {
        run.ending = ProgramRun::TIMED_OUT;
        run.how = "timed out: still running after " + std::to_string(timeout_seconds) + " s";
    } else if (!got_code) {
        run.ending = ProgramRun::CRASHED;
        run.how = "no exit code: " + system_error(code_error);
    } else if ((code & EXCEPTION_SEVERITY_MASK) == EXCEPTION_SEVERITY) {
        run.ending = ProgramRun::CRASHED;
        run.how = "crashed: exception " + hex(code);
    } else {
        run.ending = ProgramRun::EXITED;
        run.exited = true;
        run.exit_status = static_cast<int>(code);
        run.how = "exited with status " + std::to_string(run.exit_status) + " (" + hex(code) + ")";
    }
    return run;
}

} // namespace plova::test
