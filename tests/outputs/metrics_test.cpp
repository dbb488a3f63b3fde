// /metrics in the Prometheus text format, checked by Prometheus's own promtool: names with
// quotes, backslashes and line ends stay inside their label, unknown levels are left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "outputs/metrics.h"
#include "outputs/output_rig.h"
#include "support/temp_dir.h"

using namespace outputs;

namespace {

// Both the skip check and the command use this path, so a promtool elsewhere on the PATH is not
// picked up.
const char* const PROMTOOL = "/usr/bin/promtool";

// promtool's verdict on the text: its exit status and what it said.
std::pair<int, std::string> promtool_check(const std::string& text) {
    // The directory has to outlive the command, which reads the file while the pipe is being
    // drained below.
    support::TempDir dir;
    const auto file = dir.path() / "metrics.txt";
    support::write_text(file, text);
    // promtool takes the metrics on standard input. Its complaints go to standard error, which
    // popen doesn't capture, so 2>&1 folds them into the text returned.
    const std::string cmd = std::string(PROMTOOL) + " check metrics < '" + file.string() + "' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, "could not run promtool"};
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the command and returns a wait status, not the exit code, so it has to be
    // unpacked. A command ended by a signal has no exit code and counts as -1, which can't be
    // taken for success.
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

TEST(Metrics, PassesPromtoolWithAwkwardNames) {
    if (!std::filesystem::exists(PROMTOOL)) GTEST_SKIP() << "needs promtool (Debian's prometheus package)";
    // The name holds a quote, a backslash and a real line end. In the output each must appear
    // escaped, the line end as a backslash and an n, or the sample would break across two lines.
    Json labels{{"10.0.0.1:1", "Lead \"Vox\" \\ left\nside"}};
    show::Alert a;
    a.id = 7, a.card = "10.0.0.1:1", a.kind = "batt";
    auto cards = card_states(*test_rig::two_cards_and_a_bay(), labels, {a});
    // The values are positional: 1234 comes out as the request total and 0.0042 as the tick
    // seconds, and the closing true, false give a broker sample of 0, where a default HostFigures
    // gives none.
    HostFigures host{"0.9.15", 1234, 3, 60, 0.0042, true, false};
    const std::string text = metrics_text(cards, {a}, host);
    auto [status, said] = promtool_check(text);
    EXPECT_EQ(status, 0) << said << "\n" << text;
    EXPECT_NE(text.find(R"(cuelark_card_rf_percent{card="10.0.0.1:1",name="Lead \"Vox\" \\ left\nside"} 80)"), std::string::npos) << text;
    EXPECT_NE(text.find("cuelark_card_battery_bars{card=\"10.0.0.1:1\""), std::string::npos);
    EXPECT_EQ(text.find("cuelark_card_battery_bars{card=\"10.0.0.1:2\""), std::string::npos);   // "N/A"
    // The line end belongs to the search, since without it a count of 10 would match as 1.
    EXPECT_NE(text.find("cuelark_alerts_open{kind=\"batt\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("cuelark_alerts_open{kind=\"rf\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("cuelark_alerts_open{kind=\"afloss\"} 0\n"), std::string::npos) << "every kind is counted from zero";
    EXPECT_NE(text.find("cuelark_http_requests_total 1234\n"), std::string::npos);
    EXPECT_NE(text.find("cuelark_live_tick_seconds 0.0042\n"), std::string::npos);
    EXPECT_NE(text.find("cuelark_broker_connected 0\n"), std::string::npos);
}

// With no cards, alerts or host figures the text must still parse, so a metric without samples may
// not leave malformed lines behind.
TEST(Metrics, EmptyHostStillValid) {
    if (!std::filesystem::exists(PROMTOOL)) GTEST_SKIP() << "needs promtool (Debian's prometheus package)";
    const std::string text = metrics_text({}, {}, HostFigures{});
    EXPECT_EQ(promtool_check(text).first, 0) << text;
    EXPECT_EQ(text.find("cuelark_broker_connected 0"), std::string::npos);   // no broker set: no sample
}
