#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "server/http_frame.h"
#include "server/routes.h"
#include "support/http_client.h"

using namespace server;
using namespace std::chrono_literals;

namespace {

// A frame on a free loopback port with a handler of the test's own.
class FrameFixture : public ::testing::Test {
protected:
    void start(Handler h) {
        http_ = std::make_unique<HttpServer>(std::move(h), internal_error_answer);
        ASSERT_FALSE(http_->listen(0));
        thread_ = std::thread([this] { http_->serve(); });
    }
    void TearDown() override {
        if (http_) http_->stop();
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() { return http_->port(); }

    std::unique_ptr<HttpServer> http_;
    std::thread thread_;
};

Response ok(const std::string& body) {
    Response r;
    r.content_type = "text/plain";
    r.body = body;
    return r;
}

}  // namespace

TEST_F(FrameFixture, AFailingRouteAnswers500OnEveryRequestOfAConnection) {
    start([](Request& r) -> Response {
        if (r.path == "/boom") throw std::runtime_error("route failed");
        return ok("fine");
    });
    support::HttpConnection c(port());
    for (int i = 0; i < 2; ++i) {
        auto reply = c.request("GET", "/boom");
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 500);
        EXPECT_EQ(reply->body, R"({"ok": 0, "error": "internal error - see Settings > Report a problem"})");
        EXPECT_EQ(reply->header("content-type"), "application/json");
    }
    auto after = c.request("GET", "/other");   // the connection stays usable
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "fine");
}

TEST_F(FrameFixture, AStreamThatFailsAfterItsHeadersSendsNothingMore) {
    start([](Request&) {
        Response r;
        r.content_type = "text/event-stream";
        r.stream = [](RawConnection& raw) {
            raw.write_all(": connected\n\n");
            throw std::runtime_error("stream broke");
        };
        return r;
    });
    support::HttpConnection c(port());
    ASSERT_TRUE(c.send_raw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string all = c.read_until_closed(3s);
    EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
    EXPECT_NE(all.find(": connected\n\n"), std::string::npos);
    EXPECT_EQ(all.find("500"), std::string::npos);
}

TEST_F(FrameFixture, KeepsConnectionsOpenAndDrainsUnreadBodies) {
    int calls = 0;
    start([&](Request& r) { ++calls; return ok(r.method + " " + r.path + "?" + r.query); });
    support::HttpConnection c(port());
    auto first = c.request("POST", "/view?x=1", {}, "{\"size\": \"l\"}");   // body left unread
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "POST /view?x=1");
    auto second = c.request("GET", "/status");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "GET /status?");
    EXPECT_EQ(calls, 2);
}

TEST_F(FrameFixture, ReadsABodyOnlyUpToTheRoutesLimit) {
    start([](Request& r) {
        auto body = r.read_body(10);
        return ok(body ? "got " + *body : "too long");
    });
    auto small = support::HttpConnection(port()).request("POST", "/view", {}, "0123456789");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, "got 0123456789");
    support::HttpConnection c(port());
    auto big = c.request("POST", "/view", {}, std::string(11, 'x'));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body, "too long");
    EXPECT_EQ(big->header("connection"), "close");   // the rest is never read
    EXPECT_TRUE(c.closed_silently(3s));
}

TEST_F(FrameFixture, ARefusedUploadStillGetsItsAnswer) {
    start([](Request& r) {
        Response resp = ok(r.read_body(1000) ? "taken" : "refused");
        resp.status = 413;
        return resp;
    });
    // The peer is still sending a large body when the answer goes out and the server closes:
    // the answer must reach it instead of being lost to a reset.
    for (int i = 0; i < 5; ++i) {
        support::HttpConnection c(port());
        std::string body(3 << 20, 'x');
        ASSERT_TRUE(c.send_raw("POST /photo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                               body.substr(0, 256 << 10)));
        std::this_thread::sleep_for(50ms);   // the answer and the close are both on the way
        c.send_raw(body.substr(0, 64 << 10));
        std::string answer = c.read_until_closed(3s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << i << ": " << answer.substr(0, 60);
        EXPECT_NE(answer.find("refused"), std::string::npos) << i;
    }
}

TEST_F(FrameFixture, ClosesAGarbledRequestWithA400) {
    start([](Request&) { return ok("never"); });
    support::HttpConnection c(port());
    ASSERT_TRUE(c.send_raw("NOT HTTP AT ALL\r\n\r\n"));
    std::string all = c.read_until_closed(3s);
    EXPECT_EQ(all.rfind("HTTP/1.1 400", 0), 0u) << all;
}
