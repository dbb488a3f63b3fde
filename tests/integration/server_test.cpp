// The real program on a free port with a temporary data folder, talked to over HTTP.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/json.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

// Runs the built program as a child process for each case and checks it from outside, through HTTP
// replies, printed text and exit status. A test waits for the port to listen before its first
// request, and the tests share no server, so revision and mode start fresh each time. The HTTP
// tests read a status or meters document, change something by a POST or a file written before the
// start, then read again. The startup tests look at output and exit codes instead, and the last
// test counts open connections per client address. A missing reply or a status other than 200
// becomes a null Json here, so a caller sees absent keys rather than an error.
Json get_json(uint16_t port, const std::string& target, const std::string& source = "") {
    auto reply = http_request(port, "GET", target, {}, source);
    if (!reply || reply->status != 200) return Json();
    return common::parse_json(reply->body);
}

// Gives the keys in the order the Json object iterates them, so comparing the result with a list
// checks order as well as presence.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The exact top-level order of a full status answer. The comparison is between whole vectors, so a
// key that is added, dropped or moved in the server fails until this list is changed with it.
const std::vector<std::string> STATUS_KEYS = {
    "devices", "photos", "labels", "host", "host_label", "codename", "chat", "dirty", "static_rev",
    "colors", "groups", "view", "allow_remote", "current_scene", "current_file", "linecheck", "demo",
    "now", "thresholds", "rf_present", "rf_backend", "rf_status", "version", "backends",
    "native_alerts", "startup_prompt", "audio", "location", "country", "tv_available", "tv_occupied",
    "backups", "patches"};

}  // namespace

TEST(Status, AnswersEveryKeyInOrderWithTheDemoCards) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
    auto reply = http_request(server.port(), "GET", "/status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(reply->header("cache-control"), "no-store");
    EXPECT_EQ(reply->header("access-control-allow-origin"), "*");
    Json s = common::parse_json(reply->body);
    EXPECT_EQ(keys_of(s), STATUS_KEYS);
    EXPECT_EQ(s["version"], "0.9.15");
    EXPECT_EQ(s["codename"], "ALTO");
    EXPECT_EQ(s["demo"], true);
    EXPECT_EQ(s["host"], true);
    EXPECT_EQ(s["host_label"], "Host Name");
    EXPECT_EQ(s["static_rev"], 1);
    EXPECT_EQ(s["dirty"], false);
    EXPECT_EQ(s["chat"], (Json{{"last", 0}}));
    EXPECT_EQ(s["current_scene"], (Json{{"name", nullptr}, {"n", nullptr}}));
    EXPECT_EQ(s["current_file"], nullptr);
    EXPECT_EQ(s["thresholds"], (Json{{"rf", 25}, {"clip", 95}, {"batt", 2}, {"backup_dbm", -80}, {"silence", 3}, {"hold", 10}, {"health", 80},
                                     {"audio_lost", 30}, {"audio_lost_iem", 0}}));
    EXPECT_EQ(s["view"], common::parse_json(R"({"hidden": [], "order": [], "size": "m", "sortMode": "custom", "type": []})"));
    EXPECT_EQ(s["country"], common::parse_json(R"({"country": "US", "name": "United States", "model": "open", "coordinate": true, "tv": "us"})"));
    EXPECT_EQ(s["backends"], Json::array());
    EXPECT_EQ(s["linecheck"], common::parse_json(R"({"active": false, "ended": null, "passed": []})"));
    // Compared as an exact double, so the server has to print enough digits for the value to
    // survive the trip through text.
    EXPECT_EQ(s["location"]["radius_km"], 80.46722489462817);   // the host sees its location
    EXPECT_EQ(keys_of(s["devices"]), (std::vector<std::string>{"10.10.21.10", "10.10.19.78", "10.10.20.40", "10.10.22.30"}));
    const Json& keys = s["devices"]["10.10.19.78"]["channels"]["1"];
    EXPECT_EQ(keys["name"], "Keys");
    EXPECT_NE(std::find(keys["flags"].begin(), keys["flags"].end(), "batt"), keys["flags"].end());
    EXPECT_TRUE(keys["last_seen"].is_number());
    // The clock is in seconds since the epoch; one counted from the start of the process would
    // fall far below this bound.
    EXPECT_GT(s["now"].get<double>(), 1.7e9);
    // The demo SLXD4 is offline 10 s in every 40: an offline channel has no last_seen until it was online.
}

