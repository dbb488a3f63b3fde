// The query string of a request as a text-to-text map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace server {

using Query = std::map<std::string, std::string>;

// Pieces split at "&"; a piece without "=" is skipped; the name stays as sent, the value is
// decoded ("+" is a space, %XX bytes as UTF-8, malformed sequences become U+FFFD). A later
// repeat of a name wins.
Query parse_query(std::string_view query);

// Percent-decoding of one value as above.
std::string decode_query_value(std::string_view value);

std::optional<std::string> query_value(const Query& q, const std::string& name);

}  // namespace server
