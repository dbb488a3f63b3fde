// The frame's requests and answers: failing routes and streams, bodies read, drained, refused
// and paced, the idle time-out, downloads and Expect: 100-continue.
#include "server/frame_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include "server/http_frame.h"
#include "server/kept_bytes.h"
#include "server/routes.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/wait.h"

using namespace frame_test;

TEST_F(FrameFixture, AFailingRouteAnswers500OnEveryRequestOfAConnection) {
    start([](Request& r) -> Response {
        if (r.path == "/boom") throw std::runtime_error("route failed");
        return ok("fine");
    });
    support::HttpConnection c(port());
    ::testing::internal::CaptureStdout();
    // The second round shows that a failed route leaves the connection fit for another request,
    // even one that fails again.
    for (int i = 0; i < 2; ++i) {
        auto reply = c.request("GET", "/boom");
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 500);
        EXPECT_EQ(reply->body, R"({"ok": 0, "error": "internal error - see Settings > Report a problem"})");
        EXPECT_EQ(reply->header("content-type"), "application/json");
    }
    // Fetching the captured text also ends the capture, so it must happen once, after both
    // requests.
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[HTTP] route GET /boom failed: route failed\n"), std::string::npos)
        << "the failure goes to the tagged log";
    auto after = c.request("GET", "/other");   // the connection stays usable
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "fine");
}

TEST_F(FrameFixture, AStreamThatFailsAfterItsHeadersSendsNothingMore) {
    start([](Request&) {
        Response r;
        r.content_type = "text/event-stream";
        // By the time this throws, the 200 status line and the first piece are already sent, so
        // the failure can no longer become a 500. Closing the connection is the only way left to
        // tell the client.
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
    // A second status line here would land inside the event stream as if it were data.
    EXPECT_EQ(all.find("500"), std::string::npos);
}

TEST_F(FrameFixture, KeepsConnectionsOpenAndDrainsUnreadBodies) {
    int calls = 0;
    start([&](Request& r) { ++calls; return ok(r.method + " " + r.path + "?" + r.query); });
    support::HttpConnection c(port());
    // If the frame left these bytes on the connection, the next request would be parsed starting
    // at the brace of the JSON.
    auto first = c.request("POST", "/view?x=1", {}, "{\"size\": \"l\"}");   // body left unread
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "POST /view?x=1");
    auto second = c.request("GET", "/status");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "GET /status?");
    // Exactly two: the unread body was not taken for a request of its own.
    EXPECT_EQ(calls, 2);
}

// Shared pieces and bodies past the small size go out by gathered writes, kept bytes from their
// file; a body larger than the socket takes at once makes those writes partial.
TEST_F(FrameFixture, GatheredBodiesArriveWholeAndInOrder) {
    std::string big(3 << 20, '\0');
    // The pattern repeats every 23 bytes, which no power of two is a multiple of. Losing a
    // 4096-byte block, for example, shifts the letters by 4096 % 23 = 2, so the comparison sees
    // it.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    auto piece = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
    auto kept = server::keep_bytes(big);
    auto kept_small = server::keep_bytes("{}");
    // The lookup goes by the address of the bytes and gives a descriptor, or -1 when they have no
    // file. Both kinds must be present, or the /kept case would not cover sending from a file next
    // to sending from memory.
    ASSERT_GE(server::kept_file(kept->data()), 0) << "a large answer gets its file";
    ASSERT_EQ(server::kept_file(kept_small->data()), -1);
    start([&](Request& r) {
        Response resp = ok("");
        if (r.path == "/plain") resp.body = big;
        // The empty piece checks that a zero-length entry neither ends the answer nor stalls it.
        if (r.path == "/small") resp.shared_body = {piece("{\"devices\": "), piece("{}"), piece(""), piece("}")};
        if (r.path == "/large") resp.shared_body = {piece("<"), piece(big), piece(""), piece(big.substr(7, 5000)), piece(">")};
        // The same kept bytes appear twice, so the second sending must start at the beginning of
        // the file and not where the first stopped. The whole is 1 + 3145728 + 1 + 3145728 + 2 =
        // 6291460 bytes.
        if (r.path == "/kept") resp.shared_body = {piece("<"), kept, piece(">"), kept, kept_small};
        return resp;
    });
    const std::pair<const char*, std::string> cases[] = {
        {"/plain", big},
        {"/small", "{\"devices\": {}}"},
        {"/large", "<" + big + big.substr(7, 5000) + ">"},
        {"/kept", "<" + big + ">" + big + "{}"},
    };
    // One connection serves all the cases, so a byte too many or too few in one answer upsets the
    // next.
    support::HttpConnection c(port());
    for (const auto& [path, want] : cases) {
        // HEAD has to announce the length GET would send, yet send no body.
        auto head = c.request("HEAD", path);
        ASSERT_TRUE(head) << path;
        EXPECT_EQ(head->header("content-length"), std::to_string(want.size())) << path;
        auto reply = c.request("GET", path);   // the HEAD left nothing behind on the connection
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->header("content-length"), std::to_string(want.size())) << path;
        EXPECT_TRUE(reply->body == want) << path << ": " << reply->body.size() << " bytes";
    }
}