TEST(Status, LeavesOutStaticKeysForAPollerAtTheCurrentRevision) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    Json full = get_json(server.port(), "/status");
    // The revision is read from the full answer instead of being assumed, then sent back as a
    // poller would do.
    std::string rev = std::to_string(full["static_rev"].get<int>());
    Json same = get_json(server.port(), "/status?rev=" + rev);
    for (const char* k : {"labels", "colors", "groups", "photos", "backups", "patches", "location", "tv_occupied", "tv_available"})
        EXPECT_FALSE(same.contains(k)) << k;
    // The marker stands in for the omitted keys and comes last, after the ones that are still
    // sent.
    EXPECT_EQ(keys_of(same).back(), "static_same");
    EXPECT_EQ(same["static_same"], true);
    EXPECT_TRUE(same.contains("devices") && same.contains("view"));
    // A fresh server is at revision 1, so 0 is a proper number that does not match, while abc and
    // the empty value are no numbers at all.
    for (const char* stale : {"0", "abc", "", " 1"})
        EXPECT_FALSE(get_json(server.port(), std::string("/status?rev=") + stale).contains("static_same")) << stale;
    // A change moves the revision: the old one gets the full answer again.
    ASSERT_TRUE(http_request(server.port(), "POST", "/toggle?demo=1"));
    Json after = get_json(server.port(), "/status?rev=" + rev);
    EXPECT_FALSE(after.contains("static_same"));
    // The server was already in demo mode, so the revision goes up by one even when the requested
    // mode is the current one.
    EXPECT_EQ(after["static_rev"], full["static_rev"].get<int>() + 1);
    EXPECT_EQ(after["dirty"], false);   // a toggle does not make the show unsaved
}

TEST(Status, ReadsTheSettingsFilesAndSurvivesDamagedOnes) {
    TempDir dir;
    write_text(dir.path() / "labels.json", R"({"10.10.21.10:1": "Lead Vox \u00c9mile"})");
    write_text(dir.path() / "view.json", R"({"size": "l", "sortMode": "name", "extra": 1})");
    // The text breaks off after a comma, so it cannot be parsed. The readable rf of 30 is not
    // rescued from it: the whole file is dropped and rf is expected at its default of 25.
    write_text(dir.path() / "thresholds.json", R"({"rf": 30, "clip": "bad", )");   // damaged: defaults
    write_text(dir.path() / "host_label.json", R"({"name": "   FOH rack with a really long name here   "})");
    ServerProcess server({.data_dir = dir.path()});
    ASSERT_TRUE(server.wait_listening());
    auto reply = http_request(server.port(), "GET", "/status");
    ASSERT_TRUE(reply);
    // Searched in the raw body because parsing would hide the difference between an escaped and a
    // plain accented letter. In a raw string the backslash sequence stays as six characters, so
    // this pins the ASCII escape and the space after the colon.
    EXPECT_NE(reply->body.find(R"("10.10.21.10:1": "Lead Vox \u00c9mile")"), std::string::npos);
    Json s = common::parse_json(reply->body);
    EXPECT_EQ(s["view"]["size"], "l");
    EXPECT_EQ(s["view"]["sortMode"], "name");
    // A key the test made up comes back in the answer, so the view is passed on with its extra
    // fields rather than cut down to known ones.
    EXPECT_EQ(s["view"]["extra"], 1);
    EXPECT_EQ(s["thresholds"]["rf"], 25);
    // The spaces around the name are trimmed and the 37 characters left are kept whole.
    EXPECT_EQ(s["host_label"], "FOH rack with a really long name here");
}

