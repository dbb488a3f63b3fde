// Wall-clock and monotonic time in seconds with a fraction.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace common {

double now_epoch();     // seconds since the epoch
double now_monotonic(); // seconds on a clock that never goes back

// t (seconds since the epoch, fraction dropped) as local time in a strftime format.
std::string local_time_text(double t, const char* format);

// A span in seconds with a fraction as whole milliseconds (the fraction of a millisecond dropped).
inline std::chrono::milliseconds seconds_to_ms(double seconds) {
    return std::chrono::milliseconds{static_cast<long long>(seconds * 1000)};
}

// Sleeps until t, or less when stop is requested first; false when stopped.
bool sleep_until_or_stop(std::stop_token stop, std::chrono::steady_clock::time_point t);
// Sleeps for the duration, or less when stop is requested first; false when stopped.
bool sleep_or_stop(std::stop_token stop, std::chrono::duration<double> duration);
inline bool sleep_or_stop(std::stop_token stop, double seconds) {
    return sleep_or_stop(stop, std::chrono::duration<double>(seconds));
}

}  // namespace common