TEST_F(FrameFixture, ReadsABodyOnlyUpToTheRoutesLimit) {
    start([](Request& r) {
        // The limit is inclusive: 10 bytes are returned, while 11 give no value and the handler
        // answers "too long".
        auto body = r.read_body(10);
        return ok(body ? "got " + *body : "too long");
    });
    auto small = support::HttpConnection(port()).request("POST", "/view", {}, "0123456789");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, "got 0123456789");
    // Kept in a variable, unlike the connection before it, because the test goes on to watch it
    // close.
    support::HttpConnection c(port());
    auto big = c.request("POST", "/view", {}, std::string(11, 'x'));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body, "too long");
    EXPECT_EQ(big->header("connection"), "close");   // the rest is never read
    EXPECT_TRUE(c.closed_silently(3s));
}

TEST_F(FrameFixture, ARefusedUploadStillGetsItsAnswer) {
    start([](Request& r) {
        // The status is 413 either way; the body tells which way read_body went. 3 MiB against a
        // limit of 1000 gives "refused".
        Response resp = ok(r.read_body(1000) ? "taken" : "refused");
        resp.status = 413;
        return resp;
    });
    // The peer is still sending a large body when the answer goes out and the server closes:
    // the answer must reach it instead of being lost to a reset.
    for (int i = 0; i < 5; ++i) {
        int fd = connect_to(port());
        ASSERT_GE(fd, 0);
        std::string body(3 << 20, 'x');
        // 3 MiB are announced but only 256 KiB sent, so the upload is unfinished when the refusal
        // arrives.
        ASSERT_TRUE(send_all(fd, "POST /photo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                     body.substr(0, 256 << 10)));
        ASSERT_TRUE(answer_arrives(fd)) << i;   // the answer is out and the close on its way
        // The result is ignored on purpose: the server may have closed already. These bytes reach
        // it after its answer, and TCP can reply to data on a closed socket with a reset that
        // discards what the client has not read yet.
        send_all(fd, body.substr(0, 64 << 10));
        std::string answer = read_until_closed(fd, 3s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << i << ": " << answer.substr(0, 60);
        EXPECT_NE(answer.find("refused"), std::string::npos) << i;
        ::close(fd);
    }
}

TEST_F(FrameFixture, ClosesAGarbledRequestWithA400) {
    start([](Request&) { return ok("never"); });
    support::HttpConnection c(port());
    ASSERT_TRUE(c.send_raw("NOT HTTP AT ALL\r\n\r\n"));
    std::string all = c.read_until_closed(3s);
    EXPECT_EQ(all.rfind("HTTP/1.1 400", 0), 0u) << all;
}

TEST_F(FrameFixture, RefusesChunkedBodiesBeforeReadingThemAndStaysSmall) {
    int calls = 0;
    start([&](Request&) { ++calls; return ok("never"); });
    // A chunk extension that never ends: nothing of it may be kept.
    support::HttpConnection c(port());
    // The body opens with a chunk size of 1 and the semicolon that starts an extension; without a
    // line end, all that follows belongs to that extension.
    ASSERT_TRUE(c.send_raw("POST /view HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"));
    long before = resident_kb();
    std::string piece(1 << 20, 'x');
    // Offers up to 64 MiB and stops early once a send fails, which happens when the frame has
    // closed the connection.
    for (int i = 0; i < 64 && c.send_raw(piece); ++i) {
    }
    long grown = resident_kb() - before;
    std::string answer = c.read_until_closed(3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 60);
    EXPECT_EQ(calls, 0);
    // resident_kb counts in kB, so the bound is 16 MiB, a quarter of what is offered. A frame that
    // kept the whole flood would exceed it; the 1 MiB test string, made after the first reading,
    // fits within it.
    EXPECT_LT(grown, 16 * 1024) << "kB";
}

TEST_F(FrameFixture, AnAnswerThatClosesDoesNotWaitForTheUnsentBody) {
    start([](Request&) {
        Response r = ok("too long");
        r.status = 413;
        // Without this the frame would have to take the 1000 announced bytes off the connection
        // before another request, and they never come.
        r.close = true;   // the route refuses the body without reading it
        return r;
    });
    support::HttpConnection c(port());
    ASSERT_TRUE(c.send_raw("POST /backups HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));   // no body follows
    std::string answer = c.read_until_closed(5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_NE(answer.find("too long"), std::string::npos);
}

TEST_F(FrameFixture, ExpectContinueIsAnsweredOnlyWhenTheBodyWillBeRead) {
    start([](Request& r) {
        if (r.path == "/skip") return ok("skipped");   // never reads the body
        // Asking for the body is what sends the go-ahead, and only if the announced length fits: 5
        // is within 100, 500 is not.
        auto body = r.read_body(100);
        Response resp = ok(body ? "got " + *body : "refused");
        if (!body) resp.status = 413;
        return resp;
    });
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /photo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // read_for returns after a pause of 200 ms, so the exact match also shows that no final answer
    // came before the body.
    EXPECT_EQ(read_for(fd, 3s), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(send_all(fd, "hello"));
    std::string answer = read_for(fd, 3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("got hello"), std::string::npos);
    // Too long for the route: the refusal comes instead of the go-ahead.
    ASSERT_TRUE(send_all(fd, "POST /photo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 500\r\n\r\n"));
    // This is the same connection as the accepted upload. Its first bytes are the 413, so no 100
    // Continue went ahead of it.
    answer = read_for(fd, 3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    ::close(fd);
    // Not read at all: the answer comes at once and the connection ends, as the client
    // waits for a go-ahead that never comes before it sends the body.
    fd = connect_to(port());
    ASSERT_TRUE(send_all(fd, "POST /skip HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    answer = read_for(fd, 3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    // The connection cannot be reused: the server could not tell whether the next bytes are the
    // held-back body or a new request.
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    ::close(fd);
}

TEST_F(FrameFixture, AStalledBodyEndsAfterTheIdleTimeOut) {
    FrameLimits limits;
    limits.idle_timeout = 300ms;   // the body's least-rate deadline is seconds away
    start([](Request& r) { return ok(r.read_body(100) ? "read" : "not read"); }, limits);
    support::HttpConnection c(port());
    // 10 of the 50 announced bytes arrive and then nothing. read_body gives up without a value,
    // and the handler still gets to answer.
    ASSERT_TRUE(c.send_raw("POST /view HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n0123456789"));
    std::string answer = c.read_until_closed(3s);
    EXPECT_NE(answer.find("not read"), std::string::npos) << answer;
}

TEST_F(FrameFixture, AStreamedDownloadOfKnownLengthKeepsTheConnection) {
    start([](Request& r) {
        if (r.path != "/file") return ok("next");
        Response resp;
        resp.content_type = "text/csv";
        // Must equal what the stream writes: "a,b\n" is 4 bytes and "1\n" is 2. The length tells
        // the client where the body ends, which is what lets the connection stay open.
        resp.stream_length = 6;
        resp.stream = [](RawConnection& raw) { raw.write_all("a,b\n"); raw.write_all("1\n"); };
        return resp;
    });
    support::HttpConnection c(port());
    // The GET after the HEAD would read stray bytes if the HEAD had run the stream into the
    // connection.
    for (const char* method : {"GET", "HEAD", "GET"}) {
        auto reply = c.request(method, "/file");
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ(reply->header("content-length"), "6");
        EXPECT_EQ(reply->header("connection"), std::nullopt);
        EXPECT_EQ(reply->body, std::string(method) == "GET" ? "a,b\n1\n" : "");
    }
    auto after = c.request("GET", "/other");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "next");
}

// How little the accept loop spends while it waits is measured in bench/accept_back_off.cpp.
TEST_F(FrameFixture, ATricklingBodyIsCutWithinAWindowHoweverLongItAnnouncesItself) {
    FrameLimits limits;
    limits.body_window = 300ms;   // the old single deadline for this length was hours away
    // The route's limit lies above the announced 90000000 bytes, so the size is not what ends this
    // read.
    start([](Request& r) { return ok(r.read_body(100'000'000) ? "read" : "not read"); }, limits);
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /view HTTP/1.1\r\nHost: x\r\nContent-Length: 90000000\r\n\r\n0123"));
    std::atomic<bool> dripping{true};
    // A byte every 20 ms is about 15 in a window of 300 ms: enough that the connection is never
    // idle for long, far too few for the rate.
    std::thread drip([&] {
        while (dripping) {
            ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(20ms);
        }
    });
    std::string answer = read_for(fd, 5s);
    // The flag has to fall before the join, or the thread would never end; the join comes before
    // the descriptor is closed, so no byte is sent on a closed one.
    dripping = false;
    drip.join();
    EXPECT_NE(answer.find("not read"), std::string::npos) << answer;
    ::close(fd);
}

TEST_F(FrameFixture, AConnectionOnItsOwnThreadStopsServingWithTheServer) {
    std::atomic<int> calls{0};
    start([&](Request&) { ++calls; return ok("served"); });
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    // The blank line that ends the header is missing, so the request is not complete yet.
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));   // the header is still arriving
    ASSERT_TRUE(connection_thread_runs()) << "a worker hands a header still arriving to a thread of its own";
    // TearDown calls stop again, so it has to bear a second call.
    http_->stop();
    // This completes a valid request after the stop. The frame must close the connection without
    // an answer and without calling the handler.
    ASSERT_TRUE(send_all(fd, "\r\n"));
    EXPECT_TRUE(closed_by_server(fd));
    EXPECT_EQ(calls, 0) << "a request read after the stop reached the handler";
    // The connection's thread must end too, not only its socket.
    EXPECT_TRUE(http_->wait_for_connections(3s));
    ::close(fd);
}

TEST(RawConnectionWaits, APassedDeadlineIsNoWaitAndAHugeOneNoEndlessOne) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    RawConnection raw(fds[0]);
    char c;
    // poll takes a negative time-out as waiting for ever, so a deadline already passed must not be
    // handed to it as it is.
    EXPECT_EQ(raw.read_some(&c, 1, -5ms), -1);   // returns at once: nothing came
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        ::send(fds[1], "x", 1, MSG_NOSIGNAL);
    });
    // 2^32 ms is about 49 days, and its low 32 bits are all zero. Cut down to a 32-bit int it
    // would be 0, and the read would give up before the byte arrives after 50 ms.
    EXPECT_EQ(raw.read_some(&c, 1, std::chrono::milliseconds(int64_t{1} << 32)), 1);   // not cast to "for ever" (-1 or 0)
    late.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
