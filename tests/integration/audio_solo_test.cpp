// Audio solo against the real demo program: patching cards, the input list, and a phone's
// WebSocket carrying the test tone, with the refusals before the upgrade.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

// A connection from this source address needs the token, while one from the default loopback
// address needs none. RefusalsBeforeTheUpgrade adds the address to the machine first, or the bind
// in WsClient could not use it.
constexpr const char* PHONE = "10.77.3.2";
constexpr const char* CARD = "10.10.21.10:1";
// The sample key of the WebSocket standard. Since it is fixed, so is the accept value derived from
// it, and the tone test can compare the server's whole answer with a literal.
constexpr const char* RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ==";

// What next() hands back. A default Frame is its result for each failure, a masked frame included;
// real opcodes run from 0 to 15, so -1 can't be mistaken for one.
struct Frame {
    int opcode = -1;   // -1: the connection closed (or the time ran out) first
    std::string payload;
};

// The phone's end of /audiows, written from the protocol rather than from the server's code.
class WsClient {
public:
    explicit WsClient(uint16_t port, const std::string& source = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Binding comes before connecting so that the server sees this source address. The port is
        // still 0 here, so the system picks a free one; the same struct is then refilled with the
        // server's address.
        if (!source.empty()) {
            ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            // After a failed connect the object stays usable: send() and _more() return false and
            // the destructor has nothing to close, so the failure shows up in the test's own
            // assertions.
            fd_ = -1;
        }
    }
    ~WsClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    static std::string upgrade_request(const std::string& target, bool with_key = true) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n" +
               (with_key ? std::string("Sec-WebSocket-Key: ") + RFC_KEY + "\r\n" : "") +
               "Sec-WebSocket-Version: 13\r\n\r\n";
    }
    // A masked client frame, as a browser sends it.
    static std::string frame(const std::string& payload, uint8_t opcode = 0x1) {
        const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
        std::string out{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
        out.append(reinterpret_cast<const char*>(mask), 4);
        for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
        return out;
    }

    // A partial send counts as a failure. MSG_NOSIGNAL turns a write to a closed connection into
    // an error; without it the signal would end the whole test program.
    bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }

    // The answer's header block, up to the blank line ("" when none came).
    std::string head(std::chrono::milliseconds limit = 3s) {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!_more(limit)) return "";
        std::string h = buf_.substr(0, end + 4);
        // Only the header block is taken out. Frames that arrived in the same read stay in buf_,
        // where next() finds them.
        buf_.erase(0, end + 4);
        return h;
    }

    // Nothing leaves buf_ until the whole frame is there, so each _need() counts from the frame's
    // first byte, header included.
    Frame next(std::chrono::milliseconds limit = 3s) {
        if (!_need(2, limit)) return {};
        // Reads through unsigned char, since a plain char of 0x80 or more could turn negative and
        // spoil the length arithmetic.
        auto b = [&](size_t i) { return static_cast<unsigned char>(buf_[i]); };
        int opcode = b(0) & 0x0f;
        uint64_t len = b(1) & 0x7f;
        size_t at = 2;
        if (len == 126) {
            if (!_need(4, limit)) return {};
            // A length of 126 means the real one follows in two bytes, high byte first. An audio
            // frame of 960 bytes arrives as 3 and 192: 3 * 256 + 192 = 960, with the payload
            // starting at byte 4.
            len = (uint64_t{b(2)} << 8) | b(3);
            at = 4;
        } else if (len == 127) {
            if (!_need(10, limit)) return {};
            len = 0;
            for (size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
            at = 10;
        }
        if (b(1) & 0x80) return {};   // a server never masks
        if (!_need(at + len, limit)) return {};
        Frame f{opcode, buf_.substr(at, len)};
        buf_.erase(0, at + len);
        return f;
    }
    // The next frame that is not a ping.
    Frame next_data(std::chrono::milliseconds limit = 3s) {
        for (;;) {
            Frame f = next(limit);
            // A failed read has opcode -1, which is not a ping, so the loop also ends on a close
            // or a timeout. The limit starts afresh for each frame.
            if (f.opcode != 0x9) return f;
        }
    }
    // True when the server closes within the limit without sending a byte.
    bool closed_silently(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char c;
        // recv returns 0 only when the peer has closed in order. The buffer must be empty as well,
        // because bytes read along with the header block would mean the server had sent something.
        return ::recv(fd_, &c, 1, 0) == 0 && buf_.empty();
    }

private:
    bool _more(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        // The limit covers this one wait, so a caller that loops may take longer in total. The
        // descriptor is checked first because poll skips a negative one and would just sit out the
        // time.
        if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }
    bool _need(size_t n, std::chrono::milliseconds limit) {
        while (buf_.size() < n)
            if (!_more(limit)) return false;
        return true;
    }
    int fd_ = -1;
    std::string buf_;
};

