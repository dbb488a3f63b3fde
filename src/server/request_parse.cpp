/*
 * Turns the bytes of a request head into a Request, or reports why none came out.
 * read_request_head feeds the parser piece by piece and, once the header is done, lets
 * request_from_head copy the fields out of the parser's message. The limits have to be set with
 * prepare_head_parser before the first bytes go in.
 */
#include "server/request_parse.h"

#include <cctype>
#include <limits>

namespace server {
namespace http = boost::beast::http;

void prepare_head_parser(HeadParser& parser) {
    parser.header_limit(HEADER_LIMIT);
    // The parser's default body limit would otherwise turn a head with a large Content-Length into
    // a parse error before a route could judge it.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

bool request_from_head(const HeadParser& parser, Request& req, bool& keep_alive) {
    const auto& msg = parser.get();
    if (msg.find(http::field::transfer_encoding) != msg.end()) return false;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    // "/a?b=1?c" gives the path "/a" and the query "b=1?c"; without a "?" the path is the whole
    // target.
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    req.headers.clear();
    req.headers.reserve(8);
    for (const auto& field : msg) {
        std::string name(field.name_string());
        // count_headers compares names byte for byte, so it relies on this lowering.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        req.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    auto length = parser.content_length();
    req.content_length.reset();
    if (length) req.content_length = *length;
    keep_alive = msg.keep_alive();
    return true;
}

HeadRead read_request_head(HeadParser& parser, const std::vector<std::string_view>& reads, Request& request,
                           bool& keep_alive, std::string& rest) {
    rest.clear();
    for (std::string_view piece : reads) {
        rest.append(piece);
        while (!rest.empty() && !parser.is_header_done()) {
            boost::system::error_code ec;
            size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
            // Consumed bytes go before ec is looked at; on need_more the unconsumed ones wait here
            // for the next piece.
            rest.erase(0, used);
            if (ec == http::error::need_more) break;
            if (ec) return HeadRead::bad;
        }
        if (parser.is_header_done()) return request_from_head(parser, request, keep_alive) ? HeadRead::complete : HeadRead::refused;
    }
    return HeadRead::incomplete;
}

}  // namespace server
