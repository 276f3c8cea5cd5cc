// What the platform unit's files share among themselves beyond platform.h: the stop flag that
// every system's signal handling records into (common.cpp), and what the processor's file asks
// the system. Not installed; included by the platform unit's own files only.
#pragma once

#include <atomic>
#include <cstdint>

namespace plova::platform::internal {

// The flag that catch_stop_signals returns: the first stop signal's number, 0 until one comes.
// Written by signal handlers, so lock-free.
extern std::atomic<int> stop_signal;

// Records `signal_number` in stop_signal unless a signal is recorded already. Safe in a signal
// handler.
void record_stop_signal(int signal_number);

// What a shell reports for a process killed by signal n: 128 + n.
constexpr int KILLED_STATUS_BASE = 128;

// Whether the system lets this process use AVX-512 although the register state that it saves
// (XCR0) does not show it yet: macOS turns that state on only at a thread's first AVX-512
// instruction, and says beforehand whether it will. False where XCR0 tells the whole story.
bool avx512_enabled_on_first_use();

} // namespace plova::platform::internal
