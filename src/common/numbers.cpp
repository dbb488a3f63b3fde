/*
 * Turns outside text into integers and doubles, and rounds doubles to integers. Both parsers trim
 * the text first, then accept or refuse it as a whole.
 */
#include "common/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/text.h"

namespace common {

std::optional<int64_t> parse_int(std::string_view s) {
    std::string t = trim(s);
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i >= t.size()) return std::nullopt;
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    int64_t v = 0;
    bool saturated = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Checked before multiplying, so v itself cannot overflow: at 922337203685477580 a further
        // 7 still fits and an 8 saturates. The loop runs on afterwards, so a later non-digit still
        // gives nullopt.
        if (!saturated && v > (MAX - d) / 10) saturated = true;
        if (!saturated) v = v * 10 + d;
    }
    if (saturated) return neg ? std::numeric_limits<int64_t>::min() : MAX;
    return neg ? -v : v;
}

std::optional<double> parse_number(std::string_view s) {
    std::string t = trim(s);
    if (t.empty()) return std::nullopt;
    for (char c : t) {
        bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E' ||
                  std::string_view("infatyINFATY").find(c) != std::string_view::npos;
        if (!ok) return std::nullopt;   // no hex floats, no embedded white space
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use: "1e" stops before the "e" and is refused.
    if (end != t.c_str() + t.size()) return std::nullopt;
    return v;   // overflow gives an infinity, as a float literal does
}

// v must be finite and within the int64_t range; the cast is undefined outside it.
int64_t round_half_even(double v) {
    return static_cast<int64_t>(std::nearbyint(v));   // the default rounding mode is to-even
}

}  // namespace common
