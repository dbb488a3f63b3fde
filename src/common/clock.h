// Wall-clock and monotonic time in seconds with a fraction.
#pragma once

namespace common {

double now_epoch();     // seconds since the epoch
double now_monotonic(); // seconds on a clock that never goes back

}  // namespace common
