// Tests that need what a WebAssembly build does not have skip themselves there, with a label
// in brackets that `make test-web` counts: [processes] for tests that start a program of their
// own (WebAssembly has no fork), [rlimit] for tests that set a resource limit, [fifos] for
// tests that wait on FIFOs and pipes.
#pragma once

#include <gtest/gtest.h>

#ifdef __EMSCRIPTEN__
#define PLOVA_SKIP_IN_WASM(label, why) GTEST_SKIP() << "wasm skip [" label "]: " why
#else
#define PLOVA_SKIP_IN_WASM(label, why) static_cast<void>(0)
#endif

// The tests' own reasons, each written once.
#define PLOVA_NEEDS_PROCESSES()                                                                    \
    PLOVA_SKIP_IN_WASM("processes", "starts plova as a child process, and WebAssembly has no "     \
                                    "fork")
#define PLOVA_NEEDS_FIFOS()                                                                        \
    PLOVA_SKIP_IN_WASM("fifos", "waits on a FIFO and a pipe, which WebAssembly's file systems do " \
                                "not have")
#define PLOVA_NEEDS_RLIMIT()                                                                       \
    PLOVA_SKIP_IN_WASM("rlimit", "sets a file-size limit in a child process, and WebAssembly has " \
                                 "neither")
