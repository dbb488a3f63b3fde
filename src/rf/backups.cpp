#include "rf/backups.h"

#include <cmath>
#include <cstdio>

#include "common/numbers.h"

namespace rf {

int64_t mhz_to_hz(double mhz) {
    if (!std::isfinite(mhz)) return 0;
    return common::round_half_even(mhz * 1'000'000.0);
}

int64_t freq_hz(const Json& text) {
    if (!text.is_string()) return 0;
    const std::string& s = text.get_ref<const std::string&>();
    size_t begin = s.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) return 0;
    size_t end = s.find_first_of(" \t\r\n\f\v", begin);
    auto mhz = common::parse_number(s.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (!mhz || !std::isfinite(*mhz)) return 0;
    return mhz_to_hz(*mhz);
}

std::string mhz_key(double mhz) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.3f MHz", mhz);
    return buf;
}

}  // namespace rf
