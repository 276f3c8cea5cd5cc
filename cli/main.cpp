#include <cstdio>

#include "cli/command_line.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    // File names as UTF-8 and the output's bytes as written, on Windows as elsewhere.
    int count = 0;
    char** args = plova::platform::utf8_arguments(argc, argv, &count);
    if (args == nullptr) return plova::STATUS_NO_MEMORY;
    plova::platform::set_binary_mode(stdout);
    // A file-size limit or a pipe whose reader has gone then ends the run like a full disk
    // (status 2), and a report line that finds no reader does not end it at all; an interrupt
    // stops the conversion, even where it waits for a FIFO or a pipe, with a header that
    // matches what was written, after which plova dies by that signal as an interrupted
    // program should.
    plova::platform::ignore_write_signals();
    const std::atomic<int>* stop = plova::platform::catch_stop_signals();
    const int status = plova::run_command_line(count, args, stdout, stop);
    if (const int caught = stop->load(); caught != 0) plova::platform::die_by_signal(caught);
    return status;
}
