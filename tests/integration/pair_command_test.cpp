// `cuelark pair` against the real program: the join link of the server running on this host.
#include <gtest/gtest.h>

#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

TEST(PairCommand, PrintsTheRunningServersJoinLinkWithItsKey) {
    if (!add_loopback_address("10.77.3.4")) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    ServerProcess server;
    ASSERT_TRUE(server.wait_listening());
    // The host's address on the gear's network, as the operator chose it on the page.
    ASSERT_EQ(http_request(server.port(), "POST", "/net/setup?device=10.77.3.4&phone=same")->status, 200);
    std::string token = common::read_settings(server.data_dir() / "remote_token.json")["token"].get<std::string>();

    ServerProcess pair({.args = {"pair"}, .env = {{"TALLYDECK_PORT", std::to_string(server.port())}}});
    EXPECT_EQ(pair.wait_exit(10s), 0) << pair.stderr_text();
    std::string out = pair.stdout_text();
    EXPECT_NE(out.find("  http://10.77.3.4:" + std::to_string(server.port()) + "/?k=" + token + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\u2588"), std::string::npos) << "no QR code:\n" << out;

    // The server's own output goes to a log here (not a terminal): how to pair, never the key.
    std::string banner = server.stdout_text();
    EXPECT_NE(banner.find("run `cuelark pair` on this machine"), std::string::npos) << banner;
    EXPECT_EQ(banner.find(token), std::string::npos) << banner;
}

TEST(PairCommand, SaysSoWhenNoServerRuns) {
    ServerProcess pair({.args = {"pair"}, .env = {{"TALLYDECK_PORT", std::to_string(free_port())}}});
    EXPECT_EQ(pair.wait_exit(10s), 1);
    EXPECT_NE(pair.stderr_text().find("no Cuelark answers on port"), std::string::npos) << pair.stderr_text();
    EXPECT_EQ(pair.stdout_text(), "");
}

}  // namespace
