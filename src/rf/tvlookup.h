// Occupied US UHF TV channels near the venue, from offline station data.
#pragma once

#include <optional>
#include <vector>

namespace rf {

constexpr int TV_FIRST_CH = 14;
constexpr int TV_LAST_CH = 36;

// The US UHF TV channel that contains hz: 470 MHz up to (not including) 608 MHz, 6 MHz each.
inline std::optional<int> tv_channel_of(long long hz) {
    if (hz < 470'000'000LL || hz >= 608'000'000LL) return std::nullopt;
    return TV_FIRST_CH + static_cast<int>((hz - 470'000'000LL) / 6'000'000LL);
}

// Station data present. No station file ships yet, so there is none to read.
inline bool tv_available() { return false; }

}  // namespace rf

#include "common/json.h"

namespace rf {

// Occupied channels at the saved location, in ascending order; empty without a location or
// without station data.
inline std::vector<int> occupied_channels(const Json& location) {
    if (!tv_available()) return {};
    return {};
}

}  // namespace rf
