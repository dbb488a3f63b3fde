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

using namespace server;
using namespace std::chrono_literals;

namespace {

// A frame on a free loopback port with a handler of the test's own.
class FrameFixture : public ::testing::Test {
protected:
    void start(Handler h, FrameLimits limits = {}) {
        http_ = std::make_unique<HttpServer>(std::move(h), internal_error_answer, limits);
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

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// What arrives on fd within the limit, up to the first pause of 200 ms after some bytes.
std::string read_for(int fd, std::chrono::milliseconds limit) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(got.empty() ? limit.count() : 200)) > 0) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A raw connection to the frame from source (empty: 127.0.0.1).
int connect_to(uint16_t port, const std::string& source = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!source.empty()) {
        ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Waits until a thread of a connection's own runs in this process.
bool connection_thread_runs() {
    return support::wait_until([] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "http_conn") return true;
        }
        return false;
    }, 3s, 10ms);
}

// Waits until the frame has answered on fd: its first bytes can be read.
bool answer_arrives(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 3000) == 1;
}

// Everything that arrives on fd until the peer closes it or nothing comes for the limit.
std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    char buf[16384];
    for (ssize_t n; ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

TEST_F(FrameFixture, AFailingRouteAnswers500OnEveryRequestOfAConnection) {
    start([](Request& r) -> Response {
        if (r.path == "/boom") throw std::runtime_error("route failed");
        return ok("fine");
    });
    support::HttpConnection c(port());
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i) {
        auto reply = c.request("GET", "/boom");
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 500);
        EXPECT_EQ(reply->body, R"({"ok": 0, "error": "internal error - see Settings > Report a problem"})");
        EXPECT_EQ(reply->header("content-type"), "application/json");
    }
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