TEST(Meters, ListsOnlineChannelsAsAudioRfDbm) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    Json m = get_json(server.port(), "/meters");
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["10.10.20.40:1"], Json::array({0, 0, nullptr}));   // in-ear: no meters
    EXPECT_TRUE(m["10.10.21.10:1"][2].is_null());                  // AD4D reports no dBm
    EXPECT_TRUE(m["10.10.19.78:1"][2].is_number_integer());
    EXPECT_TRUE(m["10.10.19.78:1"][0].is_number_integer());
    // An unknown dBm is sent as null rather than left out, so index 2 exists for every channel.
    for (auto it = m.begin(); it != m.end(); ++it) EXPECT_EQ(it.value().size(), 3u);
}

TEST(Toggle, SwitchesBetweenDemoAndLiveData) {
    if (!in_private_namespace()) GTEST_SKIP() << "live mode sweeps the network: run through make test";
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    // Without a demo parameter the call flips the mode, here from the demo the server starts in to
    // live.
    auto live = http_request(server.port(), "POST", "/toggle");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->body, R"({"demo": false})");
    Json s = get_json(server.port(), "/status");
    EXPECT_EQ(s["demo"], false);
    EXPECT_EQ(s["host_label"].get<std::string>().empty(), false);   // the machine's name now
    EXPECT_TRUE(s["backends"].is_array());
    auto demo = http_request(server.port(), "POST", "/toggle?demo=1");
    EXPECT_EQ(demo->body, R"({"demo": true})");
    EXPECT_EQ(get_json(server.port(), "/status")["devices"].size(), 4u);
    // Demo mode is on at this point, yet the answer is false: the word true is not accepted in
    // place of 1.
    EXPECT_EQ(http_request(server.port(), "POST", "/toggle?demo=true")->body, R"({"demo": false})");
}

TEST(Toggle, RemembersWhoSwitchedLast) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    Json before = get_json(server.port(), "/mode");
    EXPECT_EQ(before["demo"], true);
    // A null time means nobody has switched since the start. The POST below asks for the mode
    // already in force and is still recorded.
    EXPECT_TRUE(before["at"].is_null());
    ASSERT_TRUE(http_request(server.port(), "POST", "/toggle?demo=1"));
    Json after = get_json(server.port(), "/mode");
    EXPECT_EQ(after["by"], "");
    EXPECT_EQ(after["host"], true);
    EXPECT_EQ(after["from"], "127.0.0.1");
    EXPECT_TRUE(after["at"].is_number());
}

TEST(Frame, AnswersHeadWithoutABodyAndUnknownPathsAndMethods) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    HttpConnection c(server.port());
    auto head = c.request("HEAD", "/status");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-type"), "application/json");
    // HEAD announces the length of the body it leaves out, so the header must be large rather than
    // 0.
    EXPECT_GT(std::stoi(*head->header("content-length")), 1000);
    auto page = c.request("GET", "/");   // the same connection: no body bytes were left behind
    ASSERT_TRUE(page);
    EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    // Paths match exactly, including case and a trailing slash. An encoded question mark belongs
    // to the path; if it were decoded before the query is split off, the last entry would be
    // answered as /status.
    for (const char* path : {"/status/", "/Status", "/nope", "/status%3F"}) {
        auto r = c.request("GET", path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(r->header("content-length"), "0");
    }
    EXPECT_EQ(c.request("GET", "/scenes")->status, 200);
    // A known method on a path that does not take it counts as an unknown path, 404, while a
    // method the server does not implement gets 501.
    EXPECT_EQ(c.request("POST", "/status")->status, 404);
    auto put = http_request(server.port(), "PUT", "/status");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 501);
}

TEST(Startup, CreatesAMissingDataFolderAndStopsOnSigterm) {
    TempDir dir;
    // Three levels are missing, so creating only the last folder would not be enough.
    auto data = dir.path() / "deep" / "er" / "data";
    ServerProcess server({.data_dir = data});
    ASSERT_TRUE(server.wait_listening());
    EXPECT_TRUE(std::filesystem::is_directory(data));
    // Exit status 0 shows the signal was handled, since a process killed by it would have no
    // normal exit status. The output is read afterwards so that the closing lines are in it.
    EXPECT_EQ(server.stop(), 0);
    std::string out = server.stdout_text();
    EXPECT_NE(out.find("Cuelark v0.9.15 is running - DEMO (fake mics)."), std::string::npos) << out;
    EXPECT_NE(out.find("  Stopping Cuelark..."), std::string::npos);
    EXPECT_NE(out.find("  Stopped. You can close this window."), std::string::npos);
}

