/*
 * Reads the wall and steady clocks as fractional seconds, formats local time, and offers sleeps
 * that a stop request cuts short; a relative sleep becomes a steady-clock deadline and runs
 * through the absolute one.
 */
#include "common/clock.h"

#include <condition_variable>
#include <mutex>

#include <chrono>
#include <cmath>
#include <ctime>

namespace common {

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double now_monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string local_time_text(double t, const char* format) {
    std::time_t secs = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    // Text that does not fit in 64 bytes makes strftime return 0, so the result is empty.
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

bool sleep_until_or_stop(std::stop_token stop, std::chrono::steady_clock::time_point t) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so spurious wake-ups go on waiting; only the deadline or a
    // stop request ends the wait.
    cv.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
}

bool sleep_or_stop(std::stop_token stop, std::chrono::duration<double> duration) {
    return sleep_until_or_stop(
        stop, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
}

}  // namespace common
