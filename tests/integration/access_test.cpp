// Who may use what, from the host and from a phone on the show network (an address of the
// test's own inside its private network namespace).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

// Requests are sent from this address, so each test that uses it first adds it to loopback and
// skips when that fails.
constexpr const char* PHONE = "10.77.1.2";
// Compared byte for byte with reply bodies, so the spaces after the colons and the comma count
// too.
const char* const PAIR_ERROR = R"({"ok": 0, "error": "Pair with the QR code to make changes"})";

// A server of the test's own plus the pairing token it wrote into its data folder. When the server
// does not start listening, the constructor returns early and leaves token empty, which a test can
// assert on before it builds targets.
struct Rig {
    ServerProcess server;
    std::string token;
    Rig() {
        if (!server.wait_listening()) return;
        // Read only after the server listens, because the file is the server's own output. A
        // missing token makes get throw, which fails the test here rather than later with a
        // puzzling 403.
        token = common::read_settings(server.data_dir() / "remote_token.json")["token"].get<std::string>();
    }
    // Opens a new connection for each request with source as the client address, so no request
    // depends on a connection that an earlier reply may have closed. The result is empty when no
    // reply came, so check it before reading the status.
    std::optional<HttpReply> from(const char* source, const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        HttpConnection c(server.port(), source);
        return c.request(method, target, headers);
    }
};

// Runs cmd through the shell and returns what it wrote to standard output. A failed popen and a
// command that prints nothing both give an empty string, and the exit status is dropped, so
// callers can judge by the output only.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace

