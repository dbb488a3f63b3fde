/*
 * Feeds request heads to the parser cut into reads of different sizes and expects the same verdict
 * and the same fields each time. A parser is prepared once, then given the reads, and it fills the
 * request, the keep-alive flag and the bytes left over for the body. The second test looks at the
 * header list, which the table of cases leaves out.
 */
#include <gtest/gtest.h>

#include "server/request_parse.h"

using namespace server;

namespace {

struct Case {
    const char* what;
    std::string bytes;
    HeadRead result;
    // The defaults fit a plain HTTP/1.1 request without a body, so a row names just the fields in
    // which it differs.
    std::string path = "", query = "";
    bool keep_alive = true;
    std::optional<uint64_t> length = std::nullopt;
    std::string rest = "";
};

}  // namespace

TEST(ReadRequestHead, ReadsHeadsAsTheFrameDoesWhereverTheReadsAreCut) {
    const std::vector<Case> cases = {
        {"target split at its first ?", "GET /status?k=ab?c&rev=3 HTTP/1.1\r\nHost: x\r\n\r\n", HeadRead::complete,
         "/status", "k=ab?c&rev=3"},
        {"no query", "GET / HTTP/1.1\r\n\r\n", HeadRead::complete, "/", ""},
        {"the body's start stays for the body", "POST /view HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", HeadRead::complete,
         "/view", "", true, 5, "ab"},
        {"HTTP/1.0 closes", "GET /meters HTTP/1.0\r\n\r\n", HeadRead::complete, "/meters", "", false},
        {"Connection: close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", HeadRead::complete, "/", "", false},
        {"chunked is refused", "POST /view HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n", HeadRead::refused},
        {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadRead::bad},
        {"a length that is not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", HeadRead::bad},
        {"garbled request line", "GET\r\n\r\n", HeadRead::bad},
        {"a head past the limit", "GET / HTTP/1.1\r\nX: " + std::string(HEADER_LIMIT, 'a') + "\r\n\r\n", HeadRead::bad},
        {"head not ended", "GET / HTTP/1.1\r\nHost: x\r\n", HeadRead::incomplete},
    };
    for (const auto& c : cases)
        for (size_t cut : {size_t{0}, size_t{1}, size_t{7}}) {   // whole, byte by byte, 7 at a time
            SCOPED_TRACE(std::string(c.what) + ", cut " + std::to_string(cut));
            std::vector<std::string_view> reads;
            std::string_view all = c.bytes;
            // A cut of 0 would never advance, so it stands for the full length and gives a single
            // read. The pieces are views into the case's own text, which outlives them.
            for (size_t at = 0; at < all.size(); at += cut ? cut : all.size()) reads.push_back(all.substr(at, cut ? cut : all.size()));
            HeadParser parser;
            prepare_head_parser(parser);
            Request req;
            bool keep_alive = false;
            std::string rest;
            ASSERT_EQ(read_request_head(parser, reads, req, keep_alive, rest), c.result);
            // For any other result the verdict is all that is checked; the request's fields are
            // not looked at.
            if (c.result != HeadRead::complete) continue;
            EXPECT_EQ(req.path, c.path);
            EXPECT_EQ(req.query, c.query);
            EXPECT_EQ(keep_alive, c.keep_alive);
            EXPECT_EQ(req.content_length, c.length);
            // The rest is what the last read brought past the head.
            if (cut == 0) {
                // With a single read the POST /view case leaves "ab" here. Smaller cuts divide
                // head and body at other places, so their rest is not compared.
                EXPECT_EQ(rest, c.rest);
            }
        }
}

TEST(ReadRequestHead, LowerCasesHeaderNamesAndKeepsValuesAndOrder) {
    HeadParser parser;
    prepare_head_parser(parser);
    Request req;
    bool keep_alive = false;
    std::string rest;
    ASSERT_EQ(read_request_head(parser, {"GET / HTTP/1.1\r\nHOST: Cue.Local\r\nX-A: 1\r\nx-a: Two\r\n\r\n"}, req, keep_alive, rest),
              HeadRead::complete);
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(req.headers, (H{{"host", "Cue.Local"}, {"x-a", "1"}, {"x-a", "Two"}}));
    // The lookup gives the first of two equal names, while the list above keeps both.
    EXPECT_EQ(req.header("x-a"), "1");
}
