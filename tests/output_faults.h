// Faults in the output writers' calls to their files, through the writers' seam: a disk that
// takes no byte past a given one, a final header that gets only part of itself out, and a move
// to the start or a cut that fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "wav/output_block.h"

namespace plova::test {

struct Faults {
    std::int64_t disk_end = std::numeric_limits<std::int64_t>::max(); // bytes the file may hold
    std::int64_t rewrite_bytes = 44; // of the final header (every header write after the first)
    bool seek_fails = false;
    bool cut_fails = false;
};

// While an OutputFaults lives, every writer of the process meets its faults. One at a time.
class OutputFaults {
  public:
    explicit OutputFaults(const Faults& faults) {
        faults_ = faults;
        header_writes_ = 0;
        set_output_fault_hook(hook);
    }
    ~OutputFaults() { set_output_fault_hook(nullptr); }
    OutputFaults(const OutputFaults&) = delete;
    OutputFaults& operator=(const OutputFaults&) = delete;

  private:
    static std::int64_t hook(OutputCall call, std::int64_t at, std::int64_t bytes) {
        if (call == OutputCall::SEEK) return faults_.seek_fails ? 0 : 1;
        if (call == OutputCall::CUT) return faults_.cut_fails ? 0 : 1;
        std::int64_t allowed = std::clamp(faults_.disk_end - at, std::int64_t{0}, bytes);
        if (at == 0 && header_writes_++ > 0) allowed = std::min(allowed, faults_.rewrite_bytes);
        return allowed;
    }

    static inline Faults faults_;
    static inline int header_writes_ = 0;
};

} // namespace plova::test
