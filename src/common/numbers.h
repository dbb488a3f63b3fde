// Reading numbers out of outside text (query values, settings, device replies).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// "A whole number": optional white space, an optional sign, decimal digits, optional white
// space. Values beyond the 64-bit range saturate, so clamping callers still clamp.
std::optional<int64_t> parse_int(std::string_view s);

// A decimal number as a float literal reads: " -12.5 ", "1e3", ".5", "inf", "nan".
std::optional<double> parse_number(std::string_view s);

// Round to the nearest integer, an exact half going to the even neighbour (2.5 -> 2).
int64_t round_half_even(double v);

}  // namespace common
