// Why a chunk can start anywhere: the read positions at any output frame follow from at most
// two segments' additions (cursor_at). Where every frame's reads lie within D frames of its
// output index, with 2 D less than a window half, the sequential window never reads a frame
// older than it holds nor jumps into silence, so a window opened at any chunk gives exactly the
// frames the sequential one gives.
//
// The threads are the system's own (POSIX threads, or Windows threads) through the platform
// unit, not std::thread: plova's code needs nothing else of the C++ run-time library, and
// std::thread would load libstdc++ into every run (about 1.2 MiB more).
#include "shift/worker_pool.h"

#include <cstdlib>
#include <new>

#include "platform/check.h"
#include "platform/platform.h"
#include "shift/frame_sink.h"
#include "shift/positions.h"
#include "shift/segments.h"
#include "wav/input_view.h"
#include "wav/output_block.h"
#include "wav/wav_header.h"

namespace plova {

namespace {

// A chunk and the frames within reach on either side fit in a worker's window.
static_assert(OUTPUT_BLOCK_BYTES <= WINDOW_HALF_BYTES);

// Longer segments stay on one thread: every chunk would begin with up to two of them in
// position additions.
constexpr std::int64_t SEGMENT_FRAMES_MAX = 262144;
// At most this many workers. Each further one takes about 1.2 MB (its window of 819,456 bytes
// and a chunk buffer of 409,600), and one core computes a frame in about 15 times the time that
// storing it takes, so past about 16 workers the one ordered store, not computing, sets the
// pace.
constexpr std::int32_t MAX_THREADS = 16;
// One buffer more than workers: a worker whose chunk waits for an earlier one to be stored
// goes on with another. The earliest chunk not stored always has a buffer and a worker, so
// nobody waits for ever.
constexpr std::int32_t SPARE_BUFFERS = 1;

// One chunk's frames, encoded, on their way from a worker to the file.
struct ChunkBuffer {
    std::uint8_t* bytes = nullptr;
    // Under the pool's monitor: free, being filled by a worker, or waiting to be stored.
    enum State { FREE, FILLING, READY } state = FREE;
    std::int64_t chunk = -1;
    std::int64_t frames = 0;
    int status = STATUS_OK;
};

struct Worker {
    WorkerPool* pool = nullptr;
    platform::Thread* thread = nullptr; // null for the calling thread, or if it did not start
    InputWindow own_input;              // every worker's but the first, which uses the conversion's
    InputWindow* input = nullptr;
    ConvertStats stats;
    bool took_part = false; // ran the loop on a window of its own (the caller: always)
};

// Frames per chunk: one output block's worth.
std::int64_t chunk_frames_of(const Run& run) {
    return OUTPUT_BLOCK_BYTES / bytes_per_frame(run.bits_per_sample, run.channel_count);
}

// Chunks of the run's output, the last one possibly short.
std::int64_t chunk_count_of(const Run& run) {
    const std::int64_t chunk_frames = chunk_frames_of(run);
    return (run.frame_count + chunk_frames - 1) / chunk_frames;
}

} // namespace

struct WorkerPool {
    platform::Monitor* monitor = nullptr; // guards what is marked so below
    const Run* run = nullptr;
    const char* input_path = nullptr;
    std::int64_t chunk_frames = 0;
    std::int64_t chunk_count = 0;
    // Under the monitor, with the buffers' states.
    std::int64_t next_chunk = 0;    // the next chunk to compute
    std::int64_t next_store = 0;    // the next chunk to store
    OutputWriter* output = nullptr; // null until the output is open: nothing is stored before
    bool caller_stores = false;     // only the calling thread stores (an output that can wait)
    bool storing = false;           // a worker is writing the chunk next_store
    bool stop = false;              // a failure, or the end: nothing more is taken
    int status = STATUS_OK;         // the first failure
    Worker workers[MAX_THREADS];
    std::int32_t count = 0;
    ChunkBuffer buffers[MAX_THREADS + SPARE_BUFFERS];
};

namespace {

// Under the monitor: a buffer in the given state (and holding `chunk`, when ready), or null.
ChunkBuffer* buffer_in(WorkerPool* pool, ChunkBuffer::State state, std::int64_t chunk) {
    for (std::int32_t i = 0; i < pool->count + SPARE_BUFFERS; ++i) {
        ChunkBuffer& b = pool->buffers[i];
        if (b.state == state && (state != ChunkBuffer::READY || b.chunk == chunk)) return &b;
    }
    return nullptr;
}

// Computes `chunk` into `buffer` with the worker's window, outside the monitor.
void compute_chunk(Worker* w, std::int64_t chunk, ChunkBuffer* buffer) {
    WorkerPool* pool = w->pool;
    Run run = *pool->run;
    run.input = w->input;
    const std::int64_t begin = chunk * pool->chunk_frames;
    const std::int64_t end =
        run.frame_count - begin > pool->chunk_frames ? begin + pool->chunk_frames : run.frame_count;
    Cursor c = cursor_at(run, begin, end);
    // The window holds what the chunk reads and reads nothing else, frames up to reach before
    // its first output frame and after its last (2 reach is less than a half). Frames before
    // the data are read only within reach of the start, where the sequential window has not
    // loaded yet and gives them as silence too.
    const auto reach = static_cast<std::int64_t>(reach_of(run)) + 1;
    const std::int64_t first = c.out_index - reach;
    const std::int64_t last = end + reach - first < 2 * run.input->frames_per_half
                                  ? end + reach
                                  : first + 2 * run.input->frames_per_half;
    FrameSink sink(buffer->bytes, run.bits_per_sample, run.channel_count);
    const int held = input_window_hold(run.input, first, last);
    buffer->status = held != STATUS_OK ? held : convert_segments(run, &c, &sink, &w->stats);
    buffer->chunk = chunk;
    buffer->frames = sink.encoded_frames();
    // A chunk made holds every frame of its stretch, or none where the mode writes none.
    PLOVA_CHECK(buffer->status != STATUS_OK ||
                buffer->frames == (routing_for(run.channel_mode).writes ? end - begin : 0));
}

// Under the monitor, which it lets go while writing: stores buffer `b`, the next chunk in file
// order, through the writer, and frees the buffer. A failure stops the pool.
void store_ready_chunk(WorkerPool* pool, ChunkBuffer* b) {
    PLOVA_CHECK(b->state == ChunkBuffer::READY && b->chunk == pool->next_store && !pool->storing);
    pool->storing = true;
    platform::unlock(pool->monitor);
    int status = b->status;
    if (status == STATUS_OK) status = write_output_encoded(pool->output, b->bytes, b->frames);
    platform::lock(pool->monitor);
    pool->storing = false;
    pool->next_store += 1;
    b->state = ChunkBuffer::FREE;
    if (status != STATUS_OK) {
        pool->status = status;
        pool->stop = true;
    }
    platform::notify_all(pool->monitor);
}

// Under the monitor, which it lets go while computing: computes the next chunk into the free
// buffer `b`.
void compute_next_chunk(Worker* w, ChunkBuffer* b) {
    WorkerPool* pool = w->pool;
    const std::int64_t chunk = pool->next_chunk++;
    b->state = ChunkBuffer::FILLING;
    platform::unlock(pool->monitor);
    compute_chunk(w, chunk, b);
    platform::lock(pool->monitor);
    b->state = ChunkBuffer::READY;
    platform::notify_all(pool->monitor);
}

// Every worker's loop, the calling thread's too: store the next chunk in file order when it
// is ready and nobody is storing (only the calling thread, where the output can wait for a
// reader), else compute the next chunk into a free buffer, else wait. Storing comes first, as
// it frees a buffer. Returns when every chunk is stored or the pool has stopped. Some worker
// can always go on: the next chunk to store is being computed, or is ready (and the calling
// thread comes back to the loop after any chunk it computes), or is not taken yet, and then
// every buffer is free.
void run_worker(Worker* w) {
    WorkerPool* pool = w->pool;
    platform::lock(pool->monitor);
    while (!pool->stop && pool->next_store < pool->chunk_count) {
        if (stop_asked(*pool->run)) {
            pool->status = STATUS_STOPPED;
            pool->stop = true;
            platform::notify_all(pool->monitor);
            break;
        }
        ChunkBuffer* b = nullptr;
        if (pool->output != nullptr && !pool->storing &&
            (!pool->caller_stores || w == &pool->workers[0]) &&
            (b = buffer_in(pool, ChunkBuffer::READY, pool->next_store)) != nullptr) {
            store_ready_chunk(pool, b);
        } else if (pool->next_chunk < pool->chunk_count &&
                   (b = buffer_in(pool, ChunkBuffer::FREE, 0)) != nullptr) {
            compute_next_chunk(w, b);
        } else {
            platform::wait(pool->monitor);
        }
    }
    platform::unlock(pool->monitor);
}

// A further worker: its own window on the input (the same frames in memory, or the file opened
// again), then the loop. A worker that cannot open the very file being converted (it may have
// been replaced meanwhile) takes no chunk: the others do its share. Returns whether it took
// part.
bool work_with_own_window(Worker* w) {
    if (open_input_for_hold(&w->own_input, w->pool->run->input, w->pool->input_path) != STATUS_OK ||
        !same_input_file(&w->own_input, w->pool->run->input))
        return false;
    w->input = &w->own_input;
    w->took_part = true;
    run_worker(w);
    return true;
}

// The further workers' thread, in extended precision whoever started it.
void* work(void* arg) {
    platform::with_extended_precision(work_with_own_window, static_cast<Worker*>(arg));
    return nullptr;
}

} // namespace

std::int32_t threads_for(const Run& run, std::int32_t requested, std::int64_t frames_per_half) {
    std::int64_t n = requested > 0 ? requested : platform::usable_cores();
    if (n > MAX_THREADS) n = MAX_THREADS;
    const std::int64_t chunks = chunk_count_of(run);
    if (n > chunks) n = chunks;
    // Threads pay off from a few chunks each; a caller's explicit choice from two chunks on.
    if (requested <= 0 && chunks < 2 * n) n = chunks / 2;
    if (!is_fast_ratio(run.pitch_ratio) ||
        !(2.0 * reach_of(run) < static_cast<double>(frames_per_half)) ||
        run.segment_frames > SEGMENT_FRAMES_MAX)
        return 1;
    return n < 2 ? 1 : static_cast<std::int32_t>(n);
}

WorkerPool* start_pool(const Run& run, std::int32_t threads, const char* input_path) {
    // malloc and placement new: the operator new of the C++ run-time library would load it.
    void* memory = std::malloc(sizeof(WorkerPool));
    if (memory == nullptr) return nullptr;
    auto* pool = new (memory) WorkerPool;
    pool->run = &run;
    pool->input_path = input_path;
    pool->chunk_frames = chunk_frames_of(run);
    pool->chunk_count = chunk_count_of(run);
    pool->count = threads;
    pool->monitor = platform::create_monitor();
    const auto chunk_bytes = static_cast<std::size_t>(
        pool->chunk_frames * bytes_per_frame(run.bits_per_sample, run.channel_count));
    bool ok = pool->monitor != nullptr;
    for (std::int32_t i = 0; ok && i < threads + SPARE_BUFFERS; ++i) {
        pool->buffers[i].bytes = static_cast<std::uint8_t*>(std::malloc(chunk_bytes));
        ok = pool->buffers[i].bytes != nullptr;
    }
    for (std::int32_t i = 0; i < threads; ++i)
        pool->workers[i].pool = pool;
    pool->workers[0].input = run.input;
    pool->workers[0].took_part = true;
    for (std::int32_t i = 1; ok && i < threads; ++i) {
        Worker& w = pool->workers[i];
        w.thread = platform::start_thread(work, &w);
        ok = w.thread != nullptr;
    }
    if (!ok) {
        end_pool(pool, nullptr);
        return nullptr;
    }
    return pool;
}

int store_chunks(WorkerPool* pool, OutputWriter* output) {
    // A write into a pipe or a FIFO can wait for as long as its reader does not read, and only
    // the calling thread takes the signal that interrupts it: the other workers take none.
    const bool caller_stores = output_waits_for_reader(output);
    platform::lock(pool->monitor);
    pool->caller_stores = caller_stores;
    pool->output = output;
    platform::notify_all(pool->monitor);
    platform::unlock(pool->monitor);
    run_worker(&pool->workers[0]);
    platform::lock(pool->monitor);
    const int status = pool->status;
    platform::unlock(pool->monitor);
    return status;
}

void end_pool(WorkerPool* pool, ConvertStats* stats) {
    if (pool->monitor != nullptr) {
        platform::lock(pool->monitor);
        pool->stop = true;
        platform::notify_all(pool->monitor);
        platform::unlock(pool->monitor);
    }
    for (std::int32_t i = 0; i < pool->count; ++i) {
        Worker& w = pool->workers[i];
        if (w.thread != nullptr) platform::join_thread(w.thread);
        close_input_wav(&w.own_input);
    }
    if (pool->monitor != nullptr) platform::destroy_monitor(pool->monitor);
    for (ChunkBuffer& b : pool->buffers)
        std::free(b.bytes);
    if (stats != nullptr) {
        stats->threads = pool->count;
        stats->working_threads = 0;
        for (std::int32_t i = 0; i < pool->count; ++i) {
            stats->working_threads += pool->workers[i].took_part ? 1 : 0;
            stats->fast_frames += pool->workers[i].stats.fast_frames;
            stats->recomputed_frames += pool->workers[i].stats.recomputed_frames;
            stats->reference_frames += pool->workers[i].stats.reference_frames;
        }
    }
    pool->~WorkerPool();
    std::free(pool);
}

} // namespace plova
