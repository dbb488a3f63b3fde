/*
 * Turns a byte stream from a caller-supplied read function into whole HTTP requests. next() feeds
 * buffered bytes to a fresh parser, reads more when that stalls, and leaves bytes beyond the
 * request in unread_ for the following call.
 */
#include "sim/http_request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

namespace sim {

namespace http = boost::beast::http;

HttpRequestReader::HttpRequestReader(std::function<long(char*, size_t)> read, size_t max_bytes)
    : read_(std::move(read)), max_bytes_(max_bytes) {}

bool HttpRequestReader::_read_more(const std::function<bool()>& going) {
    char chunk[4096];
    // A read of 0 loops back to going(), so a waiting caller can give up; that and a lost
    // connection both return false.
    while (going()) {
        long n = read_(chunk, sizeof chunk);
        if (n < 0) return false;
        if (n > 0) {
            unread_.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }
    return false;
}

std::optional<SimRequest> HttpRequestReader::next(const std::function<bool()>& going) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(max_bytes_));
    parser.body_limit(max_bytes_);
    // Lets one put() continue past the header into the body.
    parser.eager(true);
    while (!parser.is_done()) {
        if (!unread_.empty()) {
            boost::beast::error_code ec;
            size_t used = parser.put(boost::asio::buffer(unread_), ec);
            unread_.erase(0, used);
            // need_more only means the request is incomplete; any other error ends the attempt.
            if (ec && ec != http::error::need_more) return std::nullopt;
            if (parser.is_done()) break;
            if (used > 0 && !unread_.empty()) continue;   // the parser takes the rest next
        }
        if (!_read_more(going)) return std::nullopt;
    }
    auto message = std::make_shared<http::request<http::string_body>>(parser.release());
    SimRequest r;
    r.method = std::string(message->method_string());
    r.target = std::string(message->target());
    r.body = message->body();
    // The lambda shares ownership of the message, so header lookups work after this function
    // returns and in copies of the request.
    r.field = [message](const std::string& name) {
        auto it = message->find(name);
        return it == message->end() ? std::string() : std::string(it->value());
    };
    return r;
}

}  // namespace sim
