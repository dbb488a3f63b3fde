// Frequency text conversions shared by the live status and the backup-frequency list.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace rf {

// "507.150 MHz" -> 507150000: the first word as MHz, rounded to the nearest hertz; 0 when
// the value is not text starting with a number ("---.--- MHz", empty, absent).
int64_t freq_hz(const Json& frequency_text);
int64_t mhz_to_hz(double mhz);
// The per-frequency key the monitor keeps verdicts under: "507.150 MHz".
std::string mhz_key(double mhz);

}  // namespace rf
