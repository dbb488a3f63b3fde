// A bounded wait for what another thread or process brings about: asks pred every `every`
// until limit has passed, and once more at the end, so a loaded machine neither passes a
// check early nor waits for ever.
#pragma once

#include <chrono>
#include <thread>

namespace support {

template <typename Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds{20}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(every);
    }
    return pred();
}

// The same with the limit in seconds.
template <typename Pred>
bool wait_seconds(Pred&& pred, double limit_s, std::chrono::milliseconds every = std::chrono::milliseconds{20}) {
    return wait_until(pred, std::chrono::milliseconds(static_cast<long long>(limit_s * 1000)), every);
}

}  // namespace support
