// What every system's platform file shares: the stop flag.
#include "platform/internal.h"

namespace plova::platform::internal {

std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void record_stop_signal(int signal_number) {
    int none = 0;
    stop_signal.compare_exchange_strong(none, signal_number);
}

} // namespace plova::platform::internal