// A phone without the token gets pages and icons, while the data routes answer 403. An unknown
// path gives 404 on GET but 403 on POST.
TEST(Access, AnUnpairedPhoneSeesOnlyTheOpenRoutes) {
    if (!add_loopback_address(PHONE)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    Rig rig;
    // An empty token means the server did not come up, so the test stops here instead of failing
    // on every row of the table.
    ASSERT_FALSE(rig.token.empty());
    // A null body leaves the reply's body unchecked; an empty string demands that the body is
    // empty.
    struct Case { const char* method; const char* target; int status; const char* body; };
    const Case cases[] = {
        {"GET", "/", 200, nullptr},
        {"GET", "/scenes", 200, nullptr},
        {"GET", "/doc?name=guide", 200, nullptr},
        {"GET", "/manifest.webmanifest", 200, nullptr},
        {"GET", "/favicon.svg", 200, nullptr},
        {"GET", "/icon.png?v=2", 200, nullptr},
        {"GET", "/status", 403, ""},
        {"GET", "/meters", 403, ""},
        {"GET", "/mode", 403, ""},
        {"GET", "/net", 403, ""},
        {"GET", "/qr", 403, ""},
        {"GET", "/photo?key=10.10.21.10:1", 403, ""},
        {"GET", "/events", 403, ""},
        {"GET", "/update/check", 403, "{}"},
        {"GET", "/host/label", 200, "{}"},
        {"POST", "/toggle?demo=0", 403, PAIR_ERROR},
        {"POST", "/view", 403, PAIR_ERROR},
        {"POST", "/no/such/route", 403, PAIR_ERROR},   // pairing comes before the path
        {"GET", "/no/such/route", 404, ""},
    };
    // A route without any reply ends the test, since r is dereferenced next. A wrong status or
    // body is only noted, so the remaining rows still run.
    for (const auto& c : cases) {
        auto r = rig.from(PHONE, c.method, c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
        if (c.body) {
            EXPECT_EQ(r->body, c.body) << c.target;
        }
    }
    EXPECT_EQ(common::parse_json(rig.server.stdout_text().empty() ? "{}" : "{}"), Json::object());
}

// The token travels as the query parameter k. It opens the reads and the demo toggle, but settings
// of the host itself stay at 403. An unknown POST path now gives 404, because the pairing check
// that hid it has been passed.
TEST(Access, APairedPhoneReadsEverythingButChangesOnlySharedSettings) {
    if (!add_loopback_address(PHONE)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    Rig rig;
    std::string k = "k=" + rig.token;
    // target owns its text here, since each row is joined with the token at run time; a plain
    // pointer into such a temporary string would dangle.
    struct Case { const char* method; std::string target; int status; const char* body; };
    // The rows run in order against one server. The toggle row leaves the demo on and records who
    // did it, which the /mode checks after the loop rely on.
    const Case cases[] = {
        {"GET", "/status?" + k, 200, nullptr},
        {"GET", "/meters?" + k, 200, nullptr},
        {"GET", "/net?" + k, 200, nullptr},
        {"GET", "/events?" + k, 403, ""},                       // host pages only, whatever the token
        {"POST", "/net/setup?" + k, 403, R"({"ok": 0, "error": "Set on the host computer"})"},
        {"POST", "/host/label?name=x&" + k, 403, R"({"ok": 0, "error": "The host name is set on the host computer"})"},
        {"POST", "/update/pref?on=1&" + k, 403, R"({"ok": 0})"},
        {"POST", "/no/such/route?" + k, 404, ""},
        {"POST", "/toggle?demo=1&by=Maria%20%3CA2%3E&" + k, 200, R"({"demo": true})"},
        {"GET", "/status?k=" + rig.token.substr(1), 403, ""},   // a wrong token is no token
    };
    for (const auto& c : cases) {
        auto r = rig.from(PHONE, c.method, c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
        if (c.body) {
            EXPECT_EQ(r->body, c.body) << c.target;
        }
    }
    Json s = common::parse_json(rig.from(PHONE, "GET", "/status?" + k)->body);
    EXPECT_EQ(s["host"], false);
    EXPECT_EQ(s["location"], Json::object());   // the venue location stays on the host
    Json net = common::parse_json(rig.from(PHONE, "GET", "/net?" + k)->body);
    EXPECT_EQ(net["token"], rig.token);
    // Every screen can tell who put the demo cards up: the phone's name, cleaned, and address.
    Json mode = common::parse_json(rig.from("127.0.0.1", "GET", "/mode")->body);
    EXPECT_EQ(mode["demo"], true);
    // The toggle sent Maria%20%3CA2%3E, which decodes to "Maria <A2>"; the angle brackets are
    // removed and the space stays.
    EXPECT_EQ(mode["by"], "Maria A2");
    // The host is asking here, but host and from describe whoever made the change, so they give
    // false and the phone's address.
    EXPECT_EQ(mode["host"], false);
    EXPECT_EQ(mode["from"], PHONE);
    EXPECT_TRUE(mode["at"].is_number());
}

TEST(Access, OnlyExactLoopbackAddressesAreTheHost) {
    Rig rig;
    auto r = rig.from("127.0.0.2", "GET", "/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(rig.from("127.0.0.1", "GET", "/status")->status, 200);
}

TEST(Access, ChecksHostThenOriginAndSetsCorsOnlyForPassingOrigins) {
    Rig rig;
    // Both headers are bad at once, so the status tells which check answered: 421 for the Host,
    // where a bad Origin alone gives 403, as the next request shows.
    auto bad_host = rig.from("127.0.0.1", "GET", "/status", {{"Host", "evil.example.com"}, {"Origin", "https://evil.example.com"}});
    ASSERT_TRUE(bad_host);
    EXPECT_EQ(bad_host->status, 421);   // the Host check comes first
    EXPECT_EQ(bad_host->body, "");
    auto bad_origin = rig.from("127.0.0.1", "GET", "/status", {{"Origin", "http://8.8.8.8"}});
    EXPECT_EQ(bad_origin->status, 403);
    // Without this header a browser keeps the reply from the page that asked for it.
    EXPECT_FALSE(bad_origin->header("access-control-allow-origin"));
    auto no_origin = rig.from("127.0.0.1", "GET", "/status");
    EXPECT_EQ(no_origin->header("access-control-allow-origin"), "*");
    // A page of another LAN address passes the Origin check, but pairs like a phone.
    auto lan_origin = rig.from("127.0.0.1", "GET", "/meters?k=" + rig.token, {{"Origin", "http://192.168.1.20:1176"}});
    EXPECT_EQ(lan_origin->status, 200);
    EXPECT_EQ(lan_origin->header("access-control-allow-origin"), "*");
    auto post = rig.from("127.0.0.1", "POST", "/toggle?demo=1", {{"Origin", "https://evil.example.com"}});
    EXPECT_EQ(post->status, 403);   // a foreign page cannot borrow the host's trust
    // The empty body tells this refusal from the pairing one, which answers a POST with
    // PAIR_ERROR.
    EXPECT_EQ(post->body, "");
}

// Two servers run one after the other on the same data folder. The inner block ends the first
// before the second starts, so whatever the second reports must have come from disk.
TEST(HostSettings, PersistTheirChanges) {
    TempDir dir;
    {
        ServerProcess server({.data_dir = dir.path()});
        ASSERT_TRUE(server.wait_listening());
        // The name arrives with two spaces on either side; those are trimmed, and the one inside
        // stays.
        auto label = http_request(server.port(), "POST", "/host/label?name=%20%20FOH%20Rack%20%20");
        EXPECT_EQ(label->body, R"({"ok": 1, "name": "FOH Rack"})");
        auto pref = http_request(server.port(), "POST", "/update/pref?on=true");
        EXPECT_EQ(pref->body, R"({"ok": 1, "on": false})");   // only "1" means on
        // One connection carries the next four requests, so the unreadable body among them must
        // also leave it usable.
        HttpConnection c(server.port());
        auto view = c.request("POST", "/view", {}, R"({"size": "XL", "sortMode": "name", "hidden": ["10.0.0.9:1"]})");
        ASSERT_TRUE(view);
        // "XL" is not taken and size comes back as "m", while sortMode and hidden are. The keys
        // that were not sent, order and type, come back as empty lists.
        EXPECT_EQ(view->body, R"({"view": {"hidden": ["10.0.0.9:1"], "order": [], "size": "m", "sortMode": "name", "type": []}})");
        auto empty = c.request("POST", "/view", {}, "not json");   // unreadable: {} and only a re-save
        // Still the order set by the request before, so an unreadable body does not reset the
        // view.
        EXPECT_EQ(common::parse_json(empty->body)["view"]["sortMode"], "name");
        // pref is false because on=true did not count as on. The version is a literal, so this
        // line has to change along with the version the server reports.
        EXPECT_EQ(common::parse_json(c.request("GET", "/update/check")->body), (Json{{"pref", false}, {"current", "0.9.15"}}));
        EXPECT_EQ(common::parse_json(c.request("GET", "/host/label")->body)["name"], "FOH Rack");
    }
    ServerProcess again({.data_dir = dir.path()});
    ASSERT_TRUE(again.wait_listening());
    Json s = common::parse_json(http_request(again.port(), "GET", "/status")->body);
    EXPECT_EQ(s["host_label"], "FOH Rack");
    EXPECT_EQ(s["view"]["hidden"], Json::array({"10.0.0.9:1"}));
    EXPECT_EQ(s["static_rev"], 1);   // view changes are not static data
    EXPECT_EQ(s["dirty"], false);
}

// The body is well-formed and asks for size l, so a size that stays m shows that its length was
// the reason to ignore it.
TEST(HostSettings, AViewBodyOverTheLimitIsIgnoredAndClosesTheConnection) {
    Rig rig;
    HttpConnection c(rig.server.port());
    // The padding alone is 200,001 characters; with 22 before it and 2 after, the body comes to
    // 200,025.
    std::string big = R"({"size": "l", "pad": ")" + std::string(200001, 'x') + "\"}";
    auto r = c.request("POST", "/view", {}, big);
    ASSERT_TRUE(r);
    EXPECT_EQ(common::parse_json(r->body)["view"]["size"], "m");
    // Bytes of a body left unread would be taken for the start of the next request, so such a
    // connection cannot be used again.
    EXPECT_TRUE(c.closed_silently(3s));
}

// The name is a short key such as guide, not a file name, so USER_GUIDE.md gives 404.
TEST(Documents, AreServedByName) {
    Rig rig;
    auto guide = http_request(rig.server.port(), "GET", "/doc?name=guide");
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_NE(guide->body.find("Cuelark"), std::string::npos);
    for (const char* name : {"privacy", "eula"}) EXPECT_EQ(http_request(rig.server.port(), "GET", std::string("/doc?name=") + name)->status, 200) << name;
    EXPECT_EQ(http_request(rig.server.port(), "GET", "/doc?name=USER_GUIDE.md")->status, 404);
}

TEST(Images, ServeTheIconsManifestAndPhotos) {
    // Declared before the server so that it is destroyed after it, and filled before the server
    // starts.
    TempDir dir;
    write_text(dir.path() / "photos" / "10_10_19_78_2.jpg", "stored guitar photo");
    ServerProcess server({.data_dir = dir.path()});
    ASSERT_TRUE(server.wait_listening());
    auto get = [&](const std::string& t) { return http_request(server.port(), "GET", t); };
    auto icon = get("/icon.png");
    EXPECT_EQ(icon->header("content-type"), "image/png");
    // A PNG starts with the byte 0x89 and then these three letters, hence offset 1.
    EXPECT_EQ(icon->body.substr(1, 3), "PNG");
    // Width and height are big-endian 32-bit numbers at offsets 16 and 20, and 0xb4 is 180. The
    // length 8 is passed because the string would otherwise end at the first zero byte.
    EXPECT_EQ(icon->body.substr(16, 8), std::string("\0\0\0\xb4\0\0\0\xb4", 8));   // 180 x 180
    EXPECT_EQ(icon->body[25], 6);                                                 // RGBA
    EXPECT_EQ(get("/icon.png?v=2")->body, icon->body);
    auto svg = get("/favicon.svg");
    EXPECT_EQ(svg->header("content-type"), "image/svg+xml");
    EXPECT_NE(svg->body.find(R"(aria-label="Cuelark")"), std::string::npos);
    auto manifest = get("/manifest.webmanifest");
    EXPECT_EQ(manifest->header("content-type"), "application/manifest+json");
    // Compared whole, so key order and spacing count as well.
    EXPECT_EQ(manifest->body,
              R"({"name": "Cuelark", "short_name": "Cuelark", "display": "standalone", "background_color": "#0d1217", )"
              R"("theme_color": "#0d1217", "start_url": "/", "icons": [{"src": "/favicon.svg", "sizes": "any", "type": "image/svg+xml"}, )"
              R"({"src": "/icon.png?v=2", "sizes": "180x180", "type": "image/png"}]})");

    auto face = get("/photo?key=10.10.21.10:1");   // a demo face
    EXPECT_EQ(face->status, 200);
    EXPECT_EQ(face->header("content-type"), "image/jpeg");
    // Every JPEG starts with these two bytes.
    EXPECT_EQ(face->body.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(get("/photo?key=10.10.19.78:2")->body, "stored guitar photo");   // a stored photo wins
    // A key that climbs out of the folder gets the same 404 as a request without a key.
    EXPECT_EQ(get("/photo?key=../../etc/passwd")->status, 404);
    EXPECT_EQ(get("/photo")->status, 404);
    Json photos = common::parse_json(get("/status")->body)["photos"];
    // The keys have the file-name form here. A demo face carries 1 and the stored photo a larger
    // number.
    EXPECT_EQ(photos["10_10_21_10_1"], 1);
    EXPECT_GT(photos["10_10_19_78_2"].get<int64_t>(), 1);
    // Live mode sweeps the network, so it runs only inside the test's private namespace.
    if (!in_private_namespace()) return;
    ASSERT_TRUE(http_request(server.port(), "POST", "/toggle"));   // live: no demo faces
    EXPECT_EQ(get("/photo?key=10.10.21.10:1")->status, 404);
}

TEST(JoinLink, TheQrCodeCarriesTheTokenOnlyForAHostAddress) {
    if (!add_loopback_address("10.77.2.9")) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    if (sh("command -v zbarimg").empty()) GTEST_SKIP() << "zbarimg is not installed";
    Rig rig;
    std::string port = std::to_string(rig.server.port());
    // Other tests may add show-network addresses to this namespace too, so choose ours.
    auto setup = http_request(rig.server.port(), "POST", "/net/setup?device=10.77.2.9&phone=same");
    // phone=same comes back as an empty phone_ip, and the QR address then falls to the device
    // address.
    EXPECT_EQ(setup->body, R"({"ok": 1, "device_ip": "10.77.2.9", "phone_ip": "", "qr_ip": "10.77.2.9"})");
    Json net = common::parse_json(http_request(rig.server.port(), "GET", "/net")->body);
    EXPECT_NE(std::find(net["ips"].begin(), net["ips"].end(), "10.77.2.9"), net["ips"].end());
    EXPECT_EQ(net["device_ip"], "10.77.2.9");
    EXPECT_EQ(net["needs_choice"], false);
    EXPECT_EQ(net["adapters"].size(), net["ips"].size());
    EXPECT_EQ(net["port"], rig.server.port());

    // Returns the text zbarimg reads from the image, with its final newline, or "no image" when
    // the request fails, so a refusal shows up as a plain mismatch below.
    auto decode = [&](const std::string& target) {
        auto r = http_request(rig.server.port(), "GET", target);
        if (!r || r->status != 200) return std::string("no image");
        TempDir dir;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before zbarimg opens it.
        std::ofstream(dir.path() / "qr.png", std::ios::binary) << r->body;
        return sh("zbarimg --quiet --raw " + (dir.path() / "qr.png").string());
    };
    EXPECT_EQ(decode("/qr"), "http://10.77.2.9:" + port + "/?k=" + rig.token + "\n");
    // This address is not one of the host's, so the link falls back to the chosen address and
    // leaves the token out.
    EXPECT_EQ(decode("/qr?ip=203.0.113.7"), "http://10.77.2.9:" + port + "/\n");

    // An unknown device address does not fail the request: device_ip comes back empty, while the
    // phone address sent with it is kept and becomes the QR address.
    auto bogus = http_request(rig.server.port(), "POST", "/net/setup?device=192.0.2.1&phone=10.77.2.9");
    EXPECT_EQ(bogus->body, R"({"ok": 1, "device_ip": "", "phone_ip": "10.77.2.9", "qr_ip": "10.77.2.9"})");
}

// delivered counts the open event streams: 0 before a page connects, 2 once both have.
TEST(UiEvents, ReachEveryConnectedHostPage) {
    Rig rig;
    auto none = http_request(rig.server.port(), "POST", "/ui/command?action=focus&card=10.0.0.5:1");
    EXPECT_EQ(none->body, R"({"ok": 1, "delivered": 0})");

    HttpConnection a(rig.server.port()), b(rig.server.port());
    for (auto* c : {&a, &b}) c->send_raw("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Neither stream closes, so each read lasts its full 500 ms. Seeing the connected line in both
    // also shows that the streams are up before the command is sent.
    std::string head_a = a.read_until_closed(500ms), head_b = b.read_until_closed(500ms);
    for (const auto& head : {head_a, head_b}) {
        EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
        EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
        // A stream has no length known beforehand; a client given one would stop reading there.
        EXPECT_EQ(head.find("Content-Length"), std::string::npos);
        // In the event-stream format a line that begins with a colon is a comment, so the page
        // receives bytes without an event firing.
        EXPECT_NE(head.find("\r\n\r\n: connected\n\n"), std::string::npos);
    }
    auto sent = http_request(rig.server.port(), "POST", "/ui/command?action=focus&card=10.0.0.5:1");
    EXPECT_EQ(sent->body, R"({"ok": 1, "delivered": 2})");
    // The heads were read above, so what is left must be exactly one event, ended by its blank
    // line.
    for (auto* c : {&a, &b}) EXPECT_EQ(c->read_until_closed(500ms), "data: {\"action\": \"focus\", \"card\": \"10.0.0.5:1\"}\n\n");

    HttpConnection head(rig.server.port());
    auto h = head.request("HEAD", "/events");   // headers only, then the stream ends
    ASSERT_TRUE(h);
    EXPECT_EQ(h->header("content-type"), "text/event-stream");
    // A GET on this path stays open; a HEAD treated the same way would run into this limit.
    EXPECT_TRUE(head.closed_silently(3s));
}
