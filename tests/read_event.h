// Events at a chosen byte of an input's sample data, through the window's read seam: a read
// that fails there, a stop request that comes just as the reading gets there, or both, as when
// a stop signal interrupts a read that waits (a slow network file).
#pragma once

#include <atomic>
#include <cstdint>

#include "wav/input_view.h"

namespace plova::test {

enum class AtByte {
    FAIL,      // reads that reach the byte stop short there, as on a read error
    STOP,      // reads go through; the first that reaches the byte raises stop_flag()
    INTERRUPT, // reads that reach the byte stop short there and raise stop_flag()
};

// While a ReadEvent lives, every read of sample data, by any window of the process, that
// covers byte `data_byte` of the data (counted from its start) meets the event. One at a time.
class ReadEvent {
  public:
    ReadEvent(AtByte what, std::int64_t data_byte) {
        what_ = what;
        byte_ = data_byte;
        stop_.store(0);
        set_input_read_hook(hook);
    }
    ~ReadEvent() { set_input_read_hook(nullptr); }
    ReadEvent(const ReadEvent&) = delete;
    ReadEvent& operator=(const ReadEvent&) = delete;

    // The flag for ConvertOptions::stop: 0 until a STOP event has come.
    static const std::atomic<int>* stop_flag() { return &stop_; }

  private:
    static std::int64_t hook(std::int64_t data_byte, std::int64_t bytes) {
        if (data_byte > byte_ || data_byte + bytes <= byte_) return bytes;
        if (what_ != AtByte::FAIL) stop_.store(1);
        return what_ == AtByte::STOP ? bytes : byte_ - data_byte;
    }

    static inline AtByte what_ = AtByte::FAIL;
    static inline std::int64_t byte_ = 0;
    static inline std::atomic<int> stop_{0};
};

} // namespace plova::test
