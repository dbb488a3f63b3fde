// Reading a request head as the frame does: the parser's limits, the refusal of chunked
// bodies, and the Request a head gives. The frame feeds the parser from its socket; tests and
// fuzzing feed it bytes in hand through read_request_head.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http_frame.h"

namespace server {

constexpr size_t HEADER_LIMIT = 16 * 1024;

using HeadParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A fresh parser's limits: the head up to HEADER_LIMIT, the body unbounded here (each route
// bounds what it reads).
void prepare_head_parser(HeadParser& parser);

// The request a complete head describes: method, target split at its first "?" into path and
// query, header names in lower case, the declared length, and whether the connection stays
// open after it. False when the frame refuses the head before reading on: a chunked body (no
// route takes one).
bool request_from_head(const HeadParser& parser, Request& request, bool& keep_alive);

enum class HeadRead { complete, incomplete, bad, refused };

// The head from the reads of a stream, as the socket would hand them over; the bytes past the
// head stay in rest (the start of the body or of the next request).
HeadRead read_request_head(HeadParser& parser, const std::vector<std::string_view>& reads, Request& request,
                           bool& keep_alive, std::string& rest);

}  // namespace server
