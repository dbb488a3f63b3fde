/*
 * Splits a URL query into names and decoded values; splitting comes before decoding, so an escaped
 * "&" stays inside its value.
 */
#include "server/query.h"

#include "common/text.h"

namespace server {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string decode_query_value(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Decoded output is not scanned again: "%2B" gives a plus, not a space. A malformed escape
        // such as "%zz" is kept as written.
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Checked once the bytes are joined, since one character may span several escapes, as in
    // "%C3%A9".
    return common::to_valid_utf8(bytes, /*replace=*/true);
}

Query parse_query(std::string_view query) {
    Query q;
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        size_t eq = piece.find('=');
        // Names are not decoded, a piece without "=" is dropped, and a repeated name keeps its
        // last value.
        if (eq != std::string_view::npos)
            q[std::string(piece.substr(0, eq))] = decode_query_value(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return q;
}

// An absent name gives nullopt, while "a=" gives an empty string.
std::optional<std::string> query_value(const Query& q, const std::string& name) {
    auto it = q.find(name);
    if (it == q.end()) return std::nullopt;
    return it->second;
}

}  // namespace server
