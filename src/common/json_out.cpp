/*
 * Turns Json values into the program's text form by walking them recursively and appending to one
 * string that the caller owns, and parses text back without throwing on bad input. append_json
 * chooses the output by stored type and hands strings and floats to their own helpers, which do
 * the escaping and the number layout; dump_json wraps it with a fresh buffer.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace common {
namespace {

void hex4(std::string& out, unsigned v) {
    static const char* HEX = "0123456789abcdef";
    out += "\\u";
    out += HEX[(v >> 12) & 0xF];
    out += HEX[(v >> 8) & 0xF];
    out += HEX[(v >> 4) & 0xF];
    out += HEX[v & 0xF];
}

void append_string(std::string& out, const std::string& s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // Plain printable ASCII goes out in one piece.
        size_t run = i;
        while (run < s.size()) {
            // Without the cast, bytes from 0x80 up could be negative where char is signed and
            // would pass for control characters.
            unsigned char c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(s, i, run - i);
        i = run;
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default: hex4(out, c);
            }
            ++i;
            continue;
        }
        char32_t cp = next_code_point(s, i);   // advances i; bad bytes give U+FFFD
        if (cp > 0xFFFF) {
            // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
            // give d83d and whose low ten bits 0x200 give de00.
            cp -= 0x10000;
            hex4(out, 0xD800 + (cp >> 10));
            hex4(out, 0xDC00 + (cp & 0x3FF));
        } else {
            hex4(out, cp);
        }
    }
    out += '"';
}

// Shortest round-trip digits, laid out as a float's repr: plain notation for exponents
// -4..15, else d.ddde+XX; a whole value keeps ".0" so a float never reads back as an int.
void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {   // not representable in JSON
        out += "null";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    // Scientific form always carries an exponent, so the search succeeds: 1234.5 arrives as
    // 1.2345e+03 and leaves digits 12345 and exp 3.
    size_t e_pos = sci.find('e');
    std::string digits = sci.substr(0, e_pos);
    int exp = std::atoi(sci.c_str() + e_pos + 1);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    if (neg) out += '-';
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            // 0.00123 has digits 123 and exp -3, so two zeros go between the point and the digits.
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        } else if (static_cast<int>(digits.size()) <= exp + 1) {
            // A whole value: 1200 has digits 12 and exp 3, so two zeros pad it to four places
            // before the ".0".
            out += digits;
            out.append(static_cast<size_t>(exp + 1) - digits.size(), '0');
            out += ".0";
        } else {
            // The point falls after exp + 1 digits: 12345 with exp 3 becomes 1234.5.
            out.append(digits, 0, static_cast<size_t>(exp + 1));
            out += '.';
            out.append(digits, static_cast<size_t>(exp + 1));
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    char ebuf[16];
    // The exponent is signed and has at least two digits, so 1.5e-7 is written 1.5e-07.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += ebuf;
}

}  // namespace

void append_json(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        // A failed parse_json yields a discarded value, which prints like a stored null; callers
        // who care must test for it before writing.
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            return;
        case Json::value_t::number_float:
            append_double(out, v.get<double>());
            return;
        case Json::value_t::string:
            append_string(out, v.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                append_json(out, e);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                append_string(out, it.key());
                out += ": ";
                append_json(out, it.value());
            }
            out += '}';
            return;
        }
        case Json::value_t::binary:
            out += "null";
            return;
    }
}

std::string dump_json(const Json& value) {
    std::string out;
    out.reserve(4096);
    append_json(out, value);
    return out;
}

bool json_truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    // Null, discarded and binary values end up here.
    return false;
}

Json object_with_capacity(size_t n) {
    Json j = Json::object();
    // This works because ordered_json keeps an object's members in a vector, which can reserve;
    // adding more than n members may move them again.
    j.get_ref<Json::object_t&>().reserve(n);
    return j;
}

Json parse_json(const std::string& text) {
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

Json parse_json_without_long_texts(const std::string& text, size_t longest_text) {
    return Json::parse(
        text,
        [longest_text](int, Json::parse_event_t event, Json& parsed) {
            // The size is counted in bytes, and a text of exactly longest_text stays. Object keys
            // arrive as a different event, so long keys are untouched.
            if (event == Json::parse_event_t::value && parsed.is_string() &&
                parsed.get_ref<const std::string&>().size() > longest_text)
                parsed = nullptr;
            // Returning true keeps the element, so a dropped text leaves its key or array slot
            // behind, holding null.
            return true;
        },
        /*allow_exceptions=*/false);
}

}  // namespace common