TEST(Startup, SaysSoAndExitsWithStatus1WhenThePortIsTaken) {
    ServerProcess first;
    ASSERT_TRUE(first.wait_listening());
    ServerProcess second({.env = {{"TALLYDECK_PORT", std::to_string(first.port())}}});
    EXPECT_EQ(second.wait_exit(5s), 1);
    std::string out = second.stdout_text();
    size_t banner = out.find("is running");
    size_t busy = out.find("  Can't start on port " + std::to_string(first.port()) + ": ");
    ASSERT_NE(banner, std::string::npos) << out;
    ASSERT_NE(busy, std::string::npos) << out;
    // Both positions are asserted as found first, because npos is the largest size_t and a missing
    // busy message would otherwise pass as coming after the banner.
    EXPECT_LT(banner, busy);
    EXPECT_NE(out.find("  Another copy of Cuelark is probably already running."), std::string::npos);
    EXPECT_TRUE(first.running());
}

TEST(Startup, RefusesAPortThatIsNotAWholeNumber) {
    // Two of these begin with a usable number, 11 and 1176, so a parser that stops at the first
    // odd character would accept them. 70000 is a whole number but above the highest port, 65535.
    for (const char* bad : {"abc", "11 76", "1176.0", "70000"}) {
        ServerProcess server({.env = {{"TALLYDECK_PORT", bad}}});
        // Status 2 marks a bad setting, apart from the 1 used for a port that is taken.
        EXPECT_EQ(server.wait_exit(5s), 2) << bad;
        std::string err = server.stderr_text();
        EXPECT_NE(err.find("TALLYDECK_PORT"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST(Admission, LimitsEachShowNetworkAddressButNeverTheHost) {
    if (!add_loopback_address("10.77.0.2") || !add_loopback_address("10.77.0.3"))
        GTEST_SKIP() << "needs a private network namespace (run through make test)";
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    // Holding the connections here keeps them open, and so keeps their places taken. Waiting for
    // each reply makes sure the server has admitted one before the next is opened.
    std::vector<std::unique_ptr<HttpConnection>> phone;
    for (int i = 0; i < 24; ++i) {
        phone.push_back(std::make_unique<HttpConnection>(server.port(), "10.77.0.2"));
        auto r = phone.back()->request("GET", "/favicon.svg");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 200);
    }
    HttpConnection over(server.port(), "10.77.0.2");
    // The 25th connection still connects, because the system completes the TCP handshake before
    // the program decides; the refusal shows only as a close afterwards.
    ASSERT_TRUE(over.connected());
    over.send_raw("GET /favicon.svg HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(over.closed_silently(3s));   // closed without a byte

    // Another address and the host itself are not affected.
    EXPECT_EQ(http_request(server.port(), "GET", "/favicon.svg", {}, "10.77.0.3")->status, 200);
    std::vector<std::unique_ptr<HttpConnection>> host;
    // 30 is above the 24 places of a network address, so a limit applied to the host as well would
    // fail here.
    for (int i = 0; i < 30; ++i) {
        host.push_back(std::make_unique<HttpConnection>(server.port()));
        ASSERT_TRUE(host.back()->request("GET", "/meters")) << i;
    }
    // A released connection frees its place.
    phone.pop_back();
    std::optional<HttpReply> again;
    // The server notices the closed connection in its own time, so the request is retried up to 50
    // times with 20 ms between. Each attempt uses a temporary connection that closes at the end of
    // its statement and so holds no place itself.
    for (int attempt = 0; attempt < 50 && !again; ++attempt) {
        std::this_thread::sleep_for(20ms);
        again = HttpConnection(server.port(), "10.77.0.2").request("GET", "/favicon.svg");
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}
