// A request as a socket hands it over (the first byte picks where the reads are cut): its head
// read as the frame reads it, then its body up to a route's limit, its query and its Host and
// Origin through the checks.
#include <algorithm>
#include <cctype>

#include "fuzz_support.h"
#include "server/access.h"
#include "server/query.h"
#include "server/request_parse.h"

using namespace server;

namespace {

constexpr uint64_t BODY_LIMIT = 4096;

const std::string* find_header(const Request& req, std::string_view name) {
    for (const auto& [n, v] : req.headers)
        if (n == name) return &v;
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HeadParser parser;
    prepare_head_parser(parser);
    Request req;
    bool keep_alive = false;
    std::string rest;
    if (read_request_head(parser, fuzz::reads_of(fuzz::text_of(data, size)), req, keep_alive, rest) != HeadRead::complete)
        return 0;
    FUZZ_CHECK(req.path.find('?') == std::string::npos);
    FUZZ_CHECK(req.path + (req.target.size() > req.path.size() ? "?" + req.query : "") == req.target);
    for (const auto& [name, value] : req.headers) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); }));
    }
    (void)parse_query(req.query);
    const std::string* host = find_header(req, "host");
    const std::string* origin = find_header(req, "origin");
    (void)host_header_ok(host);
    (void)origin_ok(origin, host);
    (void)origin_names_this_host(origin, host);
    (void)host_names_this_machine(host);
    // The body as a route reads it: a declared length past the route's limit is refused before
    // any of it is read (the parser would make room for all of it), and what is read stays
    // within both.
    if (parser.is_done() || (req.content_length && *req.content_length > BODY_LIMIT)) return 0;
    parser.body_limit(BODY_LIMIT);
    boost::system::error_code ec;
    while (!rest.empty() && !parser.is_done() && !ec) {
        size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        rest.erase(0, used);
        if (ec == boost::beast::http::error::need_more) break;
        if (used == 0) break;
    }
    const std::string& body = parser.get().body();
    FUZZ_CHECK(body.size() <= BODY_LIMIT);
    if (req.content_length) FUZZ_CHECK(body.size() <= *req.content_length);
    return 0;
}
