// What the platform unit's POSIX files share among themselves: posix.cpp serves every POSIX
// system (WebAssembly's emulation of one included), and each system's own file (linux.cpp,
// macos.cpp, wasm.cpp) answers what differs. Not installed; included by the platform unit's
// POSIX files only.
#pragma once

#include <cstdint>

#include <sys/stat.h>

namespace plova::platform::posix {

// Whether a write to the descriptor `fd` can wait for as long as another program does not
// read: a FIFO (or pipe), a socket, a terminal or another character device.
bool descriptor_waits_for_reader(int fd);

// A count of cores beyond any machine's is no answer: one core then.
constexpr long MAX_REPORTED_CORES = 4096;

// The processors online, as sysconf tells; 1 where it gives no answer.
std::int32_t online_cores();

// The system's part of may_be_open_file, asked once the identities differ: whether an overlay
// file system ties the open file `fd` (stat `in`) and the path `path` (stat `out`, null where
// nothing is there). Linux's (linux.cpp) reads the mount table; a system without overlays
// says no.
bool tied_through_overlay(int fd, const struct stat& in, const char* path, const struct stat* out);

} // namespace plova::platform::posix
