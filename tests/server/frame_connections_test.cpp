// The frame's connections: descriptors running out, the loopback cap, threads held by idle and
// slow peers, the show network's share per peer, and the admission and body-pace rules.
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
