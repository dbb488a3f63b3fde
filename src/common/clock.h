// Wall-clock and monotonic time in seconds with a fraction.
#pragma once

#include <string>

namespace common {

double now_epoch();     // seconds since the epoch
double now_monotonic(); // seconds on a clock that never goes back

// t (seconds since the epoch, fraction dropped) as local time in a strftime format.
std::string local_time_text(double t, const char* format);

}  // namespace common