// A running server for one test, with its pairing token. The constructor uses EXPECT because
// ASSERT can't be used in one.
struct Demo {
    ServerProcess server;
    std::string token;
    Demo() {
        EXPECT_TRUE(server.wait_listening());
        // Read after the server listens. A missing token gives an empty string, which
        // RefusalsBeforeTheUpgrade rules out before relying on it.
        token = common::read_settings(server.data_dir() / "remote_token.json").value("token", "");
    }
    Json post(const std::string& target, const std::string& source = "") {
        HttpConnection c(server.port(), source);
        auto r = c.request("POST", target);
        // No answer becomes a null Json, which equals none of the expected objects, so the
        // caller's comparison fails.
        return r ? common::parse_json(r->body) : Json();
    }
    Json get(const std::string& target) {
        auto r = http_request(server.port(), "GET", target);
        return r ? common::parse_json(r->body) : Json();
    }
};

std::vector<int16_t> samples(const std::string& pcm) {
    std::vector<int16_t> out;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        out.push_back(static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | (static_cast<uint8_t>(pcm[i + 1]) << 8)));
    return out;
}

// The test compares samples exactly, so the rounding matters: trunc cuts toward zero. Sample 1 is
// 8000 * sin(15°) = 2070.55, giving 2070, and sample 13 gives -2070. Sample 6 is the peak, 8000.
int16_t tone_sample(long k) { return static_cast<int16_t>(std::trunc(8000 * std::sin(2 * M_PI * 1000.0 * k / 24000.0))); }

}  // namespace

TEST(AudioSolo, PatchesAreKeptListedAndCleared) {
    Demo d;
    Json inputs = d.get("/audio/devices");
    EXPECT_EQ(inputs["available"], true);
    ASSERT_TRUE(inputs["inputs"].is_array());
    EXPECT_EQ(inputs["inputs"][0], common::parse_json(R"j({"index": "tone", "name": "Test tone (1 kHz)", "channels": 1, "rate": 24000})j"));
    Json before = d.get("/status");
    EXPECT_EQ(before["audio"], true);
    EXPECT_EQ(before["patches"], Json::object());

    EXPECT_EQ(d.post(std::string("/audio/patch?key=") + CARD + "&device=tone&channel=1"), (Json{{"ok", 1}}));
    // The stored name shows three steps: the plus and %20 both become spaces, and the "(not
    // FOUND)" ending is dropped, leaving "Desk In". The device is kept as the number 3, whereas
    // "tone" stays a string.
    EXPECT_EQ(d.post("/audio/patch?key=10.10.21.10:2&device=3&channel=2&name=Desk+In%20(not%20FOUND)"), (Json{{"ok", 1}}));
    EXPECT_EQ(d.post("/audio/patch?key=10.10.21.10:3&device=tone"), (Json{{"ok", 1}}));
    EXPECT_EQ(d.post("/audio/patch?key=10.10.21.10:3&device=none"), (Json{{"ok", 1}}));   // removes it again
    EXPECT_EQ(d.post("/audio/patch?device=tone"), (Json{{"ok", 0}}));
    const Json expected = common::parse_json(
        R"({"10.10.21.10:1": {"device": "tone", "channel": 1}, "10.10.21.10:2": {"device": 3, "channel": 2, "name": "Desk In"}})");
    Json s = d.get("/status");
    EXPECT_EQ(s["patches"], expected);
    EXPECT_GT(s["static_rev"].get<int>(), before["static_rev"].get<int>());
    EXPECT_EQ(s["dirty"], true);
    EXPECT_EQ(common::read_settings(d.server.data_dir() / "dante.json"), expected);
    // A poll that names the current revision gets no patches. A patch change therefore has to
    // raise static_rev, or such a client would go on showing the old ones.
    EXPECT_FALSE(d.get("/status?rev=" + std::to_string(s["static_rev"].get<int>())).contains("patches"));

    // A new show empties the patch file, and the running hub forgets its patches with it.
    EXPECT_EQ(d.post("/show/new"), (Json{{"ok", 1}}));
    EXPECT_EQ(d.get("/status")["patches"], Json::object());
    // This card had the tone a moment ago, so "no patch" shows that the stream side has let go of
    // it too, not just the status answer.
    WsClient ws(d.server.port());
    ASSERT_TRUE(ws.send(WsClient::upgrade_request("/audiows") + WsClient::frame(R"({"key": "10.10.21.10:1"})")));
    ASSERT_NE(ws.head().find(" 101 "), std::string::npos);
    EXPECT_EQ(ws.next_data().payload, R"({"error": "no patch"})");
}

