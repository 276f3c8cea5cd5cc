// The converter on several threads: the output cut into chunks of one output block each,
// computed by workers that each read the input through a window of their own, and stored in
// file order through the one writer. Not installed.
#pragma once

#include <cstdint>

#include "shift/run.h"
#include "wav/wav_output.h"

namespace plova {

// How many threads a conversion uses: 1 unless more were asked for (0: as many as this process
// may run on), the file has chunks for them, and a window opened at any chunk reads exactly
// as the sequential one (the reads lie close enough to the output index for a window of
// `frames_per_half` frames a half).
std::int32_t threads_for(const Run& run, std::int32_t requested, std::int64_t frames_per_half);

struct WorkerPool;

// Starts `threads` workers (2 or more, at most threads_for's answer) for the run: a chunk
// buffer each and one more, and the threads besides the calling one, which open their own
// windows on what the run's window reads (`input_path` for a file, null for frames in memory)
// and start computing at once. Nothing is stored until store_chunks.
// Returns null when something could not be had; nothing is then left running or allocated.
// `run` must outlive the pool.
WorkerPool* start_pool(const Run& run, std::int32_t threads, const char* input_path);

// Stores every chunk through `output`, now open, the calling thread working as the first
// worker with the run's own window. Returns STATUS_OK or the first failure (a read, or a short
// write after which the writer has closed itself).
int store_chunks(WorkerPool* pool, OutputWriter* output);

// Stops the workers, waits for them, adds what they counted to `stats` (when not null) and
// frees the pool.
void end_pool(WorkerPool* pool, ConvertStats* stats);

} // namespace plova