// Shared pieces and bodies past the small size go out by gathered writes, kept bytes from their
// file; a body larger than the socket takes at once makes those writes partial.
TEST_F(FrameFixture, GatheredBodiesArriveWholeAndInOrder) {
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    auto piece = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
    auto kept = server::keep_bytes(big);
    auto kept_small = server::keep_bytes("{}");
    ASSERT_GE(server::kept_file(kept->data()), 0) << "a large answer gets its file";
    ASSERT_EQ(server::kept_file(kept_small->data()), -1);
    start([&](Request& r) {
        Response resp = ok("");
        if (r.path == "/plain") resp.body = big;
        if (r.path == "/small") resp.shared_body = {piece("{\"devices\": "), piece("{}"), piece(""), piece("}")};
        if (r.path == "/large") resp.shared_body = {piece("<"), piece(big), piece(""), piece(big.substr(7, 5000)), piece(">")};
        if (r.path == "/kept") resp.shared_body = {piece("<"), kept, piece(">"), kept, kept_small};
        return resp;
    });
    const std::pair<const char*, std::string> cases[] = {
        {"/plain", big},
        {"/small", "{\"devices\": {}}"},
        {"/large", "<" + big + big.substr(7, 5000) + ">"},
        {"/kept", "<" + big + ">" + big + "{}"},
    };
    support::HttpConnection c(port());
    for (const auto& [path, want] : cases) {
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
        int fd = connect_to(port());
        ASSERT_GE(fd, 0);
        std::string body(3 << 20, 'x');
        ASSERT_TRUE(send_all(fd, "POST /photo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                     body.substr(0, 256 << 10)));
        ASSERT_TRUE(answer_arrives(fd)) << i;   // the answer is out and the close on its way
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
    ASSERT_TRUE(c.send_raw("POST /view HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"));
    long before = resident_kb();
    std::string piece(1 << 20, 'x');
    for (int i = 0; i < 64 && c.send_raw(piece); ++i) {
    }
    long grown = resident_kb() - before;
    std::string answer = c.read_until_closed(3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 60);
    EXPECT_EQ(calls, 0);
    EXPECT_LT(grown, 16 * 1024) << "kB";
}

TEST_F(FrameFixture, AnAnswerThatClosesDoesNotWaitForTheUnsentBody) {
    start([](Request&) {
        Response r = ok("too long");
        r.status = 413;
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
        auto body = r.read_body(100);
        Response resp = ok(body ? "got " + *body : "refused");
        if (!body) resp.status = 413;
        return resp;
    });
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /photo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_EQ(read_for(fd, 3s), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(send_all(fd, "hello"));
    std::string answer = read_for(fd, 3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("got hello"), std::string::npos);
    // Too long for the route: the refusal comes instead of the go-ahead.
    ASSERT_TRUE(send_all(fd, "POST /photo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 500\r\n\r\n"));
    answer = read_for(fd, 3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    ::close(fd);
    // Not read at all: the answer comes at once and the connection ends, as the client
    // waits for a go-ahead that never comes before it sends the body.
    fd = connect_to(port());
    ASSERT_TRUE(send_all(fd, "POST /skip HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    answer = read_for(fd, 3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    ::close(fd);
}

TEST_F(FrameFixture, AStalledBodyEndsAfterTheIdleTimeOut) {
    FrameLimits limits;
    limits.idle_timeout = 300ms;   // the body's least-rate deadline is seconds away
    start([](Request& r) { return ok(r.read_body(100) ? "read" : "not read"); }, limits);
    support::HttpConnection c(port());
    ASSERT_TRUE(c.send_raw("POST /view HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n0123456789"));
    std::string answer = c.read_until_closed(3s);
    EXPECT_NE(answer.find("not read"), std::string::npos) << answer;
}

TEST_F(FrameFixture, AStreamedDownloadOfKnownLengthKeepsTheConnection) {
    start([](Request& r) {
        if (r.path != "/file") return ok("next");
        Response resp;
        resp.content_type = "text/csv";
        resp.stream_length = 6;
        resp.stream = [](RawConnection& raw) { raw.write_all("a,b\n"); raw.write_all("1\n"); };
        return resp;
    });
    support::HttpConnection c(port());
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
TEST_F(FrameFixture, OutOfDescriptorsAWaitingConnectionIsServedOnceTheyAreBack) {
    start([](Request&) { return ok("served"); });
    // Served, so the workers have started before the descriptors run out, and kept open, so
    // no connection ends while they are out: the sanitizers need a descriptor to check a
    // thread's start or an object's end. Its second answer came after the worker put it back
    // in its loop following the first.
    support::HttpConnection first(port());
    ASSERT_TRUE(first.request("GET", "/"));
    ASSERT_TRUE(first.request("GET", "/"));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());   // room for the client's socket and none for the server's accept
    fillers.pop_back();
    int client = connect_to(port());
    ASSERT_GE(client, 0);

    // The descriptors stay out for a few of the accept loop's back-offs (a tenth of a second).
    std::this_thread::sleep_for(300ms);
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    // With descriptors back, the waiting connection is served.
    ASSERT_TRUE(send_all(client, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(read_for(client, 3s).find("served"), std::string::npos);
    ::close(client);
}

TEST_F(FrameFixture, LoopbackConnectionsHaveACapOfTheirOwn) {
    FrameLimits limits;
    limits.max_loopback = 4;
    start([](Request&) { return ok("served"); }, limits);
    std::vector<std::unique_ptr<support::HttpConnection>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<support::HttpConnection>(port()));
        ASSERT_TRUE(open.back()->request("GET", "/")) << i;
    }
    support::HttpConnection fifth(port());
    EXPECT_TRUE(fifth.closed_silently(3s));
    open.pop_back();   // its place comes free once the frame has seen it close
    EXPECT_TRUE(support::wait_until([&] { return support::HttpConnection(port()).request("GET", "/").has_value(); }, 3s));
}

TEST_F(FrameFixture, IdleKeepAliveConnectionsHoldNoThreadOfTheirOwn) {
    start([](Request&) { return ok("served"); });
    ASSERT_TRUE(support::HttpConnection(port()).request("GET", "/"));
    const int before = thread_count();
    std::vector<std::unique_ptr<support::HttpConnection>> kept;
    for (int i = 0; i < 100; ++i) {
        kept.push_back(std::make_unique<support::HttpConnection>(port()));
        ASSERT_TRUE(kept.back()->request("GET", "/")) << i;
    }
    EXPECT_LT(thread_count() - before, 10) << "threads for 100 connections waiting between requests";
    for (auto& c : kept) {
        auto again = c->request("GET", "/");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, "served");
    }
}

// Answers a slow reader takes in pieces (shared bytes and kept bytes sent from their file) wait
// in the event loop, not on a thread each, arrive whole and leave the connection open for its
// next request.
TEST_F(FrameFixture, LongAnswersToSlowReadersArriveWholeWithoutAThreadEach) {
    auto big = std::make_shared<const std::string>([] {
        std::string b(4 << 20, ' ');
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 26);
        return b;
    }());
    auto kept = server::keep_bytes(*big);   // sent from its file
    start([big, kept](Request& r) {
        if (r.path != "/big" && r.path != "/kept") return ok("next");
        Response resp;
        resp.content_type = "text/plain";
        resp.shared_body = {r.path == "/big" ? big : kept};
        return resp;
    });
    ASSERT_TRUE(support::HttpConnection(port()).request("GET", "/"));
    const int before = thread_count();
    std::vector<int> readers;
    for (int i = 0; i < 20; ++i) {
        readers.push_back(connect_to(port()));
        ASSERT_TRUE(send_all(readers.back(), i % 2 ? "GET /kept HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (int fd : readers) ASSERT_TRUE(answer_arrives(fd)) << "none of them reads yet, but each answer began";
    // Connections are dealt to the loops in turn, so these requests reach every loop, whose
    // worker serves them after it put the answers before them aside.
    for (unsigned i = 0; i < std::max(4u, std::thread::hardware_concurrency()); ++i) {
        auto other = support::HttpConnection(port()).request("GET", "/");
        ASSERT_TRUE(other);
        EXPECT_EQ(other->body, "next");
    }
    EXPECT_LT(thread_count() - before, 10) << "threads for 20 answers waiting for their readers";
    for (int fd : readers) {
        std::string got;
        size_t body_at = std::string::npos;
        while (body_at == std::string::npos || got.size() - body_at < big->size()) {
            if (body_at == std::string::npos && (body_at = got.find("\r\n\r\n")) != std::string::npos) {
                body_at += 4;
                continue;
            }
            char buf[65536];
            ASSERT_EQ(::poll(std::array{pollfd{fd, POLLIN, 0}}.data(), 1, 3000), 1);
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_TRUE(got.compare(body_at, std::string::npos, *big) == 0) << "the answer arrived cut or garbled";
        if (fd == readers.front()) {   // the connection stays open for the next request
            ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_NE(read_for(fd, 3s).find("next"), std::string::npos);
        }
        ::close(fd);
    }
}

// A body still arriving and handlers that wait each hold a thread, never the connections that
// share its event loop.
TEST_F(FrameFixture, ASlowUploadAndWaitingHandlersHoldUpNoOtherConnection) {
    std::atomic<bool> go{false};
    std::atomic<int> waiting{0};
    start([&](Request& r) {
        if (r.path == "/up") return ok(r.read_body(1 << 20) ? "read " + std::to_string(r.read_body(1 << 20)->size()) : "not read");
        if (r.path == "/wait") {
            ++waiting;
            while (!go) std::this_thread::sleep_for(5ms);
        }
        return ok("served");
    });
    int up = connect_to(port());
    ASSERT_TRUE(send_all(up, "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234"));
    constexpr int HELD = 48;
    std::vector<std::thread> held;
    for (int i = 0; i < HELD; ++i)
        held.emplace_back([this] {
            support::HttpConnection c(port());
            auto reply = c.request("GET", "/wait");
            EXPECT_TRUE(reply && reply->body == "served");
        });
    EXPECT_TRUE(support::wait_until([&] { return waiting == HELD; }, 10s, 10ms)) << "requests that waited behind a held worker: " << HELD - waiting;
    for (int i = 0; i < 32; ++i) {
        support::HttpConnection c(port());
        auto reply = c.request("GET", "/");
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->body, "served");
    }
    go = true;
    for (auto& t : held) t.join();
    ASSERT_TRUE(send_all(up, "56789"));
    EXPECT_NE(read_for(up, 3s).find("read 10"), std::string::npos);
    ::close(up);
}

// Show-network peers need addresses of their own: only inside a private network namespace.
class LanFrameFixture : public FrameFixture {
protected:
    void SetUp() override {
        for (int i = 1; i <= OTHER; ++i)
            if (!support::add_loopback_address(address(i))) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    }
    static std::string address(int i) { return "10.77.2." + std::to_string(i); }
    static constexpr int PHONE = 11;
    static constexpr int OTHER = 12;   // one more show-network device
};

TEST_F(LanFrameFixture, SlowHeadersAreCutOffWhileAPhoneIsStillServed) {
    FrameLimits limits;
    limits.header_deadline = 1s;
    start([](Request&) { return ok("served"); }, limits);
    // 200 connections from 10 addresses send a header one byte at a time and never end it.
    std::vector<int> slow;
    for (int i = 0; i < CONN_MAX_TOTAL; ++i) {
        int fd = connect_to(port(), address(1 + i % 10));
        ASSERT_GE(fd, 0);
        send_all(fd, "GET / HTTP/1.1\r\nX-Slow: ");
        slow.push_back(fd);
    }
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        while (dripping) {
            for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(200ms);
        }
    });
    bool served = false;
    for (int attempt = 0; attempt < 40 && !served; ++attempt) {
        support::HttpConnection phone(port(), address(PHONE));
        auto reply = phone.request("GET", "/");
        served = reply && reply->body == "served";
        if (!served) std::this_thread::sleep_for(100ms);
    }
    dripping = false;
    drip.join();
    EXPECT_TRUE(served) << "a phone was locked out by slow headers";
    int closed = 0;
    for (int fd : slow) {
        std::string got = read_for(fd, 100ms);
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0 || got.empty()) ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, CONN_MAX_TOTAL);
}

// Waits until the frame counts n connections (accepting runs on the frame's own thread).
bool counts(HttpServer& http, int n) {
    return support::wait_until([&] { return http.open_counted_connections() == n; }, 3s, 10ms);
}

bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 3000) > 0 && ::recv(fd, &c, 1, 0) <= 0;
}

TEST_F(LanFrameFixture, UnpairedPeersHoldTheirShareAndPairedPhonesGetInBeyondIt) {
    start([](Request& r) {
        Response resp = ok("served");
        resp.peer_paired = r.query == "k=1";
        return resp;
    });
    const int share = CONN_MAX_TOTAL - CONN_PAIRED_RESERVE;
    // The unpaired share filled from ten addresses, in turns by idle connections and headers
    // still arriving.
    std::vector<std::unique_ptr<support::HttpConnection>> idle;
    std::vector<int> slow;
    for (int i = 0; i < share; ++i) {
        if (i % 2 == 0) {
            idle.push_back(std::make_unique<support::HttpConnection>(port(), address(1 + i % 10)));
            ASSERT_TRUE(idle.back()->request("GET", "/")) << i;
        } else {
            int fd = connect_to(port(), address(1 + i % 10));
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nX-Slow: "));
            slow.push_back(fd);
            ASSERT_TRUE(counts(*http_, i + 1));   // admitted in this order
        }
    }
    ASSERT_TRUE(counts(*http_, share));
    // One of those addresses gets no more: it would only replace its own kind.
    support::HttpConnection same(port(), address(3));
    EXPECT_TRUE(same.closed_silently(3s));
    // Another address takes the place of the connection held longest, idle or not.
    support::HttpConnection late(port(), address(OTHER));
    auto reply = late.request("GET", "/");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "served");
    EXPECT_TRUE(idle.front()->closed_silently(3s));
    support::HttpConnection later(port(), address(OTHER));
    ASSERT_TRUE(later.request("GET", "/"));
    EXPECT_TRUE(closed_by_server(slow.front())) << "a header still arriving holds its slot like any other";
    EXPECT_EQ(http_->open_counted_connections(), share);

    // A phone shows the token once; its address then gets in past the unpaired share.
    std::vector<std::unique_ptr<support::HttpConnection>> phone;
    for (int i = 0; i < 10; ++i) {
        phone.push_back(std::make_unique<support::HttpConnection>(port(), address(PHONE)));
        ASSERT_TRUE(phone.back()->request("GET", i == 0 ? "/?k=1" : "/")) << i;
    }
    EXPECT_EQ(http_->open_counted_connections(), share + 9);   // the first took an unpaired place
    // That place counts as paired now: one more unpaired connection fits, the next replaces one.
    support::HttpConnection unpaired(port(), address(OTHER));
    ASSERT_TRUE(unpaired.request("GET", "/"));
    EXPECT_EQ(http_->open_counted_connections(), share + 10);
    support::HttpConnection past_share(port(), address(OTHER));
    ASSERT_TRUE(past_share.request("GET", "/"));
    EXPECT_EQ(http_->open_counted_connections(), share + 10) << "an unpaired peer past its share";
    for (auto& c : phone) EXPECT_TRUE(c->request("GET", "/")) << "a paired connection was evicted";
    for (int fd : slow) ::close(fd);
}

TEST(Admission, ChoosesWhomANewConnectionReplaces) {
    FrameLimits limits;
    limits.max_total = 5;
    limits.paired_reserve = 1;   // unpaired peers hold 4 at most
    limits.max_per_ip = 3;
    using H = HeldConnection;
    const H a{"a"}, b{"b"}, b_idle{"b", false, true}, p{"p", true}, p_idle{"p", true, true};
    struct Case {
        const char* name;
        std::vector<H> held;   // oldest first
        bool paired;
        int peer_count;        // the newcomer's peer's connections
        bool admit;
        std::optional<size_t> evict;
    };
    const Case cases[] = {
        {"room", {a}, false, 0, true, {}},
        {"peer at its limit", {a}, true, 3, false, {}},
        {"unpaired share full: the oldest of the peer holding most, busy or not", {b_idle, p, a, a, a}, false, 0, true, 2},
        {"a tie: the oldest of either", {b, a, a, b, p_idle}, false, 0, true, 0},
        {"the newcomer's peer would hold as many as the most: refused", {a, a, b, b}, false, 1, false, {}},
        {"and one fewer gets in", {a, a, a, b}, false, 1, true, 0},
        {"unpaired under the share, room left", {p, a, b}, false, 0, true, {}},
        {"paired, room left past the share", {a, a, b, b}, true, 0, true, {}},
        {"paired at the total: the unpaired of the peer holding most", {p, b, a, a, p_idle}, true, 2, true, 2},
        {"paired at the total, all paired: the oldest idle", {p, p_idle, p, p, p_idle}, true, 0, true, 1},
        {"unpaired at the total, all paired: the oldest idle", {p, p, p_idle, p, p}, false, 0, true, 2},
        {"all paired and busy", {p, p, p, p, p}, true, 0, false, {}},
    };
    for (const auto& c : cases) {
        auto got = choose_admission(c.held, c.paired, c.peer_count, limits);
        EXPECT_EQ(got.admit, c.admit) << c.name;
        EXPECT_EQ(got.evict, c.evict) << c.name;
    }
}

TEST(BodyPace, HoldsTheRateOverEveryWindowNotOnTheWhole) {
    using namespace std::chrono;
    const auto t0 = BodyPace::Clock::time_point{} + hours(1);
    struct Case {
        const char* name;
        std::vector<std::pair<int, size_t>> arrivals;   // at milliseconds, bytes
        int now_ms;
        bool cut;                                       // the rate failed by then
    };
    // 100 bytes a second over a window of one second: each window needs 100 bytes.
    const Case cases[] = {
        {"nothing yet, within the grace", {}, 900, false},
        {"nothing by the end of the grace", {}, 1001, true},
        {"a trickle", {{200, 1}, {400, 1}, {600, 1}, {800, 1}, {1000, 1}}, 1001, true},
        {"steady at twice the rate", {{250, 50}, {500, 50}, {750, 50}, {1000, 50}, {1250, 50}, {1500, 50}, {1750, 50}, {2000, 50}}, 2100, false},
        {"a burst, then a pause longer than a window", {{100, 5000}}, 1101, true},
        {"a burst, then a pause shorter than a window", {{100, 5000}}, 1000, false},
        {"fast at first, then a trickle", {{100, 1000}, {1200, 1}, {1400, 1}, {1600, 1}, {1800, 1}, {2000, 1}, {2200, 1}}, 2200, true},
    };
    for (const auto& c : cases) {
        BodyPace pace(100, seconds(1), t0);
        bool cut = false;
        for (auto [at, bytes] : c.arrivals) {
            if (pace.deadline() < t0 + milliseconds(at)) cut = true;
            pace.add(bytes, t0 + milliseconds(at));
        }
        if (pace.deadline() < t0 + milliseconds(c.now_ms)) cut = true;
        EXPECT_EQ(cut, c.cut) << c.name;
    }
}

TEST_F(FrameFixture, ATricklingBodyIsCutWithinAWindowHoweverLongItAnnouncesItself) {
    FrameLimits limits;
    limits.body_window = 300ms;   // the old single deadline for this length was hours away
    start([](Request& r) { return ok(r.read_body(100'000'000) ? "read" : "not read"); }, limits);
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /view HTTP/1.1\r\nHost: x\r\nContent-Length: 90000000\r\n\r\n0123"));
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        while (dripping) {
            ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(20ms);
        }
    });
    std::string answer = read_for(fd, 5s);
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
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));   // the header is still arriving
    ASSERT_TRUE(connection_thread_runs()) << "a worker hands a header still arriving to a thread of its own";
    http_->stop();
    ASSERT_TRUE(send_all(fd, "\r\n"));
    EXPECT_TRUE(closed_by_server(fd));
    EXPECT_EQ(calls, 0) << "a request read after the stop reached the handler";
    EXPECT_TRUE(http_->wait_for_connections(3s));
    ::close(fd);
}

TEST(RawConnectionWaits, APassedDeadlineIsNoWaitAndAHugeOneNoEndlessOne) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    RawConnection raw(fds[0]);
    char c;
    EXPECT_EQ(raw.read_some(&c, 1, -5ms), -1);   // returns at once: nothing came
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        ::send(fds[1], "x", 1, MSG_NOSIGNAL);
    });
    EXPECT_EQ(raw.read_some(&c, 1, std::chrono::milliseconds(int64_t{1} << 32)), 1);   // not cast to "for ever" (-1 or 0)
    late.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