TEST(AudioSolo, TheToneReachesAPhoneInWholeFramesWithContinuousPhase) {
    Demo d;
    ASSERT_EQ(d.post(std::string("/audio/patch?key=") + CARD + "&device=tone"), (Json{{"ok", 1}}));
    WsClient ws(d.server.port());
    // The first frame rides in the same packet as the upgrade: the server must not lose it.
    ASSERT_TRUE(ws.send(WsClient::upgrade_request("/audiows") + WsClient::frame(std::string(R"({"key":")") + CARD + "\"}")));
    std::string head = ws.head();
    EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    Frame hello = ws.next_data();
    EXPECT_EQ(hello.opcode, 0x1);
    EXPECT_EQ(common::parse_json(hello.payload), (Json{{"rate", 24000}}));

    std::vector<int16_t> stream;
    // Thirty frames of 960 bytes are 480 samples each: 14400 samples, or 0.6 s of sound at 24000 a
    // second.
    for (int i = 0; i < 30; ++i) {
        Frame f = ws.next_data();
        ASSERT_EQ(f.opcode, 0x2) << "frame " << i;
        ASSERT_EQ(f.payload.size(), 960u) << "frame " << i;
        auto s = samples(f.payload);
        stream.insert(stream.end(), s.begin(), s.end());
    }
    // One period is 24 samples: find where the stream starts in it, then every sample follows.
    long offset = -1;
    for (long k0 = 0; k0 < 24 && offset < 0; ++k0) {
        bool all = true;
        // A whole period is compared because one value doesn't settle the phase: 2070 comes at
        // sample 1 and again at sample 11.
        for (long k = 0; k < 24 && all; ++k) all = stream[k] == tone_sample(k0 + k);
        if (all) offset = k0;
    }
    ASSERT_GE(offset, 0) << "not the 1-kHz tone";
    long wrong = 0;
    // Counted rather than asserted one by one, so a break gives a single message with its extent.
    // A frame holds exactly 20 periods, so the offset found above holds at the start of each
    // frame.
    for (size_t k = 0; k < stream.size(); ++k) wrong += stream[k] != tone_sample(offset + static_cast<long>(k));
    EXPECT_EQ(wrong, 0) << "of " << stream.size() << " samples";
    EXPECT_EQ(*std::max_element(stream.begin(), stream.end()), 8000);
}

TEST(AudioSolo, AStreamWithoutAPatchOrAKeyEndsWithTheError) {
    Demo d;
    // An unpatched card, text that isn't JSON, a key that isn't a string and an empty frame. Each
    // gets its own connection, since the server closes after the error.
    for (const std::string payload : {R"({"key": "10.10.99.1:4"})", "not json", R"({"key": 5})", ""}) {
        WsClient ws(d.server.port());
        ASSERT_TRUE(ws.send(WsClient::upgrade_request("/audiows")));
        ASSERT_NE(ws.head().find(" 101 "), std::string::npos);
        ASSERT_TRUE(ws.send(WsClient::frame(payload)));
        Frame f = ws.next_data();
        EXPECT_EQ(f.opcode, 0x1) << payload;
        EXPECT_EQ(f.payload, R"({"error": "no patch"})") << payload;
        // Uses next() rather than next_data(), so the close frame has to come directly after the
        // error.
        EXPECT_EQ(ws.next().opcode, 0x8) << "the stream closes: " << payload;
        EXPECT_EQ(ws.next().opcode, -1) << "and ends: " << payload;
    }
}

