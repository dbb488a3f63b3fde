// The desktop shell's host services over HTTP: the firewall check and the start-up prompt,
// from the host and from a phone on the show network.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"

using namespace support;

namespace {

// An extra loopback address: requests sent from it reach the same server, but do not count as
// coming from the host.
constexpr const char* PHONE = "10.77.3.2";

// Puts status and body into one text, such as "200 {}", so a single comparison covers both. A
// missing reply becomes "none" and fails with a readable message.
std::string body(const std::optional<HttpReply>& r) { return r ? std::to_string(r->status) + " " + r->body : "none"; }

// Reads the pairing token from the program's data folder. Call it after wait_listening, when the
// file is there.
std::string token_of(const ServerProcess& s) {
    return common::read_settings(s.data_dir() / "remote_token.json")["token"].get<std::string>();
}

}  // namespace

// Reading is open to an unpaired phone but tells it nothing, while the fix needs the token in k.
// With the token the phone gets the same answer as the host.
TEST(ShellRoutes, FirewallAnswersTheHostAndGivesPhonesNothing) {
    if (!add_loopback_address(PHONE)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    const std::string k = token_of(server);
    // Off Windows there is no program path: nothing to check, no fix.
    EXPECT_EQ(body(http_request(server.port(), "GET", "/net/firewall")), "200 {}");
    EXPECT_EQ(body(http_request(server.port(), "GET", "/net/firewall?force=1")), "200 {}");
    EXPECT_EQ(body(http_request(server.port(), "POST", "/net/firewall/fix")), R"(200 {"ok": false})");
    EXPECT_EQ(body(http_request(server.port(), "GET", "/net/firewall", {}, PHONE)), "200 {}");
    EXPECT_EQ(body(http_request(server.port(), "POST", "/net/firewall/fix", {}, PHONE)),
              R"(403 {"ok": 0, "error": "Pair with the QR code to make changes"})");
    EXPECT_EQ(body(http_request(server.port(), "POST", "/net/firewall/fix?k=" + k, {}, PHONE)), R"(200 {"ok": false})");
}

// The phone asks first, with a valid token and consume=1. The host must still get the offer
// afterwards, so the phone's request cannot have used it up.
TEST(ShellRoutes, StartupPromptOffersASavedShowOnceAndOnlyToTheHost) {
    if (!add_loopback_address(PHONE)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    TempDir data;
    // One label in the folder before the start is enough to count as a saved show. No show file
    // belongs to it, hence the name "Untitled show" below.
    common::write_settings(data.path() / "labels.json", Json{{"10.0.0.1:1", "Vox"}});
    ServerOptions options;
    options.data_dir = data.path();
    ServerProcess server(options);
    ASSERT_TRUE(server.wait_listening());
    const std::string k = token_of(server);

    EXPECT_EQ(body(http_request(server.port(), "GET", "/startup?consume=1&k=" + k, {}, PHONE)), R"(200 {"pending": false})");
    auto first = http_request(server.port(), "GET", "/startup?consume=1");
    ASSERT_TRUE(first);
    Json p = common::parse_json(first->body);
    EXPECT_EQ(p["pending"], true);
    EXPECT_EQ(p["enabled"], true);
    EXPECT_EQ(p["name"], "Untitled show");
    EXPECT_EQ(p["labels"], 1);
    EXPECT_EQ(p["scenes"], 0);
    // Asked without consume, so the false comes from the earlier request.
    EXPECT_EQ(common::parse_json(http_request(server.port(), "GET", "/startup")->body)["pending"], false)
        << "consumed once";

    // A phone changes nothing and hears the setting; the host switches it off for good.
    EXPECT_EQ(body(http_request(server.port(), "POST", "/startup/prompt?on=0&k=" + k, {}, PHONE)),
              R"(200 {"ok": true, "enabled": true})");
    // The host's change is checked in three places: the answer, the file a later start reads, and
    // /status.
    EXPECT_EQ(body(http_request(server.port(), "POST", "/startup/prompt?on=0")), R"(200 {"ok": true, "enabled": false})");
    EXPECT_EQ(common::read_settings(data.path() / "startup.json"), (Json{{"on", false}}));
    EXPECT_EQ(common::parse_json(http_request(server.port(), "GET", "/status")->body)["startup_prompt"], false);
}

// The counterpart to the test above with the same label: only the stored switch keeps the offer
// back. It needs no phone address and so runs outside a private namespace too.
TEST(ShellRoutes, WithThePromptOffASavedShowIsNotPending) {
    TempDir data;
    common::write_settings(data.path() / "labels.json", Json{{"10.0.0.1:1", "Vox"}});
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the server starts.
    std::ofstream(data.path() / "startup.json") << R"({"on": false})";
    ServerOptions options;
    options.data_dir = data.path();
    ServerProcess server(options);
    ASSERT_TRUE(server.wait_listening());
    Json p = common::parse_json(http_request(server.port(), "GET", "/startup")->body);
    EXPECT_EQ(p["pending"], false);
    EXPECT_EQ(p["enabled"], false);
}