TEST(AudioSolo, RefusalsBeforeTheUpgrade) {
    if (!add_loopback_address(PHONE)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    Demo d;
    ASSERT_FALSE(d.token.empty());
    d.post(std::string("/audio/patch?key=") + CARD + "&device=tone");
    // The status is searched for with its surrounding spaces, so it matches the code in the status
    // line. The cases show the order of the checks: without Upgrade even an unpaired phone gets
    // 404, and the 400 for a missing key is seen from the local address, where pairing isn't asked
    // for.
    struct Case { const char* source; std::string request; const char* status; };
    const Case cases[] = {
        {"", "GET /audiows HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", " 404 "},   // no Upgrade: an unknown path
        {PHONE, "GET /audiows HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", " 404 "},
        {PHONE, WsClient::upgrade_request("/audiows"), " 403 "},
        {PHONE, WsClient::upgrade_request("/audiows?k=wrong"), " 403 "},
        {"", WsClient::upgrade_request("/audiows", false), " 400 "},
        {PHONE, WsClient::upgrade_request("/audiows?k=" + d.token), " 101 "},
    };
    for (const auto& c : cases) {
        WsClient ws(d.server.port(), c.source);
        ASSERT_TRUE(ws.send(c.request));
        EXPECT_NE(ws.head().find(c.status), std::string::npos) << c.source << " " << c.request;
    }
    // The paired phone hears the card.
    WsClient ws(d.server.port(), PHONE);
    ASSERT_TRUE(ws.send(WsClient::upgrade_request("/audiows?k=" + d.token) + WsClient::frame(std::string(R"({"key":")") + CARD + "\"}")));
    ASSERT_NE(ws.head().find(" 101 "), std::string::npos);
    EXPECT_EQ(ws.next_data().payload, R"({"rate": 24000})");
    EXPECT_EQ(ws.next_data().payload.size(), 960u);

    // The routes around it want pairing too.
    HttpConnection phone(d.server.port(), PHONE);
    EXPECT_EQ(phone.request("GET", "/audio/devices")->status, 403);
    auto refused = phone.request("POST", "/audio/patch?key=10.10.21.10:2&device=tone");
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, R"({"ok": 0, "error": "Pair with the QR code to make changes"})");
    EXPECT_EQ(phone.request("GET", "/audio/devices?k=" + d.token)->status, 200);
    // A 403 alone would not prove that nothing changed, so the patch list is read back from the
    // local address.
    EXPECT_FALSE(d.get("/status")["patches"].contains("10.10.21.10:2"));
}

TEST(AudioSolo, APhoneThatSaysNothingIsDroppedAfterTenSeconds) {
    Demo d;
    WsClient ws(d.server.port());
    ASSERT_TRUE(ws.send(WsClient::upgrade_request("/audiows")));
    ASSERT_NE(ws.head().find(" 101 "), std::string::npos);
    EXPECT_FALSE(ws.closed_silently(8s)) << "dropped before its ten seconds";
    // On a quiet connection the first wait lasts its full 8 s, so the close has to come between
    // about 8 and 14 s after the upgrade.
    EXPECT_TRUE(ws.closed_silently(6s));
}

// A show file carries the patches: opening it puts them back in the running hub, so the card
// can be soloed at once. The host's file dialog is a stand-in that always picks one file.
TEST(AudioSolo, AShowFileBringsItsPatchesBack) {
    TempDir tools;
    const auto show = tools.path() / "Gig.lrk";
    std::filesystem::create_directories(tools.path() / "bin");
    // The script prints the show's path as if the user had picked it. Its folder goes first in
    // PATH below, so it is found before an installed zenity.
    write_text(tools.path() / "bin" / "zenity", "#!/bin/sh\necho '" + show.string() + "'\n");
    ::chmod((tools.path() / "bin" / "zenity").c_str(), 0755);
    const char* path = std::getenv("PATH");
    ServerOptions o;
    o.env = {{"PATH", (tools.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
             {"HOME", tools.path().string()}, {"DISPLAY", ":99"}};
    ServerProcess server(o);
    ASSERT_TRUE(server.wait_listening());
    auto post = [&](const std::string& target) {
        HttpConnection c(server.port());
        auto r = c.request("POST", target);
        return r ? common::parse_json(r->body) : Json();
    };
    // Opens a fresh stream for the card and returns the first message: the rate if it is patched,
    // the error if not. head() has to run first, or next_data() would read the HTTP answer as a
    // frame.
    auto solo = [&] {
        WsClient ws(server.port());
        ws.send(WsClient::upgrade_request("/audiows") + WsClient::frame(std::string(R"({"key":")") + CARD + "\"}"));
        ws.head();
        return ws.next_data().payload;
    };
    ASSERT_EQ(post(std::string("/audio/patch?key=") + CARD + "&device=tone"), (Json{{"ok", 1}}));
    ASSERT_EQ(post("/show/save")["ok"], 1);
    // The request named no channel, so the 1 in the file is the default.
    EXPECT_EQ(common::read_settings(show)["patches"], common::parse_json(R"({"10.10.21.10:1": {"device": "tone", "channel": 1}})"));
    // Clearing the patches in between makes the last step count: after this, the tone can only
    // come back from the opened file.
    ASSERT_EQ(post("/show/new"), (Json{{"ok", 1}}));
    EXPECT_EQ(solo(), R"({"error": "no patch"})");
    ASSERT_EQ(post("/show/open")["ok"], 1);
    EXPECT_EQ(solo(), R"({"rate": 24000})");
}
